/*
 * Tests the core plugin by calling it the way the launcher does, through an RPC client joined to
 * an RPC server over a Unix socket pair. FakeCore stands behind the server and is shared with the
 * test, which changes its fields between calls and reads back what arrived. Pair builds both ends,
 * with the server on its own thread, and takes them down in the order that lets this thread
 * finish. Two further tests need no connection: they check the config encoding and the handshake
 * constants.
 */
#include "internal/plugin/plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "lib/braidline/conn.h"
#include "lib/plugin/netrpc.h"

namespace zvk::coreplugin {
namespace {

// Records what reached the core and blocks HandleNextJob until released.
class FakeCore : public Interface {
 public:
  Result<std::string> Error() override {
    if (fail) return Fail("core broke");
    return fatal;
  }
  Result<void> HandleNextJob() override {
    std::unique_lock lock(mu);
    // The predicate is tested before sleeping, so a Shutdown that came first is not missed and a
    // spurious wakeup does not end the wait.
    cv.wait(lock, [&] { return released; });
    return {};
  }
  Result<void> HandleRequests() override {
    handled_requests = true;
    return {};
  }
  Result<void> Initialize(const config::Config& c) override {
    // Stored before the token check, so a test can look at a rejected config too.
    got = c;
    if (c.Token.empty()) return Fail("failed evaluating config: token is required");
    return {};
  }
  Result<void> Interrupt() override { return {}; }
  Result<void> Shutdown() override {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
    return {};
  }
  Result<std::string> Version() override {
    if (fail) return Fail("no version");
    return std::string("1.4.0");
  }
  Result<stop::ExitReason> ExitReason() override {
    if (fail) return Fail("core broke");
    return reason;
  }
  stop::ExitReason reason = stop::ExitReason::kNone;

  std::mutex mu;
  std::condition_variable cv;
  // Set by Shutdown and not reset, so later calls of HandleNextJob return at once.
  bool released = false;
  // Turns Error, Version and ExitReason into failures; the other methods ignore it.
  bool fail = false;
  bool handled_requests = false;
  std::string fatal;
  std::optional<config::Config> got;
};

// A pipe end that stays empty until closed.
class Idle : public plugin::runner::Reader {
 public:
  Result<size_t> Read(std::span<char>) override {
    // Blocks the reading thread until Close, then reports zero bytes.
    done_.Wait();
    return 0;
  }
  void Close() override { done_.Raise(); }

 private:
  plugin::Event done_;
};

// The core's Plugin served over a real connection, and the launcher's dispensed client.
class Pair {
 public:
  explicit Pair(std::shared_ptr<FakeCore> core) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server_ = std::make_unique<plugin::RPCServer>(
        plugin::PluginSet{{"core", std::make_shared<Plugin>(core)}}, std::make_shared<Idle>(),
        std::make_shared<Idle>(), std::make_shared<plugin::Event>());
    // ServeConn needs its own thread because the client is set up and used on this one. The lambda
    // holds `this`, so server_ is assigned first and must outlive the thread.
    serving_ = std::jthread([this, fd = fds[1]] { server_->ServeConn(braidline::NewFdConn(fd)); });
    auto c = plugin::NewRPCClient(braidline::NewFdConn(fds[0]),
                                  plugin::PluginSet{{"core", std::make_shared<Plugin>()}});
    EXPECT_TRUE(c);
    client_ = *c;
    auto value = client_->Dispense("core");
    EXPECT_TRUE(value);
    // The cast needs exactly shared_ptr<Interface>; a pointer to a derived class would throw
    // std::bad_any_cast.
    core_ = std::any_cast<std::shared_ptr<Interface>>(*value);
  }
  ~Pair() {
    (void)client_->Close();
    serving_.join();
  }
  Interface& core() { return *core_; }
  void Close() { (void)client_->Close(); }

 private:
  std::unique_ptr<plugin::RPCServer> server_;
  std::jthread serving_;
  std::shared_ptr<plugin::RPCClient> client_;
  std::shared_ptr<Interface> core_;
};

// A field left out here could get lost in the encoding without the equality checks noticing.
config::Config FullConfig() {
  config::Config c;
  c.Name = "agent-1";
  c.Address = "https://example.test";
  c.RequestForwarding = true;
  c.Token = "secret-token";
  c.LogLevel = "debug";
  c.LogJSON = true;
  c.DataDir = "/var/lib/agent";
  c.CacheDir = "/var/cache/agent";
  c.AutoUpdate = "patch";
  c.Single = true;
  c.OpenTelemetry = config::OpenTelemetryConfig{.Address = "otel:4317", .CertFile = "/ca.pem"};
  c.Accept = "plan,apply";
  c.Hooks = {{"pre-plan", config::Hook{.Timeout = 30}}, {"post-apply", config::Hook{.Timeout = 5}}};
  return c;
}

TEST(CorePlugin, CallsCrossTheConnection) {
  auto core = std::make_shared<FakeCore>();
  Pair pair(core);

  EXPECT_EQ(pair.core().Version().value_or(""), "1.4.0");
  EXPECT_EQ(pair.core().Error().value_or("x"), "") << "no fatal error: empty text, no error";
  core->fatal = "agent token revoked";
  EXPECT_EQ(pair.core().Error().value_or(""), "agent token revoked");

  const config::Config full = FullConfig();
  ASSERT_TRUE(pair.core().Initialize(full));
  ASSERT_TRUE(core->got);
  EXPECT_TRUE(*core->got == full);
  EXPECT_EQ(core->got->Host(), "");

  config::Config bare;
  auto rejected = pair.core().Initialize(bare);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().Message(), "failed evaluating config: token is required");
  // The fake kept the rejected config, so this shows that a missing section and an empty map
  // arrive as such and not as leftovers of the full config.
  EXPECT_FALSE(core->got->OpenTelemetry.has_value());
  EXPECT_TRUE(core->got->Hooks.empty());

  core->fail = true;
  EXPECT_EQ(pair.core().Version().error().Message(), "no version");
  EXPECT_EQ(pair.core().Error().error().Message(), "core broke");
  core->fail = false;

  EXPECT_TRUE(pair.core().HandleRequests());
  EXPECT_FALSE(core->handled_requests) << "never reaches the core";
  EXPECT_TRUE(pair.core().Interrupt());

  // Shutdown and Error while HandleNextJob waits for a job.
  auto job = std::async(std::launch::async, [&] { return pair.core().HandleNextJob(); });
  // Still blocked after 50 ms, so the next two calls have to be served while this one is pending
  // on the same connection.
  EXPECT_EQ(job.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(pair.core().Error().value_or("x"), "agent token revoked");
  // Releases the fake's wait; without it job.get() would block.
  EXPECT_TRUE(pair.core().Shutdown());
  EXPECT_TRUE(job.get());

  pair.Close();
  auto late = pair.core().Version();
  ASSERT_FALSE(late);
  EXPECT_FALSE(pair.core().Error().has_value());
}

// The reason the core gives for its end crosses as itself, never as a text; a failed call fails.
TEST(CorePlugin, TheExitReasonCrossesTheConnection) {
  auto core = std::make_shared<FakeCore>();
  Pair pair(core);
  for (stop::ExitReason r : {stop::ExitReason::kNone, stop::ExitReason::kFailure,
                             stop::ExitReason::kConfiguration, stop::ExitReason::kAgentRejected}) {
    core->reason = r;
    auto got = pair.core().ExitReason();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, r);
  }
  // The reason still holds kAgentRejected, so the failure must arrive as an error and not as that
  // value.
  core->fail = true;
  EXPECT_FALSE(pair.core().ExitReason());
}

TEST(CorePlugin, ConfigEncodingRoundTrips) {
  const config::Config full = FullConfig();
  auto back = DecodeConfig(EncodeConfig(full));
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == full);
  // Input that does not decode must give an error, not a default config.
  EXPECT_FALSE(DecodeConfig("\x01"));
}

TEST(CorePlugin, HandshakeRecord) {
  EXPECT_EQ(kHandshakeConfig.ProtocolVersion, 1u);
  EXPECT_EQ(kHandshakeConfig.MagicCookieKey, "ZVK_AGENT_MAGIC_COOKIE");
  // MatchesRegex matches the whole string, so extra characters or lower-case hex digits fail.
  EXPECT_THAT(
      kHandshakeConfig.MagicCookieValue,
      ::testing::MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"));
}

}  // namespace
}  // namespace zvk::coreplugin
