/*
 * Runs one job from a fresh run directory to a finished teardown. execute calls init, which lays
 * out the directory, opens the output stream and builds the registry client, then runs the
 * preparation and main step lists over one shared ProcessData and turns what the steps left there
 * into an operationResult. Once init has succeeded, the teardown list runs on every way out.
 * Cancels can arrive before the stream is open, so the flags, the hand-over of the stream pointer
 * and the waiting messages share one mutex.
 */
#include "core/components/zorvane/operation.h"

#include <csignal>

#include "core/components/files.h"
#include "core/components/zorvane/rundir.h"
#include "internal/http/http.h"
#include "internal/registry/client.h"
#include "internal/stream/stream.h"
#include "lib/pathx/pathx.h"

namespace zvk::zorvane {
namespace {

// Records a timer on every way out of a scope.
struct RecordOnExit {
  metrics::Timer timer;
  ~RecordOnExit() { timer.Record(); }
};

// Copies the value out, because the result outlives the ProcessData, which dies with execute; a
// missing key gives nullopt, not an error.
template <class T>
std::optional<T> Take(step::ProcessData& data, std::string_view key) {
  if (T* v = data.Get<T>(key)) return *v;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> stepNames(const step::Steps& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) {
    const auto* named = dynamic_cast<const slotStep*>(s.get());
    out.push_back(named ? named->name() : "?");
  }
  return out;
}

operation::operation() { std::tie(doneCh, done_) = WithCancel(Background()); }

// Runs before the members are destroyed, so a task in runTasks that watches doneCh can end when
// its jthread is joined, even if teardown never ran.
operation::~operation() { done_(); }

// Needs a finished init: cmdSource_ gets its directories and its pointer to this operation's run
// only there.
zorvaneCmd operation::createZorvaneCmd(
    std::optional<std::map<std::string, std::string>> overrides) {
  return zorvane::createZorvaneCmd(cmdSource_, std::move(overrides));
}

Result<void> operation::init() {
  const std::string& id = run.run_id;
  if (auto ok = removeBeneath(runsDir, id); !ok) {
    return Fail(Errorf("failed removing temporary directory: {}", ok.error()));
  }
  if (auto ok = components::MkdirAll(runsDir); !ok) {
    return Fail(Errorf("failed creating temporary directory: {}", ok.error()));
  }
  if (auto ok = mkdirBeneath(runsDir, id); !ok) {
    return Fail(Errorf("failed creating temporary directory: {}", ok.error()));
  }
  // With runsDir "/r", run id "run-1" and working directory "env/prod", dir is "/r/run-1",
  // workingDir "/r/run-1/config/env/prod" and generatedConfigFile "/r/run-1/generated-run-1.zv".
  dir = pathx::Join({runsDir, id});
  binDir = pathx::Join({dir, "bin"});
  zvpolicyBinDir = pathx::Join({dir, "zvpolicy"});
  pluginDir = pathx::Join({dir, ".zorvane.d", "plugins"});
  configDir = pathx::Join({dir, "config"});
  if (auto ok = mkdirBeneath(dir, "bin"); !ok) {
    return Fail(Errorf("failed creating bin directory: {}", ok.error()));
  }
  if (auto ok = mkdirBeneath(dir, "zvpolicy"); !ok) {
    return Fail(Errorf("failed creating zvpolicy bin directory: {}", ok.error()));
  }
  if (auto ok = mkdirBeneath(dir, ".zorvane.d/plugins"); !ok) {
    return Fail(Errorf("failed creating plugin directory: {}", ok.error()));
  }
  if (auto ok = mkdirBeneath(dir, "config"); !ok) {
    return Fail(Errorf("failed creating config directory: {}", ok.error()));
  }
  workingDir = pathx::Join({configDir, run.working_directory});
  zvvarsFile = pathx::Join({dir, "zorvane.zvvars"});
  planFile = pathx::Join({configDir, "zorvane.zvplan"});
  cliConfigFile = pathx::Join({dir, ".zorvanerc"});
  generatedConfigFile = pathx::Join({dir, "generated-" + id + ".zv"});
  zvpolicyPluginPath = pathx::Join({zvpolicyBinDir, "zvpolicy-plugin"});
  cmdSource_ =
      CommandSource{.dir = dir, .bin_dir = binDir, .working_dir = workingDir, .record = &run};

  auto s = stream::New({.Telemetry = telemetry,
                        .HttpClient = httpClient,
                        .Url = run.zorvane_log_url,
                        .TempDir = dir,
                        .TraceDescription = "Stream Zorvane CLI output"});
  if (!s) return Fail(Errorf("failed creating output stream: {}", s.error()));
  std::vector<std::string> pending;
  {
    // Setting the stream and taking the waiting messages under one lock leaves no gap: signal
    // either finds no stream and queues its message before the swap, or finds the stream and
    // writes to it itself.
    std::lock_guard lock(flagLock_);
    stream = *s;
    pending.swap(pendingMessages_);
  }
  // Cancels that came before the stream existed are told first.
  for (const std::string& m : pending) stream->WriteSystemMessageText(m);

  auto zvx = std::make_shared<registry::ZVXService>();
  if (auto ok = zvx->ParseConfig(config ? config->Address : "", run.token); !ok) {
    // No teardown follows a failed init: the log still reaches the service, and nothing of the
    // run stays behind.
    (void)stream->Close();
    if (auto rm = removeBeneath(runsDir, id); !rm) {
      telemetry.LogWarn("Failed removing run directory", "error", rm.error());
    }
    return Fail(Errorf("failed parsing registry configuration: {}", ok.error()));
  }
  zvxService = zvx;
  registryClient = std::make_shared<registry::Client>(zvx->GetServiceDiscovery(),
                                                      http::NewClient(telemetry.logger()));
  return {};
}

executeOutcome operation::execute() {
  const RecordOnExit timer{telemetry.StartTimer("execute")};
  if (auto ok = init(); !ok) return {std::nullopt, Errorf("failed initializing: {}", ok.error())};
  // Declared after the timer and before data, so on return data is destroyed first, then the
  // teardown list runs, and the recorded time includes that teardown.
  struct TeardownOnExit {
    operation* op;
    ~TeardownOnExit() { op->teardown(); }
  } teardown_guard{this};

  auto data = step::NewProcessData();
  const std::optional<Error> prep_err = data->Execute(prepSteps());
  // Copied before prep_err is looked at: a preparation that failed halfway may have left a manager
  // here, and teardown fills its own ProcessData from the field.
  for (auto [key, field] :
       {std::pair{"cellarix-clients", &cellarixClients}, std::pair{"pellam-proxy", &pellamProxy},
        std::pair{"hyok-manager", &hyokManager}}) {
    if (auto it = data->Data.find(key); it != data->Data.end()) *field = it->second;
  }
  if (prep_err) {
    (void)stream->Write(fmt::format("Operation failed: {}", prep_err->Message()));
    return {std::nullopt, Errorf("operation failed: {}", *prep_err)};
  }

  const std::optional<Error> main_err = data->Execute(mainSteps());
  operationResult result{.operation = run.operation};
  result.generatedConfiguration = Take<bool>(*data, "generated-configuration").value_or(false);
  // Taken before main_err is looked at, so a plan or apply that fails still reports the
  // evaluations its steps left behind.
  if (run.operation == "plan" || run.operation == "apply") {
    result.initZvPolicyEvaluationResult =
        Take<zvpolicy::ZvPolicyEvaluationResult>(*data, "init-zvpolicy-evaluation-result");
    result.zvPolicyEvaluationResult =
        Take<zvpolicy::ZvPolicyEvaluationResult>(*data, "zvpolicy-evaluation-result");
  }
  if (main_err) {
    if (!main_err->Is(moduleRevocationBlockedRunError)) {
      (void)stream->Write(fmt::format("Operation failed: {}", main_err->Message()));
    }
    return {result, Errorf("operation failed: {}", *main_err)};
  }
  if (run.operation == "test") {
    result.tests = Take<metadata::Tests>(*data, "test-meta");
  } else if (run.operation == "test_cleanup") {
    result.testCleanupSummary = Take<metadata::TestCleanupSummary>(*data, "test-cleanup-summary");
  } else {
    // Reached only after success, so a failed run does not get these filled in; a missing
    // has-changes counts as false.
    result.changes = Take<bool>(*data, "has-changes").value_or(false);
    result.summary = Take<metadata::Summary>(*data, "run-meta");
    result.query = Take<metadata::Query>(*data, "query-meta");
  }
  return {result, std::nullopt};
}

void operation::teardown() {
  auto data = step::NewProcessData();
  if (hyokManager.has_value()) data->WithData("hyok-manager", hyokManager);
  if (auto err = data->Execute(teardownSteps())) {
    telemetry.LogWarn(fmt::format("Error during operation teardown: {}", err->Message()));
  }
  // Run-long tasks stay alive while the teardown steps work. The cancel has to come before clear,
  // which joins each thread: a task that waits on doneCh alone would otherwise block the join.
  done_();
  runTasks.clear();
}

void operation::setFlag(std::string_view name) {
  std::lock_guard lock(flagLock_);
  if (!flags_) flags_.emplace();
  flags_->emplace(name);
}

bool operation::checkFlag(std::string_view name) {
  std::lock_guard lock(flagLock_);
  return flags_ && flags_->contains(name);
}

// Sets the flag before sending, so whoever takes the signal from the queue already finds checkFlag
// true. The stream pointer is copied under the lock and written to outside it, which keeps a slow
// write from holding up checkFlag. A signal dropped on a full queue still leaves its flag and
// message.
void operation::signal(std::string_view flag, std::string_view message, int sig,
                       std::string_view full) {
  std::shared_ptr<stream::Stream> s;
  {
    std::lock_guard lock(flagLock_);
    if (!flags_) flags_.emplace();
    flags_->emplace(flag);
    s = stream;
    if (!s) pendingMessages_.emplace_back(message);
  }
  if (s) s->WriteSystemMessageText(message);
  // Never waits: a full queue already holds enough signals for the CLI.
  if (!signalCh.TrySend(sig)) telemetry.LogWarn(full);
}

void operation::cancel() {
  signal("canceled", "Cancel received. Attempting to gracefully stop the operation.", SIGINT,
         "Signal channel is full, discarding cancel signal");
}

void operation::forceCancel() {
  signal("force-canceled", "Force cancel received. The operation will now be aborted.", SIGKILL,
         "Signal channel is full, discarding force cancel signal");
}

}  // namespace zvk::zorvane
