// The main-list steps that run the CLI's init, plan, apply, query, test and test cleanup commands:
// their argument lists, time limits and signals, the writers their output goes through, and the
// results they leave in the step data for the run's final status.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/components/zorvane/command.h"
#include "core/components/zorvane/zvpolicy/policy_set.h"
#include "internal/feature/feature.h"
#include "internal/step/step.h"
#include "internal/telemetry/telemetry.h"
#include "lib/base/chan.h"
#include "lib/base/error.h"
#include "lib/retryhttp/io.h"

namespace zvk::stream {
class StreamWriter;
}  // namespace zvk::stream

namespace zvk::zorvane {

// How long init may run before it is killed.
inline constexpr std::chrono::nanoseconds initHardTimeout = std::chrono::minutes(10);
// The grace between the interrupt at the run time-out and the kill, for apply, test and test
// cleanup: an apply changes real infrastructure, so it gets long to stop on its own.
inline constexpr std::chrono::nanoseconds applyHardTimeout = std::chrono::hours(1);
inline constexpr std::chrono::nanoseconds testHardTimeout = std::chrono::hours(1);

// Copies every write, in order, to each of its writers; the first failure ends the write.
class fanOutWriter final : public retryhttp::Writer {
 public:
  explicit fanOutWriter(std::vector<std::shared_ptr<retryhttp::Writer>> writers)
      : writers_(std::move(writers)) {}
  Result<size_t> Write(std::string_view bytes) override;

 private:
  std::vector<std::shared_ptr<retryhttp::Writer>> writers_;
};

// ---- Argument lists ----

struct initArgsInput {
  std::vector<std::string> policyPaths{};  // only when policies are evaluated
  bool json = false;
  std::optional<std::string> varFile{};  // when the CLI takes variables at init
};
std::vector<std::string> initArgs(const initArgsInput& in);

struct planArgsInput {
  std::string planFile{}, zvvarsFile{};
  std::vector<std::string> replaceAddrs{}, targetAddrs{};
  std::vector<std::string> policyPaths{};  // only when policies are evaluated
  std::vector<std::string> invokeAddrs{};  // only when action invocation is on
  bool destroy = false, skipRefresh = false, json = false, refreshOnly = false;
  bool assessment = false;
  std::optional<std::string> generatedConfigFile{};  // when configuration generation is allowed
};
std::vector<std::string> planArgs(const planArgsInput& in);
// The first contradiction among the plan's options, in the order they are checked.
std::optional<std::string> planContradiction(bool destroy, bool refreshOnly, bool skipRefresh,
                                             bool assessment, bool targets, bool invokes);

struct applyArgsInput {
  std::string planFile{};
  bool json = false;
  std::optional<std::string> varFile{};    // when the CLI takes ephemeral variables
  std::vector<std::string> policyPaths{};  // only when policies are evaluated
};
std::vector<std::string> applyArgs(const applyArgsInput& in);

std::vector<std::string> queryArgs(const std::string& zvvarsFile,
                                   const std::optional<std::string>& generatedConfigFile);

struct testArgsInput {
  std::string zvvarsFile{};
  std::vector<std::string> filters{};
  std::string testDirectory{};
  bool verbose = false, repair = false;
  int64_t parallelism = 0;
};
std::vector<std::string> testArgs(const testArgsInput& in);
std::vector<std::string> testCleanupArgs(const testArgsInput& in);


// ---- Steps ----

// Runs "zorvane init"; its output is kept and shown only when init fails.
class zorvaneInitStep final : public step::Step {
 public:
  std::shared_ptr<retryhttp::Writer> output;
  zorvaneCmd cmd;
  std::optional<Chan<int>> signalCh;
  telemetry::Telemetry telemetry;
  feature::Flags features;
  std::string zvvarsFile;
  // Where init's output goes past its first MiB until the step ends (empty: memory).
  std::string spoolDir;
  std::vector<std::string> initZvPolicySetPaths;
  std::vector<zvpolicy::ZvPolicySet> initZvPolicySets;
  std::string zvPolicyBinPath;
  bool zvPolicyEnabled = false;
  std::chrono::nanoseconds hardTimeout = initHardTimeout;

  Result<void> Execute(step::ProcessData& data) override;
};

// Whether init passes "-json": the feature is on and the stored CLI (if any) is recent enough.
bool zorvaneVersionSupportsJson(const feature::Flags& features, step::ProcessData& data);

// Runs "zorvane plan" into the run's plan file, streaming its output.
class zorvanePlanStep final : public step::Step {
 public:
  std::shared_ptr<stream::StreamWriter> stream;
  zorvaneCmd cmd;
  std::string planFile, zvvarsFile;
  std::vector<std::string> targetAddrs, replaceAddrs, policyPaths, zvPolicySetPaths;
  std::vector<zvpolicy::ZvPolicySet> zvPolicySets;
  std::string zvpolicyBinPath;
  bool zvpolicyEnabled = false;
  bool jsonFlag = false;
  std::chrono::nanoseconds timeout{0};
  bool destroy = false, skipRefresh = false, refreshOnly = false, allowConfigGeneration = false;
  std::string generatedConfigFile;
  std::optional<Chan<int>> signalCh;
  std::string jobType;
  bool actionInvocationEnabled = false;
  std::vector<std::string> invokeActionAddrs;
  telemetry::Telemetry telemetry;
  std::map<std::string, std::string> workspaceTags;

  Result<void> Execute(step::ProcessData& data) override;
  void timeoutHook();
};

// Runs "zorvane apply" on the saved plan: interrupted at the run time-out, killed after a grace.
class zorvaneApplyStep final : public step::Step {
 public:
  std::shared_ptr<stream::StreamWriter> stream;
  zorvaneCmd cmd;
  std::string planFile;
  bool jsonFlag = false;
  std::vector<std::string> policyPaths, zvPolicySetPaths;
  std::string zvpolicyBinPath;
  bool zvpolicyEnabled = false;
  std::vector<zvpolicy::ZvPolicySet> zvPolicySets;
  std::chrono::nanoseconds timeout{0};
  std::optional<Chan<int>> signalCh;
  telemetry::Telemetry telemetry;
  std::string zvvarsFile;
  std::map<std::string, std::string> workspaceTags;
  std::chrono::nanoseconds grace = applyHardTimeout;

  Result<void> Execute(step::ProcessData& data) override;
  void softTimeoutHook();
  void hardTimeoutHook();
};

// Runs "zorvane query" and writes the diagnostics it gathered into the log again at the end.
class zorvaneQueryStep final : public step::Step {
 public:
  zorvaneCmd cmd;
  std::optional<Chan<int>> signalCh;
  std::shared_ptr<stream::StreamWriter> stream;
  telemetry::Telemetry telemetry;
  std::string generatedConfigFile;
  bool generateConfig = false;
  std::chrono::nanoseconds timeout{0};
  std::string zvvarsFile;

  Result<void> Execute(step::ProcessData& data) override;
  void timeoutHook();
};

// The fields shared by the test and test cleanup steps.
struct testStepFields {
  std::shared_ptr<stream::StreamWriter> stream;
  zorvaneCmd cmd;
  std::chrono::nanoseconds timeout{0};
  std::optional<Chan<int>> signalCh;
  std::string zvvarsFile;
  bool verbose = false;
  int64_t parallelism = 0;
  std::string testDirectory;
  std::vector<std::string> filters;
  telemetry::Telemetry telemetry;
  std::chrono::nanoseconds grace = testHardTimeout;
};

// Runs "zorvane test"; failing tests with a summary are a finished test run.
class zorvaneTestStep final : public step::Step, public testStepFields {
 public:
  Result<void> Execute(step::ProcessData& data) override;
  void timeoutHook();
};

// Runs "zorvane test cleanup" and tells the snapshot upload whether there is anything to keep.
class zorvaneTestCleanupStep final : public step::Step, public testStepFields {
 public:
  bool repair = false;

  Result<void> Execute(step::ProcessData& data) override;
  void timeoutHook();
};

}  // namespace zvk::zorvane
