// The three step lists of a run: which steps run in which order, and under which conditions.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "core/components/zorvane/credentials.h"
#include "core/components/zorvane/errored_state.h"
#include "core/components/zorvane/filesystem_transfer.h"
#include "core/components/zorvane/operation.h"
#include "core/components/zorvane/pellamproxy/pellamproxy.h"
#include "core/components/zorvane/plan_artifacts.h"
#include "core/components/zorvane/policy_download.h"
#include "core/components/zorvane/registry_checks.h"
#include "core/components/zorvane/rundir.h"
#include "core/components/zorvane/runtime_report.h"
#include "internal/errors/errors.h"
#include "internal/stream/stream.h"
#include "lib/base/gofmt.h"
#include "lib/pathx/pathx.h"

namespace zvk::zorvane {
namespace {

// For slots whose predicate must hold whatever the process data contains; the teardown list uses
// it throughout, while most other slots pass nullptr.
bool Always(step::ProcessData&) { return true; }

}  // namespace

// Builds one entry of a step list. The name is also the key into stepOverrides: an override
// replaces the body but keeps the name and the predicate, so renaming a step here detaches any
// override registered for it.
std::shared_ptr<step::Step> operation::slot(std::string name,
                                            std::function<bool(step::ProcessData&)> always,
                                            stepBody body) {
  if (auto it = stepOverrides.find(name); it != stepOverrides.end()) body = it->second;
  return std::make_shared<slotStep>(std::move(name), std::move(always), std::move(body));
}

// Does not return, so callers may go on to use the step they looked up without handling its
// absence. A misspelt name stops the process while the list is being built instead of silently
// leaving a step out.
void unknownStep(std::string_view list, std::string_view name) {
  std::fputs(fmt::format("no {} step named {}\n", list, Quote(name)).c_str(), stderr);
  std::abort();
}

// Takes the list by value and hands it back, so callers move theirs in and assign the result.
// Without the feature flag the list comes back unchanged.
step::Steps operation::appendZVPolicySetDownloadSteps(step::Steps steps) {
  if (!features.Enabled("zvpolicy-private-beta")) return steps;
  // Lays out `sets` beneath `dir` in the configuration directory and lists their directories.
  auto download = [this](std::string name, const std::vector<zvpolicy::ZvPolicySet>& sets,
                         const char* dir, std::vector<std::string>& paths) {
    // The body runs long after this function has returned. `sets` and `paths` are captured by
    // reference, which works because they refer to data of the operation and not to locals; `dir`
    // points to a string literal. The paths are therefore known only once the step has run, not
    // when the list is built.
    return slot(std::move(name), nullptr, [this, &sets, dir, &paths](step::ProcessData& data) {
      return downloadZVPolicySets{.telemetry = telemetry,
                                  .httpClient = httpClient,
                                  .policySets = sets,
                                  .destDir = pathx::Join({configDir, dir}),
                                  .ZvPolicySetPaths = &paths}
          .Execute(data);
    });
  };
  // The two kinds of set go to separate directories and separate path lists, so sets of the same
  // name in both do not collide. A kind without sets gets no step.
  if (!run.zvpolicy_sets.empty()) {
    steps.push_back(download("downloadZVPolicySets(zvpolicy)", run.zvpolicy_sets, "zvpolicy",
                             zvPolicySetPaths));
  }
  if (!run.init_zvpolicy_sets.empty()) {
    steps.push_back(download("downloadZVPolicySets(zvpolicy-init)", run.init_zvpolicy_sets,
                             "zvpolicy-init", initZvPolicySetPaths));
  }
  return steps;
}

// Builds the steps that come before the CLI's main work: optional state-encryption proxy, common
// set-up, credentials, the files the operation needs, and last the pre-hook. Conditions on
// features and on the run are evaluated now, while the bodies read the operation's members when
// they run. The bodies capture `this`, so the operation must outlive the list.
step::Steps operation::prepSteps() {
  step::Steps steps;
  // These two steps belong together: the first stores the manager in the process data as
  // "hyok-manager" and the second fetches it under the same key, so the key has to change in both
  // places and the order must stay.
  if (features.Enabled("hyok-state-encryption")) {
    steps.push_back(slot("hyokInitStep", nullptr, [this](step::ProcessData& data) -> Result<void> {
      auto m = pellamproxy::InitHyok(telemetry, features.Enabled("hyok-state-encryption"),
                                     run.hyok_config.value_or(hyok::Config{}), config->Address,
                                     run.token, httpClient);
      if (!m) return Fail(m.error());
      data.WithData("hyok-manager", *m);
      return {};
    }));
    steps.push_back(
        slot("pellamProxyStartStep", nullptr, [this](step::ProcessData& data) -> Result<void> {
          auto* m = data.Get<std::shared_ptr<hyok::Manager>>("hyok-manager");
          // A service reached over plain HTTP on loopback is proxied that way too.
          const std::string_view scheme = config->Address.starts_with("http://") ? "http" : "https";
          // Request bodies wait in the agent's own data directory, never the shared temp one.
          auto p = pellamproxy::StartProxy(telemetry, m ? *m : nullptr, run.token, config->Host(),
                                           stream, scheme, config->DataDir);
          if (!p) return Fail(p.error());
          // StartProxy can succeed without giving a proxy; the key is then left unset.
          if (*p) data.WithData("pellam-proxy", *p);
          return {};
        }));
  }
  // The SSH key step puts GIT_SSH_COMMAND into the run's environment, so it has to come before the
  // steps in which the CLI may call git.
  steps.push_back(prepSlot("sshKeyStep"));
  steps.push_back(prepSlot("zvvarsStep"));
  steps.push_back(prepSlot("cliConfigStep"));
  steps.push_back(prepSlot("binaryStep"));
  steps.push_back(prepSlot("zorvaneVersionStep"));
  // The policy binary is fetched when either flag is on and the run has something to evaluate.
  // With "zvpolicy" alone, a run that has only policy sets still gets the binary, though
  // appendZVPolicySetDownloadSteps adds no sets without the beta flag.
  if ((features.Enabled("zvpolicy") || features.Enabled("zvpolicy-private-beta")) &&
      (!run.policy_paths.empty() || !run.zvpolicy_sets.empty() ||
       !run.init_zvpolicy_sets.empty())) {
    steps.push_back(slot("downloadZVPolicyBinaryStep", nullptr, [this](step::ProcessData& data) {
      return downloadZVPolicyBinaryStep{.url = run.zvpolicy_url,
                                        .checksum = run.zvpolicy_checksum,
                                        .binDir = zvpolicyBinDir,
                                        .cacheDir = zvCacheDir,
                                        .telemetry = telemetry}
          .Execute(data);
    }));
  }

  // Each credential step that runs sets it to true.
  telemetry.SetAttribute("dynamic_credentials.enabled", false);
  // A run without this block gets no credential steps, and the attribute set above stays false.
  if (const auto& jit = run.jit_authentication) {
    // Adds the step for one kind of credential if the run configures it. The name serves both to
    // look up the body and to label the slot. The lookup happens even when an override will
    // replace the body, so a name unknown to credentialStep aborts in either case.
    auto kind = [&](bool configured, const char* name) {
      if (!configured) return;
      auto body = credentialStep(name, *this);
      if (!body) unknownStep("credential", name);
      steps.push_back(slot(name, nullptr, std::move(*body)));
    };
    const jitAuth& j = *jit;
    // A kind counts as configured when its default entry, its aliases or both are present; both
    // together still add a single step, which has to deal with the two.
    kind(j.CellarixAuthentication || j.CellarixAuthenticationAliases, "cellarixAuthenticationStep");
    kind(j.GcpAuthentication || j.GcpAuthenticationAliases, "gcpAuthenticationStep");
    kind(j.AwsAuthentication || j.AwsAuthenticationAliases, "awsAuthenticationStep");
    kind(j.KubernetesAuthentication || j.KubernetesAuthenticationAliases,
         "kubernetesAuthenticationStep");
    kind(j.AzureAuthentication || j.AzureAuthenticationAliases, "azureAuthenticationStep");
    kind(j.CellarixBackedAwsAuthentication || j.CellarixBackedAwsAuthenticationAliases,
         "cellarixBackedAwsAuthenticationStep");
    kind(j.CellarixBackedAzureAuthentication || j.CellarixBackedAzureAuthenticationAliases,
         "cellarixBackedAzureAuthenticationStep");
    kind(j.CellarixBackedGcpAuthentication || j.CellarixBackedGcpAuthenticationAliases,
         "cellarixBackedGcpAuthenticationStep");
    kind(j.QrmAuthentication || j.QrmAuthenticationAliases, "qrmAuthenticationStep");
    kind(j.QcxBackedGcpAuthentication || j.QcxBackedGcpAuthenticationAliases,
         "qcxBackedGcpAuthenticationStep");
    kind(j.QcxBackedAwsAuthentication || j.QcxBackedAwsAuthenticationAliases,
         "qcxBackedAwsAuthenticationStep");
    // Without the feature flag a configured Tencent Cloud block adds no step.
    kind(features.Enabled("tencent-dynamic-credentials") &&
             (j.TencentcloudAuthentication || j.TencentcloudAuthenticationAliases),
         "tencentcloudAuthenticationStep");
  }

  // The configuration may hold links: before anything is written or run in the working
  // directory, it must resolve inside the configuration directory.
  auto confine = [this] {
    // Has to follow the step that fills the configuration directory, because the links it checks
    // arrive with those files; each branch below places it directly after that step. A path that
    // cannot be resolved is an ordinary error, while one that resolves to somewhere outside is
    // reported as the user's error.
    return slot("workingDirectoryStep", nullptr, [this](step::ProcessData&) -> Result<void> {
      auto inside = staysBeneath(configDir, run.working_directory);
      if (!inside) return Fail(Errorf("failed resolving working directory: {}", inside.error()));
      if (!*inside) {
        return Fail(errors::NewUserError(
            Error(fmt::format("working directory {} leads outside the configuration directory",
                              Quote(run.working_directory)))));
      }
      return {};
    });
  };
  const std::string& op = run.operation;
  // runtime_report is prepared exactly like a plan, since it too runs init on the configuration.
  // The policy sets are appended last because they are laid out inside the configuration
  // directory, which must be unpacked by then.
  if (op == "plan" || op == "runtime_report") {
    steps.push_back(prepSlot("zorvaneConfigStep(configuration_version_url)"));
    steps.push_back(confine());
    steps.push_back(prepSlot("remoteBackendStep"));
    if (features.Enabled("provider-sets") && !run.provider_sets.empty()) {
      steps.push_back(prepSlot("providerSetStep"));
    }
    steps.push_back(prepSlot("sensitiveZVVarsOverrideStep"));
    steps = appendZVPolicySetDownloadSteps(std::move(steps));
  } else if (op == "query") {
    steps.push_back(prepSlot("zorvaneConfigStep(configuration_version_url)"));
    steps.push_back(confine());
    steps.push_back(prepSlot("remoteBackendStep"));
    steps.push_back(prepSlot("sensitiveZVVarsOverrideStep"));
  } else if (op == "test") {
    steps.push_back(prepSlot("zorvaneConfigStep(configuration_version_url)"));
    steps.push_back(confine());
  } else if (op == "test_cleanup") {
    // Works on the snapshot an earlier cleanup left, not on the run's configuration version.
    steps.push_back(prepSlot("zorvaneConfigStep(previous_test_cleanup_snapshot_download_url)"));
    steps.push_back(confine());
  } else if (op == "apply") {
    // An apply starts from the packed file system behind filesystem_url, the same field a plan
    // uploads its configuration directory to. It therefore has no configuration, backend or
    // variable override step of its own.
    steps.push_back(slot("downloadFilesystemStep", nullptr, [this](step::ProcessData& data) {
      return downloadFilesystemStep{.url = run.filesystem_url,
                                    .destDir = configDir,
                                    .tempDir = dir,
                                    .http = httpClient,
                                    .telemetry = telemetry,
                                    .planID = run.plan_id}
          .Execute(data);
    }));
    steps.push_back(confine());
    steps = appendZVPolicySetDownloadSteps(std::move(steps));
  }
  // For a plan this gives "executeHookStep(pre-plan)". It stands last, so the hook sees the
  // directory fully prepared.
  steps.push_back(cliSlot("executeHookStep(pre-" + op + ")"));
  return steps;
}

// Builds the steps of the operation itself. The helper lambdas only create slots; paths, tokens
// and CLI commands are read when a body runs, so they reflect what the preparation steps set.
step::Steps operation::mainSteps() {
  step::Steps steps;
  const std::string& op = run.operation;
  // Packs the configuration directory and uploads it to `url`.
  auto upload = [this](std::string name, const std::string& url, bool skipVendorCleanup,
                       const std::string& planID) {
    // `url` and `planID` are copied into the body. Holding them by reference would leave it with a
    // dead temporary, as in the test branch, which passes "" for the plan ID.
    return slot(std::move(name), nullptr,
                [this, url, skipVendorCleanup, planID](step::ProcessData& data) {
                  return uploadFilesystemStep{.url = url,
                                              .sourceDir = configDir,
                                              .workingDir = workingDir,
                                              .tempDir = dir,
                                              .skipVendorCleanup = skipVendorCleanup,
                                              .http = httpClient,
                                              .telemetry = telemetry,
                                              .planID = planID}
                      .Execute(data);
                });
  };
  // Despite the field's name, configDir receives the working directory, because the report files
  // are looked up relative to it. The step is added only when the run has a URL; one that is
  // present but empty makes the step log an error and do nothing.
  auto runtimeReport = [this] {
    return slot("runtimeReportStep", nullptr, [this](step::ProcessData& data) {
      return runtimeReportStep{.blobUploader = {httpClient, telemetry},
                               .configDir = workingDir,
                               .runtimeReportURL = run.runtime_report_url.value_or(""),
                               .telemetry = telemetry}
          .Execute(data);
    });
  };
  auto approval = [this] {
    return slot("registryArtifactApprovalStep", nullptr, [this](step::ProcessData& data) {
      registryArtifactApprovalStep s;
      s.output = stream;
      s.telemetry = telemetry;
      s.workingDir = workingDir;
      s.dataDir = pathx::Join({workingDir, ".zorvane"});
      s.registryApprovalURL = run.registry_artifact_approval_url;
      s.runToken = run.token;
      s.jsonFlag = run.json_flag;
      s.features = features;
      s.cmd = createZorvaneCmd();
      s.serviceHost = serviceHost();
      return s.Execute(data);
    });
  };
  auto captureEOL = [this] {
    return slot("captureEOLStep", nullptr, [this](step::ProcessData& data) {
      captureEOLStep s;
      s.cmd = createZorvaneCmd();
      s.workingDir = workingDir;
      s.output = stream;
      s.telemetry = telemetry;
      s.registryClient = registryClient;
      s.zvxService = zvxService;
      s.jsonFlag = run.json_flag;
      // Without a config the address part is empty and only the path remains: run ID "run-1" gives
      // "/api/v2/runs/run-1/revoked-modules".
      s.revokedModuleUrl = fmt::format("{}/api/v2/runs/{}/revoked-modules",
                                       config ? config->Address : "", run.run_id);
      s.runToken = run.token;
      s.zvvarsFile = zvvarsFile;
      return s.Execute(data);
    });
  };
  // Approval and the EOL check stand between init and plan, so a failure there comes before the
  // plan command runs. The file system is packed last and so includes what the earlier steps left
  // in the configuration directory.
  if (op == "plan") {
    steps.push_back(cliSlot("zorvaneInitStep"));
    steps.push_back(approval());
    steps.push_back(captureEOL());
    steps.push_back(cliSlot("zorvanePlanStep"));
    // The artifacts of a plan that ran are uploaded even when a later check failed.
    steps.push_back(slot(
        "jsonArtifactsStep",
        [](step::ProcessData& data) {
          // The pointer is null when the key was never set, which counts as not finished: a run
          // that failed before its plan has no artifacts to send.
          const bool* finished = data.Get<bool>("plan-command-finished");
          return finished && *finished;
        },
        [this](step::ProcessData& data) {
          jsonArtifactsStep s;
          s.blobUploader = {httpClient, telemetry};
          s.planFile = planFile;
          s.planURL = run.json_plan_url;
          s.redactedPlanURL = run.json_redacted_plan_url;
          s.sanitizedPlanURL = run.sanitized_plan_url;
          s.planCmd = createZorvaneCmd();
          s.planID = run.plan_id;
          s.schemasURL = run.json_provider_schemas_url;
          s.schemasCmd = createZorvaneCmd();
          s.signalCh = signalCh;
          s.output = stream;
          s.telemetry = telemetry;
          s.features = features;
          s.zvvarsFile = zvvarsFile;
          s.tempDir = dir;
          return s.Execute(data);
        }));
    if (!run.zorvane_show_output_url.empty()) {
      steps.push_back(slot("zvShowPlainTextStep", nullptr, [this](step::ProcessData& data) {
        zvShowPlainTextStep s;
        s.planFile = planFile;
        s.showURL = run.zorvane_show_output_url;
        s.showCmd = createZorvaneCmd();
        s.http = httpClient;
        s.signalCh = signalCh;
        s.output = stream;
        s.telemetry = telemetry;
        s.zvvarsFile = zvvarsFile;
        return s.Execute(data);
      }));
    }
    // An empty URL means that nobody asked for the file system, and no step is added. Plans pass
    // false for skipVendorCleanup, whereas the snapshot uploads of test and test_cleanup pass
    // true.
    if (!run.filesystem_url.empty()) {
      steps.push_back(
          upload("uploadFilesystemStep(filesystem_url)", run.filesystem_url, false, run.plan_id));
    }
  } else if (op == "test") {
    steps.push_back(cliSlot("zorvaneInitStep"));
    steps.push_back(approval());
    steps.push_back(captureEOL());
    steps.push_back(cliSlot("zorvaneTestStep"));
    if (!run.test_resource_snapshot_url.empty()) {
      steps.push_back(upload("uploadFilesystemStep(test_resource_snapshot_url)",
                             run.test_resource_snapshot_url, true, ""));
    }
  } else if (op == "apply") {
    // The setting in the name makes init skip the backend; the whole string is the slot's key,
    // distinct from the plain "zorvaneInitStep" of the other operations.
    steps.push_back(cliSlot("zorvaneInitStep(ZV_CLI_ARGS_init=-backend=false)"));
    steps.push_back(captureEOL());
    steps.push_back(cliSlot("zorvaneApplyStep"));
    steps.push_back(slot("workspaceModulesStep", nullptr, [this](step::ProcessData& data) {
      workspaceModulesStep s;
      s.runToken = run.token;
      s.workingDir = workingDir;
      s.modulesURL =
          fmt::format("{}/api/v2/runs/{}/modules", config ? config->Address : "", run.run_id);
      s.telemetry = telemetry;
      s.zvxService = zvxService;
      return s.Execute(data);
    }));
    // Here a missing report URL is normal and passes silently, unlike in the runtime_report
    // operation below.
    if (run.runtime_report_url) steps.push_back(runtimeReport());
  } else if (op == "query") {
    steps.push_back(cliSlot("zorvaneInitStep"));
    steps.push_back(cliSlot("zorvaneQueryStep"));
  } else if (op == "test_cleanup") {
    steps.push_back(cliSlot("zorvaneTestCleanupStep"));
    steps.push_back(upload("uploadFilesystemStep(test_cleanup_snapshot_upload_url)",
                           run.test_cleanup_snapshot_upload_url, true, run.plan_id));
  } else if (op == "runtime_report") {
    if (run.runtime_report_url) {
      steps.push_back(cliSlot("zorvaneInitStep"));
      steps.push_back(runtimeReport());
    } else {
      // The missing URL is only logged: the list then holds just the post-hook, and the run does
      // not fail for it.
      telemetry.LogError("runtime_report operation requested but no RuntimeReportURL provided");
    }
  }
  steps.push_back(cliSlot("executeHookStep(post-" + op + ")"));
  return steps;
}

// Builds the clean-up steps, each with the Always predicate. The order matters: the errored state
// is uploaded from the working directory, using the run directory for temporary files, so that
// step has to come before the one that removes the directory.
step::Steps operation::teardownSteps() {
  step::Steps steps;
  // The same condition adds cellarixAuthenticationStep in prepSteps; keep the two alike, so that a
  // run that logs in also revokes its token. The Cellarix-backed cloud kinds do not count here.
  if (const auto& jit = run.jit_authentication;
      jit && (jit->CellarixAuthentication || jit->CellarixAuthenticationAliases)) {
    steps.push_back(slot("cellarixRevokeTokenStep", Always, cellarixRevokeTokenStep(*this)));
  }
  if (run.operation == "apply") {
    steps.push_back(slot("uploadErroredStateStep", Always, [this](step::ProcessData& data) {
      return uploadErroredStateStep{.workingDir = workingDir,
                                    .uploadURL = run.errored_state_upload_url,
                                    .tempDir = dir,
                                    .http = httpClient,
                                    .telemetry = telemetry,
                                    .runId = run.run_id}
          .Execute(data);
    }));
  }
  steps.push_back(slot("closeOutputStreamStep", Always, [this](step::ProcessData&) -> Result<void> {
    const metrics::Timer timer = telemetry.StartTimer("close_output_stream");
    telemetry.LogDebug("Closing output stream");
    Result<void> closed;
    // Without a stream `closed` keeps its default, which is success. The timer is recorded before
    // the result is checked, so failed closes are measured too.
    if (stream) closed = stream->Close();
    timer.Record();
    if (!closed) return Fail(Errorf("close output stream failed: {}", closed.error()));
    return {};
  }));
  // Directories lacking owner write or search permission are opened up on the way down, and
  // links inside the run directory are removed, never followed.
  steps.push_back(slot("removeTempDirStep", Always, [this](step::ProcessData&) -> Result<void> {
    const metrics::Timer timer = telemetry.StartTimer("remove_temp_dir");
    telemetry.LogDebug("Removing temp dir", "location", dir);
    // The directory is named by its parent and the run ID, not by `dir`, which appears only in the
    // log line.
    auto removed = removeBeneath(runsDir, run.run_id);
    timer.Record();
    if (!removed) return Fail(Errorf("remove temp dir failed: {}", removed.error()));
    return {};
  }));
  if (features.Enabled("hyok-state-encryption")) {
    steps.push_back(slot("pellamProxyStopStep", Always, [this](step::ProcessData&) -> Result<void> {
      // The pointer form of any_cast gives null when the member is empty or holds another type, so
      // StopProxy is also called when no proxy was started. The type has to match the stored one
      // exactly, including the shared_ptr.
      auto* p = std::any_cast<std::shared_ptr<pellamproxy::PellamProxy>>(&pellamProxy);
      return pellamproxy::StopProxy(telemetry, p ? *p : nullptr);
    }));
  }
  return steps;
}

}  // namespace zvk::zorvane
