/*
 * Checks the fixed "-c" settings and the environment that gitEnvironment builds for a git process.
 * The agent's own environment is replaced by a map, handed in through Fake, so the results do not
 * depend on the machine. Most checks cut the returned list by position: the fixed entries at the
 * front and the closing ones at the back are compared in order, and the variables between them as
 * a set.
 */
#include "core/components/ingress/cloner/gitcloner/gitbincloner/gitbin/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "lib/retryhttp/client.h"

namespace zvk::gitbin {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A missing key gives "", as EnvLookup promises, so an unset variable and one set to "" look the
// same to gitEnvironment. std::less<> lets find take the string_view without building a string.
EnvLookup Fake(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view key) {
    auto it = vars.find(key);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(GitSecurityConfigs, TenSettingsInOrder) {
  const auto& c = gitSecurityConfigs();
  // Ten settings make twenty strings: the even places hold "-c" and the odd ones the setting, so
  // c[19] is the tenth and last setting.
  ASSERT_EQ(c.size(), 20u);
  for (size_t i = 0; i < c.size(); i += 2) EXPECT_EQ(c[i], "-c");
  EXPECT_EQ(c[1], "core.hooksPath=/dev/null");
  EXPECT_EQ(c[7], "protocol.file.allow=never");
  EXPECT_EQ(c[19], "credential.helper=");
}

TEST(GitEnvironment, AllowListAndOrder) {
  // Allowed keys, GIT_CONFIG_* entries and entries to be dropped are mixed on purpose, to show
  // that the output order comes from the groups and not from the input.
  const std::vector<std::string> entries = {
      "LANG=C",
      "GIT_CONFIG_COUNT=1",
      "HTTPS_PROXY=http://proxy:3128",
      "PATH=/opt/git/bin",
      "no-equals-sign",
      "GIT_CONFIG_KEY_0=http.https://h/.extraHeader",
      "GIT_SSH_COMMAND=ssh -i '/tmp/k'",
      "GIT_CONFIG_VALUE_0=Authorization: Basic eDp5",
      "no_proxy=",
      "LD_PRELOAD=/tmp/evil.so",
      "GIT_DIR=/elsewhere",
  };
  // PATH is also in the entries, which win. HOME_X shows that keys are matched whole and not by
  // prefix, and the empty GIT_SSL_CAINFO that it is then filled from SSL_CERT_FILE.
  const auto env = gitEnvironment(entries, "/data/work/clone",
                                  Fake({{"PATH", "/usr/bin"},
                                        {"HOME", "/home/agent"},
                                        {"HOME_X", "no"},
                                        {"SSL_CERT_FILE", "/etc/ca.pem"},
                                        {"GIT_SSL_CAINFO", ""},
                                        {"LD_PRELOAD", "/inherited.so"}}));
  // 6 fixed, 9 allowed, 3 GIT_CONFIG_* and 4 closing entries make 22. This is an ASSERT because
  // the iterator arithmetic below would leave the vector if it were shorter.
  ASSERT_EQ(env.size(), 6u + 9u + 3u + 4u);
  EXPECT_THAT(std::vector<std::string>(env.begin(), env.begin() + 6),
              ElementsAre("GIT_TEMPLATE_DIR=/dev/null", "GIT_CONFIG_NOSYSTEM=1",
                          "GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_SYSTEM=/dev/null",
                          "GIT_TERMINAL_PROMPT=0", "GIT_ALLOW_PROTOCOL=https:http:ssh"));
  // git's own variable carries the operator's roots to its TLS library.
  EXPECT_THAT(std::vector<std::string>(env.begin() + 6, env.begin() + 15),
              UnorderedElementsAre(
                  "PATH=/opt/git/bin", "HOME=/home/agent", "SSL_CERT_FILE=/etc/ca.pem",
                  "GIT_SSL_CAINFO=/etc/ca.pem", "HTTPS_PROXY=http://proxy:3128",
                  "GIT_SSH_COMMAND=ssh -i '/tmp/k'", "no_proxy=", "GIT_HTTP_LOW_SPEED_LIMIT=1",
                  "GIT_HTTP_LOW_SPEED_TIME=30"));
  // The GIT_CONFIG_* entries keep their relative order, and the ceiling is the parent of the
  // directory git runs in: /data/work for /data/work/clone.
  EXPECT_THAT(std::vector<std::string>(env.begin() + 15, env.end()),
              ElementsAre("GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=http.https://h/.extraHeader",
                          "GIT_CONFIG_VALUE_0=Authorization: Basic eDp5", "GIT_ASKPASS=false",
                          "GIT_AUTHOR_NAME=slug-ingress", "GIT_AUTHOR_EMAIL=slug-ingress",
                          "GIT_CEILING_DIRECTORIES=/data/work"));
}

TEST(GitEnvironment, LaterEntryWinsAndEmptyInheritedIsDropped) {
  const std::vector<std::string> entries = {"HOME=/a", "HOME=/b", "GIT_SSL_CAINFO=/ca.pem"};
  const auto env = gitEnvironment(entries, "rel/dir", Fake({{"PATH", ""}}));
  // Without GIT_CONFIG_* entries only the 6 leading and 4 closing ones are cut off. The time is
  // matched by prefix because it follows the default network bound.
  EXPECT_THAT(
      std::vector<std::string>(env.begin() + 6, env.end() - 4),
      UnorderedElementsAre("HOME=/b", "GIT_SSL_CAINFO=/ca.pem", "GIT_HTTP_LOW_SPEED_LIMIT=1",
                           ::testing::StartsWith("GIT_HTTP_LOW_SPEED_TIME=")));
  // The parent of a relative directory stays relative.
  EXPECT_EQ(env.back(), "GIT_CEILING_DIRECTORIES=rel");
}

// git's http transfers are bounded by the process's network bound in whole seconds, unless the
// operator set git's own low-speed variables; a command's entries cannot lift the bound.
TEST(GitEnvironment, BoundsAStalledHttpTransfer) {
  struct Case {
    std::chrono::milliseconds bound;
    std::map<std::string, std::string, std::less<>> agent;
    std::string limit, time;
  };
  // A bound that is no whole number of seconds is rounded up, with one second as the least: 1500
  // ms gives 2, and 200 ms and 0 give 1. The agent's variables replace limit and time separately,
  // and an empty one counts as unset.
  for (const Case& c : std::vector<Case>{
           {std::chrono::seconds(30), {}, "1", "30"},
           {std::chrono::milliseconds(1500), {}, "1", "2"},
           {std::chrono::milliseconds(200), {}, "1", "1"},
           {std::chrono::milliseconds(0), {}, "1", "1"},
           {std::chrono::seconds(30), {{"GIT_HTTP_LOW_SPEED_TIME", "600"}}, "1", "600"},
           {std::chrono::seconds(30),
            {{"GIT_HTTP_LOW_SPEED_LIMIT", "1000"}, {"GIT_HTTP_LOW_SPEED_TIME", "5"}},
            "1000",
            "5"},
           {std::chrono::seconds(30), {{"GIT_HTTP_LOW_SPEED_LIMIT", ""}}, "1", "30"},
       }) {
    SCOPED_TRACE(std::to_string(c.bound.count()) + "ms, " + std::to_string(c.agent.size()));
    const std::vector<std::string> entries = {"GIT_HTTP_LOW_SPEED_LIMIT=0",
                                              "GIT_HTTP_LOW_SPEED_TIME=0"};
    const auto env = gitEnvironment(entries, "/d", Fake(c.agent), c.bound);
    EXPECT_THAT(env, ::testing::Contains("GIT_HTTP_LOW_SPEED_LIMIT=" + c.limit));
    EXPECT_THAT(env, ::testing::Contains("GIT_HTTP_LOW_SPEED_TIME=" + c.time));
    // Exactly two entries means the command's zeros were dropped, not merely listed beside the
    // right values.
    EXPECT_EQ(std::count_if(env.begin(), env.end(),
                            [](const std::string& e) { return e.starts_with("GIT_HTTP_LOW_"); }),
              2);
  }
}

}  // namespace
}  // namespace zvk::gitbin
