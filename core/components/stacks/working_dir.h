// The per-job working directory of the stack jobs: a fresh directory inside the component's
// directory with fixed sub-directories, which can be locked against writes before user code runs
// and is always removed when the job ends.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace zvk::slug {
class Reader;
}
namespace zvk::sourcebundle {
class Bundle;
}

namespace zvk::stacks {

// Names one job directory; an empty base path stands for none. The value owns nothing but the
// path and is copied freely. Layout (every directory 0700):
//   src/                          the source bundle root
//   ephemeral/zvcli/              the installed CLI
//   ephemeral/providers/          the provider plugin cache
//   ephemeral/sources.tar.gz      where a bundle archive is written (not made in advance)
//   tmp/                          the job's temporary files
class workingDir {
 public:
  workingDir() = default;
  explicit workingDir(std::string base) : baseDir_(std::move(base)) {}

  const std::string& BasePath() const { return baseDir_; }
  bool Equal(const workingDir& other) const { return baseDir_ == other.baseDir_; }

  std::string SourceBundleRootDir() const { return buildPath({"src"}); }
  // Unpacks the bundle archive read from `archive` into src, with the archive safety rules of
  // the slug unpacker (nothing written outside src, no set-id bits), and opens it as a bundle.
  // The unpacker's or the bundle's error is returned unchanged.
  [[nodiscard]] Result<sourcebundle::Bundle> ExtractSourceBundleArchive(
      slug::Reader& archive) const;
  [[nodiscard]] Result<std::string> MakeZorvaneCLIDir() const {
    return makeEphemeralDir({"zvcli"});
  }
  std::string ProviderCacheDir() const { return buildPath({"ephemeral", "providers"}); }
  [[nodiscard]] Result<std::string> MakeProviderCacheDir() const {
    return makeEphemeralDir({"providers"});
  }
  std::string SourceBundleTemporaryArchivePath() const {
    return buildPath({"ephemeral", "sources.tar.gz"});
  }

  // Locks src and ephemeral against writes: the base directory gets 0700, and every entry below
  // the two roots keeps only its owner read/execute and special bits (mode & ~0277). Symbolic
  // links are neither changed nor followed. Stops at the first entry it cannot examine or change.
  [[nodiscard]] Result<void> ProtectForUserCode() const;

  // Gives every directory of the tree 0700 and every other entry 0600 (ignoring failures, never
  // following links), then removes the tree. Nothing happens for an empty base path.
  [[nodiscard]] Result<void> CloseAndRemove() const;

  // The path of a program-fixed sub-path; a sub-path that is not local aborts.
  std::string buildPath(std::initializer_list<std::string_view> parts) const;
  // Creates the one directory (0700) at the sub-path; an existing directory is fine.
  [[nodiscard]] Result<std::string> makeDirectory(
      std::initializer_list<std::string_view> parts) const;
  [[nodiscard]] Result<std::string> makeEphemeralDir(
      std::initializer_list<std::string_view> parts) const;

 private:
  std::string baseDir_;
};

// Creates parent/<prefix><random number> (0700, never reusing a name) with src, ephemeral and
// tmp inside; on a failure after the directory was made it is removed again.
[[nodiscard]] Result<workingDir> newTempWorkingDir(std::string_view parent,
                                                   std::string_view prefix);

}  // namespace zvk::stacks
