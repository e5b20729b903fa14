#include "cmd/zvk-agent/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "version/version.h"

namespace zvk::launcher {
namespace {

using namespace std::chrono_literals;

// Collects everything the agent logs.
class LogCapture : public mvlog::Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
    return bytes.size();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  size_t Count(std::string_view needle) {
    std::string t = Text();
    size_t n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A core in the launcher's process: scripted answers, counted calls.
class FakeCore : public coreplugin::Interface {
 public:
  Result<std::string> Error() override {
    ++errors;
    if (error_fails) return Fail("connection closed");
    return fatal;
  }
  Result<void> HandleNextJob() override {
    ++jobs;
    if (job_fails) return Fail("no job today");
    return {};
  }
  Result<void> HandleRequests() override { return {}; }
  Result<void> Initialize(const config::Config&) override {
    return initialize ? initialize() : Result<void>();
  }
  Result<void> Interrupt() override { return {}; }
  Result<void> Shutdown() override {
    ++shutdowns;
    if (on_shutdown) on_shutdown();
    return {};
  }
  Result<std::string> Version() override { return agentversion::Version().String(); }
  Result<stop::ExitReason> ExitReason() override { return reason; }

  std::atomic<int> jobs{0}, errors{0}, shutdowns{0};
  stop::ExitReason reason = stop::ExitReason::kNone;
  bool job_fails = false;
  bool error_fails = false;
  std::string fatal;
  // Replace Initialize's and add to Shutdown's behaviour (set before the agent starts).
  std::function<Result<void>()> initialize;
  std::function<void()> on_shutdown;
};

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = std::make_shared<LogCapture>();
    config::SetLogOutput(logs_);
  }
  void TearDown() override { config::SetLogOutput(mvlog::Stdout()); }

  std::shared_ptr<agent> NewAgent(bool single, std::string auto_update = "disabled") {
    config::Config c;
    c.Token = "t";
    c.DataDir = "/nonexistent";
    c.Single = single;
    c.AutoUpdate = std::move(auto_update);
    c.LogLevel = "debug";
    auto a = newAgent(c);
    EXPECT_TRUE(a);
    (*a)->jobBackoff = 1h;  // a pause that would show as a hung test
    (*a)->newCore = [this](const config::Config& cfg) -> Result<std::shared_ptr<corePlugin>> {
      std::lock_guard lock(mu_);
      if (start_fails_) return Fail("failed connecting to core rpc: no core");
      auto h = std::make_shared<corePlugin>();
      h->config = cfg;
      h->log = cfg.Logger("agent");
      auto impl = std::make_shared<FakeCore>();
      impl->job_fails = job_fails_;
      impl->error_fails = error_fails_;
      impl->fatal = fatal_;
      impl->reason = reason_;
      h->impl = impl;
      h->updater = updater_;
      cores_.push_back(impl);
      return h;
    };
    return *a;
  }

  // An agent (updates off) whose every core is `impl`.
  static std::shared_ptr<agent> AgentWithCore(std::shared_ptr<FakeCore> impl) {
    config::Config c;
    c.Token = "t";
    c.DataDir = "/nonexistent";
    c.AutoUpdate = "disabled";
    auto made = newAgent(c);
    EXPECT_TRUE(made);
    (*made)->newCore = [impl](const config::Config& cfg) -> Result<std::shared_ptr<corePlugin>> {
      auto h = std::make_shared<corePlugin>();
      h->log = cfg.Logger("agent");
      h->impl = impl;
      return h;
    };
    return *made;
  }

  // Runs the agent to its end and returns its exit status.
  int RunToEnd(const std::shared_ptr<agent>& a) {
    a->Start();
    EXPECT_TRUE(a->Done().WaitFor(20s));
    return a->exitStatus();
  }

  std::shared_ptr<LogCapture> logs_;
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeCore>> cores_;
  bool start_fails_ = false, job_fails_ = false, error_fails_ = false;
  std::string fatal_;
  stop::ExitReason reason_ = stop::ExitReason::kNone;
  std::function<Result<bool>()> updater_;
};

TEST_F(AgentTest, SingleModeHandlesOneJobAndEndsWithZero) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    cores_.clear();
    job_fails_ = fails;
    auto a = NewAgent(/*single=*/true);
    EXPECT_EQ(RunToEnd(a), 0);
    ASSERT_EQ(cores_.size(), 1u);
    EXPECT_EQ(cores_[0]->jobs, 1);  // a failed request in single mode: no pause, no retry
    EXPECT_EQ(cores_[0]->errors, 1);
    EXPECT_EQ(cores_[0]->shutdowns, 1);
  }
  EXPECT_NE(logs_->Text().find("Agent will now end (single mode)"), std::string::npos);
  EXPECT_NE(logs_->Text().find("Failed handling job: error=\"no job today\""), std::string::npos);
}

// A fatal error of the core ends the agent with the status of the core's reason: 3 when the
// service no longer accepts the agent (401, 403, 410), which a restart cannot change; 1 otherwise.
TEST_F(AgentTest, FatalCoreErrorsEndWithTheirStatus) {
  using R = stop::ExitReason;
  struct Case {
    bool error_fails;
    std::string fatal;
    R reason;
    std::string logged;
    int status;
  };
  for (const Case& c : std::initializer_list<Case>{
           {false, "registration revoked", R::kNone, "Unrecoverable error, shutting down", 1},
           {false, "GET https://h/api/agent/jobs: unexpected status code (426 Upgrade Required)",
            R::kFailure, "Unrecoverable error, shutting down", 1},
           {false, "GET https://h/api/agent/jobs: unexpected status code (410 Gone)",
            R::kAgentRejected, "Unrecoverable error, shutting down", 3},
           // The text plays no part: only the reason does.
           {false, "unexpected status code (401 Unauthorized)", R::kFailure,
            "Unrecoverable error, shutting down", 1},
           {true, "", R::kAgentRejected, "Failed checking core for errors", 1}}) {
    SCOPED_TRACE(c.fatal);
    cores_.clear();
    error_fails_ = c.error_fails;
    fatal_ = c.fatal;
    reason_ = c.reason;
    auto a = NewAgent(/*single=*/false);
    EXPECT_EQ(RunToEnd(a), c.status);
    ASSERT_EQ(cores_.size(), 1u);
    EXPECT_EQ(cores_[0]->jobs, 1);
    EXPECT_EQ(cores_[0]->shutdowns, 1);
    EXPECT_NE(logs_->Text().find(c.logged), std::string::npos);
  }
}

TEST_F(AgentTest, CoreThatCannotStartEndsWithOne) {
  start_fails_ = true;
  auto a = NewAgent(/*single=*/false);
  EXPECT_EQ(RunToEnd(a), 1);
  EXPECT_NE(logs_->Text().find("Failed starting core plugin: error=\"failed connecting to core "
                               "rpc: no core\""),
            std::string::npos);
  EXPECT_EQ(logs_->Count("Shutting down"), 1u);
}

TEST_F(AgentTest, ConcurrentShutdownsShutTheCoreDownOnce) {
  config::Config c;
  c.Token = "t";
  c.DataDir = "/nonexistent";
  c.AutoUpdate = "disabled";
  c.Accept = "none";
  c.RequestForwarding = true;
  auto made = newAgent(c);
  ASSERT_TRUE(made);
  auto a = *made;
  auto impl = std::make_shared<FakeCore>();
  a->newCore = [&](const config::Config& cfg) -> Result<std::shared_ptr<corePlugin>> {
    auto h = std::make_shared<corePlugin>();
    h->log = cfg.Logger("agent");
    h->impl = impl;
    return h;
  };
  a->Start();
  // Accept "none": no job is requested; the agent runs until it is shut down.
  EXPECT_FALSE(a->Done().WaitFor(100ms));
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 4; ++i) callers.emplace_back([a] { a->shutdown(); });
  }
  EXPECT_TRUE(a->isShutdown());
  EXPECT_TRUE(a->Done().WaitFor(10s));
  EXPECT_EQ(impl->jobs, 0);
  EXPECT_EQ(impl->shutdowns, 1);
  EXPECT_EQ(logs_->Count("Shutting down"), 1u);
  EXPECT_EQ(logs_->Count("Core plugin is shutting down"), 1u);
}

TEST_F(AgentTest, UpdateAtStartRestartsTheCoreUntilUpToDate) {
  int calls = 0;
  updater_ = [&]() -> Result<bool> { return ++calls <= 2; };
  auto a = NewAgent(/*single=*/true, "minor");
  a->updateInterval = 1h;
  EXPECT_EQ(RunToEnd(a), 0);
  ASSERT_EQ(cores_.size(), 3u);
  EXPECT_EQ(calls, 3);
  for (const auto& core : cores_) EXPECT_EQ(core->shutdowns, 1);
  EXPECT_EQ(cores_[0]->jobs + cores_[1]->jobs, 0);
  EXPECT_EQ(cores_[2]->jobs, 1);
}

TEST_F(AgentTest, NoCoreOutlivesAShutdownDuringAnUpdateRestart) {
  // The periodic update replaces the core while the agent is being shut down: the core that the
  // restart starts afterwards must be shut down too.
  std::mutex m;
  std::condition_variable cv;
  bool periodic_started = false, shut_down = false;
  int calls = 0;
  updater_ = [&]() -> Result<bool> {
    std::unique_lock lock(m);
    if (++calls == 1) return false;  // the start's own check
    if (calls > 2) return false;
    periodic_started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return shut_down; });
    return true;
  };
  config::Config c;
  c.Token = "t";
  c.DataDir = "/nonexistent";
  c.Accept = "none";
  c.RequestForwarding = true;
  auto made = newAgent(c);
  ASSERT_TRUE(made);
  auto a = *made;
  a->updateInterval = 1ms;  // the jitter still adds up to 3 s
  a->newCore = [&](const config::Config& cfg) -> Result<std::shared_ptr<corePlugin>> {
    auto h = std::make_shared<corePlugin>();
    h->log = cfg.Logger("agent");
    auto impl = std::make_shared<FakeCore>();
    h->impl = impl;
    h->updater = updater_;
    std::lock_guard lock(mu_);
    cores_.push_back(impl);
    return h;
  };
  a->Start();
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return periodic_started; }));
  }
  a->shutdown();
  {
    std::lock_guard lock(m);
    shut_down = true;
  }
  cv.notify_all();
  ASSERT_TRUE(a->Done().WaitFor(20s));
  std::lock_guard lock(mu_);
  // The restart comes after the shutdown began: no new core is started.
  ASSERT_EQ(cores_.size(), 1u);
  EXPECT_EQ(cores_[0]->shutdowns, 1);
}

// A shutdown while the core registers reaches the core (the launcher holds no lock across the
// start): the core's registration ends, the start ends and the agent ends with 0.
TEST_F(AgentTest, AShutdownDuringTheCoresStartEndsItsRegistration) {
  auto impl = std::make_shared<FakeCore>();
  auto [registering, stop_registering] = WithCancel(Background());
  auto [registration_started, started] = WithCancel(Background());
  impl->initialize = [&, registering = registering, started = started]() -> Result<void> {
    started();
    // Registration against a service that never answers: it ends only with the stop.
    if (!registering.WaitFor(1h)) return Fail("test hung");
    return Fail("agent registration failed: the agent is stopping");
  };
  impl->on_shutdown = stop_registering;
  auto a = AgentWithCore(impl);
  a->Start();
  ASSERT_TRUE(registration_started.WaitFor(20s));
  EXPECT_EQ(a->phase(), stop::Phase::kRegistering);
  std::jthread stopper([a] { a->shutdown(); });
  ASSERT_TRUE(a->Done().WaitFor(20s));
  EXPECT_EQ(a->exitStatus(), 0);
  EXPECT_EQ(a->phase(), stop::Phase::kExited);
  EXPECT_EQ(impl->jobs, 0);
  EXPECT_EQ(impl->shutdowns, 1);
  EXPECT_NE(logs_->Text().find("Core start ended by the shutdown"), std::string::npos);
  EXPECT_EQ(logs_->Text().find("Failed starting core plugin"), std::string::npos);
}

// The core's reason for a failed start decides the exit status, never the error's text: a
// rejected agent (3) and a wrong configuration (2) end with statuses of their own, so that a
// service manager does not restart them for ever; other failures end with 1.
TEST_F(AgentTest, TheReasonOfAFailedStartDecidesTheExitStatus) {
  using R = stop::ExitReason;
  for (const auto& [reason, status] : std::vector<std::pair<R, int>>{
           {R::kAgentRejected, 3}, {R::kConfiguration, 2}, {R::kFailure, 1}, {R::kNone, 1}}) {
    SCOPED_TRACE(static_cast<int>(reason));
    auto impl = std::make_shared<FakeCore>();
    impl->reason = reason;
    impl->initialize = []() -> Result<void> {
      return Fail("agent registration failed: unexpected status code (401 Unauthorized)");
    };
    EXPECT_EQ(RunToEnd(AgentWithCore(impl)), status);
  }
}

}  // namespace
}  // namespace zvk::launcher
