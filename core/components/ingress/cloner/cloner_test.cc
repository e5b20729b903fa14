#include "core/components/ingress/cloner/cloner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "core/components/ingress/cloner/gitcloner/gitcloner.h"
#include "internal/telemetry/memory_scope.h"
#include "lib/retryhttp/client.h"
#include "test/fakes/gitpeers/gitpeers.h"
#include "test/fakes/hostile_peer.h"
#include "test/fakes/scoped_env.h"

namespace zvk::cloner {
namespace {

Settings Make(std::initializer_list<std::pair<std::string, std::string>> kv) {
  Settings s;
  for (const auto& [k, v] : kv) s[k] = record::RawJSON{v};
  return s;
}

int64_t SetupFailed(telemetry::MemoryScope& scope) {
  auto m = scope.Metrics();
  auto it = m.find("zvk_agent.core.setup_failed");
  if (it == m.end() || it->second.numbers.empty()) return 0;
  return std::get<int64_t>(it->second.numbers.back().value);
}

TEST(GetCloner, BuildsTheClonerOfTheTypeOrFailsClearly) {
  telemetry::MemoryScope scope{/*json=*/false};
  ASSERT_TRUE(scope.made);
  const Settings git = Make({{"url", R"("https://h/r.git")"},
                             {"ref", R"("main")"},
                             {"bearer_token", R"("t")"},
                             {"KEEPGITFOLDER", "true"}});
  struct Case {
    std::string type;
    Settings settings;
    std::string error;  // empty: the cloner is built
  };
  for (const Case& c : std::vector<Case>{
           {"http", Make({{"url", R"("http://h/a.tgz")"}, {"ingress-use-partial-clone", "true"}}),
            ""},
           {"http", Make({{"ref", R"("main")"}}), "missing ingress URL"},
           {"git", git, ""},
           {"gitbinary", git, ""},
           {"gitbinary", Make({{"ref", R"("main")"}}), "missing repo URL"},
           {"git", Make({{"url", R"("https://h/r.git")"}}), "missing ref"},
           {"git", Make({{"url", "[1]"}, {"ref", R"("main")"}}),
            "failed to decode git cloner config: "},
           {"HTTP", Make({{"url", R"("http://h/a.tgz")"}}), "unhandled clone type: HTTP"},
           {"", {}, "unhandled clone type: "},
       }) {
    SCOPED_TRACE(c.type + " " + c.error);
    const int64_t before = SetupFailed(scope);
    auto got = GetCloner(scope.tel, c.type, c.settings);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(SetupFailed(scope), before);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.error));
      EXPECT_EQ(SetupFailed(scope), before + 1);
    }
  }
}

// git hands an ssh URL's parts to ssh decoded: a line break in any of them, percent-encoded or
// not, is refused by every git clone type before git runs.
TEST(GetCloner, SshURLsWithALineBreakAreRefusedBeforeGitRuns) {
  fakes::LoggingGit git;
  fakes::TempDir out;
  for (const std::string type : {"git", "gitbinary"}) {
    for (const std::string url : {
             "ssh://git%0Ax@127.0.0.1/r.git",
             "ssh://git:pw%0d@127.0.0.1/r.git",
             "ssh://git@127.0.0.1%0A/r.git",
             "ssh://git@127.0.0.1:22/r%0a.git",
             "SSH://git@127.0.0.1/r.git%0D",
             "ssh://git@127.0.0.1/r\\n.git",
         }) {
      SCOPED_TRACE(type + " " + url);
      auto c = GetCloner({}, type, Make({{"url", "\"" + url + "\""}, {"ref", R"("main")"}}));
      const Result<void> got = c ? (*c)->Clone(Background(), out.path()) : Fail(c.error());
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), ::testing::HasSubstr("holds a line break"));
    }
  }
  // Only the version check of the first git executable cloner ran git.
  std::ifstream log(git.log);
  for (std::string line; std::getline(log, line);) EXPECT_EQ(line, "--version");
}

TEST(GetCloner, GitTypeBuildsTheInProcessCloner) {
  auto c = GetCloner({}, "git", Make({{"url", R"("https://h/r.git")"}, {"ref", R"("v1")"}}));
  ASSERT_TRUE(c);
  EXPECT_NE(dynamic_cast<gitcloner::GitCloner*>(c->get()), nullptr);
}


// A clone of either git type fails on its own, long before the guard, when the repository's
// server never answers, stops in the middle of its answer, or (over ssh) never greets: nothing
// but the transfer's bounds ends it, since the clone's context never does.
TEST(GetCloner, GitClonesFailAgainstAServerThatNeverAnswersOrStalls) {
  using fakes::Hostility;
  fakes::TempDir root;
  const std::string src = root.path() + "/src";
  std::filesystem::create_directories(src);
  fakes::Git(src, {"init", "-q"});
  std::ofstream(src + "/x.txt") << "1";
  fakes::Git(src, {"add", "-A"});
  fakes::Git(src, {"commit", "-q", "-m", "one"});
  fakes::Git(root.path(), {"clone", "-q", "--bare", src, root.path() + "/r.git"});
  fakes::GitHttpBackend backend(root.path());

  std::vector<std::unique_ptr<fakes::ScopedEnv>> cleared;
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "GIT_HTTP_LOW_SPEED_LIMIT", "GIT_HTTP_LOW_SPEED_TIME"}) {
    cleared.push_back(std::make_unique<fakes::ScopedEnv>(name, std::nullopt));
  }

  enum class Shape { kNeverAnswers, kStallsMidAnswer, kSshNeverGreets };
  struct Case {
    std::string type;
    Shape shape;
    std::string name;
  };
  std::vector<Case> cases;
  for (const std::string type : {"git", "gitbinary"}) {
    cases.push_back({type, Shape::kNeverAnswers, "never answers"});
    cases.push_back({type, Shape::kStallsMidAnswer, "stalls in the middle of its answer"});
    cases.push_back({type, Shape::kSshNeverGreets, "ssh server never greets"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + ": " + c.name);
    fakes::HostilePeerOptions opts;
    if (c.shape == Shape::kStallsMidAnswer) {
      // The reference listing is served; the answer to the first POST (the pack, or the listing
      // of protocol version 2) stops after its head and four bytes.
      opts.Rule = [](const fakes::PeerRequest& r, int) {
        return r.Method == "POST" ? Hostility::kStallMidAnswer : Hostility::kPass;
      };
      opts.UpstreamPort = backend.port();
      opts.StallAfterBodyBytes = 4;
    } else if (c.shape == Shape::kSshNeverGreets) {
      opts.Default = Hostility::kNeverRead;
    }
    fakes::HostilePeer peer(opts);
    const std::string url = c.shape == Shape::kSshNeverGreets
                                ? "ssh://git@127.0.0.1:" + std::to_string(peer.Port()) + "/r.git"
                                : peer.URL("/r.git");
    auto cl = GetCloner({}, c.type,
                        Make({{"url", "\"" + url + "\""},
                              {"ref", R"("main")"},
                              {"ssh_private_key", R"("not a key")"}}));
    ASSERT_TRUE(cl) << cl.error().Message();
    (*cl)->NetworkBound = std::chrono::seconds(1);
    fakes::TempDir out;
    auto [ctx, cancel] = WithCancel(Background());
    auto result =
        std::async(std::launch::async, [&, ctx = ctx] { return (*cl)->Clone(ctx, out.path()); });
    const bool ended = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    cancel();
    auto ok = result.get();
    EXPECT_TRUE(ended) << "the clone hangs";
    if (!ended) continue;
    EXPECT_FALSE(ok);
    if (c.shape == Shape::kStallsMidAnswer) {
      // The stall itself was met, not some earlier failure.
      const auto seen = peer.Requests();
      EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const fakes::PeerRequest& r) {
        return r.Met == Hostility::kStallMidAnswer;
      }));
    }
  }
}

}  // namespace
}  // namespace zvk::cloner
