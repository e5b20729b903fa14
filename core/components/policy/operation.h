// One policy evaluation at work: its working directory, its flags, its signal queue for the engine
// processes, its ordered steps, and the outcome records the steps report per policy set.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/components/component.h"
#include "core/components/policy/job.h"
#include "internal/feature/feature.h"
#include "internal/step/step.h"
#include "lib/base/chan.h"
#include "lib/retryhttp/client.h"

namespace zvk::policy {

inline constexpr std::string_view kFlagCanceled = "canceled";
inline constexpr std::string_view kFlagForceCanceled = "force-canceled";

// One policy's result inside a set's outcome.
struct Outcome {
  std::string PolicyName;
  std::string Query;
  std::string Description;
  std::string EnforcementLevel;
  nlohmann::json Output;
  std::string Status;

  nlohmann::json ToJSON() const;
};

// The outcome of one policy set, reported to the service in "running" statuses.
struct policyOutcome {
  std::string PolicySetOutcomeID;
  std::string PolicySetName;
  std::optional<bool> Result;  // null until an evaluation sets it
  std::vector<Outcome> Outcomes;
  std::string Error;
  std::optional<std::vector<std::string>> Warnings;  // null until an evaluation sets it
  std::string PolicyToolVersion;

  // "outcomes" is left out when there are none.
  nlohmann::json ToJSON() const;
};

// A set's outcome shared by the set's steps and an engine run's timeout hook, which writes it from
// the command runner's timer task.
struct sharedOutcome {
  std::mutex mu;
  policyOutcome value;

  policyOutcome Snapshot() {
    std::lock_guard lock(mu);
    return value;
  }
};

// Puts one status on the queue, waiting while it is full. "data" holds exactly
// "policy_evaluation_id" and "policy_evaluation_results" (the outcomes, or null without them).
void report(const components::JobStatusChan& statuses, const std::string& job_type,
            const std::string& id, const std::string& status,
            const std::vector<policyOutcome>* outcomes, const Error* err);

// "engine-version": the file name of an installed engine in the bin directory.
std::string installedName(std::string_view kind, std::string_view version);

// "<op> <path>: <strerror>" for a failed system call.
Error errnoError(std::string_view op, const std::string& path, int err);

// Writes everything it is given to a file descriptor that it does not own.
class fdWriter final : public retryhttp::Writer {
 public:
  explicit fdWriter(int fd) : fd_(fd) {}
  [[nodiscard]] Result<size_t> Write(std::string_view bytes) override;

 private:
  int fd_;
};

// Closes a response's body when it goes out of scope.
struct bodyCloser {
  retryhttp::HttpResponse& resp;
  ~bodyCloser() {
    if (resp.Body) (void)resp.Body->Close();
  }
};

class operation {
 public:
  zvk::policy::policy policy;
  std::shared_ptr<retryhttp::Client> httpClient;
  // Signals for the engine process that runs (SIGINT on cancel, SIGKILL on force cancel); a
  // signal put while no engine runs waits for the next one.
  Chan<int> signalCh{8};
  telemetry::Telemetry telemetry;
  std::filesystem::path dir;
  std::filesystem::path subjectDir;
  std::filesystem::path inputPath;
  std::filesystem::path binDir;
  std::filesystem::path binCache;
  // The agent's data directory: texts for the service name no path below it in full.
  std::filesystem::path agentDir;
  feature::Flags features;
  components::JobStatusChan statusCh;
  std::string jobType;
  // The hard limit of one engine run, after which its process group is killed.
  std::chrono::nanoseconds hardTimeout = std::chrono::seconds(600);

  // Sets the paths below `dir`.
  void setDirs(std::filesystem::path evaluation_dir, std::filesystem::path bin_cache);

  // init, the steps, teardown. The error is "failed initializing: ..." or "operation failed: ...".
  [[nodiscard]] Result<void> execute();
  // Replaces `dir` with a new, empty one (0700) holding the subjects and bin directories.
  [[nodiscard]] Result<void> init();
  // The step list, in the order the steps run.
  step::Steps steps();

  void setFlag(std::string_view flag);
  bool checkFlag(std::string_view flag);
  void cancel();
  void forceCancel();
  // True once a cancel or force cancel arrived: no engine is started any more.
  bool stopping();

 private:
  void teardown();

  std::mutex flagLock_;
  std::set<std::string, std::less<>> flags_;
};

// What the steps of one policy set are given when the step list is built.
struct policySetSteps {
  const PolicySet* set = nullptr;  // owned by the operation
  std::string path;                // the set's files: its directory, or the archive's workdir in it
  PolicySetKind kind;
  std::shared_ptr<sharedOutcome> outcome;
};

// The OPA input step (absent: none) and a set's two evaluation steps.
std::shared_ptr<step::Step> newWriteOpaInputFileStep(operation& op);
step::Steps newPolicySetSteps(operation& op, const policySetSteps& set);

// Installs the engines the sets name into the bin directory.
struct binaryStep final : step::Step {
  std::vector<PolicySet> policySets;
  std::filesystem::path binDir;
  std::string cacheDir;
  telemetry::Telemetry telemetry;
  [[nodiscard]] Result<void> Execute(step::ProcessData& data) override;
};

// Copies the archive's first entry named "pravik" or "opa-wrapper" to `dest` (mode 0755), through
// a new file renamed over whatever `dest` was.
[[nodiscard]] Result<void> unpackZip(const telemetry::Telemetry& telemetry,
                                     const std::string& archive, const std::filesystem::path& dest,
                                     const std::string& version);

// Fetches every set's files into "policy" in the evaluation's directory.
struct downloadPolicySetsStep final : step::Step {
  telemetry::Telemetry telemetry;
  std::shared_ptr<retryhttp::Client> httpClient;
  std::vector<PolicySet> policySets;
  std::filesystem::path destDir;
  [[nodiscard]] Result<void> Execute(step::ProcessData& data) override;
};

// Makes the evaluation's customer-held-key manager ("hyok-manager" in the process data).
struct hyokInitStep final : step::Step {
  telemetry::Telemetry telemetry;
  feature::Flags features;
  std::vector<Subject> subjects;
  [[nodiscard]] Result<void> Execute(step::ProcessData& data) override;
};

// Fetches every subject given by URL into "<name>.json" in the subjects directory, decrypting it
// when it is stored under the organisation's own key.
struct setupSubjectsStep final : step::Step {
  std::vector<Subject> subjects;
  std::shared_ptr<retryhttp::Client> httpClient;
  telemetry::Telemetry telemetry;
  std::filesystem::path tempPath;
  [[nodiscard]] Result<void> Execute(step::ProcessData& data) override;
};

// Writes the OPA input document to `sink` in pieces: one member per subject (its downloaded file,
// or its inline data), keys in byte order at every level, indented by one space, numbers exactly
// as the subjects wrote them.
[[nodiscard]] Result<void> buildOpaInput(const std::vector<Subject>& subjects,
                                         const std::string& subjectsDir,
                                         const std::function<Result<void>(std::string_view)>& sink);

// True when neither the key configuration nor the object id is set.
bool IsEmpty(const HYOKContext& c);

// The non-directory files below `root` whose own name matches the shell pattern `name`, depth
// first in lexical order. A malformed pattern or an unreadable directory adds nothing.
std::vector<std::string> findFiles(const std::string& root, const std::string& name);

}  // namespace zvk::policy
