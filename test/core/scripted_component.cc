/*
 * Plays jobs whose course is written in their own data, and applies the test settings found in the
 * environment to the core's options. Execute reads the job's "script" object, reports the statuses
 * it lists, then runs a command, waits for a signal or ends at once. Signal and ForceCancel
 * meanwhile leave their request in fields shared under one mutex, which Execute turns into the
 * final status. ApplyTestSettings decides whether this component takes the place of the real
 * "zorvane" one, by swapping the factory in the component list.
 */
#include "test/core/scripted_component.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "core/components/zorvane/operation.h"
#include "core/components/zorvane/zorvane.h"
#include "internal/commands/commands.h"
#include "test/core/time_limit_file.h"

extern char** environ;

namespace zvk::coretest {
namespace {

class Scripted final : public components::Component {
 public:
  explicit Scripted(std::string name) : name_(std::move(name)) {}

  Result<void> Cleanup() override { return {}; }

  // The first match decides the ending: "command", then "await_signal", else the "final" status at
  // once. A job without a script therefore just reports "finished".
  Result<void> Execute(const structs::Job& job, const components::JobStatusChan& statuses,
                       components::Telemetry telemetry) override {
    const nlohmann::json& data = job.Data.JSON();
    const nlohmann::json script =
        data.is_object() && data.contains("script") ? data["script"] : nlohmann::json::object();
    auto report = [&](const std::string& status, structs::JSONMap extra = {}) {
      statuses.Send(std::make_shared<structs::JobStatus>(
          structs::JobStatus{.Type = job.Type, .Status = status, .Data = std::move(extra)}));
    };
    {
      // Cleared for each job, or a cancel left from the previous one would end this one. It
      // precedes the first status, so that a signal sent in answer to "running" does not find the
      // component idle.
      std::lock_guard lock(mu_);
      running_ = true;
      signal_.reset();
      forced_ = false;
      ignore_cancel_ = script.value("ignore_cancel", false);
    }
    telemetry.LogInfo("Playing script", "job_type", job.Type);
    if (script.contains("statuses") && script["statuses"].is_array()) {
      for (const auto& s : script["statuses"]) {
        if (s.is_string()) report(s.get<std::string>());
      }
    }
    if (const auto fifo = script.find("block_on_fifo"); fifo != script.end() && fifo->is_string()) {
      // A job thread stuck in a system call that no cancel ends: opening a FIFO without a writer.
      const std::string path = fifo->get<std::string>();
      if (::mkfifo(path.c_str(), 0600) != 0) return Fail("mkfifo failed");
      // Blocks until something opens the FIFO for writing, after which the script goes on. The
      // mutex is not held here, so signals are still accepted and recorded.
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    if (const auto cmd = script.find("command"); cmd != script.end() && cmd->is_object()) {
      return runCommand(*cmd, script, telemetry, report);
    }
    if (script.value("await_signal", false)) {
      const auto wait = std::chrono::milliseconds(script.value("await_ms", 20000));
      std::unique_lock lock(mu_);
      // The predicate also catches a signal that came before the wait began. When "await_ms" runs
      // out, signal_ stays empty and the job ends as "errored".
      cv_.wait_for(lock, wait, [&] { return signal_.has_value(); });
      if (signal_ == "cancel" && script.contains("cancel_ms")) {
        // Winding down takes a while; a force-cancel cuts it short.
        cv_.wait_for(lock, std::chrono::milliseconds(script.value("cancel_ms", 0)),
                     [&] { return forced_; });
      }
      std::optional<std::string> got =
          forced_ ? std::optional<std::string>("force-cancel") : signal_;
      running_ = false;
      // Released before reporting, so that sending a status never holds up Signal or ForceCancel.
      lock.unlock();
      // Ends the job successfully but without any final status.
      if (got == "force-cancel" && script.value("silent_on_force", false)) return {};
      if (got) {
        auto extra = structs::JSONMap::FromJSON(nlohmann::json{{"signal", *got}});
        report("canceled", extra.value_or(structs::JSONMap()));
      } else {
        report("errored");
      }
    } else {
      {
        std::lock_guard lock(mu_);
        running_ = false;
      }
      report(script.value("final", std::string("finished")));
    }
    // The error comes on top of the final status already reported. Scripts with a "command" have
    // returned before this point.
    if (script.contains("fail") && script["fail"].is_string()) {
      return Fail(script["fail"].get<std::string>());
    }
    return {};
  }

  Result<void> ForceCancel() override {
    // deliver takes and releases the mutex itself; it is not recursive, so the lock below must
    // come after this call.
    deliver("force-cancel");
    std::lock_guard lock(mu_);
    if (command_signals_) (void)command_signals_->TrySend(SIGKILL);
    return {};
  }

  std::string Name() const override { return name_; }

  // Accepts a signal only while a job runs, and wakes the wait in Execute or passes the request to
  // the running command.
  Result<void> Signal(const structs::JobSignal& signal) override {
    std::optional<std::string> kind = signal.Data.String("signal");
    if (!kind || (*kind != "cancel" && *kind != "force-cancel")) {
      return Fail("unhandled signal type");
    }
    std::lock_guard lock(mu_);
    if (!running_) return Fail("component is currently idle");
    // Acknowledged but not recorded, so the job carries on; a force-cancel still gets through.
    if (*kind == "cancel" && ignore_cancel_) return {};
    if (*kind == "force-cancel") forced_ = true;
    // The first kind is kept. After cancel and then force-cancel, signal_ is still "cancel", but
    // forced_ is set and wins when the result is read.
    if (!signal_) signal_ = *kind;
    if (command_signals_) (void)command_signals_->TrySend(*kind == "cancel" ? SIGINT : SIGKILL);
    cv_.notify_all();
    return {};
  }

 private:
  // Runs the script's command in this process's environment plus the entries of "env". Once a
  // signal was recorded the job is "canceled" whatever the exit code; otherwise 0 gives "final"
  // and any other code "errored".
  Result<void> runCommand(const nlohmann::json& spec, const nlohmann::json& script,
                          const components::Telemetry& telemetry,
                          const std::function<void(const std::string&, structs::JSONMap)>& report) {
    commands::Command cmd{.Path = spec.value("path", std::string())};
    cmd.Args = spec.value("args", std::vector<std::string>{});
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    if (const auto more = spec.find("env"); more != spec.end() && more->is_object()) {
      for (const auto& [k, v] : more->items()) env.push_back(k + "=" + v.get<std::string>());
    }
    cmd.Env = std::move(env);
    Chan<int> signals(8);
    {
      // From here until the command returns, Signal and ForceCancel can reach it through this
      // channel.
      std::lock_guard lock(mu_);
      command_signals_ = signals;
    }
    commands::Options opts;
    opts.Telemetry = telemetry;
    opts.SignalCh = signals;
    auto code = commands::Run(cmd, opts);
    std::optional<std::string> got;
    {
      // Going idle and reading the result are one locked step: a later signal is refused and
      // cannot change what is reported.
      std::lock_guard lock(mu_);
      command_signals_.reset();
      running_ = false;
      got = forced_ ? std::optional<std::string>("force-cancel") : signal_;
    }
    if (!code) return Fail(code.error());
    if (got) {
      auto extra = structs::JSONMap::FromJSON(nlohmann::json{{"signal", *got}});
      report("canceled", extra.value_or(structs::JSONMap()));
    } else {
      report(*code == 0 ? script.value("final", std::string("finished")) : std::string("errored"),
             {});
    }
    return {};
  }

  // Records the request as Signal does, but silently does nothing when idle and does not heed
  // ignore_cancel_.
  void deliver(const std::string& kind) {
    std::lock_guard lock(mu_);
    if (!running_) return;
    if (kind == "force-cancel") forced_ = true;
    if (!signal_) signal_ = kind;
    cv_.notify_all();
  }

  const std::string name_;
  // Guards the fields below.
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  bool forced_ = false;
  bool ignore_cancel_ = false;
  std::optional<std::string> signal_;
  std::optional<Chan<int>> command_signals_;  // while a "command" runs
};

}  // namespace

std::shared_ptr<components::Component> NewScripted(std::string name) {
  return std::make_shared<Scripted>(std::move(name));
}

// A plan job that reports "running" and finishes once the file `release` exists, which its shell
// loop checks every 20 ms. The path travels in the variable R, so it needs no quoting inside the
// shell text.
structs::Job ReleasableJob(const std::string& run_id, const std::string& release) {
  const nlohmann::json script{{"statuses", {"running"}},
                              {"command",
                               {{"path", "/bin/sh"},
                                {"args", {"-c", "while [ ! -e \"$R\" ]; do sleep 0.02; done"}},
                                {"env", {{"R", release}}}}}};
  auto data = structs::JSONMap::Parse(
      nlohmann::json{{"run_id", run_id}, {"operation", "plan"}, {"script", script}}.dump());
  return structs::Job{.Version = 1, .Type = "plan", .Features = {}, .Data = *data};
}

// The default components with only the factory of "zorvane" replaced.
std::vector<core::ComponentSpec> ComponentsWithScriptedRun() {
  std::vector<core::ComponentSpec> specs = core::DefaultComponents();
  for (core::ComponentSpec& s : specs) {
    if (s.Name != "zorvane") continue;
    s.New = [](const config::Config&,
               telemetry::Telemetry) -> Result<std::shared_ptr<components::Component>> {
      return NewScripted("zorvane");
    };
  }
  return specs;
}

namespace {

// Makes the run component of `specs` bound the CLI's version command by `bound`.
void BoundCliVersion(std::vector<core::ComponentSpec>& specs, std::chrono::nanoseconds bound) {
  for (core::ComponentSpec& s : specs) {
    if (s.Name != "zorvane") continue;
    // The previous factory is captured before being overwritten, so the new one wraps it.
    s.New = [make = s.New, bound](
                const config::Config& cfg,
                telemetry::Telemetry tel) -> Result<std::shared_ptr<components::Component>> {
      auto c = make(cfg, std::move(tel));
      if (!c) return c;
      // A scripted component fails this cast and is returned unchanged.
      if (auto* run = dynamic_cast<zorvane::component*>(c->get())) {
        run->prepareOperation = [bound](zorvane::operation& op) { op.testVersionTimeout = bound; };
      }
      return c;
    };
  }
}

// The milliseconds an environment setting gives; absent when it is unset or empty.
std::optional<std::chrono::milliseconds> millisSetting(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::chrono::milliseconds(std::atoll(v));
}

}  // namespace

// The order matters: the scripted list replaces options.Components outright, so the steps that
// wrap factories must follow it.
void ApplyTestSettings(core::Options& options) {
  if (const char* v = std::getenv(kComponentsSetting); v && std::strcmp(v, "scripted") == 0) {
    options.Components = ComponentsWithScriptedRun();
  }
  if (auto ms = millisSetting(kShutdownBoundSetting)) options.Timing.ShutdownPushBound = *ms;
  if (auto ms = millisSetting(kHeartbeatSetting)) options.Timing.Heartbeat = *ms;
  if (auto ms = millisSetting(kBrokerAcceptWaitSetting)) options.Timing.BrokerAcceptWait = *ms;
  if (auto ms = millisSetting(kHeaderTimeoutSetting)) options.Timing.ServiceHeaderTimeout = *ms;
  if (auto ms = millisSetting(kServiceBodyTimeoutSetting)) {
    options.Timing.ServiceBodyTimeout = *ms;
  }
  if (auto ms = millisSetting(kCliVersionBoundSetting)) {
    // An empty list has no factory to wrap, so the defaults are filled in first.
    if (options.Components.empty()) options.Components = core::DefaultComponents();
    BoundCliVersion(options.Components, *ms);
  }
  if (const char* v = std::getenv(kTimeLimitFileSetting); v && *v) {
    options.Components = ComponentsWithTimeLimitFile(std::move(options.Components), v);
  }
}

}  // namespace zvk::coretest
