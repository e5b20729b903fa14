#include "core/components/ingress/cloner/gitcloner/gitcloner.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/components/ingress/cloner/gitcloner/gitbinutil/gitbinutil.h"
#include "internal/errors/errors.h"
#include "internal/telemetry/memory_scope.h"
#include "test/fakes/gitpeers/gitpeers.h"
#include "test/fakes/scoped_env.h"
#include "test/fakes/test_cert.h"

namespace zvk::gitcloner {
namespace {

namespace fs = std::filesystem;
using fakes::Git;
using fakes::GitHttpBackend;
using fakes::ScopedEnv;
using fakes::TempDir;
using ::testing::HasSubstr;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Line(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

int64_t Counter(telemetry::MemoryScope& scope, const std::string& name) {
  int64_t n = 0;
  for (const auto& [full, data] : scope.Metrics()) {
    if (full != name && !full.ends_with("." + name)) continue;
    for (const auto& p : data.numbers) n += std::get<int64_t>(p.value);
  }
  return n;
}

// The served repository "r.git": main holds x.txt "1" then "2" (tagged t1 on the first), and the
// branch topic adds topic.txt to the first commit.
struct Repo {
  TempDir root;
  std::string src = root.path() + "/src";
  std::string bare = root.path() + "/r.git";
  std::string first, second, topic;

  Repo() {
    fs::create_directories(src);
    Git(src, {"init", "-q"});
    first = Commit("x.txt", "1", "one\n\nwith a body");
    Git(src, {"tag", "t1"});
    Git(src, {"checkout", "-q", "-b", "topic"});
    topic = Commit("topic.txt", "t", "topic");
    Git(src, {"checkout", "-q", "main"});
    second = Commit("x.txt", "2", "two");
    Git(root.path(), {"clone", "-q", "--bare", src, bare});
    Git(bare, {"config", "uploadpack.allowAnySHA1InWant", "true"});
  }

  std::string Commit(const std::string& file, const std::string& content, const std::string& msg) {
    std::ofstream(src + "/" + file) << content;
    Git(src, {"add", "-A"});
    Git(src, {"commit", "-q", "-m", msg});
    return Line(Git(src, {"rev-parse", "HEAD"}));
  }
};

cloner::Settings Make(std::initializer_list<std::pair<std::string, std::string>> kv) {
  cloner::Settings s;
  for (const auto& [k, v] : kv) s[k] = record::RawJSON{v};
  return s;
}

std::string Q(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out + "\"";
}

Result<void> CloneTo(const telemetry::Telemetry& tel, const cloner::Settings& settings,
                     const std::string& dir, const Context& ctx = Background()) {
  auto c = New(tel, settings);
  if (!c) return Fail(c.error());
  return (*c)->Clone(ctx, dir);
}

[[maybe_unused]] int Threads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

TEST(GitCloner, NewChecksSettingsAndRefusesOtherSchemes) {
  struct Case {
    cloner::Settings settings;
    std::string error;
    bool user_error;
  };
  for (const Case& c : std::vector<Case>{
           {Make({{"ref", Q("main")}}), "missing repo URL", false},
           {Make({{"url", Q("https://h/r")}}), "missing ref", false},
           {Make({{"url", "1"}, {"ref", Q("main")}}),
            "failed to decode git cloner config: ", false},
           {Make({{"url", Q("git@h:r.git")}, {"ref", Q("main")}}),
            "failed to parse clone url for credentials", false},
           {Make({{"url", Q("file:///srv/r.git")}, {"ref", Q("main")}}),
            "refusing repository URL \"file:///srv/r.git\": only http, https and ssh URLs can be "
            "cloned",
            true},
           {Make({{"url", Q("/srv/r.git")}, {"ref", Q("main")}}),
            "refusing repository URL \"/srv/r.git\"", true},
           {Make({{"url", Q("git://h/r.git")}, {"ref", Q("main")}}),
            "refusing repository URL \"git://h/r.git\"", true},
       }) {
    SCOPED_TRACE(c.error);
    auto got = New({}, c.settings);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.error));
    EXPECT_EQ(got.error().As<errors::UserError>() != nullptr, c.user_error);
  }
  auto c = New({}, Make({{"url", Q("https://bob:pw@h:8443/r.git")},
                         {"ref", Q("main")},
                         {"KeepGitFolder", "true"},
                         {"fix-agent-clone-refspec", "true"}}));
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->URL, "https://h:8443/r.git");
  EXPECT_TRUE((*c)->KeepGitFolder);
  EXPECT_TRUE((*c)->UseFixForCloneRefspec);
  EXPECT_EQ((*c)->authMux().String(), "http-basic-auth-redacted (h:8443) - *******:******* ");
}

TEST(GitCloner, ClonesHashesPrefixesAndBranches) {
  Repo repo;
  GitHttpBackend server(repo.root.path());
  struct Case {
    std::string ref, x, head;
    bool topic;
  };
  for (const bool fix : {false, true}) {
    for (const Case& c : std::vector<Case>{
             {repo.first, "1", repo.first, false},
             {repo.topic.substr(0, 10), "1", repo.topic, true},
             {"main", "2", repo.second, false},
             {"topic", "1", repo.topic, true},
         }) {
      SCOPED_TRACE(c.ref + (fix ? " fixed refspec" : ""));
      for (const bool keep : {false, true}) {
        telemetry::MemoryScope scope{/*json=*/false};
        TempDir out;
        auto ok = CloneTo(scope.tel,
                          Make({{"url", Q(server.URL("r.git"))},
                                {"ref", Q(c.ref)},
                                {"fix-agent-clone-refspec", fix ? "true" : "false"},
                                {"keepGitFolder", keep ? "true" : "false"}}),
                          out.path());
        ASSERT_TRUE(ok) << ok.error().Message();
        EXPECT_EQ(Slurp(out.path() + "/x.txt"), c.x);
        EXPECT_EQ(fs::exists(out.path() + "/topic.txt"), c.topic);
        EXPECT_EQ(fs::exists(out.path() + "/.git"), keep);
        if (keep) {
          EXPECT_EQ(Line(Git(out.path(), {"rev-parse", "HEAD"})), c.head);
        }
        EXPECT_EQ(Counter(scope, "clone"), 1);
      }
    }
  }
}

}  // namespace
}  // namespace zvk::gitcloner
