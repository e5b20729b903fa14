/*
 * Checks RepositoryHelper against real repositories that the git program builds in temporary
 * directories, so git must be on the path. Expected hashes come from git rev-parse rather than
 * from the code under test. The failure cases compare only the fixed prefix of the error and leave
 * the library's own text open.
 */
#include "core/components/ingress/repositoryhelper/repositoryhelper.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "test/fakes/scoped_env.h"

namespace zvk::repositoryhelper {
namespace {

using fakes::TempDir;

// Runs git in `dir` and returns its trimmed standard output.
std::string Git(const std::string& dir, const std::string& args) {
  // Identity and default branch are given on the command line, so the user's git configuration
  // need not supply them; the branch test relies on the name main.
  const std::string cmd = "git -C '" + dir +
                          "' -c user.name=t -c user.email=t@example.invalid "
                          "-c init.defaultBranch=main " +
                          args + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // A failing git marks the test as failed but does not stop it, and the caller still gets
  // whatever was printed.
  EXPECT_EQ(::pclose(p), 0) << cmd;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Two commits on main: `first` is read before the second commit moves the branch, so both hashes
// are known and HEAD ends at `second`.
struct Repo {
  TempDir dir;
  std::string first, second;
  Repo() {
    Git(dir.path(), "init -q");
    dir.Write("a.txt", "one");
    Git(dir.path(), "add a.txt");
    Git(dir.path(), "commit -q -m first");
    first = Git(dir.path(), "rev-parse HEAD");
    dir.Write("a.txt", "two");
    // A message of several lines, stored as given (cleanup=verbatim keeps the trailing blank).
    Git(dir.path(), "commit -q -a --cleanup=verbatim -m 'second line one\n\nbody line\n\n'");
    second = Git(dir.path(), "rev-parse HEAD");
  }
};

TEST(RepositoryHelper, BranchHeadResolvesThroughTheBranch) {
  Repo r;
  auto h = New(r.dir.path());
  ASSERT_TRUE(h) << h.error().Message();
  auto head = (*h)->GetHead();
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->Name, "refs/heads/main");
  EXPECT_EQ(head->Hash, r.second);
  auto meta = (*h)->GetCommitMetaFor(*head);
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_EQ(meta->Id, r.second);
  EXPECT_EQ(meta->Message, "second line one\n\nbody line\n\n");
}

// Detaches at the older commit while main still names the newer one, so a result taken from the
// branch would show up as the wrong hash.
TEST(RepositoryHelper, DetachedHeadResolvesToItsCommit) {
  Repo r;
  Git(r.dir.path(), "checkout -q --detach " + r.first);
  auto h = New(r.dir.path());
  ASSERT_TRUE(h);
  auto head = (*h)->GetHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Name, "HEAD");
  EXPECT_EQ(head->Hash, r.first);
  auto meta = (*h)->GetCommitMetaFor(*head);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Message, "first\n");
}

TEST(RepositoryHelper, OpenFailsWithoutARepositoryAndDoesNotSearchUpwards) {
  TempDir plain;
  auto h = New(plain.path());
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().Message().starts_with("could not open repository: "))
      << h.error().Message();

  Repo r;
  std::filesystem::create_directories(r.dir.path() + "/sub");
  // The parent directory holds a repository, so an upward search would succeed here.
  auto inner = New(r.dir.path() + "/sub");
  ASSERT_FALSE(inner);
  EXPECT_TRUE(inner.error().Message().starts_with("could not open repository: "));
}

TEST(RepositoryHelper, CommitMetaRefusesWhatIsNoCommit) {
  Repo r;
  auto h = New(r.dir.path());
  ASSERT_TRUE(h);
  const std::string blob = Git(r.dir.path(), "rev-parse HEAD:a.txt");
  // Three refusals: a full hash that names a blob, a full-length hash with no object behind it,
  // and a text too short to be a hash.
  for (const std::string& hash : {blob, std::string(40, '0'), std::string("abc")}) {
    SCOPED_TRACE(hash);
    auto meta = (*h)->GetCommitMetaFor(Reference{.Name = "x", .Hash = hash});
    ASSERT_FALSE(meta);
    EXPECT_TRUE(meta.error().Message().starts_with("could not obtain commit message: "))
        << meta.error().Message();
  }
}

// git init leaves HEAD pointing at a branch that has no commit yet, so opening succeeds and only
// resolving HEAD fails.
TEST(RepositoryHelper, HeadOfAnEmptyRepositoryFails) {
  TempDir dir;
  Git(dir.path(), "init -q");
  auto h = New(dir.path());
  ASSERT_TRUE(h);
  auto head = (*h)->GetHead();
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().Message().starts_with("could not resolve HEAD: "));
}

}  // namespace
}  // namespace zvk::repositoryhelper
