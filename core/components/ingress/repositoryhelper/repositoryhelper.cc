/*
 * Opens a git repository through libgit2 and reads it in two steps: HEAD is resolved to a name and
 * a hash, and that hash is then looked up as a commit. Results are copied into plain strings, so
 * they outlive the reference and commit objects, which are freed when each call returns.
 */
#include "core/components/ingress/repositoryhelper/repositoryhelper.h"

#include <git2.h>

#include "lib/gitlib/gitlib.h"

namespace zvk::repositoryhelper {
namespace {

// Frees a libgit2 object at the end of its scope. The library fills `p` through its address, so
// `p` stays null if that call is never reached; copying is deleted because two owners would free
// twice.
template <class T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (p) Free(p);
  }
};

using OwnedRef = Owned<git_reference, git_reference_free>;
using OwnedCommit = Owned<git_commit, git_commit_free>;

}  // namespace

struct RepositoryHelper::Impl {
  git_repository* repo = nullptr;
  ~Impl() {
    if (repo) git_repository_free(repo);
  }
};

RepositoryHelper::RepositoryHelper(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying impl_ needs the complete Impl.
RepositoryHelper::~RepositoryHelper() = default;

Result<std::unique_ptr<RepositoryHelper>> New(const std::string& path) {
  gitlib::Init();
  auto impl = std::make_unique<RepositoryHelper::Impl>();
  // NO_SEARCH: the working tree is exactly `path`; a parent's repository is never picked up.
  const int rc =
      git_repository_open_ext(&impl->repo, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  if (rc < 0) return Fail(Errorf("could not open repository: {}", gitlib::LastError(rc)));
  // make_unique cannot reach the private constructor; New can, as a friend.
  return std::unique_ptr<RepositoryHelper>(new RepositoryHelper(std::move(impl)));
}

Result<Reference> RepositoryHelper::GetHead() const {
  OwnedRef head;
  int rc = git_reference_lookup(&head.p, impl_->repo, "HEAD");
  OwnedRef direct;
  // On a branch without commits the lookup above succeeds and this call fails.
  if (rc == 0) rc = git_reference_resolve(&direct.p, head.p);
  if (rc < 0) return Fail(Errorf("could not resolve HEAD: {}", gitlib::LastError(rc)));
  const git_oid* oid = git_reference_target(direct.p);
  if (!oid) return Fail(Errorf("could not resolve HEAD: {}", Error("reference has no target")));
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, oid);
  return Reference{.Name = git_reference_name(direct.p), .Hash = hex};
}

Result<CommitMeta> RepositoryHelper::GetCommitMetaFor(const Reference& ref) const {
  git_oid oid;
  int rc = git_oid_fromstrn(&oid, ref.Hash.data(), ref.Hash.size());
  // git_oid_fromstrn accepts fewer than 40 digits and pads with zeros: "abc" would become abc and
  // 37 zeros, so the length is checked as well.
  if (rc == 0 && ref.Hash.size() != GIT_OID_HEXSZ) rc = GIT_EINVALIDSPEC;
  OwnedCommit commit;
  // git_commit_lookup refuses an object of another type.
  if (rc == 0) rc = git_commit_lookup(&commit.p, impl_->repo, &oid);
  if (rc < 0) return Fail(Errorf("could not obtain commit message: {}", gitlib::LastError(rc)));
  const char* message = git_commit_message_raw(commit.p);
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, git_commit_id(commit.p));
  return CommitMeta{.Id = hex, .Message = message ? message : ""};
}

}  // namespace zvk::repositoryhelper
