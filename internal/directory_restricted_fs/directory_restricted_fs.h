// A view of the file system that serves only objects whose real location, with every symbolic
// link resolved, lies within one directory: a user's repository may hold links that lead
// anywhere on the machine.
#pragma once

#include <memory>
#include <string>

#include "lib/base/error.h"
#include "lib/vsk/zvconfig/fs.h"

namespace zvk::directory_restricted_fs {

// The file-access interface the view implements is the module loaders'.
using zvconfig::File;
using zvconfig::FileInfo;
using zvconfig::FS;
using zvconfig::NewOsFS;

// Makes the view on `directory` (its links resolved; a relative path stays relative to the
// current directory). Every read resolves the name one component at a time through descriptors,
// checks the resolved path and reads through the descriptor it checked, so a component swapped
// for a link in between cannot lead the read elsewhere.
Result<std::unique_ptr<FS>> NewDirectoryRestrictedFS(const std::string& directory);

}  // namespace zvk::directory_restricted_fs
