// Zip extraction shared by the CLI release download and the policy plugin download: entries are
// written only as new files beneath an open directory, never through a link, with no more than
// the entry's permission bits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.h"

struct zip;  // libzip's archive handle

namespace zvk::zorvane {

// A zip archive opened for reading its entries in archive order.
class zipReader {
 public:
  // Opens `path`; the error is libzip's description of the failure.
  [[nodiscard]] static Result<std::unique_ptr<zipReader>> Open(const std::string& path);
  ~zipReader();
  zipReader(const zipReader&) = delete;
  zipReader& operator=(const zipReader&) = delete;

  uint64_t entries() const;
  // The entry's name as stored in the archive.
  std::string name(uint64_t index) const;

  // Copies entry `index` into the new file `dest`, which is `dir` or lies below it, through the
  // open directory `dirFd` of `dir`: created exclusively with the entry's permission bits,
  // resolving no link and never leaving `dir`; flushed to disk. `name` (the entry's name) appears
  // in errors: "failed opening file %q", "failed creating file %q" (with `dest`) and "failed
  // unpacking file %q". Returns the bytes written.
  [[nodiscard]] Result<int64_t> extract(uint64_t index, int dirFd, const std::string& dir,
                                        const std::string& dest, const std::string& name);

 private:
  explicit zipReader(struct zip* za);
  struct zip* za_;
  std::vector<char> buf_;
};

// Whether the cleaned `path` is `dir` itself or lies below it, compared by whole components.
bool withinDir(const std::string& dir, const std::string& path);

}  // namespace zvk::zorvane
