// One run's working state while the run component executes it: the run directory and the paths
// inside it, the output stream, the signal queue of the CLI, the clients the steps share and the
// cancel flags. execute runs the preparation, main and teardown step lists.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/components/zorvane/command.h"
#include "core/components/zorvane/result.h"
#include "core/components/zorvane/run.h"
#include "internal/config/config.h"
#include "internal/feature/feature.h"
#include "internal/step/step.h"
#include "internal/telemetry/telemetry.h"
#include "lib/base/chan.h"
#include "lib/base/context.h"
#include "lib/retryhttp/client.h"

namespace zvk::stream {
class Stream;
}  // namespace zvk::stream

namespace zvk::registry {
class Client;
class ZVXService;
}  // namespace zvk::registry

namespace zvk::zorvane {

// The error of the end-of-life capture when a newly revoked module version blocks the run; the
// step has explained it in the output stream already.
inline const Error moduleRevocationBlockedRunError(
    "Run is blocked due to newly added revoked module versions");

// The body of a step in one slot of a list: tests of this package put their own bodies into
// slots by name; every other slot runs its step.
using stepBody = std::function<Result<void>(step::ProcessData&)>;

// A step of a list that carries its slot's name.
class slotStep final : public step::StepWithOptions {
 public:
  slotStep(std::string name, std::function<bool(step::ProcessData&)> always, stepBody body)
      : name_(std::move(name)), always_(std::move(always)), body_(std::move(body)) {}
  Result<void> Execute(step::ProcessData& data) override { return body_(data); }
  step::Options Options(step::ProcessData& data) override {
    return {.AlwaysExecute = always_ && always_(data)};
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::function<bool(step::ProcessData&)> always_;
  stepBody body_;
};

// The names of the steps of a list, in order ("?" for a step without a slot name).
std::vector<std::string> stepNames(const step::Steps& steps);

// A step list names a step that does not exist: a programming error. Writes "no <list> step
// named <name>" to standard error and aborts.
[[noreturn]] void unknownStep(std::string_view list, std::string_view name);

// What execute hands back: a result (absent when preparation failed or init failed) and the
// operation's error.
struct executeOutcome {
  std::optional<operationResult> result;
  std::optional<Error> err;
};

class operation {
 public:
  operation();
  ~operation();
  operation(const operation&) = delete;
  operation& operator=(const operation&) = delete;

  // Filled by the run component before execute.
  const config::Config* config = nullptr;
  zorvane::run run;
  std::shared_ptr<retryhttp::Client> httpClient;
  telemetry::Telemetry telemetry;
  feature::Flags features;
  std::string runsDir;  // the component's runs directory; `dir` is the run id inside it
  std::string dir;
  std::string zvCacheDir;
  std::string hooksDir;
  std::string hooksSum;
  std::string jobType;

  // Filled by init.
  std::shared_ptr<stream::Stream> stream;
  Chan<int> signalCh{8};
  std::string binDir, zvpolicyBinDir, pluginDir, configDir, workingDir;
  std::string zvvarsFile, cliConfigFile, planFile, generatedConfigFile, zvpolicyPluginPath;
  std::shared_ptr<registry::ZVXService> zvxService;
  std::shared_ptr<registry::Client> registryClient;
  // Watched by tasks that live as long as the run; done when the teardown list has finished.
  Context doneCh;
  // Tasks that live as long as the run (Cellarix token renewal): each ends once doneCh is done
  // or it is asked to stop, and all are joined when the teardown list has finished.
  std::vector<std::jthread> runTasks;

  // Left by preparation for the teardown list; their types belong to the steps that make them.
  std::any cellarixClients;
  std::any pellamProxy;
  std::any hyokManager;
  std::vector<std::string> zvPolicySetPaths, initZvPolicySetPaths;

  // Tests only: replaces the one-hour grace of apply, test and test cleanup and the ten seconds
  // of hooks between the interrupt and the kill. The agent never sets it.
  std::optional<std::chrono::nanoseconds> testGrace;
  // Tests only: replaces the five seconds the CLI's version command may take.
  std::optional<std::chrono::nanoseconds> testVersionTimeout;

  // Slot bodies by slot name, used instead of the slot's own step (tests of this package).
  std::map<std::string, stepBody, std::less<>> stepOverrides;

  [[nodiscard]] Result<void> init();
  executeOutcome execute();
  void teardown();
  void cancel();
  void forceCancel();
  void setFlag(std::string_view name);
  bool checkFlag(std::string_view name);

  // The step lists.
  step::Steps prepSteps();
  step::Steps mainSteps();
  step::Steps teardownSteps();
  step::Steps appendZVPolicySetDownloadSteps(step::Steps steps);

  // A command maker over this operation; `overrides` win over every other environment entry.
  zorvaneCmd createZorvaneCmd(std::optional<std::map<std::string, std::string>> overrides = {});

 private:
  // A step in slot `name` running `body`, or the slot's override when there is one.
  std::shared_ptr<step::Step> slot(std::string name, std::function<bool(step::ProcessData&)> always,
                                   stepBody body);
  // A preparation step in slot `name` (its override when there is one); the step is made from
  // the operation's state when it runs. A name that names no preparation step is a programming
  // error: the program aborts naming it (the step list tests build every list).
  std::shared_ptr<step::Step> prepSlot(std::string name);
  // A CLI step or hook step of the main list (or the preparation list's pre hook) in slot
  // `name`, made from the operation's state when it runs; an unknown name aborts likewise.
  std::shared_ptr<step::Step> cliSlot(std::string name);
  // The service host: the host (and port) of the configured service address.
  std::string serviceHost() const;
  void signal(std::string_view flag, std::string_view message, int sig, std::string_view full);
  void writeMessage(const std::string& message);

  CancelFunc done_;
  CommandSource cmdSource_;
  std::mutex flagLock_;
  std::optional<std::set<std::string, std::less<>>> flags_;
  // System messages of cancels that came before the output stream was open (under flagLock_).
  std::vector<std::string> pendingMessages_;
};

}  // namespace zvk::zorvane
