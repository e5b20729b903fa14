// Every git download of the agent under the one progress rule, with real git processes, git's
// HTTP backend and sshd behind a loopback relay: the "git" and "gitbinary" clone types and the
// source bundle's git packages, over http and ssh, on a slow link that keeps moving (one large
// object, for which git prints nothing while it arrives) and on a peer gone silent. The rule's
// figures are scaled down by the cloners' settings; the cells run side by side.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/components/ingress/cloner/cloner.h"
#include "core/components/ingress/cloner/gitcloner/cloner_test_util.h"
#include "core/components/ingress/cloner/gitcloner/gitbinutil/gitbinutil.h"
#include "core/components/ingress/cloner/gitcloner/gitbinutil/private_dir_testing.h"
#include "core/components/stacks/stacksources/fetcher.h"
#include "internal/telemetry/memory_scope.h"
#include "test/fakes/gitpeers/gitpeers.h"
#include "test/fakes/scoped_env.h"

namespace zvk::gitprogress {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using gitcloner::testutil::ReadFile;

[[maybe_unused]] ::testing::Environment* const private_dir = gitbinutil::testing::UsePrivateDir();

// The rule scaled down: a floor of 2 KB/s over a window of 4 s, and 25 s without progress (room
// for an ssh handshake on a busy machine; git's own low-speed limit of 30 s stays behind it). The
// moving link brings 8 KB a second (four times the floor, as 1 KB/s is to the agent's 256
// bytes/s), each step alone a whole window's floor; the 256 KB object takes 32 s, longer than the
// deadline, and git prints nothing while it arrives.
constexpr auto kDeadline = 25s;
constexpr auto kWindow = 4000ms;
constexpr int64_t kFloor = 2048;
constexpr size_t kChunk = 8192;
constexpr auto kInterval = 1000ms;
constexpr size_t kObjectSize = 256 * 1024;

std::string JSON(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out + "\"";
}

// "repo.git" under `root`: one commit on main holding big.bin, 256 KB that do not compress.
struct Repository {
  fakes::TempDir root;
  std::string bare = root.path() + "/repo.git";
  std::string content;

  Repository() {
    const std::string work = root.path() + "/work";
    fs::create_directories(work);
    std::mt19937_64 random(42);
    content.resize(kObjectSize);
    for (char& c : content) c = static_cast<char>(random());
    std::ofstream(work + "/big.bin", std::ios::binary) << content;
    fakes::Git(work, {"init", "-q", "-b", "main"});
    fakes::Git(work, {"add", "-A"});
    fakes::Git(work, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-m", "big"});
    fakes::Git(root.path(), {"clone", "-q", "--bare", work, bare});
    fakes::Git(bare, {"config", "uploadpack.allowAnySHA1InWant", "true"});
  }
};

enum class Kind { kGit, kGitBinary, kSourceBundle };
enum class Remote { kHttp, kSsh };

struct Cell {
  Kind kind;
  Remote remote;
  bool silent;
  // What the error of a silent peer says (besides the figure).
  std::string cause;

  std::string Name() const {
    const char* kinds[] = {"git", "gitbinary", "source bundle"};
    return fmt::format("{} over {}, {}", kinds[static_cast<int>(kind)],
                       remote == Remote::kHttp ? "http" : "ssh", silent ? "silent" : "moving");
  }
};

struct Outcome {
  Result<void> result;
  std::chrono::steady_clock::duration took{};
  std::string content;
};

Outcome RunCell(const Cell& cell, const std::string& url, const std::string& key) {
  telemetry::MemoryScope scope(false, "info");
  fakes::TempDir out;
  Outcome o;
  const auto start = std::chrono::steady_clock::now();
  if (cell.kind == Kind::kSourceBundle) {
    auto creds = std::make_shared<stacksources::CredentialsManager>(std::nullopt, "", scope.tel,
                                                                    std::nullopt);
    stacksources::PackageFetcher fetcher(creds);
    fetcher.DownloadDeadline = kDeadline;
    fetcher.ProgressWindow = kWindow;
    fetcher.FloorBytesPerSecond = kFloor;
    const Context ctx = telemetry::WithContext(Background(), scope.tel);
    auto got = fetcher.FetchSourcePackage(ctx, "git", *url::Parse(url + "?ref=main"), out.path());
    if (got) {
      o.result = {};
    } else {
      o.result = Fail(got.error());
    }
  } else {
    cloner::Settings settings{{"url", record::RawJSON{JSON(url)}},
                              {"ref", record::RawJSON{JSON("main")}}};
    if (!key.empty()) settings["ssh_private_key"] = record::RawJSON{JSON(key)};
    auto c = cloner::GetCloner(scope.tel, cell.kind == Kind::kGit ? "git" : "gitbinary", settings);
    if (!c) {
      o.result = Fail(c.error());
      return o;
    }
    (*c)->DownloadDeadline = kDeadline;
    (*c)->ProgressWindow = kWindow;
    (*c)->FloorBytesPerSecond = kFloor;
    // git's and ssh's own bounds on a silent peer are far longer than the rule's deadline.
    (*c)->NetworkBound = 120s;
    o.result = (*c)->Clone(Background(), out.path());
  }
  o.took = std::chrono::steady_clock::now() - start;
  o.content = ReadFile(out.path() + "/big.bin");
  return o;
}

TEST(GitProgress, MovingTransfersFinishAndSilentPeersEndWithinTheRule) {
  Repository repo;
  fakes::GitHttpBackend http(repo.root.path());
  fakes::TempDir dir;
  const auto [key, pub] = fakes::NewSSHKey(dir.path(), "job_key");
  fakes::SshServer sshd(dir.path(), pub);
  ASSERT_TRUE(sshd.Ready()) << sshd.Log();
  ASSERT_TRUE(gitbinutil::SetKnownHostsFile(dir.path() + "/known_hosts"));
  const std::string user = ::getpwuid(::geteuid())->pw_name;

  const std::vector<Cell> cells = {
      {Kind::kGit, Remote::kHttp, false, ""},
      {Kind::kGit, Remote::kSsh, false, ""},
      {Kind::kGitBinary, Remote::kHttp, false, ""},
      {Kind::kGitBinary, Remote::kSsh, false, ""},
      {Kind::kSourceBundle, Remote::kHttp, false, ""},
      {Kind::kGit, Remote::kHttp, true,
       "the repository did not answer within the download deadline of 25s"},
      {Kind::kGit, Remote::kSsh, true,
       "the repository did not answer within the download deadline of 25s"},
      {Kind::kGitBinary, Remote::kHttp, true,
       "the repository made no progress for 25s while waiting for an answer"},
      {Kind::kGitBinary, Remote::kSsh, true,
       "the repository made no progress for 25s during the ssh handshake"},
      {Kind::kSourceBundle, Remote::kHttp, true,
       "the repository made no progress for 25s while waiting for an answer"},
  };
  std::vector<Outcome> outcomes(cells.size());
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < cells.size(); ++i) {
      threads.emplace_back([&, i] {
        const Cell& cell = cells[i];
        fakes::ThrottledRelay relay(
            {.UpstreamPort = cell.remote == Remote::kHttp ? http.port() : sshd.port(),
             .Chunk = kChunk,
             .Interval = kInterval,
             .Silent = cell.silent});
        const std::string port = std::to_string(relay.port());
        const std::string url = cell.remote == Remote::kHttp
                                    ? "http://127.0.0.1:" + port + "/repo.git"
                                    : "ssh://" + user + "@127.0.0.1:" + port + repo.bare;
        outcomes[i] = RunCell(cell, url, cell.remote == Remote::kSsh ? key : "");
      });
    }
  }
  for (size_t i = 0; i < cells.size(); ++i) {
    const Cell& cell = cells[i];
    const Outcome& o = outcomes[i];
    SCOPED_TRACE(cell.Name());
    if (!cell.silent) {
      EXPECT_TRUE(o.result) << o.result.error().Message();
      EXPECT_TRUE(o.content == repo.content) << o.content.size() << " bytes";
      // It took longer than the deadline: a watcher blind to the object would have stopped it.
      EXPECT_GT(o.took, kDeadline);
      continue;
    }
    if (o.result) {
      ADD_FAILURE() << "a silent peer was cloned";
      continue;
    }
    EXPECT_THAT(o.result.error().Message(), HasSubstr(cell.cause));
    // Within the rule's figures, before git's or ssh's own bounds (120 s).
    EXPECT_LT(o.took, 100s);
  }
}

}  // namespace
}  // namespace zvk::gitprogress
