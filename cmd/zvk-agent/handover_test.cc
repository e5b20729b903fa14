/*
 * Tests the hand-over without ever re-executing: the encoding is checked as a round trip in
 * memory, and the receiving half runs in the same process on a descriptor that createHandOverFile
 * or the test itself made. Refused input must leave both the target record and the source file as
 * they were. The first half is exercised only up to a failure that comes before execve, because a
 * successful call would replace the test process.
 */
#include "cmd/zvk-agent/handover.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace zvk::launcher {
namespace {

namespace fs = std::filesystem;

// Differs from DefaultsRecord in, among others, the pre-plan and post-apply timeouts (10 and 600
// against 60), so a hook that was not carried over shows up in the comparison.
config::Config FirstRunRecord() {
  config::Config c;
  c.Name = "agent-1";
  c.Address = "http://127.0.0.1:1234";
  c.RequestForwarding = true;
  c.Token = "secret-token";
  c.LogLevel = "debug";
  c.LogJSON = true;
  c.DataDir = "/var/lib/agent";
  c.CacheDir = "/var/cache/agent";
  c.AutoUpdate = "patch";
  c.Single = true;
  c.OpenTelemetry = config::OpenTelemetryConfig{.Address = "otel:4317", .CertFile = ""};
  c.Accept = "plan,apply";
  c.Hooks = {{"pre-plan", {.Timeout = 10}},
             {"post-plan", {.Timeout = 60}},
             {"pre-apply", {.Timeout = 60}},
             {"post-apply", {.Timeout = 600}}};
  return c;
}

// What the re-executed launcher builds from an empty command line and environment.
config::Config DefaultsRecord() {
  config::Config c;
  c.DataDir = "/home/someone/.zvk-agent";
  c.Hooks = {{"pre-plan", {.Timeout = 60}},
             {"post-plan", {.Timeout = 60}},
             {"pre-apply", {.Timeout = 60}},
             {"post-apply", {.Timeout = 60}}};
  return c;
}

TEST(HandOverEncoding, DecodingIntoTheDefaultsGivesTheFirstRunsRecord) {
  const config::Config first = FirstRunRecord();
  auto data = encodeConfig(first);
  ASSERT_TRUE(data);
  config::Config got = DefaultsRecord();
  ASSERT_TRUE(decodeConfig(got, *data));
  // Full equality holds because both records have the same four hook names; a further hook in the
  // defaults would survive decoding.
  EXPECT_EQ(got, first);

  // Without OpenTelemetry settings none appear; false and empty fields keep the target's values.
  config::Config sparse;
  // Only Token and one hook are encoded here, so everything else in the target must come through
  // unchanged.
  sparse.Token = "t";
  sparse.Hooks = {{"pre-plan", {.Timeout = 5}}};
  data = encodeConfig(sparse);
  ASSERT_TRUE(data);
  config::Config target = DefaultsRecord();
  target.LogJSON = true;
  ASSERT_TRUE(decodeConfig(target, *data));
  EXPECT_FALSE(target.OpenTelemetry.has_value());
  EXPECT_TRUE(target.LogJSON);
  EXPECT_EQ(target.Token, "t");
  EXPECT_EQ(target.DataDir, "/home/someone/.zvk-agent");
  EXPECT_EQ(target.Hooks.at("pre-plan").Timeout, 5);
  EXPECT_EQ(target.Hooks.at("post-apply").Timeout, 60);
}

TEST(HandOverEncoding, BadInputFailsAndLeavesTheRecord) {
  auto good = encodeConfig(FirstRunRecord());
  ASSERT_TRUE(good);
  // The inputs fail at different stages. The shortened record and the oversized array make the
  // unpacker throw, while the record with an added "x" unpacks normally and is caught by the check
  // that all bytes were used.
  for (const std::string& data :
       {std::string(), std::string("\xc1"), std::string("\x92\x80\x80"),  // [{}, {}]: no type
        good->substr(0, good->size() - 3), *good + "x",
        std::string("\xdd\xff\xff\xff\xff")}) {  // an array claiming 4G elements
    config::Config c = DefaultsRecord();
    EXPECT_FALSE(decodeConfig(c, data));
    EXPECT_EQ(c, DefaultsRecord());
  }
}

TEST(HandOver, ReceivesTheRecordAndDestroysTheMemoryFile) {
  auto fd = createHandOverFile(FirstRunRecord());
  ASSERT_TRUE(fd) << fd.error().Message();
  const std::string path = "/proc/self/fd/" + std::to_string(*fd);
  config::Config got = DefaultsRecord();
  ASSERT_TRUE(receiveConfig(got, path)) << path;
  EXPECT_EQ(got, FirstRunRecord());
  // The descriptor is gone with its content.
  EXPECT_EQ(::fcntl(*fd, F_GETFD), -1);
}

TEST(HandOver, ReceivesOnlyAHandOverDescriptor) {
  const fs::path dir = fs::temp_directory_path() / ("handover_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The file name carries the hand-over prefix, which shows that a matching name on an ordinary
  // file is not enough.
  const fs::path file = dir / "secure-config-1";
  { std::ofstream(file) << "not a record"; }
  const int plain_fd = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(plain_fd, 0);
  // Each of the two memory files lacks one property: this one has the right name but no seals, the
  // next has the seals but another name.
  const int unsealed = ::memfd_create("secure-config-x", MFD_ALLOW_SEALING);
  ASSERT_GE(unsealed, 0);
  const int other_name = ::memfd_create("other", MFD_ALLOW_SEALING);
  ASSERT_GE(other_name, 0);
  ASSERT_EQ(::fcntl(other_name, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SEAL), 0);

  // The last entries cover the number itself: no digits, trailing text, and a well-formed number
  // that is expected not to be open, which fails in fstat.
  for (const std::string& path :
       {file.string(), std::string("/etc/passwd"), std::string("/proc/self/fd/0"),
        std::string("/proc/self/fd/") + std::to_string(plain_fd),
        std::string("/proc/self/fd/") + std::to_string(unsealed),
        std::string("/proc/self/fd/") + std::to_string(other_name), std::string("/proc/self/fd/"),
        std::string("/proc/self/fd/9x"), std::string("/proc/self/fd/999999")}) {
    SCOPED_TRACE(path);
    config::Config c = DefaultsRecord();
    auto r = receiveConfig(c, path);
    ASSERT_FALSE(r);
    // The prefix proves that refusal came from the descriptor check or the read, before any
    // decoding or shredding.
    EXPECT_TRUE(r.error().Message().starts_with("failed reading config file: "))
        << r.error().Message();
    EXPECT_EQ(c, DefaultsRecord());
  }
  // Nothing was touched.
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "not a record");
  // A result of 0 means the descriptor is still open, with no close-on-exec flag; -1 would mean
  // that receiveConfig had closed it.
  EXPECT_EQ(::fcntl(plain_fd, F_GETFD), 0);
  ::close(plain_fd);
  ::close(unsealed);
  ::close(other_name);
  fs::remove_all(dir);
}

TEST(HandOver, UndecodableRecordIsLeftAlone) {
  const int fd = ::memfd_create("secure-config-bad", MFD_ALLOW_SEALING);
  ASSERT_GE(fd, 0);
  // The descriptor passes every check, so the failure comes from decoding: the byte "g" alone is a
  // complete MessagePack integer, which leaves six of the seven bytes unused.
  ASSERT_EQ(::write(fd, "garbage", 7), 7);
  ASSERT_EQ(::fcntl(fd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SEAL), 0);
  config::Config c = DefaultsRecord();
  auto r = receiveConfig(c, "/proc/self/fd/" + std::to_string(fd));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed decoding config: ")) << r.error().Message();
  char buf[16] = {};
  // All seven bytes are still there, so the file was neither zeroed nor truncated. The buffer is
  // larger than the content and zero-filled, which terminates the string compared next.
  EXPECT_EQ(::pread(fd, buf, sizeof(buf), 0), 7);
  EXPECT_EQ(std::string(buf), "garbage");
  ::close(fd);
}

TEST(HandOver, FirstRunFailsOnADataDirectoryItCannotCreate) {
  ::unsetenv(std::string(kConfigPathEnv).c_str());
  config::Config c = FirstRunRecord();
  // MkdirAll climbs to /proc/self, which exists, and the first directory it tries to create is
  // /proc/self/no. That is why the expected message names this path and not the full one.
  c.DataDir = "/proc/self/no/such/dir";
  auto r = secureConfig(c, "zvk-agent");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed creating data dir: mkdir /proc/self/no"))
      << r.error().Message();
}

}  // namespace
}  // namespace zvk::launcher
