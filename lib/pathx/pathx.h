// Lexical operations on slash-separated paths, with the results of Go's path/filepath on Unix.
// Nothing here touches the file system: ".." is resolved by text alone, so confinement checks that
// must survive symbolic links still need a walk of the real directory tree.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace zvk::pathx {

// The shortest path equivalent to `path` by lexical processing: repeated slashes become one, "."
// elements go, ".." removes the element before it (and is dropped right after the root), and a
// trailing slash goes. The empty path becomes ".".
std::string Clean(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when every element is empty.
std::string Join(std::initializer_list<std::string_view> elems);
std::string Join(const std::vector<std::string>& elems);

// A relative path that, joined to `basepath`, is lexically equal to `targpath`. Fails with
// "Rel: can't make <targ> relative to <base>" when one is absolute and the other is not, or when
// the answer would need to know the working directory (base reaching above itself with "..").
Result<std::string> Rel(std::string_view basepath, std::string_view targpath);

// The last element, trailing slashes removed; "." for the empty path and "/" for only slashes.
std::string Base(std::string_view path);

// Everything but the last element, cleaned; "." when there is no directory part.
std::string Dir(std::string_view path);

// The suffix from the final dot of the last element ("" when it has none).
std::string Ext(std::string_view path);

bool IsAbs(std::string_view path);

// Splits right after the final slash: dir + file == path.
std::pair<std::string, std::string> Split(std::string_view path);

// True when `path` is non-empty, relative, and after cleaning does not climb out of the directory
// it is evaluated in ("a", "a/../b", "." are local; "", "/a", "..", "a/../../b" are not). This is a
// lexical check only.
bool IsLocal(std::string_view path);

}  // namespace zvk::pathx
