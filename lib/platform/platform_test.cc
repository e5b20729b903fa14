#include "lib/platform/platform.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <map>
#include <string>

namespace zvk::platform {
namespace {

// The names agree with what the running kernel reports for the machine this test runs on (the
// test binary is built for it).
TEST(Platform, NamesTheMachineThisRunsOn) {
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(OS(), "linux");
  EXPECT_EQ(std::string(u.sysname), "Linux");
  const std::map<std::string, std::string_view> release_names = {
      {"x86_64", "amd64"},    {"aarch64", "arm64"}, {"riscv64", "riscv64"},
      {"ppc64le", "ppc64le"}, {"s390x", "s390x"},   {"loongarch64", "loong64"}};
  const auto it = release_names.find(u.machine);
  if (it == release_names.end()) GTEST_SKIP() << "no expectation for machine " << u.machine;
  EXPECT_EQ(Arch(), it->second);
}

static_assert(!Arch().empty() && !OS().empty(), "names are usable in constant expressions");

}  // namespace
}  // namespace zvk::platform
