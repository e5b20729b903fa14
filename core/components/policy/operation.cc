/*
 * Drives one policy evaluation from an empty working directory to its removal, and turns outcomes
 * into the JSON of a job status. setDirs has to come first, because init and steps use the paths
 * it sets; execute then runs init, builds the step list, runs it and tears the directory down. The
 * steps of one policy set share a single outcome record, created while the list is built. Cancel
 * requests set a flag under a lock and queue a signal number.
 */
#include "core/components/policy/operation.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "core/components/files.h"

namespace zvk::policy {
namespace fs = std::filesystem;

// Output goes in as a JSON value, not as quoted text, and is null if it was never set.
nlohmann::json Outcome::ToJSON() const {
  return {{"policy_name", PolicyName},  {"query", Query},
          {"description", Description}, {"enforcement_level", EnforcementLevel},
          {"output", Output},           {"status", Status}};
}

// An unset Result or Warnings becomes null, which keeps "not evaluated" apart from false and from
// an empty list.
nlohmann::json policyOutcome::ToJSON() const {
  nlohmann::json j{{"policy_set_outcome_id", PolicySetOutcomeID},
                   {"policy_set_name", PolicySetName},
                   {"result", Result ? nlohmann::json(*Result) : nlohmann::json(nullptr)},
                   {"error", Error},
                   {"warnings", Warnings ? nlohmann::json(*Warnings) : nlohmann::json(nullptr)},
                   {"policy_tool_version", PolicyToolVersion}};
  if (!Outcomes.empty()) {
    auto& list = j["outcomes"] = nlohmann::json::array();
    for (const Outcome& o : Outcomes) list.push_back(o.ToJSON());
  }
  return j;
}

// A null `outcomes` gives null results, while an empty vector gives an empty array. A null `err`
// gives an empty error text.
void report(const components::JobStatusChan& statuses, const std::string& job_type,
            const std::string& id, const std::string& status,
            const std::vector<policyOutcome>* outcomes, const Error* err) {
  nlohmann::json results = nullptr;
  if (outcomes) {
    results = nlohmann::json::array();
    for (const policyOutcome& o : *outcomes) results.push_back(o.ToJSON());
  }
  nlohmann::json data{{"policy_evaluation_id", id}, {"policy_evaluation_results", results}};
  statuses.Send(std::make_shared<structs::JobStatus>(
      structs::JobStatus{.Type = job_type,
                         .Status = status,
                         .Error = err ? err->Message() : "",
                         .Data = *structs::JSONMap::FromJSON(data)}));
}

// The error number is an argument so that a caller can save errno before another call overwrites
// it.
Error errnoError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, components::ErrnoText(err)));
}

// One write may take fewer bytes than asked, so the loop goes on from where it stopped: if 6 of 10
// bytes are taken, the next call starts at offset 6 with 4 left. Empty input returns 0 without a
// system call.
Result<size_t> fdWriter::Write(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    // Interrupted before anything was written, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    // A full disk or a failing filesystem takes another download no better.
    if (n < 0) {
      return Fail(
          retryhttp::Permanent(Error(fmt::format("write: {}", components::ErrnoText(errno)))));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

// For example, "opa" and "0.61.0" give "opa-0.61.0".
std::string installedName(std::string_view kind, std::string_view version) {
  return fmt::format("{}-{}", kind, version);
}

void operation::setDirs(fs::path evaluation_dir, fs::path bin_cache) {
  // The other paths are built from `dir`, as `evaluation_dir` has been moved from after this line.
  dir = std::move(evaluation_dir);
  subjectDir = dir / "subjects";
  inputPath = dir / "input.json";
  binDir = dir / "bin";
  binCache = std::move(bin_cache);
}

void operation::setFlag(std::string_view flag) {
  std::lock_guard lock(flagLock_);
  flags_.emplace(flag);
}

bool operation::checkFlag(std::string_view flag) {
  std::lock_guard lock(flagLock_);
  return flags_.contains(flag);
}

// Looks in flags_ directly, since calling checkFlag with flagLock_ held would lock a non-recursive
// mutex twice.
bool operation::stopping() {
  std::lock_guard lock(flagLock_);
  return flags_.contains(kFlagCanceled) || flags_.contains(kFlagForceCanceled);
}

void operation::cancel() {
  // The flag is set before the signal is queued, so whoever receives the signal already finds the
  // flag. It also outlasts a signal dropped because the queue is full.
  setFlag(kFlagCanceled);
  telemetry.LogError("Cancel received. Attempting to gracefully stop the operation.");
  if (!signalCh.TrySend(SIGINT)) {
    telemetry.LogWarn("Signal channel is full, discarding cancel signal");
  }
}

void operation::forceCancel() {
  setFlag(kFlagForceCanceled);
  telemetry.LogError("Force cancel received. The operation will now be aborted.");
  // SIGKILL joins the same queue as SIGINT, behind whatever already waits there, and TrySend does
  // not block the caller.
  if (!signalCh.TrySend(SIGKILL)) {
    telemetry.LogWarn("Signal channel is full, discarding force cancel signal");
  }
}

namespace {

// mkdir with a fixed mode, whatever the umask; an existing directory is an error.
Result<void> makeDir(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    return Fail(fmt::format("mkdir {}: {}", path.string(), components::ErrnoText(errno)));
  }
  return {};
}

}  // namespace

Result<void> operation::init() {
  // Leftovers have to go first, because makeDir below fails on a directory that exists.
  if (auto ok = components::RemoveAll(dir); !ok) {
    return Fail(Errorf("failed removing temporary directory: {}", ok.error()));
  }
  if (auto ok = components::MkdirAll(dir); !ok) {
    return Fail(Errorf("failed creating temporary directory: {}", ok.error()));
  }
  // Private like the evaluation directory: subjects may be plans and state.
  if (auto ok = makeDir(subjectDir); !ok) {
    return Fail(Errorf("failed creating subjects directory: {}", ok.error()));
  }
  if (auto ok = makeDir(binDir); !ok) {
    return Fail(Errorf("failed creating bin directory: {}", ok.error()));
  }
  return {};
}

void operation::teardown() {
  if (auto ok = components::RemoveAll(dir); !ok) {
    // A failed removal is only logged and leaves the result of execute as it was.
    telemetry.LogError("Failed to remove temp dir", "error", ok.error());
  }
}

Result<void> operation::execute() {
  const auto timer = telemetry.StartTimer("execute");
  Result<void> result;
  if (auto ok = init(); !ok) {
    result = Fail(Errorf("failed initializing: {}", ok.error()));
  } else {
    // Step errors are returned, not thrown, so teardown below runs after a failed step as well.
    auto [data, err] = step::Execute(steps());
    if (err) result = Fail(Errorf("operation failed: {}", *err));
    teardown();
  }
  timer.Record();
  return result;
}

// The order matters: the key manager is made before the subjects that may need decrypting, and the
// subjects are fetched before the OPA input is built from them. The engines and policy files come
// ahead of the evaluation steps.
step::Steps operation::steps() {
  auto hyok = std::make_shared<hyokInitStep>();
  hyok->telemetry = telemetry;
  hyok->features = features;
  hyok->subjects = policy.Subjects;

  auto binary = std::make_shared<binaryStep>();
  binary->policySets = policy.PolicySets;
  binary->binDir = binDir;
  binary->cacheDir = binCache.string();
  binary->telemetry = telemetry;

  const fs::path policyDir = dir / "policy";
  auto sets = std::make_shared<downloadPolicySetsStep>();
  sets->telemetry = telemetry;
  sets->httpClient = httpClient;
  sets->policySets = policy.PolicySets;
  sets->destDir = policyDir;

  auto subjects = std::make_shared<setupSubjectsStep>();
  subjects->subjects = policy.Subjects;
  subjects->httpClient = httpClient;
  subjects->telemetry = telemetry;
  subjects->tempPath = subjectDir;

  step::Steps list{hyok, binary, sets, subjects};
  // One input step serves all OPA sets, so a single such set is enough to add it, and a job with
  // only "pravik" sets goes without.
  const bool anyOPA =
      std::ranges::any_of(policy.PolicySets, [](const PolicySet& s) { return s.Kind == kKindOPA; });
  if (anyOPA) {
    if (auto input = newWriteOpaInputFileStep(*this)) list.push_back(std::move(input));
  }
  for (const PolicySet& set : policy.PolicySets) {
    policySetSteps ps;
    // Points into this operation's policy, so PolicySets must not be changed while the steps are
    // in use.
    ps.set = &set;
    ps.path = (policyDir / set.Name).string();
    ps.kind = set.SetKind();
    if (set.Archive && !set.Archive->WorkDir.empty()) {
      // For a set "ver" with workdir "sub" this is policy/ver/sub below `dir`.
      ps.path = (policyDir / set.Name / set.Archive->WorkDir).string();
    }
    ps.outcome = std::make_shared<sharedOutcome>();
    // Written without taking the mutex, as no step that shares the record exists yet. The ids are
    // filled in now, so the outcome names its set even before an evaluation.
    policyOutcome& o = ps.outcome->value;
    o.PolicySetOutcomeID = set.PolicySetOutcomeID;
    o.PolicySetName = set.Name;
    o.PolicyToolVersion = set.BinVersion;
    for (auto& s : newPolicySetSteps(*this, ps)) list.push_back(std::move(s));
  }
  return list;
}

}  // namespace zvk::policy
