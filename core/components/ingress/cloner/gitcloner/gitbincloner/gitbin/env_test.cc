#include "core/components/ingress/cloner/gitcloner/gitbincloner/gitbin/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace zvk::gitbin {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

EnvLookup Fake(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view key) {
    auto it = vars.find(key);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(GitSecurityConfigs, TenSettingsInOrder) {
  const auto& c = gitSecurityConfigs();
  ASSERT_EQ(c.size(), 20u);
  for (size_t i = 0; i < c.size(); i += 2) EXPECT_EQ(c[i], "-c");
  EXPECT_EQ(c[1], "core.hooksPath=/dev/null");
  EXPECT_EQ(c[7], "protocol.file.allow=never");
  EXPECT_EQ(c[19], "credential.helper=");
}

TEST(GitEnvironment, AllowListAndOrder) {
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
  const auto env = gitEnvironment(entries, "/data/work/clone",
                                  Fake({{"PATH", "/usr/bin"},
                                        {"HOME", "/home/agent"},
                                        {"HOME_X", "no"},
                                        {"SSL_CERT_FILE", "/etc/ca.pem"},
                                        {"GIT_SSL_CAINFO", ""},
                                        {"LD_PRELOAD", "/inherited.so"}}));
  ASSERT_EQ(env.size(), 6u + 7u + 3u + 4u);
  EXPECT_THAT(std::vector<std::string>(env.begin(), env.begin() + 6),
              ElementsAre("GIT_TEMPLATE_DIR=/dev/null", "GIT_CONFIG_NOSYSTEM=1",
                          "GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_SYSTEM=/dev/null",
                          "GIT_TERMINAL_PROMPT=0", "GIT_ALLOW_PROTOCOL=https:http:ssh"));
  // git's own variable carries the operator's roots to its TLS library.
  EXPECT_THAT(
      std::vector<std::string>(env.begin() + 6, env.begin() + 13),
      UnorderedElementsAre("PATH=/opt/git/bin", "HOME=/home/agent", "SSL_CERT_FILE=/etc/ca.pem",
                           "GIT_SSL_CAINFO=/etc/ca.pem", "HTTPS_PROXY=http://proxy:3128",
                           "GIT_SSH_COMMAND=ssh -i '/tmp/k'", "no_proxy="));
  EXPECT_THAT(std::vector<std::string>(env.begin() + 13, env.end()),
              ElementsAre("GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=http.https://h/.extraHeader",
                          "GIT_CONFIG_VALUE_0=Authorization: Basic eDp5", "GIT_ASKPASS=echo",
                          "GIT_AUTHOR_NAME=slug-ingress", "GIT_AUTHOR_EMAIL=slug-ingress",
                          "GIT_CEILING_DIRECTORIES=/data/work"));
}

TEST(GitEnvironment, LaterEntryWinsAndEmptyInheritedIsDropped) {
  const std::vector<std::string> entries = {"HOME=/a", "HOME=/b", "GIT_SSL_CAINFO=/ca.pem"};
  const auto env = gitEnvironment(entries, "rel/dir", Fake({{"PATH", ""}}));
  EXPECT_THAT(std::vector<std::string>(env.begin() + 6, env.end() - 4),
              UnorderedElementsAre("HOME=/b", "GIT_SSL_CAINFO=/ca.pem"));
  EXPECT_EQ(env.back(), "GIT_CEILING_DIRECTORIES=rel");
}

}  // namespace
}  // namespace zvk::gitbin
