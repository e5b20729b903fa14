/*
 * Decodes raw job data into a typed job, builds one bundle from its two configured sources,
 * archives it and uploads it. Execute hands executeSlottedJob a set of steps: one to mask the data
 * for the log, one to decode it, and one to send the start event, do the work, send the end event
 * and report. The work stops at its first error, but the result object exists before anything can
 * fail, so diagnostics gathered on the way are still reported. Signals and forced cancellation go
 * through the same job slot, job_, that Execute uses.
 */
#include "core/components/stacks/source_bundle_job.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/components/files.h"
#include "core/components/stacks/diagnostics/kinds.h"
#include "core/components/stacks/diagnostics/records.h"
#include "core/components/stacks/job_data.h"
#include "internal/registry/manifest.h"
#include "internal/stream/stream.h"
#include "internal/telemetry/logger/logger.h"
#include "lib/base/gofmt.h"
#include "lib/json/writer.h"

namespace zvk::stacks {

// --- decoding ---

Result<topLevelSources> sourceBundleJobConfig::StackSources() const {
  // Other names in the map were decoded but have no effect here. The check runs at execution, not
  // while decoding, so a job without deploy_config still decodes and then fails in
  // executeSourceBundleJob.
  auto stack = sources.find("stack_config");
  if (stack == sources.end()) return Fail("missing required stack_config");
  auto deploy = sources.find("deploy_config");
  if (deploy == sources.end()) return Fail("missing required deploy_config");
  return topLevelSources{stack->second, deploy->second};
}

// Strict about "sources", where one bad entry rejects the whole config, and lenient about
// "source_credentials", which is skipped when it is absent or not an object. A lease_url or
// preauth list that is there but does not decode is still an error.
Result<sourceBundleJobConfig> decodeSourceBundleJobConfig(const nlohmann::json* value) {
  // The pointer is dereferenced from here on, so this check has to come first.
  if (auto ok = jobDataObject(value); !ok) return Fail(ok.error());
  sourceBundleJobConfig out;
  const nlohmann::json* sources = jobDataMember(*value, "sources");
  if (!sources || !sources->is_object()) {
    return Fail(Errorf("must include configuration for top-level {}", Quote("sources")));
  }
  for (const auto& [name, entry] : sources->items()) {
    auto src = decodeFullyQualifiedSource(&entry);
    if (!src)
      return Fail(Errorf("invalid source address entry for {}: {}", Quote(name), src.error()));
    out.sources.emplace(name, std::move(*src));
  }
  if (const nlohmann::json* creds = jobDataMember(*value, "source_credentials");
      creds && creds->is_object()) {
    const std::string lease = optionalJobDataText(*creds, "lease_url");
    // An empty lease_url leaves the optional unset instead of being parsed.
    if (!lease.empty()) {
      auto u = url::Parse(lease);
      if (!u) return Fail(Errorf("invalid source_credentials lease_url: {}", u.error()));
      out.sourceCredentialsLeaseAPIURL = *u;
    }
    if (const nlohmann::json* pre = jobDataMember(*creds, "preauth"); pre && pre->is_array()) {
      auto leases = decodeSourceCredentialsPreauthLeases(pre->get<std::vector<nlohmann::json>>());
      if (!leases) return Fail(Errorf("invalid source_credentials preauth: {}", leases.error()));
      out.sourceCredentialsPreauthLeases = std::move(*leases);
    }
    out.sourceCredentialsAPIToken = optionalJobDataText(*creds, "api_token");
  }
  // Read from the config itself, outside the credentials block, so it is picked up even when there
  // is no "source_credentials".
  out.privateRegistryAPIToken = optionalJobDataText(*value, "private_registry_api_token");
  return out;
}

// A missing URL is not an error here, only one that cannot be decoded. Whoever uses a URL must
// test the optional first, as executeSourceBundleJob does before it uploads.
Result<sourceBundleJobOutputs> decodeSourceBundleJobOutputs(const nlohmann::json* value) {
  if (auto ok = jobDataObject(value); !ok) return Fail(ok.error());
  sourceBundleJobOutputs out;
  auto ui = jobDataURL(*value, "ui_event_stream_url");
  if (!ui) return Fail(ui.error());
  out.uiEventStreamURL = *ui;
  auto bundle = jobDataURL(*value, "source_bundle_url");
  if (!bundle) return Fail(bundle.error());
  out.sourceBundleURL = *bundle;
  return out;
}

// The first step that fails ends the decoding, and its error names the object at fault where there
// is one. The config has to be decoded before the registry service is set up, because the service
// needs the token found in it.
Result<std::shared_ptr<sourceBundleJob>> decodeSourceBundleJob(const structs::Job& raw,
                                                               const workingDir& dir,
                                                               const config::Config& agentConfig) {
  if (raw.Type != "source_bundle") return Fail(Errorf("unsupported job type {}", Quote(raw.Type)));
  const nlohmann::json& data = raw.Data.JSON();
  auto job = std::make_shared<sourceBundleJob>();
  job->workDir = dir;
  auto id = requiredJobDataText(data, "source_bundle_id");
  if (!id) return Fail(id.error());
  job->configID = *id;
  auto cfg = decodeSourceBundleJobConfig(jobDataMember(data, "config"));
  if (!cfg) return Fail(Errorf("invalid \"config\" object: {}", cfg.error()));
  job->config = std::move(*cfg);
  if (auto r =
          job->zvxService.ParseConfig(agentConfig.Address, job->config.privateRegistryAPIToken);
      !r) {
    return Fail(Errorf("failed parsing registry configuration: {}", r.error()));
  }
  // An address that does not parse at this point leaves serviceAddr unset and does not fail the
  // job.
  if (auto u = url::Parse(agentConfig.Address)) job->serviceAddr = *u;
  auto outputs = decodeSourceBundleJobOutputs(jobDataMember(data, "outputs"));
  if (!outputs) return Fail(Errorf("invalid \"outputs\" object: {}", outputs.error()));
  job->outputs = std::move(*outputs);
  auto d = jobDataTimeout(data, "30m");
  if (!d) return Fail(d.error());
  job->timeout = *d;
  return job;
}

// Works on a copy, so the data that is decoded later keeps its secrets. The type of each level is
// checked before it is entered, because the data may not have the expected shape.
std::string redactSourceBundleJobData(const nlohmann::json& data) {
  nlohmann::json copy = data;
  // The string check is needed because get<std::string>() throws on other types.
  auto strip = [](nlohmann::json* v) {
    if (v && v->is_string()) *v = url::StripForLog(v->get<std::string>());
  };
  if (copy.is_object()) {
    if (auto cfg = copy.find("config"); cfg != copy.end() && cfg->is_object()) {
      if (auto c = cfg->find("source_credentials"); c != cfg->end() && c->is_object()) {
        // The whole value is replaced, whatever its type: a preauth list of three leases becomes
        // one string, which hides their number too.
        for (const char* key : {"preauth", "api_token"}) {
          // Tested first because operator[] would add a missing key, and the log would then show a
          // secret that the job never had.
          if (c->contains(key)) (*c)[key] = "[redacted]";
        }
        if (auto l = c->find("lease_url"); l != c->end()) strip(&*l);
      }
      if (cfg->contains("private_registry_api_token")) {
        (*cfg)["private_registry_api_token"] = "[redacted]";
      }
      if (auto s = cfg->find("sources"); s != cfg->end() && s->is_object()) {
        for (auto& [name, entry] : s->items()) {
          if (entry.is_object()) {
            if (auto src = entry.find("source"); src != entry.end()) strip(&*src);
          }
        }
      }
    }
    // Each member of "outputs" is treated as a URL whatever its name, so a new output needs no
    // change here.
    if (auto o = copy.find("outputs"); o != copy.end() && o->is_object()) {
      for (auto& [name, v] : o->items()) strip(&v);
    }
  }
  return copy.dump();
}

// --- job and result ---

Result<structs::JSONMap> sourceBundleJob::forAgentIntermediateStatus() const {
  return structs::JSONMap::FromJSON(nlohmann::json{{"source_bundle_id", configID}});
}

std::vector<orchestrate::JobDiagnostic> sourceBundleJobResult::diagnostics() const {
  return jobDiagnosticsOf(diags, workDir);
}

// Written through json::Writer because writeResponseDiagnostics appends to one, then parsed back
// into the map type that the agent takes.
Result<structs::JSONMap> sourceBundleJobResult::forAgentResponse() const {
  std::string text;
  json::Writer w(text);
  w.BeginObject().Key("source_bundle_id").String(configID);
  writeResponseDiagnostics(w, diags, workDir);
  w.EndObject();
  auto parsed = structs::JSONMap::Parse(text);
  // If the text does not parse back, the diagnostics are dropped and the ID alone is sent, so the
  // agent still gets a response.
  if (!parsed) return structs::JSONMap::FromJSON(nlohmann::json{{"source_bundle_id", configID}});
  return parsed;
}

// --- execution ---

std::pair<std::shared_ptr<sourceBundleJobResult>, std::optional<Error>> executeSourceBundleJob(
    const Context& ctx, const telemetry::Telemetry& tel, const sourceBundleJob& job, Sender& sender,
    const jobTimeLimit& time_limit) {
  // The steps below run under dctx, which ends at the job's limit. ctx is kept apart so that fail
  // can tell that limit from a cancellation.
  auto [dctx, cancel] =
      time_limit(ctx, std::chrono::duration_cast<std::chrono::nanoseconds>(job.timeout));
  deferred end([cancel = cancel] { cancel(); });
  auto result = std::make_shared<sourceBundleJobResult>();
  result->configID = job.configID;
  result->workDir = job.workDir;
  // A step that failed because the time limit passed says so (its diagnostics stay with the
  // result); a cancelled job is reported as such by the component.
  auto fail = [&](Error e) {
    // Applies to whichever error was passed in, errDiagnostics included. If ctx has ended as well,
    // the error stays as it is.
    if (dctx.Err() && !ctx.Err()) {
      e = Error(fmt::format("the source bundle job passed its time limit of {}",
                            FormatDuration(job.timeout)));
    }
    return std::pair{result, std::optional<Error>(std::move(e))};
  };

  // The preauthorised leases are registered before the build starts, because the build is given
  // this manager for its credentials.
  auto creds = std::make_shared<stacksources::CredentialsManager>(
      job.config.sourceCredentialsLeaseAPIURL, job.config.sourceCredentialsAPIToken, tel,
      job.serviceAddr);
  for (const auto& lease : job.config.sourceCredentialsPreauthLeases) {
    // A lease is registered once for each of its packages, with the same credential and expiry
    // time. A lease for two packages gives two registrations, one without packages gives none.
    for (const auto& pkg : lease.packages) {
      tel.LogTrace("registering preauth lease", "source_type", pkg.sourceType, "url",
                   url::StripForLog(pkg.url));
      creds->RegisterExternalLease(pkg.sourceType, pkg.url, lease.credential, lease.expireTime,
                                   lease.refreshToken);
    }
  }
  auto sources = job.config.StackSources();
  if (!sources) return fail(Errorf("failed to read configured sources: {}", sources.error()));

  builtSourceBundle built = buildSourceBundle(dctx, tel, sender, job.zvxService, creds,
                                              job.workDir.SourceBundleRootDir(), *sources);
  // An error that carries diagnostics hands them to the result and is replaced by the general
  // errDiagnostics. Other errors keep their own text.
  if (built.err) {
    if (const auto* p = built.err->As<sourceBundleDiagnosticsPayload>()) {
      result->diags.insert(result->diags.end(), p->diags.begin(), p->diags.end());
      return fail(errDiagnostics);
    }
    return fail(Errorf("building source bundle: {}", *built.err));
  }
  if (built.meta) {
    for (const auto& r : built.meta->registry) {
      if (!r.versionDeprecation) continue;
      const std::string link =
          r.versionDeprecation->Link.empty()
              ? std::string()
              : fmt::format("More Information: {}", r.versionDeprecation->Link);
      registry::ModuleVersionDiagnosticInfo info{"module_version_deprecation", r.version.String(),
                                                 String(r.registryAddr),
                                                 r.versionDeprecation->Reason, link};
      // Deprecations are added as warnings and do not stop the job: Execute turns only diagnostics
      // of error severity into a failure.
      result->diags.push_back(std::make_shared<diagnostics::sourcelessDiagnostic>(
          sourcebundle::DiagWarning,
          fmt::format("Module version {} of {} is deprecated", r.version.String(),
                      String(r.registryAddr)),
          r.versionDeprecation->Reason + "\n\n" + link, info));
    }
    // Set before the archive steps, so the result keeps the metadata even when one of those fails.
    result->sources = built.meta;
  }
  if (!built.bundle) return fail(Error("building source bundle: no bundle"));

  const std::string archive = job.workDir.SourceBundleTemporaryArchivePath();
  if (auto r =
          createSourceBundleArchive(dctx, tel, *built.bundle, archive, kSourceBundleArchiveLimit);
      !r) {
    // Passing the size limit is reported as a diagnostic about the configuration; other archive
    // failures are plain errors.
    if (r.error().Is(errSourceBundleOversize)) {
      result->diags.push_back(configurationTooLargeDiagnostic());
      return fail(errDiagnostics);
    }
    return fail(Errorf("creating source bundle archive: {}", r.error()));
  }
  // The upload below dereferences this optional, so a job without the URL ends here.
  if (!job.outputs.sourceBundleURL) {
    return fail(Error("storing source bundle archive: the job names no source_bundle_url"));
  }
  if (auto r = putFileToURL(dctx, tel, archive, *job.outputs.sourceBundleURL,
                            "application/octet-stream");
      !r) {
    return fail(Errorf("storing source bundle archive: {}", r.error()));
  }
  // Success does not mean that there are no diagnostics: deprecation warnings may be in the
  // result.
  return {result, std::nullopt};
}

// --- component ---

Result<std::shared_ptr<components::Component>> newSourceBundleComponent(
    const config::Config& config, const jobTimeLimit& time_limit) {
  const auto dir = std::filesystem::path(config.DataDir) / "component" / "source_bundle";
  if (auto ok = components::MkdirAll(dir); !ok) {
    return Fail(Errorf("failed creating component work dir: {}", ok.error()));
  }
  // The config is copied into shared ownership, so the caller's object need not outlive the
  // component.
  return std::make_shared<sourceBundleComponent>(std::make_shared<const config::Config>(config),
                                                 dir.string(), time_limit);
}

// The workload captures locals of this call by reference, so it must not run after Execute has
// returned.
Result<void> sourceBundleComponent::Execute(const structs::Job& raw,
                                            const components::JobStatusChan& statuses,
                                            components::Telemetry tel) {
  const slottedJobSteps steps{
      .jobType = "source_bundle",
      .idKey = "source_bundle_id",
      .decodeLog = "decoding sourced_bundle job",
      .redact = redactSourceBundleJobData,
      .decode = [this](const structs::Job& job,
                       const workingDir& dir) -> Result<std::shared_ptr<stackJob>> {
        // The job comes back as its stackJob base. The static_casts in the workload are valid only
        // because this step creates a sourceBundleJob.
        return decodeSourceBundleJob(job, dir, *agentConfig_);
      },
      .workload = [&](const Context& jctx, stackJob& job, Sender& sender) -> Result<void> {
        // A failure here returns before any work is done and without a call to reportJobResult.
        if (auto r = sender.SendEvent(EvtPrepareStarted); !r) {
          return Fail(Errorf("marking start of UI event stream: {}", r.error()));
        }
        auto [result, err] = executeSourceBundleJob(
            jctx, tel, static_cast<const sourceBundleJob&>(job), sender, timeLimit_);
        // Diagnostics of error severity make the job fail even when each step succeeded; warnings
        // alone leave it successful.
        if (!err && result->diagnostics().size() > 0) {
          for (const auto& d : result->diags) {
            if (d->Severity() == sourcebundle::DiagError) {
              err = errDiagnostics;
              break;
            }
          }
        }
        // Sent after failures too, so the event stream gets its end marker. It comes before the
        // report so that a failure to send can still be joined to the reported error.
        if (auto r = sender.SendEvent(EvtSourceBundleComplete); !r) {
          err = combineErrors({err, Errorf("marking end of UI event stream: {}", r.error())});
        }
        reportJobResult(jctx, statuses, result.get(), err, tel,
                        static_cast<const sourceBundleJob&>(job).workDir.BasePath());
        // A failed job also returns success here, since its error has already gone out through
        // reportJobResult.
        return {};
      }};
  return executeSlottedJob(job_, workDir_, raw, statuses, tel, steps);
}

namespace {

struct sourceBundleJobSignal {
  int32_t signalType = 'X';
  std::string configId;
};

// 'X' gives "cancel"; another code is shown as its character, so 'Q' gives "unknown(Q)".
std::string signalTypeString(int32_t t) {
  return t == 'X' ? "cancel" : fmt::format("unknown({})", static_cast<char>(t));
}

Result<sourceBundleJobSignal> decodeSourceBundleJobSignal(const structs::JobSignal& raw) {
  if (raw.JobType != "source_bundle") {
    return Fail(Errorf("incorrect job type {}", Quote(raw.JobType)));
  }
  auto id = decodeCancelSignalData(raw.Data.JSON(), "source_bundle_id");
  if (!id) return Fail(id.error());
  return sourceBundleJobSignal{'X', std::move(*id)};
}

}  // namespace

// Decoding comes first, so a malformed signal is refused as "invalid signal: ..." even when no job
// is active. The job slot is consulted only for a well-formed one.
Result<void> sourceBundleComponent::Signal(const structs::JobSignal& raw) {
  auto sig = decodeSourceBundleJobSignal(raw);
  if (!sig) return Fail(Errorf("invalid signal: {}", sig.error()));
  return withSignalledJob(job_, sig->configId, signalTypeString(sig->signalType),
                          cancelSignalledJob);
}

Result<void> sourceBundleComponent::ForceCancel() {
  return job_.ForceCancel("Force canceling current source bundle operation");
}

}  // namespace zvk::stacks
