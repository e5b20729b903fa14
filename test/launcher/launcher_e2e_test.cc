// Drives the real zvk-agent launcher, with the real zvk-agent-core beside it, against the fake
// service on loopback: registration, polling, status pushes, signals, single mode, fatal service
// answers, the configuration hand-over and the entry's refusals.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/fakes/fake_cli.h"
#include "test/fakes/fake_service.h"
#include "test/fakes/hostile_peer.h"
#include "version/version.h"

extern char** environ;

namespace zvk::launchertest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The children of a process, found through /proc.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(e.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

// Standard error without the transport's own lines: the stream multiplexer may report a write
// to a peer that has just been killed ("[ERR] braidline: ... Broken pipe"), which is no message
// of the launcher.
std::string LauncherErrors(const std::string& err) {
  std::string out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.find("] braidline: ") == std::string::npos) out += line + "\n";
  }
  return out;
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Targets of a process's open descriptors.
std::vector<std::string> OpenFiles(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    std::error_code lec;
    out.push_back(fs::read_symlink(e.path(), lec).string());
  }
  return out;
}

// One run of the launcher with its output in files (with `broken_stdout`, its standard output is
// a pipe whose reader has gone).
class Launcher {
 public:
  Launcher(const fs::path& dir, std::vector<std::string> args, std::vector<std::string> env,
           bool broken_stdout = false)
      : out_(dir / "stdout"), err_(dir / "stderr") {
    std::vector<std::string> argv_s = {"zvk-agent"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A small environment of our own: the sanitizers' settings, a path, a home.
    for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"}) {
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    env.push_back("HOME=" + (dir / "home").string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = -1;
    if (broken_stdout) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) == 0) {
        ::close(p[0]);
        out = p[1];
      }
    } else {
      out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      // A launcher left behind by a test that was killed dies with it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The signals' default handling, as a shell gives it (this process ignores SIGPIPE).
      for (int s : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGQUIT}) ::signal(s, SIG_DFL);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(ZVK_AGENT_BIN, argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in);
    ::close(out);
    ::close(err);
  }
  // A launcher still running (a failed test) is killed, and its core with it.
  ~Launcher() {
    if (pid_ > 0 && !code_) {
      std::optional<pid_t> core = Core();
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      if (core) ::kill(*core, SIGKILL);
    }
  }

  pid_t pid() const { return pid_; }
  void Signal(int sig) { ::kill(pid_, sig); }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

  // The exit code, or none when the launcher has not ended within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!code_) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(20ms);
    }
    return code_;
  }

  // Waits until standard output holds `text`.
  bool WaitForOut(const std::string& text, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (Out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The core process (the launcher's one child named zvk-agent-core).
  std::optional<pid_t> Core() const {
    for (pid_t c : ChildrenOf(pid_)) {
      std::string comm = ReadFile(fs::path("/proc") / std::to_string(c) / "comm");
      if (comm.starts_with("zvk-agent-core")) return c;
    }
    return std::nullopt;
  }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> code_;
};

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("launcher_e2e_" + std::to_string(::getpid()) + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    auto svc = fakes::FakeService::Start({.Token = "secret", .RetryAfter = "1"});
    ASSERT_TRUE(svc) << svc.error().Message();
    svc_ = std::move(*svc);
  }
  void TearDown() override {
    if (svc_) svc_->Stop();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  fs::path DataDir() const { return dir_ / "data"; }

  // The launcher against the fake service (or `address`), with the token in its variable (a
  // token in `env` comes first and wins).
  std::unique_ptr<Launcher> Start(std::vector<std::string> args, std::vector<std::string> env = {},
                                  bool broken_stdout = false, std::string address = "") {
    if (address.empty()) address = svc_->URL();
    std::vector<std::string> all = {"-address",         address,        "-data-dir",
                                    DataDir().string(), "-auto-update", "disabled"};
    all.insert(all.end(), args.begin(), args.end());
    env.push_back("ZVK_AGENT_TOKEN=secret");
    return std::make_unique<Launcher>(dir_, all, env, broken_stdout);
  }

  // The agent statuses pushed so far.
  std::vector<std::string> Pushes() const {
    std::vector<std::string> out;
    for (const auto& s : svc_->Statuses()) {
      out.push_back(s.Job ? s.Status + "/" + s.Job->Status : s.Status);
    }
    return out;
  }

  // Waits for `n` requests with this method and path. (The predicate runs under the fake's
  // lock: it must not call the fake.)
  bool WaitForRequests(const std::string& method, const std::string& path, size_t n) {
    return svc_->WaitFor(
        [&](const std::vector<fakes::RecordedRequest>& reqs) {
          return static_cast<size_t>(std::count_if(reqs.begin(), reqs.end(), [&](const auto& r) {
                   return r.Method == method && r.Path == path;
                 })) >= n;
        },
        30s);
  }

  static structs::Job PlanJob(const std::string& run_id, const std::string& script) {
    auto data = structs::JSONMap::Parse(
        nlohmann::json{{"run_id", run_id}, {"script", nlohmann::json::parse(script)}}.dump());
    return structs::Job{.Version = 1, .Type = "plan", .Features = {}, .Data = *data};
  }

  // The run "run-1" of the scripted component: "running", then a wait until `release` exists,
  // then `final` when given.
  static structs::Job JobUntilReleased(const fs::path& release, const std::string& final = "") {
    nlohmann::json script{
        {"statuses", {"running"}},
        {"command",
         {{"path", "/bin/sh"},
          {"args", {"-c", "while [ ! -e \"$0\" ]; do sleep 0.05; done", release.string()}}}}};
    if (!final.empty()) script["final"] = final;
    return PlanJob("run-1", script.dump());
  }

  fs::path dir_;
  std::unique_ptr<fakes::FakeService> svc_;
};

TEST_F(LauncherTest, RegistersPollsAndShutsDownGracefullyOnSIGTERM) {
  auto agent = Start({"-name", "e2e"}, {"ZVK_AGENT_HOOK_TIMEOUT=30", "UNRELATED=kept"});
  ASSERT_GT(agent->pid(), 0);
  ASSERT_TRUE(WaitForRequests("GET", "/api/agent/jobs", 1)) << agent->Out() << agent->Err();
  ASSERT_TRUE(WaitForRequests("PUT", "/api/agent/status", 1));
  {
    auto reqs = svc_->Requests();
    EXPECT_EQ(reqs[0].Method + " " + reqs[0].Path, "POST /api/agent/register");
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer secret");
    EXPECT_THAT(reqs[0].Body, HasSubstr("\"name\":\"e2e\""));
    EXPECT_EQ(Pushes().at(0), "idle");
  }

  // What the launcher handed the core: no agent variable but the cookie, no hand-over file.
  auto core = agent->Core();
  ASSERT_TRUE(core);
  const std::string environ_text = ReadFile(fs::path("/proc") / std::to_string(*core) / "environ");
  if (environ_text.empty()) {
    ADD_FAILURE() << "cannot read the core's environment";
  } else {
    std::vector<std::string> agent_vars;
    bool unrelated = false;
    std::istringstream in(environ_text);
    for (std::string e; std::getline(in, e, '\0');) {
      if (e.starts_with("ZVK_")) agent_vars.push_back(e.substr(0, e.find('=')));
      unrelated |= e == "UNRELATED=kept";
    }
    EXPECT_THAT(agent_vars, ::testing::ElementsAre("ZVK_AGENT_MAGIC_COOKIE"));
    EXPECT_TRUE(unrelated);
  }
  for (pid_t p : {agent->pid(), *core}) {
    for (const std::string& f : OpenFiles(p)) EXPECT_THAT(f, Not(HasSubstr("secure-config")));
  }
  for (const auto& e : fs::directory_iterator(DataDir())) {
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr("secure-config")));
  }
  EXPECT_EQ(fs::status(DataDir()).permissions() & fs::perms::all, fs::perms::owner_all);

  // SIGTERM twice: the second, within the grace period, is disregarded.
  agent->Signal(SIGTERM);
  ASSERT_TRUE(agent->WaitForOut("Graceful shutdown may be aborted after 1s\n", 60s));
  agent->Signal(SIGTERM);
  auto code = agent->Wait(30s);
  ASSERT_TRUE(code) << agent->Out();
  EXPECT_EQ(*code, 0);
  const std::string out = agent->Out();
  EXPECT_THAT(out, HasSubstr("agent: Starting: agent_name=e2e agent_version=" +
                             agentversion::Version().String() + " os=linux arch="));
  EXPECT_THAT(out, HasSubstr("Received interrupt, shutting down\n"
                             "Graceful shutdown may be aborted after 1s\n"));
  EXPECT_THAT(out, HasSubstr("agent: Shutting down\n"));
  EXPECT_THAT(out, HasSubstr("Graceful shutdown complete\n"));
  EXPECT_THAT(out, Not(HasSubstr("aborted\n")));
  EXPECT_THAT(out, Not(HasSubstr("secret")));
  EXPECT_EQ(LauncherErrors(agent->Err()), "");
  EXPECT_EQ(Pushes().back(), "exited");
  EXPECT_FALSE(Alive(*core));
}

TEST_F(LauncherTest, ASignalAfterTheGracePeriodAbortsTheShutdown) {
  // A job that runs until it is cancelled keeps the core's shutdown waiting.
  svc_->QueueJob(PlanJob("run-1", R"({"statuses":["running"],"await_signal":true})"));
  auto agent = Start({}, {"ZVK_CORE_TEST_COMPONENTS=scripted"});
  ASSERT_TRUE(svc_->WaitFor(
      [&](const std::vector<fakes::RecordedRequest>& reqs) {
        for (const auto& r : reqs) {
          if (r.Path == "/api/agent/status" && r.Body.find("\"running\"") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      30s))
      << agent->Out();
  auto core = agent->Core();
  ASSERT_TRUE(core);

  agent->Signal(SIGINT);
  ASSERT_TRUE(agent->WaitForOut("Graceful shutdown may be aborted after 1s\n", 60s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(agent->Wait(0ms));
  // A signal that reaches a launcher which has not yet woken from its grace period counts as one
  // within it and is disregarded: on a loaded machine that takes repeating.
  for (int i = 0; i < 30; ++i) {
    agent->Signal(SIGQUIT);
    if (agent->WaitForOut("graceful shutdown aborted", 2s)) break;
  }
  auto code = agent->Wait(60s);
  ASSERT_TRUE(code) << agent->Out();
  EXPECT_EQ(*code, 0);  // the exit status set so far
  const std::string out = agent->Out();
  EXPECT_THAT(out, HasSubstr("Received interrupt, graceful shutdown aborted\n"));
  EXPECT_THAT(out, HasSubstr("agent: Aborting\n"));
  EXPECT_THAT(out, Not(HasSubstr("Graceful shutdown complete")));
  // The core was killed with the abort.
  for (int i = 0; i < 600 && Alive(*core); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(Alive(*core));
}

// Gone or a zombie waiting for its new parent to reap it.
bool Gone(pid_t pid) {
  if (!Alive(pid)) return true;
  const std::string stat = ReadFile(fs::path("/proc") / std::to_string(pid) / "stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// The plugin socket directories in a temporary directory.
std::vector<std::string> SocketDirs(const fs::path& tmp) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(tmp)) {
    if (e.path().filename().string().starts_with("plugin-dir")) out.push_back(e.path());
  }
  return out;
}

// A launcher killed outright takes its core with it: the core ends within seconds, takes no
// further job and leaves no socket directory behind.
TEST_F(LauncherTest, CoreEndsWithItsKilledLauncher) {
  const fs::path tmp = dir_ / "tmp";
  fs::create_directories(tmp);
  auto agent = Start({}, {"TMPDIR=" + tmp.string()});
  ASSERT_TRUE(WaitForRequests("GET", "/api/agent/jobs", 1)) << agent->Out() << agent->Err();
  auto core = agent->Core();
  ASSERT_TRUE(core);
  ASSERT_EQ(SocketDirs(tmp).size(), 1u);

  agent->Signal(SIGKILL);
  ASSERT_TRUE(agent->Wait(60s));
  const size_t fetches = svc_->Requests("GET", "/api/agent/jobs").size();
  svc_->QueueJob(PlanJob("run-after", R"({"statuses":["running"]})"));
  const auto killed = std::chrono::steady_clock::now();
  while (!Gone(*core) && std::chrono::steady_clock::now() - killed < 30s) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(Gone(*core)) << "the core outlived its launcher";
  if (!Gone(*core)) ::kill(*core, SIGKILL);
  // A little longer than the core's polling interval: no fetch comes.
  std::this_thread::sleep_for(4s);
  EXPECT_LE(svc_->Requests("GET", "/api/agent/jobs").size(), fetches + 1);
  EXPECT_EQ(svc_->PendingJobs(), 1u) << "the core took a job after its launcher died";
  EXPECT_THAT(SocketDirs(tmp), ::testing::IsEmpty());
}

// Pushes whose body holds `text`, so far.
size_t PushesWith(const std::vector<fakes::RecordedRequest>& reqs, const std::string& text) {
  return static_cast<size_t>(std::count_if(reqs.begin(), reqs.end(), [&](const auto& r) {
    return r.Path == "/api/agent/status" && r.Body.find(text) != std::string::npos;
  }));
}

// SIGTERM while the service refuses or hangs: the core gives its last pushes the shutdown bound
// (shortened here) and the launcher ends, instead of waiting out every attempt of the retrying
// client.
TEST_F(LauncherTest, ShutdownEndsWithinItsBoundWhenTheServiceIsUnreachable) {
  for (const bool hang : {false, true}) {
    SCOPED_TRACE(hang ? "hanging service" : "refusing service");
    auto svc = fakes::FakeService::Start({.Token = "secret", .RetryAfter = "1"});
    ASSERT_TRUE(svc) << svc.error().Message();
    svc_ = std::move(*svc);
    auto agent = Start({}, {"ZVK_CORE_TEST_SHUTDOWN_BOUND_MS=500"});
    ASSERT_TRUE(WaitForRequests("PUT", "/api/agent/status", 1)) << agent->Out() << agent->Err();
    auto core = agent->Core();
    ASSERT_TRUE(core);
    if (hang) {
      svc_->Hang(true);
    } else {
      svc_->RejectAgent(503, "unavailable");
    }
    agent->Signal(SIGTERM);
    // The service saw the attempt to push "exited".
    EXPECT_TRUE(
        svc_->WaitFor([](const auto& reqs) { return PushesWith(reqs, "exited") >= 1; }, 60s));
    // Far below the client's minutes of attempts, far above the bound.
    auto code = agent->Wait(60s);
    ASSERT_TRUE(code) << agent->Out();
    EXPECT_EQ(*code, 0);
    EXPECT_THAT(agent->Out(), HasSubstr("Graceful shutdown complete\n"));
    for (int i = 0; i < 200 && !Gone(*core); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(Gone(*core));
    svc_->Stop();
  }
}

// The stop in every phase, by one SIGTERM (the drain) and by two (the abort, the second after
// the grace period): the agent and its core end well within generous bounds, with status 0.
// While registering (against a closed port, or a peer that takes the request and never answers)
// the drain ends the registration at once; during a job the drain leaves the job to its end; in
// the final pushes (the service hangs) the drain ends at the bound and the abort at once.
TEST_F(LauncherTest, EveryPhaseEndsOnOneOrTwoSignals) {
  enum class Phase { kRegisteringClosed, kRegisteringSilent, kIdle, kJob, kFinalPushes };
  const std::vector<std::pair<Phase, std::string>> phases = {
      {Phase::kRegisteringClosed, "registering against a closed port"},
      {Phase::kRegisteringSilent, "registering against a silent peer"},
      {Phase::kIdle, "idle"},
      {Phase::kJob, "job"},
      {Phase::kFinalPushes, "final pushes"}};
  for (const auto& [phase, name] : phases) {
    for (const int signals : {1, 2}) {
      SCOPED_TRACE(name + ", " + std::to_string(signals) + " SIGTERM(s)");
      auto svc = fakes::FakeService::Start({.Token = "secret", .RetryAfter = "1"});
      ASSERT_TRUE(svc) << svc.error().Message();
      svc_ = std::move(*svc);
      fs::remove_all(DataDir());
      fakes::RefusingPort refusing;
      fakes::HostilePeer silent({.Default = fakes::Hostility::kNeverAnswer});
      const fs::path release = dir_ / "release";
      fs::remove(release);
      std::string address;
      if (phase == Phase::kRegisteringClosed) address = refusing.URL("");
      if (phase == Phase::kRegisteringSilent) address = silent.URL("");
      if (phase == Phase::kJob) {
        const nlohmann::json command{
            {"path", "/bin/sh"},
            {"args", {"-c", "while [ ! -e \"$0\" ]; do sleep 0.05; done", release.string()}}};
        svc_->QueueJob(PlanJob("run-1", nlohmann::json{{"statuses", {"running"}},
                                                       {"command", command}}
                                            .dump()));
      }
      // In the final pushes the abort must not be outrun by the bound: it is long there.
      const std::string bound =
          phase == Phase::kFinalPushes && signals == 2 ? "600000" : "1000";
      auto agent = Start({"-log-level", "debug"},
                         {"ZVK_CORE_TEST_COMPONENTS=scripted",
                          "ZVK_CORE_TEST_SHUTDOWN_BOUND_MS=" + bound},
                         false, address);

      // Reach the phase.
      switch (phase) {
        case Phase::kRegisteringClosed:
          ASSERT_TRUE(agent->WaitForOut("Registering agent", 60s)) << agent->Out();
          break;
        case Phase::kRegisteringSilent:
          ASSERT_TRUE(silent.WaitForRequests("POST", "/api/agent/register", 1, 60s))
              << agent->Out();
          break;
        case Phase::kIdle:
          ASSERT_TRUE(WaitForRequests("PUT", "/api/agent/status", 1)) << agent->Out();
          break;
        case Phase::kJob:
          ASSERT_TRUE(svc_->WaitFor(
              [](const auto& reqs) { return PushesWith(reqs, "\"running\"") >= 1; }, 60s))
              << agent->Out();
          break;
        case Phase::kFinalPushes:
          ASSERT_TRUE(WaitForRequests("PUT", "/api/agent/status", 1)) << agent->Out();
          svc_->Hang(true);
          break;
      }
      std::optional<pid_t> core = agent->Core();
      ASSERT_TRUE(core);

      agent->Signal(SIGTERM);
      if (phase == Phase::kFinalPushes) {
        // The core's own line (debug): its drain has begun, against the hanging service.
        ASSERT_TRUE(agent->WaitForOut("Shutdown received", 60s)) << agent->Out();
      }
      if (signals == 2 || phase == Phase::kJob) {
        ASSERT_TRUE(agent->WaitForOut("Graceful shutdown may be aborted after 1s\n", 60s));
        std::this_thread::sleep_for(1500ms);
      }
      if (phase == Phase::kJob && signals == 1) {
        // The drain leaves the job alone, past the grace period and the shutdown bound.
        EXPECT_FALSE(agent->Wait(0ms)) << "the drain did not wait for the job";
        std::ofstream(release) << "go";
      }
      if (signals == 2) {
        // A signal that reaches a launcher still in its grace period is disregarded: repeated.
        for (int i = 0; i < 30 && !agent->Wait(0ms); ++i) {
          agent->Signal(SIGTERM);
          if (agent->WaitForOut("graceful shutdown aborted", 2s)) break;
        }
      }
      auto code = agent->Wait(60s);
      ASSERT_TRUE(code) << "the agent did not end\n" << agent->Out();
      EXPECT_EQ(*code, 0) << agent->Out();
      for (int i = 0; i < 600 && !Gone(*core); ++i) std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(Gone(*core)) << "the core outlived the launcher";
      if (!Gone(*core)) ::kill(*core, SIGKILL);
      const std::string out = agent->Out();
      if (phase == Phase::kRegisteringClosed || phase == Phase::kRegisteringSilent) {
        EXPECT_THAT(out, Not(HasSubstr("Failed starting core plugin")));
        if (signals == 1) {
          EXPECT_THAT(out, HasSubstr("Core start ended by the shutdown"));
        }
      }
      if (phase == Phase::kJob && signals == 1) {
        EXPECT_EQ(Pushes().back(), "exited");
        EXPECT_THAT(Pushes(), ::testing::Contains(::testing::EndsWith("/finished")));
      }
      if (phase == Phase::kJob && signals == 2) std::ofstream(release) << "go";
      svc_->Stop();
    }
  }
}

// A token the service rejects at registration ends the agent with status 3 (a restart cannot
// help), at once and without retrying.
TEST_F(LauncherTest, ARejectedTokenEndsWithThree) {
  auto agent = Start({}, {"ZVK_AGENT_TOKEN=wrong"});
  auto code = agent->Wait(60s);
  ASSERT_TRUE(code) << agent->Out();
  EXPECT_EQ(*code, 3) << agent->Out();
  EXPECT_THAT(agent->Out(), HasSubstr("the service rejected the agent token"));
  EXPECT_EQ(svc_->Requests("POST", "/api/agent/register").size(), 1u);
}

// A launcher killed during a job: the core cancels the job as the service would, pushes its
// last status and "exited", and ends. A job that does not end within half the bound is
// force-cancelled, and when its component then says nothing the core reports it errored.
TEST_F(LauncherTest, KilledLauncherLeavesNoJobRunning) {
  struct Case {
    std::string name, script, bound_ms, last_status, signal;
  };
  for (
      const Case& tc : std::vector<Case>{
          // Longer to wind down than the few seconds the core used to give itself.
          {"cancelled",
           R"({"statuses":["running"],"await_signal":true,"await_ms":120000,"cancel_ms":4000})",
           "60000", "canceled", "cancel"},
          {"force-cancelled",
           R"({"statuses":["running"],"await_signal":true,"await_ms":120000,"ignore_cancel":true,"silent_on_force":true})",
           "4000", "errored", ""},
          // The job's thread is stuck in a system call that nothing ends.
          {"stuck", R"({"statuses":["running"],"block_on_fifo":"FIFO"})", "4000", "errored", ""},
      }) {
    SCOPED_TRACE(tc.name);
    auto svc = fakes::FakeService::Start({.Token = "secret", .RetryAfter = "1"});
    ASSERT_TRUE(svc) << svc.error().Message();
    svc_ = std::move(*svc);
    std::string script = tc.script;
    if (const size_t at = script.find("FIFO"); at != std::string::npos) {
      script.replace(at, 4, (dir_ / "fifo").string());
    }
    svc_->QueueJob(PlanJob("run-1", script));
    auto agent = Start({}, {"ZVK_CORE_TEST_COMPONENTS=scripted",
                            "ZVK_CORE_TEST_SHUTDOWN_BOUND_MS=" + tc.bound_ms});
    ASSERT_TRUE(
        svc_->WaitFor([](const auto& reqs) { return PushesWith(reqs, "\"running\"") >= 1; }, 30s))
        << agent->Out();
    auto core = agent->Core();
    ASSERT_TRUE(core);

    agent->Signal(SIGKILL);
    ASSERT_TRUE(agent->Wait(10s));
    ASSERT_TRUE(
        svc_->WaitFor([](const auto& reqs) { return PushesWith(reqs, "exited") >= 1; }, 120s))
        << "the core ended without reporting";
    std::vector<structs::JobStatus> job_statuses;
    for (const auto& st : svc_->Statuses()) {
      if (st.Job) job_statuses.push_back(*st.Job);
    }
    ASSERT_FALSE(job_statuses.empty());
    const structs::JobStatus& last = job_statuses.back();
    EXPECT_EQ(last.Status, tc.last_status);
    if (!tc.signal.empty()) {
      EXPECT_EQ(last.Data.String("signal").value_or(""), tc.signal);
    } else {
      EXPECT_EQ(last.Error, "the agent stopped the job: its launcher is gone");
    }
    EXPECT_EQ(Pushes().back(), "exited");
    for (int i = 0; i < 600 && !Gone(*core); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(Gone(*core));
    if (!Gone(*core)) ::kill(*core, SIGKILL);
    svc_->Stop();
  }
}

// The core serves its launcher alone: another process of the same user that connects to its
// socket is refused, and the launcher logs that at warn.
TEST_F(LauncherTest, CoreRefusesASecondConnection) {
  const fs::path tmp = dir_ / "tmp";
  fs::create_directories(tmp);
  auto agent = Start({}, {"TMPDIR=" + tmp.string()});
  ASSERT_TRUE(WaitForRequests("GET", "/api/agent/jobs", 1)) << agent->Out() << agent->Err();
  auto dirs = SocketDirs(tmp);
  ASSERT_EQ(dirs.size(), 1u);
  std::string socket;
  for (const auto& e : fs::directory_iterator(dirs[0])) socket = e.path();
  ASSERT_FALSE(socket.empty());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, socket.c_str(), socket.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // A client session's first frame: the core must not answer, only close.
  const char hello[12] = {0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0};
  (void)::send(fd, hello, sizeof hello, MSG_NOSIGNAL);
  char b;
  EXPECT_LE(::read(fd, &b, 1), 0) << "the core answered a stranger";  // closed or reset
  ::close(fd);

  ASSERT_TRUE(agent->WaitForOut("plugin refused a connection", 60s)) << agent->Out();
  EXPECT_THAT(agent->Out(), ::testing::ContainsRegex(
                                "\\[WARN\\] +plugin\\.zvk-agent-core: plugin refused a "
                                "connection: pid=[0-9]+ reason=\"peer is not the plugin's host "
                                "process\""));
  auto core = agent->Core();
  ASSERT_TRUE(core);
  EXPECT_TRUE(Alive(*core));
  agent->Signal(SIGTERM);
  auto code = agent->Wait(30s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(Pushes().back(), "exited");
}

TEST_F(LauncherTest, SingleModeHandlesExactlyOneJob) {
  svc_->QueueJob(PlanJob("run-1", R"({"statuses":["running","planned"]})"));
  svc_->QueueJob(PlanJob("run-2", R"({"statuses":["running","planned"]})"));
  auto agent = Start({}, {"ZVK_CORE_TEST_COMPONENTS=scripted", "ZVK_AGENT_SINGLE=true"});
  auto code = agent->Wait(60s);
  ASSERT_TRUE(code) << agent->Out();
  EXPECT_EQ(*code, 0) << agent->Out() << agent->Err();
  EXPECT_EQ(svc_->Requests("GET", "/api/agent/jobs").size(), 1u);
  EXPECT_EQ(svc_->PendingJobs(), 1u);
  auto pushes = Pushes();
  EXPECT_THAT(pushes, ::testing::Contains(::testing::EndsWith("/planned")));
  EXPECT_THAT(pushes, ::testing::Contains(::testing::EndsWith("/finished")));
  EXPECT_EQ(pushes.back(), "exited");
  EXPECT_THAT(agent->Out(), HasSubstr("Graceful shutdown complete\n"));
}

// An answer by which the service no longer accepts the agent (401, 403, 410), at registration, at
// a job fetch or to a status push, in multi and single mode, ends the agent with 3, which keeps a service manager from restarting it; one
// that a restart may change (426, for an update) ends it with 1.
TEST_F(LauncherTest, FatalServiceAnswersEndWithTheirStatus) {
  struct Case {
    std::string method, path;
    int status;
    std::string reason;
    int exit;
    bool single = false;
  };
  for (const Case& c : std::vector<Case>{
           {"POST", "/api/agent/register", 403, "403 Forbidden", 3},
           {"POST", "/api/agent/register", 410, "410 Gone", 3},
           {"GET", "/api/agent/jobs", 403, "403 Forbidden", 3},
           {"GET", "/api/agent/jobs", 410, "410 Gone", 3},
           {"GET", "/api/agent/jobs", 426, "426 Upgrade Required", 1},
           // The first status push ("idle"), in both modes.
           {"PUT", "/api/agent/status", 410, "410 Gone", 3},
           {"PUT", "/api/agent/status", 401, "401 Unauthorized", 3, true},
           {"PUT", "/api/agent/status", 410, "410 Gone", 3, true},
       }) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status) + (c.single ? " single" : ""));
    auto svc = fakes::FakeService::Start({.Token = "secret", .RetryAfter = "1"});
    ASSERT_TRUE(svc) << svc.error().Message();
    svc_ = std::move(*svc);
    svc_->QueueResponse(c.method, c.path, {c.status, R"({"error":"agent pool deleted"})", {}});
    auto agent = Start({}, c.single ? std::vector<std::string>{"ZVK_AGENT_SINGLE=true"}
                                    : std::vector<std::string>{});
    auto code = agent->Wait(60s);
    ASSERT_TRUE(code) << agent->Out();
    EXPECT_EQ(*code, c.exit) << agent->Out();
    const std::string out = agent->Out();
    EXPECT_THAT(out, HasSubstr(c.method + " " + svc_->URL() + c.path +
                               ": unexpected status code (" + c.reason + "): agent pool deleted"));
    if (c.method != "PUT") {
      EXPECT_EQ(svc_->Requests(c.method, c.path).size(), 1u);
    }
    if (c.method == "GET") {
      EXPECT_THAT(out, HasSubstr("agent: Unrecoverable error, shutting down: error=\"GET "));
      EXPECT_THAT(out, HasSubstr("Graceful shutdown complete\n"));
      EXPECT_EQ(Pushes().back(), "exited");
    }
    svc_->Stop();
  }
}

// In single mode the agent ends with its one job: the job's last pushes share the shutdown bound
// counted from the job's end, without a signal, when the service does not answer them.
TEST_F(LauncherTest, SingleModeBoundsTheLastPushesFromTheJobsEnd) {
  std::atomic<bool> silent{false};
  fakes::HostilePeer peer({.Rule =
                               [&silent](const fakes::PeerRequest& r, int) {
                                 return silent && r.Method == "PUT" &&
                                                r.Path() == "/api/agent/status"
                                            ? fakes::Hostility::kNeverAnswer
                                            : fakes::Hostility::kPass;
                               },
                           .UpstreamPort = svc_->Port()});
  const fs::path release = dir_ / "release";
  svc_->QueueJob(JobUntilReleased(release));
  auto agent =
      Start({},
            {"ZVK_CORE_TEST_COMPONENTS=scripted", "ZVK_AGENT_SINGLE=true",
             "ZVK_CORE_TEST_SHUTDOWN_BOUND_MS=1000", "ZVK_CORE_TEST_HEADER_TIMEOUT_MS=300"},
            false, peer.URL(""));
  ASSERT_TRUE(
      svc_->WaitFor([](const auto& reqs) { return PushesWith(reqs, "\"running\"") >= 1; }, 30s))
      << agent->Out();
  silent = true;
  std::ofstream(release) << "go";
  auto code = agent->Wait(60s);
  ASSERT_TRUE(code) << "the agent did not end\n" << agent->Out();
  EXPECT_EQ(*code, 0) << agent->Out();
  EXPECT_THAT(agent->Out(), HasSubstr("the shutdown bound of 1s has passed"));
}

TEST_F(LauncherTest, EntryRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
    int code;  // 2 for a configuration error, which a restart cannot mend
  };
  for (const Case& c : std::initializer_list<Case>{
           {{"-token", "secret"},
            {"ZVK_AGENT_TOKN=x", "ZVK_AGENT_EXTRA="},
            "Warning: the -token option is visible to other users of this machine; prefer the "
            "ZVK_AGENT_TOKEN environment variable\n"
            "Error in configuration: unrecognized environment variables found:\n"
            "ZVK_AGENT_TOKN\nZVK_AGENT_EXTRA\n",
            2},
           {{"-log-level", "loud"},
            {},
            "Error creating agent: error evaluating config: invalid log level \"loud\"\n"
            "Use the -h flag or 'help' subcommand for usage\n",
            2},
           {{},
            {"ZVK_AGENT_CONFIG_PATH=/etc/hostname"},
            "Error securing agent config: failed reading config file: \"/etc/hostname\" is not a "
            "configuration hand-over descriptor\n",
            1},
       }) {
    SCOPED_TRACE(c.err);
    Launcher agent(
        dir_,
        [&] {
          std::vector<std::string> a = {"-address", svc_->URL(), "-data-dir", DataDir().string()};
          a.insert(a.end(), c.args.begin(), c.args.end());
          return a;
        }(),
        [&] {
          std::vector<std::string> e = c.env;
          if (std::find(c.args.begin(), c.args.end(), "-token") == c.args.end()) {
            e.push_back("ZVK_AGENT_TOKEN=secret");
          }
          return e;
        }());
    auto code = agent.Wait(30s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, c.code);
    EXPECT_EQ(LauncherErrors(agent.Err()), c.err);
    EXPECT_EQ(agent.Out(), "");
  }
  EXPECT_TRUE(svc_->Requests().empty());
  // The hand-over ran: the data directory exists and holds nothing of it.
  EXPECT_TRUE(fs::is_empty(DataDir()));
}

// One data directory, one agent: a second agent started on the directory of one that runs a job
// refuses to start (before it reads anything there or asks the service for anything), naming the
// directory and -data-dir, with the configuration status that a service manager does not
// restart; the first agent's job goes on and ends as it would have.
TEST_F(LauncherTest, ASecondAgentOnTheSameDataDirectoryRefusesToStart) {
  const fs::path release = dir_ / "release";
  svc_->QueueJob(JobUntilReleased(release, "finished"));
  auto first = Start({}, {"ZVK_CORE_TEST_COMPONENTS=scripted"});
  ASSERT_TRUE(
      svc_->WaitFor([](const auto& reqs) { return PushesWith(reqs, "\"running\"") >= 1; }, 60s))
      << first->Out();

  fs::create_directories(dir_ / "second" / "home");
  Launcher second(dir_ / "second",
                  {"-address", svc_->URL(), "-data-dir", DataDir().string(), "-auto-update",
                   "disabled"},
                  {"ZVK_AGENT_TOKEN=secret", "ZVK_CORE_TEST_COMPONENTS=scripted"});
  auto code = second.Wait(60s);
  ASSERT_TRUE(code) << second.Out();
  EXPECT_EQ(*code, 2) << second.Out();
  EXPECT_EQ(LauncherErrors(second.Err()),
            "Error: the data directory \"" + DataDir().string() +
                "\" is in use by another agent: give each agent a data directory of its own "
                "(-data-dir)\n");
  // The first agent's record of its running job is where it was.
  EXPECT_TRUE(fs::exists(DataDir() / "running-job"));

  std::ofstream(release) << "go";
  ASSERT_TRUE(
      svc_->WaitFor([](const auto& reqs) { return PushesWith(reqs, "\"finished\"") >= 1; }, 60s))
      << first->Out();
  first->Signal(SIGTERM);
  auto first_code = first->Wait(60s);
  ASSERT_TRUE(first_code) << first->Out();
  EXPECT_EQ(*first_code, 0) << first->Out();
  // The second agent never asked the service for anything, and nothing of the job was errored.
  const auto reqs = svc_->Requests();
  EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(),
                          [](const auto& r) { return r.Path == "/api/agent/register"; }),
            1);
  for (const auto& st : svc_->Statuses()) {
    if (st.Job) {
      EXPECT_NE(st.Job->Status, "errored") << st.Job->Error;
    }
  }
  // Once the first agent has ended, the directory is free for the next one.
  auto next = Start({});
  ASSERT_TRUE(WaitForRequests("POST", "/api/agent/register", 2)) << next->Out();
  next->Signal(SIGTERM);
  auto next_code = next->Wait(60s);
  ASSERT_TRUE(next_code) << next->Out();
  EXPECT_EQ(*next_code, 0) << next->Out();
}

TEST_F(LauncherTest, VersionPrintsBothVersions) {
  Launcher agent(dir_, {"-v"}, {});
  auto code = agent.Wait(30s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << agent.Err();
  const std::string v = agentversion::Version().String();
  EXPECT_EQ(agent.Out(), "Agent version: " + v + "\nCore version: " + v + "\n");
  EXPECT_EQ(LauncherErrors(agent.Err()), "");
}

// Whether `sig` waits undelivered for the process.
bool Pending(pid_t pid, int sig) {
  std::istringstream in(ReadFile(fs::path("/proc") / std::to_string(pid) / "status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("ShdPnd:") || line.starts_with("SigPnd:")) {
      const unsigned long mask =
          std::stoul(line.substr(line.find_first_not_of(" \t", 7)), nullptr, 16);
      if (mask & (1UL << (sig - 1))) return true;
    }
  }
  return false;
}

// Every signal to the launcher or the core, with a job whose stand-in CLI runs with a child of
// its own: the job's processes never outlive the core, and the service always hears the job's
// end, from the agent or, when the core was lost, from its next start on the same data directory.
TEST_F(LauncherTest, AJobNeverOutlivesTheCoreAndItsEndIsAlwaysReported) {
  enum class Act { kKillCore, kHupCore, kAbortLauncher, kPipeLauncher, kHupLauncher };
  struct Case {
    std::string name;
    Act act;
    std::string last_status;  // the job's last status the service hears
  };
  for (const Case& tc : std::vector<Case>{
           {"SIGKILL to the core", Act::kKillCore, "errored"},
           {"SIGHUP to the core", Act::kHupCore, "finished"},
           {"two SIGTERMs to the launcher", Act::kAbortLauncher, "errored"},
           {"SIGPIPE to the launcher", Act::kPipeLauncher, "finished"},
           {"SIGHUP to the launcher", Act::kHupLauncher, "finished"},
       }) {
    SCOPED_TRACE(tc.name);
    auto svc = fakes::FakeService::Start({.Token = "secret", .RetryAfter = "1"});
    ASSERT_TRUE(svc) << svc.error().Message();
    svc_ = std::move(*svc);
    fs::remove_all(DataDir());
    const fs::path cli_log = dir_ / "cli.log", release = dir_ / "release",
                   scenario = dir_ / "scenario.json";
    fs::remove(cli_log);
    fs::remove(release);
    std::ofstream(scenario)
        << nlohmann::json{{"commands",
                           {{"plan",
                             {{{"child", true},
                               {"output", {{{"await_file", release.string()}}}}}}}}}}
               .dump();
    const nlohmann::json command{{"path", fakes::FakeCLIPath()},
                                 {"args", {"plan"}},
                                 {"env",
                                  {{std::string(fakes::kFakeCLIScenarioEnv), scenario.string()},
                                   {std::string(fakes::kFakeCLILogEnv), cli_log.string()}}}};
    svc_->QueueJob(structs::Job{.Version = 1,
                                .Type = "plan",
                                .Features = {},
                                .Data = *structs::JSONMap::Parse(nlohmann::json{
                                    {"run_id", "run-1"},
                                    {"operation", "plan"},
                                    {"script", {{"statuses", {"running"}}, {"command", command}}}}
                                                                     .dump())});
    const bool broken_stdout = tc.act == Act::kPipeLauncher;
    auto agent = Start({}, {"ZVK_CORE_TEST_COMPONENTS=scripted"}, broken_stdout);

    // The CLI runs, with its child, and can take signals.
    std::vector<pid_t> job_pids;
    for (const auto end = std::chrono::steady_clock::now() + 60s;
         job_pids.empty() && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
      auto log = fakes::ReadFakeCLILog(cli_log.string());
      if (log && !log->Children.empty() && !log->Ready.empty()) {
        job_pids = {log->Children[0].Pid, log->Children[0].Child};
      }
    }
    ASSERT_EQ(job_pids.size(), 2u) << "the job's CLI did not start";
    struct KillLeftovers {
      pid_t group;
      ~KillLeftovers() { ::kill(-group, SIGKILL); }
    } leftovers{job_pids[0]};
    auto core = agent->Core();
    ASSERT_TRUE(core);
    EXPECT_TRUE(fs::exists(DataDir() / "running-job"));

    auto job_gone = [&] {
      for (int i = 0; i < 3000; ++i) {
        if (Gone(job_pids[0]) && Gone(job_pids[1])) return true;
        std::this_thread::sleep_for(20ms);
      }
      return false;
    };
    switch (tc.act) {
      case Act::kKillCore:
        ::kill(*core, SIGKILL);
        EXPECT_TRUE(job_gone()) << "the job's processes outlived the core";
        EXPECT_TRUE(agent->Wait(60s));
        break;
      case Act::kAbortLauncher:
        agent->Signal(SIGTERM);
        ASSERT_TRUE(agent->WaitForOut("Graceful shutdown may be aborted after 1s\n", 60s));
        std::this_thread::sleep_for(1500ms);
        for (int i = 0; i < 30; ++i) {
          agent->Signal(SIGTERM);
          if (agent->WaitForOut("graceful shutdown aborted", 2s)) break;
        }
        EXPECT_TRUE(agent->Wait(60s));
        EXPECT_TRUE(job_gone()) << "the job's processes outlived the aborted launcher";
        break;
      case Act::kHupCore:
      case Act::kPipeLauncher:
      case Act::kHupLauncher: {
        const pid_t target = tc.act == Act::kHupCore ? *core : agent->pid();
        const int sig = tc.act == Act::kPipeLauncher ? SIGPIPE : SIGHUP;
        ::kill(target, sig);
        // Once the signal has been taken, the job may end.
        for (int i = 0; i < 3000 && !Gone(target) && Pending(target, sig); ++i) {
          std::this_thread::sleep_for(20ms);
        }
        if (tc.act == Act::kHupLauncher) {
          EXPECT_TRUE(agent->WaitForOut("Received interrupt, shutting down\n", 60s));
        }
        std::ofstream(release) << "go";
        EXPECT_TRUE(svc_->WaitFor(
            [](const auto& reqs) { return PushesWith(reqs, "\"finished\"") >= 1; }, 60s))
            << "the job's end was not reported";
        EXPECT_TRUE(job_gone());
        if (tc.act == Act::kHupCore) {
          EXPECT_FALSE(Gone(*core)) << "SIGHUP ended the core";
        }
        if (tc.act != Act::kHupLauncher) agent->Signal(SIGTERM);
        auto code = agent->Wait(60s);
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, 0);
        break;
      }
    }

    if (tc.last_status == "errored") {
      // The next start on the same data directory reports the lost job, with the run's
      // identifiers, and removes its record.
      EXPECT_FALSE(
          svc_->WaitFor([](const auto& reqs) { return PushesWith(reqs, "\"errored\"") >= 1; }, 0s));
      auto again = Start({}, {"ZVK_CORE_TEST_COMPONENTS=scripted"});
      EXPECT_TRUE(
          svc_->WaitFor([](const auto& reqs) { return PushesWith(reqs, "\"errored\"") >= 1; }, 60s))
          << again->Out();
      again->Signal(SIGTERM);
      EXPECT_TRUE(again->Wait(60s));
    }
    std::vector<structs::JobStatus> job_statuses;
    for (const auto& st : svc_->Statuses()) {
      if (st.Job) job_statuses.push_back(*st.Job);
    }
    ASSERT_FALSE(job_statuses.empty());
    const structs::JobStatus& last = job_statuses.back();
    EXPECT_EQ(last.Status, tc.last_status);
    if (tc.last_status == "errored") {
      EXPECT_EQ(last.Error, "the agent stopped unexpectedly while running this job");
      EXPECT_EQ(last.Data.String("run_id").value_or(""), "run-1");
      EXPECT_EQ(last.Data.String("operation").value_or(""), "plan");
      EXPECT_EQ(last.Data.String("run_type").value_or(""), "plan");
    }
    EXPECT_FALSE(fs::exists(DataDir() / "running-job"));
    svc_->Stop();
  }
}

}  // namespace
}  // namespace zvk::launchertest
