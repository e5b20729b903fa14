/*
 * Runs PackageFetcher against local git and HTTP servers and checks the fetched files, the
 * metadata, the error texts and where the leased password travels. The tests build their servers
 * and a CredentialsManager, register a lease under the source type and URL of the fetch where one
 * is needed, put the telemetry into a context and fetch into a temporary directory. Declaration
 * order matters: state captured by a server's handler, and a directory holding a pinned file, are
 * declared first so that they are destroyed last.
 */
#include "core/components/stacks/stacksources/fetcher.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/components/ingress/cloner/gitcloner/gitbinutil/private_dir_testing.h"
#include "internal/telemetry/memory_scope.h"
#include "lib/slug/slug_test_util.h"
#include "test/fakes/gitpeers/gitpeers.h"
#include "test/fakes/hostile_peer.h"
#include "test/fakes/http_server.h"
#include "test/fakes/scoped_env.h"

namespace zvk::stacksources {
namespace {

// Runs during static initialisation, before main; nothing reads the pointer, hence `maybe_unused`.
[[maybe_unused]] ::testing::Environment* const private_dir = gitbinutil::testing::UsePrivateDir();

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Read(const std::string& path) { return slug::slugtest::ReadFile(path); }

// Dereferences the parse result unchecked, so it is for text known to parse.
url::URL ParsedURL(std::string_view s) { return *url::Parse(s); }

using fakes::LoggingGit;

// Makes `root`/repo.git, a bare repository of one commit on "main"; gives the commit's id.
std::string MakeBareRepo(const std::string& root) {
  const std::string work = root + "/work";
  fs::create_directories(work);
  fakes::Git(work, {"init", "-q", "-b", "main"});
  std::ofstream(work + "/stack.zvcomponent.vsk") << "# empty\n";
  fakes::Git(work, {"add", "-A"});
  // Name and email are given on the command line, so the commit does not depend on the user's git
  // configuration. The blank line and body let the tests check that the whole message comes back,
  // not the first line alone.
  fakes::Git(work, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-m",
                    "first line\n\nbody"});
  fakes::Git(root, {"clone", "-q", "--bare", work, root + "/repo.git"});
  // Cuts a 40-digit SHA-1 id out of the output, dropping the newline after it.
  return fakes::Git(work, {"rev-parse", "HEAD"}).substr(0, 40);
}

// The password must reach the server, which demands it, and appear neither in git's logged
// arguments nor in the telemetry output.
TEST(PackageFetcher, ClonesGitPackagesWithLeasedPasswordsKeptOffTheCommandLine) {
  fakes::TempDir root;
  const std::string head = MakeBareRepo(root.path());
  fakes::GitHttpBackend server(root.path());
  server.RequireBasicAuth("bob", "s3cr3t-pw");
  LoggingGit git;

  telemetry::MemoryScope scope(false, "trace");
  auto creds = std::make_shared<CredentialsManager>(std::nullopt, "", scope.tel, std::nullopt);
  const url::URL pkg = ParsedURL(server.URL("repo.git") + "?ref=main");
  creds->RegisterExternalLease("git", pkg, BasicAuthCredential("bob:s3cr3t-pw"),
                               Time(std::chrono::hours(24 * 365 * 100)), "");
  PackageFetcher fetcher(creds);
  fakes::TempDir out;

  // Without telemetry in the context the fetch refuses to start.
  auto bare = fetcher.FetchSourcePackage(Background(), "git", pkg, out.path());
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Message(), "context does not have Telemetry");

  const Context ctx = telemetry::WithContext(Background(), scope.tel);
  auto got = fetcher.FetchSourcePackage(ctx, "git", pkg, out.path());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->PackageMeta);
  EXPECT_EQ(got->PackageMeta->GitCommitID(), head);
  // `git commit` ends the message with a newline, which the metadata keeps.
  EXPECT_EQ(got->PackageMeta->GitCommitMessage(), "first line\n\nbody\n");
  EXPECT_TRUE(fs::exists(out.path() + "/stack.zvcomponent.vsk"));
  EXPECT_FALSE(fs::exists(out.path() + "/.git"));
  const std::string args = Read(git.log);
  // Shows that the log did record git's calls; without it, the absence check below could pass on
  // an empty log.
  EXPECT_THAT(args, HasSubstr("fetch"));
  EXPECT_THAT(args, Not(HasSubstr("s3cr3t-pw")));
  EXPECT_THAT(scope.out->Text(), Not(HasSubstr("s3cr3t-pw")));

  auto unknown = fetcher.FetchSourcePackage(ctx, "s3", pkg, out.path());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unsupported source type \"s3\"");
}

// A package whose address answers with a redirect to another host name: the leased password
// stays with the package's host; the other host serves the clone without it.
TEST(PackageFetcher, LeasedGitPasswordsStayWithThePackageHost) {
  fakes::TempDir root;
  const std::string head = MakeBareRepo(root.path());
  fakes::GitHttpBackend server(root.path());
  server.RequireBasicAuth("bob", "s3cr3t-pw");
  // This server asks for no credentials, so the clone can succeed without the password.
  fakes::GitHttpBackend other(root.path());
  server.Redirect("/moved/", "http://localhost:" + std::to_string(other.port()) + "/");

  telemetry::MemoryScope scope(false, "trace");
  auto creds = std::make_shared<CredentialsManager>(std::nullopt, "", scope.tel, std::nullopt);
  const url::URL pkg = ParsedURL(server.URL("moved/repo.git") + "?ref=main");
  creds->RegisterExternalLease("git", pkg, BasicAuthCredential("bob:s3cr3t-pw"),
                               Time(std::chrono::hours(24 * 365 * 100)), "");
  PackageFetcher fetcher(creds);
  fakes::TempDir out;
  const Context ctx = telemetry::WithContext(Background(), scope.tel);
  auto got = fetcher.FetchSourcePackage(ctx, "git", pkg, out.path());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->PackageMeta->GitCommitID(), head);
  // Without a recorded request the loop would check nothing.
  ASSERT_FALSE(other.Requests().empty());
  for (const auto& r : other.Requests()) {
    EXPECT_EQ(r.headers.count("Authorization"), 0u) << r.method << " " << r.target;
  }
}

// A package whose origin asks for the leased password first and then redirects to another host:
// that host never gets it, and its refusal says that the package redirected there, for git and
// archive packages alike.
TEST(PackageFetcher, RefusalAfterARedirectElsewhereIsNamed) {
  fakes::TempDir root;
  MakeBareRepo(root.path());
  fakes::GitHttpBackend other_git(root.path());
  // Here the second server demands the password too, so a fetch that withholds it is refused
  // there.
  other_git.RequireBasicAuth("bob", "s3cr3t-pw");
  fakes::GitHttpBackend origin_git(root.path());
  origin_git.RequireBasicAuth("bob", "s3cr3t-pw");
  const std::string elsewhere = "http://localhost:" + std::to_string(other_git.port()) + "/";
  // Redirects only requests that have passed authentication, so the password has already been used
  // once when the new host comes up.
  origin_git.RedirectAuthenticated("/moved/", elsewhere);
  // Filled by the handler below through a reference, so it is declared before the server and
  // outlives it.
  std::vector<std::string> seen_elsewhere;
  fakes::HttpServer other_archive([&](const httplib::Request& req, httplib::Response& res) {
    seen_elsewhere.push_back(req.get_header_value("Authorization"));
    res.status = 401;
  });
  const std::string archive_elsewhere = "http://localhost:" + std::to_string(other_archive.port());
  fakes::HttpServer origin_archive([&](const httplib::Request& req, httplib::Response& res) {
    // Requests without the expected header get a Basic challenge; those with it are redirected.
    if (req.get_header_value("Authorization") != "Basic Ym9iOnMzY3IzdC1wdw==") {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"x\"");
      return;
    }
    res.status = 302;
    res.set_header("Location", archive_elsewhere + req.target);
  });

  telemetry::MemoryScope scope(false, "trace");
  auto creds = std::make_shared<CredentialsManager>(std::nullopt, "", scope.tel, std::nullopt);
  PackageFetcher fetcher(creds);
  const Context ctx = telemetry::WithContext(Background(), scope.tel);
  struct Case {
    std::string type, url, elsewhere;
  };
  // `elsewhere` is the address as the error prints it, with a closing slash: the git one already
  // has it, the archive one gets it here.
  for (const Case& c : std::vector<Case>{
           {"git", origin_git.URL("moved/repo.git") + "?ref=main", elsewhere},
           {"http", origin_archive.URL("/a.tgz"), archive_elsewhere + "/"},
       }) {
    SCOPED_TRACE(c.type);
    const url::URL pkg = ParsedURL(c.url);
    creds->RegisterExternalLease(c.type, pkg, BasicAuthCredential("bob:s3cr3t-pw"),
                                 Time(std::chrono::hours(24 * 365 * 100)), "");
    fakes::TempDir out;
    auto got = fetcher.FetchSourcePackage(ctx, c.type, pkg, out.path());
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(),
                HasSubstr("the repository redirected to another host (" + c.elsewhere +
                          "): its credentials are sent only to http://" + pkg.Host + "/"));
    EXPECT_THAT(got.error().Message(), Not(HasSubstr("s3cr3t-pw")));
  }
  for (const auto& r : other_git.Requests()) {
    EXPECT_EQ(r.headers.count("Authorization"), 0u) << r.method << " " << r.target;
  }
  // httplib gives an empty string for an absent header, so each recorded value must be empty.
  EXPECT_THAT(seen_elsewhere, ::testing::Each(""));
}

// Each package's download has one deadline, whatever the retry policy and the fallbacks: a
// server that never answers ends the fetch soon after it.
TEST(PackageFetcher, OneDeadlinePerPackage) {
  fakes::HostilePeer silent({.Default = fakes::Hostility::kNeverAnswer});
  telemetry::MemoryScope scope(false, "trace");
  auto creds = std::make_shared<CredentialsManager>(std::nullopt, "", scope.tel, std::nullopt);
  PackageFetcher fetcher(creds);
  // Set on the fetcher before the fetch, which hands it to the cloner; both expected messages name
  // the same 2s.
  fetcher.DownloadDeadline = std::chrono::seconds(2);
  const Context ctx = telemetry::WithContext(Background(), scope.tel);
  struct Case {
    std::string type, path, error;
  };
  for (const auto& [type, path, error] : std::vector<Case>{
           {"git", "/repo.git?ref=main",
            "the repository made no progress for 2s while waiting for an answer"},
           {"http", "/a.tgz", "failed to download archive: no progress for 2s: no answer"}}) {
    SCOPED_TRACE(type);
    fakes::TempDir out;
    const auto start = std::chrono::steady_clock::now();
    auto got = fetcher.FetchSourcePackage(ctx, type, ParsedURL(silent.URL(path)), out.path());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), HasSubstr(error));
    // Each attempt alone may wait 30 s, and the archive download makes up to 16.
    EXPECT_LT(took, std::chrono::seconds(25));
  }
}

// A file that nobody may remove while it lives: immutable for a privileged user (who could
// remove it otherwise), in a directory without write permission for others.
class UnremovableFile {
 public:
  explicit UnremovableFile(const std::string& dir) : dir_(dir), file_(dir + "/pinned") {
    fs::create_directories(dir_);
    std::ofstream(file_) << "x";
    // For an ordinary user, a directory without write permission keeps its entries from being
    // unlinked. Root is not held back by permission bits, so the file itself is made immutable
    // instead.
    if (::geteuid() != 0) {
      fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
      pinned_ = true;
      return;
    }
    pinned_ = setImmutable(true);
  }
  // Undoes the pin so that the enclosing temporary directory can be deleted. The error_code
  // overload keeps a failed permission change from throwing out of the destructor.
  ~UnremovableFile() {
    if (::geteuid() == 0) (void)setImmutable(false);
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
  }
  // False where the file system or the user's capabilities do not allow pinning it.
  bool pinned() const { return pinned_; }

 private:
  // Reads the current flags and changes one bit, so the file's other attributes stay. A failed
  // read leaves `ok` false and the write is skipped, as on a file system without these flags.
  bool setImmutable(bool on) {
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  }
  std::string dir_, file_;
  bool pinned_ = false;
};

// Checks the typed error: the fetch fails, yet the response inside it still has the commit's id
// and message.
TEST(PackageFetcher, AGitDirectoryThatCannotBeRemovedFailsTheFetchButKeepsTheCommit) {
  fakes::TempDir root;
  const std::string head = MakeBareRepo(root.path());
  fakes::GitHttpBackend server(root.path());
  telemetry::MemoryScope scope(false, "trace");
  PackageFetcher fetcher(
      std::make_shared<CredentialsManager>(std::nullopt, "", scope.tel, std::nullopt));
  // Declared before the pin, so that it is destroyed after it, when the files can be deleted
  // again.
  fakes::TempDir out;
  // Git makes its repository around the file; the fetcher's removal of ".git" then fails.
  UnremovableFile pin(out.path() + "/.git/keep");
  if (!pin.pinned()) GTEST_SKIP() << "this file system cannot make a file immutable";

  auto got =
      fetcher.FetchSourcePackage(telemetry::WithContext(Background(), scope.tel), "git",
                                 ParsedURL(server.URL("repo.git") + "?ref=main"), out.path());
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(),
              ::testing::StartsWith("failed to remove the cloned git directory: "));
  const auto* resp = got.error().As<sourcebundle::FetchSourcePackageResponse>();
  ASSERT_NE(resp, nullptr);
  ASSERT_TRUE(resp->PackageMeta);
  EXPECT_EQ(resp->PackageMeta->GitCommitID(), head);
  EXPECT_EQ(resp->PackageMeta->GitCommitMessage(), "first line\n\nbody\n");
}

// Goes through three states of one URL: no lease, a bearer token, then a credential the HTTP path
// does not take.
TEST(PackageFetcher, FetchesArchivesWithALeasedBearerToken) {
  fakes::TempDir src;
  src.Write("mod/main.zv", "# module\n");
  fakes::TempDir tmp;
  const std::string tgz = tmp.path() + "/a.tgz";
  // `-C` with `.` keeps the paths relative to the source directory, so the file unpacks as
  // `mod/main.zv`.
  ASSERT_EQ(std::system(("tar -czf " + tgz + " -C " + src.path() + " .").c_str()), 0);
  const std::string archive = Read(tgz);
  fakes::HttpServer server([&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != "Bearer pkg-token") {
      res.status = 401;
      return;
    }
    res.set_content(archive, "application/gzip");
  });
  telemetry::MemoryScope scope(false, "trace");
  auto creds = std::make_shared<CredentialsManager>(std::nullopt, "", scope.tel, std::nullopt);
  const url::URL pkg = ParsedURL(server.URL("/a.tgz?v=1"));
  PackageFetcher fetcher(creds);
  const Context ctx = telemetry::WithContext(Background(), scope.tel);
  {
    // No lease exists yet, so the server answers 401 and the fetch fails. It has its own
    // directory, apart from that of the successful fetch.
    fakes::TempDir out;
    EXPECT_FALSE(fetcher.FetchSourcePackage(ctx, "http", pkg, out.path()));
  }
  creds->RegisterExternalLease("http", pkg, std::make_shared<OAuthTokenCredential>("pkg-token"),
                               Time(std::chrono::hours(24 * 365 * 100)), "");
  fakes::TempDir out;
  auto got = fetcher.FetchSourcePackage(ctx, "http", pkg, out.path());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->PackageMeta);
  EXPECT_EQ(Read(out.path() + "/mod/main.zv"), "# module\n");

  // Registering again under the same type and URL takes the token's place; the refusal comes
  // before a request is sent.
  creds->RegisterExternalLease("http", pkg, std::make_shared<SshCredential>("git", "key"),
                               Time(std::chrono::hours(24 * 365 * 100)), "");
  auto ssh = fetcher.FetchSourcePackage(ctx, "http", pkg, out.path());
  ASSERT_FALSE(ssh);
  EXPECT_EQ(ssh.error().Message(), "unsupported credential type for HTTP source");
}

}  // namespace
}  // namespace zvk::stacksources
