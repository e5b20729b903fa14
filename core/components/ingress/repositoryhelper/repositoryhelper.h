// Reads the commit at which a freshly cloned repository stands: its id and its message. Works on
// the repository's files in-process; starts no program and reaches no network.
#pragma once

#include <memory>
#include <string>

#include "lib/base/error.h"

namespace zvk::repositoryhelper {

struct CommitMeta {
  std::string Id;       // 40 lower-case hexadecimal digits
  std::string Message;  // the whole message as stored, line breaks included
};

// A resolved reference: the name HEAD led to ("HEAD" itself when detached) and the commit hash
// it names.
struct Reference {
  std::string Name;
  std::string Hash;
};

class RepositoryHelper {
 public:
  ~RepositoryHelper();
  RepositoryHelper(const RepositoryHelper&) = delete;
  RepositoryHelper& operator=(const RepositoryHelper&) = delete;

  // Resolves HEAD through symbolic references to the reference that names a commit hash.
  [[nodiscard]] Result<Reference> GetHead() const;
  // Reads the commit named by `ref`'s hash.
  [[nodiscard]] Result<CommitMeta> GetCommitMetaFor(const Reference& ref) const;

 private:
  friend Result<std::unique_ptr<RepositoryHelper>> New(const std::string& path);
  struct Impl;
  explicit RepositoryHelper(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Opens the repository whose working tree is exactly `path` (its .git directory inside it);
// parent directories are not searched.
[[nodiscard]] Result<std::unique_ptr<RepositoryHelper>> New(const std::string& path);

}  // namespace zvk::repositoryhelper
