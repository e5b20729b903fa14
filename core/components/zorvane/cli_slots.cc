// The CLI and hook steps in their slots of the step lists. Each step is made when its turn comes,
// from the operation's state at that moment: the policy set paths and the run environment grow
// while the preparation list runs.
#include "core/components/zorvane/cli_steps.h"
#include "core/components/zorvane/hooks.h"
#include "core/components/zorvane/operation.h"
#include "internal/stream/stream.h"
#include "lib/pathx/pathx.h"

namespace zvk::zorvane {

// Picks the step by its slot name and wraps it in a body that is run later. The bodies take locals
// by value, because they outlive this call, and read the operation's own fields through `this`
// only when they run. The operation must therefore outlive the slot, and a field set by an earlier
// step is seen by a later one.
std::shared_ptr<step::Step> operation::cliSlot(std::string name) {
  const std::string& op = run.operation;
  // Either flag turns policies on for plan and apply, while init below looks at the private beta
  // flag alone.
  const bool policyFlag = features.Enabled("zvpolicy") || features.Enabled("zvpolicy-private-beta");
  std::function<bool(step::ProcessData&)> always;
  stepBody body;
  // Matched by prefix, so several init slots can carry different suffixes and still get the same
  // step.
  if (name.starts_with("zorvaneInitStep")) {
    const bool apply = op == "apply";
    // `op` is a reference, but capturing it by value copies the string, so the body does not
    // depend on the original staying unchanged.
    body = [this, apply, op](step::ProcessData& data) {
      zorvaneInitStep s;
      s.output = stream;
      // createZorvaneCmd hands back a factory, which the step calls when it needs its command.
      // Only apply passes the extra ZV_CLI_ARGS_init entry.
      s.cmd = apply ? createZorvaneCmd(std::map<std::string, std::string>{
                          {"ZV_CLI_ARGS_init", "-backend=false"}})
                    : createZorvaneCmd();
      s.signalCh = signalCh;
      s.telemetry = telemetry;
      // Only plan and query runs may use the CLI's JSON init output.
      if (op == "plan" || op == "query") s.features = features;
      s.zvvarsFile = zvvarsFile;
      s.spoolDir = dir;
      // For other operations the policy fields keep their defaults, so init runs without policy
      // arguments unless this is a plan.
      if (op == "plan") {
        s.initZvPolicySetPaths = initZvPolicySetPaths;
        s.initZvPolicySets = run.init_zvpolicy_sets;
        s.zvPolicyBinPath = zvpolicyPluginPath;
        s.zvPolicyEnabled = features.Enabled("zvpolicy-private-beta");
      }
      return s.Execute(data);
    };
  } else if (name == "zorvanePlanStep") {
    body = [this, policyFlag](step::ProcessData& data) {
      zorvanePlanStep s;
      s.stream = stream;
      s.cmd = createZorvaneCmd();
      s.planFile = planFile;
      s.zvvarsFile = zvvarsFile;
      s.targetAddrs = run.target_addrs;
      s.replaceAddrs = run.replace_addrs;
      s.policyPaths = run.policy_paths;
      // Plan and apply use this list of set paths; init has its own, initZvPolicySetPaths, and the
      // two must not be mixed up.
      s.zvPolicySetPaths = zvPolicySetPaths;
      s.zvPolicySets = run.zvpolicy_sets;
      s.zvpolicyBinPath = zvpolicyPluginPath;
      s.zvpolicyEnabled = policyFlag;
      s.jsonFlag = run.json_flag;
      s.timeout = run.timeout_duration;
      s.destroy = run.destroy;
      s.skipRefresh = run.skip_refresh;
      s.refreshOnly = run.refresh_only;
      s.allowConfigGeneration = run.allow_config_generation;
      s.generatedConfigFile = generatedConfigFile;
      s.signalCh = signalCh;
      s.jobType = jobType;
      s.actionInvocationEnabled = features.Enabled("actions-alpha");
      s.invokeActionAddrs = run.invoke_action_addrs;
      s.telemetry = telemetry;
      s.workspaceTags = run.workspace_tags;
      return s.Execute(data);
    };
  } else if (name == "zorvaneApplyStep") {
    body = [this, policyFlag](step::ProcessData& data) {
      zorvaneApplyStep s;
      s.stream = stream;
      s.cmd = createZorvaneCmd();
      s.planFile = planFile;
      s.jsonFlag = run.json_flag;
      s.policyPaths = run.policy_paths;
      s.zvPolicySetPaths = zvPolicySetPaths;
      s.zvpolicyBinPath = zvpolicyPluginPath;
      s.zvpolicyEnabled = policyFlag;
      s.zvPolicySets = run.zvpolicy_sets;
      s.timeout = run.timeout_duration;
      s.signalCh = signalCh;
      s.telemetry = telemetry;
      s.zvvarsFile = zvvarsFile;
      s.workspaceTags = run.workspace_tags;
      // Without the test override the step keeps the grace it was declared with.
      if (testGrace) s.grace = *testGrace;
      return s.Execute(data);
    };
  } else if (name == "zorvaneQueryStep") {
    body = [this](step::ProcessData& data) {
      zorvaneQueryStep s;
      s.cmd = createZorvaneCmd();
      s.signalCh = signalCh;
      s.stream = stream;
      s.telemetry = telemetry;
      s.generatedConfigFile = generatedConfigFile;
      s.generateConfig = run.allow_config_generation;
      s.timeout = run.timeout_duration;
      s.zvvarsFile = zvvarsFile;
      return s.Execute(data);
    };
  } else if (name == "zorvaneTestStep" || name == "zorvaneTestCleanupStep") {
    // Both test steps share the testStepFields base. It is filled once and then moved into
    // whichever step is made, so a new common setting needs adding in one place.
    const bool cleanup = name == "zorvaneTestCleanupStep";
    body = [this, cleanup](step::ProcessData& data) {
      testStepFields f{.stream = stream,
                       .cmd = createZorvaneCmd(),
                       .timeout = run.timeout_duration,
                       .signalCh = signalCh,
                       .zvvarsFile = zvvarsFile,
                       .verbose = run.verbose,
                       .parallelism = run.parallelism,
                       .testDirectory = run.test_directory,
                       .filters = run.filters,
                       .telemetry = telemetry,
                       .grace = testGrace.value_or(testHardTimeout)};
      if (cleanup) {
        zorvaneTestCleanupStep s;
        // The cast assigns only the base part of the step; `repair` belongs to the cleanup step
        // alone and is set separately.
        static_cast<testStepFields&>(s) = std::move(f);
        s.repair = run.repair;
        return s.Execute(data);
      }
      zorvaneTestStep s;
      static_cast<testStepFields&>(s) = std::move(f);
      return s.Execute(data);
    };
  } else if (name.starts_with("executeHookStep(")) {
    // "executeHookStep(pre-plan)" holds the hook name "pre-plan".
    const std::string hook = name.substr(16, name.size() - 17);
    // The name was cut by dropping the 16 characters of "executeHookStep(" and the closing
    // bracket: of the 25 characters of "executeHookStep(pre-plan)", 25 - 17 = 8 remain.
    const bool post = hook.starts_with("post-");
    // Other hooks leave `always` empty, so only post hooks hand the slot a condition, one that
    // holds whatever the state of the run.
    if (post) always = [](step::ProcessData&) { return true; };
    body = [this, hook, post](step::ProcessData& data) {
      executeHookStep s;
      s.name = hook;
      s.hooksDir = hooksDir;
      s.hooksSum = hooksSum;
      s.workingDir = workingDir;
      s.tempDir = dir;
      // A post hook gets no stored environment path; other hooks are pointed at the file "env" in
      // the operation's directory.
      s.storedEnvPath = post ? "" : pathx::Join({dir, "env"});
      s.env = run.environment.value_or(std::map<std::string, std::string>{});
      s.stream = stream;
      s.telemetry = telemetry;
      s.alwaysExecute = post;
      if (config) {
        // A hook missing from the configuration keeps the step's default timeout.
        if (auto it = config->Hooks.find(hook); it != config->Hooks.end()) {
          s.timeout = it->second.Timeout;
        }
      }
      if (testGrace) s.hardTimeout = *testGrace;
      return s.Execute(data);
    };
  } else {
    unknownStep("CLI", name);
  }
  // Moved only here, since the branches above still read `name`.
  return slot(std::move(name), std::move(always), std::move(body));
}

}  // namespace zvk::zorvane
