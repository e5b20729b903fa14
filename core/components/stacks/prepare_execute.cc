// The steps of one "stack_prepare" job, from the source bundle download to the re-packed bundle.
#include <fmt/format.h>

#include "core/components/stacks/diagnostics/diagnostics.h"
#include "core/components/stacks/diagnostics/kinds.h"
#include "core/components/stacks/diagnostics/vsk.h"
#include "core/components/stacks/prepare_job.h"
#include "core/components/stacks/stack_config_core.h"
#include "core/components/stacks/zvcorerpc/run.h"
#include "lib/base/gofmt.h"
#include "lib/json/writer.h"
#include "lib/slug/slug.h"
#include "lib/svchost/disco/disco.h"
#include "proto/zvcorerpc/setup/setup.pb.h"

namespace zvk::stacks {

namespace {

// Appends, so the diagnostics of earlier steps stay in front and the result lists them in the
// order of the steps.
void appendPrepareDiags(prepareJobResult& result, const sourcebundle::Diagnostics& diags) {
  result.diags.insert(result.diags.end(), diags.begin(), diags.end());
}

void appendPrepareVSKDiags(prepareJobResult& result, const vsk::Diagnostics& diags) {
  appendPrepareDiags(result, diagnostics::vskDiagnostics(diags));
}

// Builds an error about the version file as a whole, with no position in it. The origin "external"
// sets it apart from the "internal" one used when no particular file can be named.
std::shared_ptr<const sourcebundle::Diagnostic> versionFileDiagnostic(std::string summary,
                                                                      std::string detail,
                                                                      std::string file) {
  return std::make_shared<const diagnostics::wholeFileDiagnostic>(
      sourcebundle::DiagError, std::move(summary), std::move(detail), std::move(file),
      diagnostics::DiagnosticExtraOrigin{"external"});
}

}  // namespace

// Null means the version is supported; otherwise the caller adds the returned diagnostic and
// stops. A higher major number passes whatever its minor is, so 2.0.0 is accepted although 0 is
// below 13.
std::shared_ptr<const sourcebundle::Diagnostic> validateStacksZorvaneVersion(
    const semver::Version& version, const std::string& versionFile) {
  // Only the major and minor numbers count: 1.13.0-beta1 passes, 1.12.9 does not.
  if (version.Major > 1 || (version.Major == 1 && version.Minor >= 13)) return nullptr;
  return versionFileDiagnostic(
      "Unsupported Zorvane version",
      fmt::format("Stacks requires Zorvane version 1.13.x or later, but version {} was selected. "
                  "Please update your .zorvane-version file to specify a supported version.",
                  version.String()),
      versionFile);
}

// The analysis goes to exactly one place: into the result when there is no target, or to the
// target URL, in which case the result's own field is left untouched.
Result<void> setDeployConfigAnalysisOutput(const Context& ctx, const telemetry::Telemetry& tel,
                                           prepareJobResult& result,
                                           const zvdeploycfg::DeployConfigAnalysis& analysis,
                                           const std::optional<url::URL>& target) {
  if (!target) {
    result.deployConfig = analysis;
    return {};
  }
  std::string doc;
  json::Writer w(doc);
  analysis.WriteJSON(w);
  // Checked before the upload, so a document that could not be written completely is not sent.
  if (auto st = w.status(); !st) {
    return Fail(Errorf("marshaling deploy config analysis: {}", st.error()));
  }
  if (auto r = putBytesToURL(ctx, tel, std::move(doc), *target, "application/json"); !r) {
    return Fail(Errorf("uploading deploy config analysis: {}", r.error()));
  }
  return {};
}

// Runs the steps in order and fills the result as it goes, returning the same result with or
// without an error so that the caller can still use what was gathered. A failure that a diagnostic
// already explains to the user returns errDiagnostics; other failures return an error naming the
// step. Each clean-up guard is declared only after its resource was obtained, so an early return
// releases just what exists.
std::pair<std::shared_ptr<prepareJobResult>, std::optional<Error>> executePrepareJob(
    const Context& job_ctx, const telemetry::Telemetry& tel, const prepareJob& job, Sender& sender,
    const jobTimeLimit& time_limit) {
  // Clean-ups run in reverse order of these guards: the cache, the locks and the bundle in the
  // core, the crash reports and the core client, the archive body, the deadline.
  auto deadline = time_limit(job_ctx, job.timeout);
  // From here on the steps use this context, which carries the job's time limit, and not
  // `job_ctx`.
  const Context ctx = deadline.first;
  deferred cancel_deadline([cancel = deadline.second] { cancel(); });

  auto result = std::make_shared<prepareJobResult>();
  result->configID = job.configID;
  result->workDir = job.workDir;
  // Copies the shared pointer and not the result, so clean-ups that write to the result after the
  // return value is made are still seen by the caller.
  auto fail = [&](Error e) { return std::pair{result, std::optional<Error>(std::move(e))}; };

  const std::optional<url::URL>& bundle_url = job.config.sourceBundleDownloadURL;
  // An absent URL and an empty one are treated alike, before any request is made.
  if (!bundle_url || bundle_url->String().empty()) {
    return fail(
        Error("expected Stack Prepare Config Source Bundle URL to not be empty, but it is"));
  }
  tel.LogDebug("Stack Prepare Config Source Bundle URL", "url", url::StripForLog(*bundle_url));

  auto body = requestSourceBundleArchive(ctx, tel, *bundle_url);
  if (!body) return fail(Errorf("requesting source bundle archive: {}", body.error()));
  deferred close_body([&body] { (void)(*body)->Close(); });

  // Reads from the open body while the bundle is extracted, so the body must outlive it; the guard
  // above closes the body only when the function returns.
  slug::ReaderOf archive(**body);
  auto bundle = job.workDir.ExtractSourceBundleArchive(archive);
  if (!bundle) return fail(Errorf("extracting source code bundle: {}", bundle.error()));

  const topLevelSources& sources = job.config.sources;
  auto meta = buildSourceBundleMeta(*bundle, sources);
  if (!meta) return fail(Errorf("collecting source metadata: {}", meta.error()));
  result->sources = std::move(*meta);

  // The CLI version named by the version file beside the deployments configuration.
  const sourceLocalPathFinder finder = [&](const sourceaddrs::Source& s) {
    return findSourceLocalPath(*bundle,
                               fullyQualifiedSource{s, sources.deployConfig.allowedVersions,
                                                    sources.deployConfig.versionConstraintsStr});
  };
  auto selected = findSelectedZorvaneCLIVersion(ctx, tel, finder, sources.deployConfig.sourceAddr,
                                                job.availableZVCLIVersionsCatalogue);
  // Three kinds of error name the version file at fault and become a diagnostic on that file with
  // errDiagnostics. Any other error gets a diagnostic without a source and is also returned
  // itself, so its cause is not lost.
  if (!selected) {
    const Error& err = selected.error();
    tel.LogDebug("Zorvane CLI version selection", "version unspecified, error finding cli version",
                 err.Message());
    if (const auto* k = err.As<errOpeningZorvaneVersionFile>()) {
      result->diags.push_back(versionFileDiagnostic(
          "Cannot read .zorvane-version file",
          fmt::format("Failed to determine which Zorvane Core version to use: {}.", err.Message()),
          k->sourceFile));
      return fail(errDiagnostics);
    }
    if (const auto* k = err.As<errInvalidZorvaneVersionFile>()) {
      result->diags.push_back(versionFileDiagnostic(
          "Invalid .zorvane-version file",
          fmt::format("Invalid version selection syntax: {}.", err.Message()), k->sourceFile));
      return fail(errDiagnostics);
    }
    if (const auto* k = err.As<errZorvaneVersionFileSelection>()) {
      result->diags.push_back(versionFileDiagnostic(
          "Zorvane Core version unavailable",
          fmt::format("Cannot use the selected Zorvane Core version: {}.", err.Message()),
          k->sourceFile));
      return fail(errDiagnostics);
    }
    result->diags.push_back(std::make_shared<const diagnostics::sourcelessDiagnostic>(
        sourcebundle::DiagError, "Cannot determine Zorvane Core version",
        fmt::format("Failed to determine which Zorvane Core version to use: {}.", err.Message()),
        diagnostics::DiagnosticExtraOrigin{"internal"}));
    return fail(Errorf("deciding Zorvane CLI version to use: {}", err));
  }
  tel.LogDebug("Zorvane CLI version selection", "version", *selected);
  // This is the version asked for; the one the installed executable reports is stored separately
  // further down.
  result->zvCLIVersion = *selected;

  auto rel = sourceaddrs::ParseSource("./.zorvane-version");
  // When the parsing fails, its error is passed on in `version_addr`, so the one check below
  // covers both steps.
  auto version_addr =
      rel ? sourceaddrs::ResolveRelativeSource(sources.deployConfig.sourceAddr, *rel) : rel;
  if (!version_addr) {
    return fail(
        Errorf("can't resolve .zorvane-version file source address: {}", version_addr.error()));
  }
  const std::string version_file = sourceaddrs::String(*version_addr);
  // Parsing and checking the version come before the CLI is downloaded, so an unsupported choice
  // such as 1.12.9 costs no installation.
  auto version = semver::ParseVersion(*selected);
  if (!version) {
    result->diags.push_back(versionFileDiagnostic(
        "Invalid Zorvane version",
        fmt::format("The selected Zorvane version '{}' could not be parsed: {}.", *selected,
                    version.error().Message()),
        version_file));
    return fail(errDiagnostics);
  }
  if (auto d = validateStacksZorvaneVersion(*version, version_file)) {
    result->diags.push_back(std::move(d));
    return fail(errDiagnostics);
  }

  {
    auto [diags, err] = checkComponentConfigFilesExist(sources.stackConfig, *bundle);
    // Added before the error is looked at, so warnings and explanations survive a failing step.
    // The later steps that return diagnostics keep the same order.
    appendPrepareVSKDiags(*result, diags);
    if (err) return fail(Errorf("validating component configuration files: {}", *err));
  }
  auto loaded = loadDeployConfig(sources.deployConfig, *bundle, job.features);
  appendPrepareDiags(*result, loaded.diags);
  if (loaded.err) {
    // Passed on unwrapped, because the diagnostics appended above already tell the user what is
    // wrong and a prefix would add nothing.
    if (loaded.err->SameAs(errDiagnostics)) return fail(errDiagnostics);
    return fail(Errorf("loading deployments configuration: {}", *loaded.err));
  }
  // Refers into `loaded`, which must stay alive until the stack configuration is analyzed near the
  // end.
  const zvdeploycfg::DeploymentsConfig& deploy_config = *loaded.value;
  auto analysis = analyzeDeployConfig(deploy_config);
  appendPrepareDiags(*result, analysis.diags);
  if (analysis.err) return fail(Errorf("analyzing deployments configuration: {}", *analysis.err));
  // Done before the CLI and the core are needed, so the analysis is already delivered if one of
  // those later steps fails.
  if (auto r = setDeployConfigAnalysisOutput(ctx, tel, *result, *analysis.value,
                                             job.outputs.deployConfigAnalysisRawURL);
      !r) {
    return fail(r.error());
  }

  // The CLI and the core.
  auto cli_dir = job.workDir.MakeZorvaneCLIDir();
  if (!cli_dir) return fail(Errorf("creating Zorvane CLI directory: {}", cli_dir.error()));
  auto entry_it = job.availableZVCLIVersionsCatalogue.find(*selected);
  // Checked before the entry is dereferenced, so a version without a package ends in a named
  // error.
  if (entry_it == job.availableZVCLIVersionsCatalogue.end()) {
    return fail(Errorf("installing Zorvane CLI: no package of version {}", Quote(*selected)));
  }
  const availableZVCLIVersion& entry = entry_it->second;
  auto exe = installZorvaneCLI(ctx, tel, entry.ClaimedVersion, entry.PackageURL, entry.ZipChecksums,
                               *cli_dir, *cli_dir);
  if (!exe) return fail(Errorf("installing Zorvane CLI: {}", exe.error()));
  tel.LogTrace("Installed Zorvane CLI", "path", *exe, "version", *selected);
  auto real = getRealZorvaneCLIVersion(ctx, tel, *exe);
  if (!real) return fail(Errorf("verifying Zorvane CLI executable: {}", real.error()));
  result->realZVCLIVersion = *real;
  // A mismatch is only logged and the job goes on: with 1.13.0 selected and 1.13.1 reported, the
  // result carries both.
  if (real->String() != *selected) {
    tel.LogDebug("Caller gave incorrect version number for Zorvane CLI executable",
                 "claimed_version", *selected, "real_version", real->String());
  }

  auth::CredentialsSourcePtr creds;
  if (auto disco = job.zvxService.GetServiceDiscovery()) creds = disco->CredentialsSource();
  // Falls back to an empty set of credentials when there is no discovery or it has no source, so
  // the dereference on the next line always has an object.
  if (!creds) creds = auth::StaticCredentialsSource(auth::StaticCredentials{});
  auto zv_config = newZVConfig(job.zvxService.GetZVXAddress(), *creds);
  if (!zv_config) return fail(Errorf("preparing Zorvane RPC config error: {}", zv_config.error()));
  auto client = getZorvaneRPCAPI(ctx, tel, *exe, job.workDir.BasePath(), nullptr, *zv_config);
  if (!client) return fail(Errorf("starting Zorvane Core RPC server: {}", client.error()));
  // The crash reports are taken before the client is closed. The guard was declared before those
  // of the bundle, locks and cache, so it runs after them and the core is still connected while
  // they are closed.
  deferred close_client([&] {
    reportPanics(*result);
    (void)(*client)->Close();
  });
  std::shared_ptr<zvcorerpc::DependenciesClient> deps = (*client)->Dependencies();

  auto bundle_in_core =
      openSourceBundleInZVCore(ctx, tel, job.workDir.SourceBundleRootDir(), *deps);
  if (!bundle_in_core) {
    return fail(Errorf("opening source bundle in Zorvane Core: {}", bundle_in_core.error()));
  }
  // The handle lives in the core process, so it has to be closed through the client while that is
  // still open.
  deferred close_bundle([&] { (void)bundle_in_core->Close(ctx, tel); });

  auto locks =
      openDependencyLockFile(ctx, tel, sources.deployConfig.sourceAddr,
                             sources.deployConfig.versionConstraintsStr, bundle_in_core->hnd, deps);
  appendPrepareDiags(*result, locks.diags);
  if (locks.err) return fail(Errorf("reading dependency lock file: {}", *locks.err));
  deferred close_locks([&] { (void)locks.value.Close(ctx); });

  auto providers_dir = job.workDir.MakeProviderCacheDir();
  if (!providers_dir) return fail(Errorf("creating provider cache dir: {}", providers_dir.error()));
  // Fills the cache directory according to the locks. It has to come before the schemas are
  // gathered and before the core opens the directory as a cache, since both work on its contents.
  auto built = buildProviderCacheDir(ctx, tel, *providers_dir, locks.value, sender);
  appendPrepareDiags(*result, built.diags);
  if (built.err) return fail(Errorf("building provider plugin cache: {}", *built.err));

  auto selected_providers = getSelectedProviderPlugins(ctx, tel, locks.value);
  if (!selected_providers) {
    return fail(Errorf("deciding selected providers: {}", selected_providers.error()));
  }
  result->selectedProviders = std::move(*selected_providers);

  auto schemas = gatherZorvaneProviderSchemas(ctx, tel, *providers_dir, deps, (*client)->Conn());
  // Stored before the error is checked, so the schemas gathered up to a failure remain in the
  // result, from which the caller makes its schema document even for a failed job.
  result->providerSchemas = std::move(schemas.schemas);
  if (schemas.err) return fail(Errorf("gathering provider schemas: {}", *schemas.err));

  auto cache = openProviderCacheInZVCore(ctx, tel, *providers_dir, deps);
  if (!cache) {
    return fail(Errorf("opening provider plugin cache in Zorvane Core: {}", cache.error()));
  }
  deferred close_cache([&] { (void)cache->Close(ctx); });

  std::unique_ptr<zvcorerpc::StacksClient> stacks_client = (*client)->Stacks();
  auto stack = analyzeStackConfigSource(ctx, tel, sources.stackConfig, *bundle_in_core,
                                        deploy_config, locks.value, *cache, *stacks_client);
  appendPrepareDiags(*result, stack.diags);
  // Kept even when the analysis reports an error, like the schemas above; the diagnostics were
  // added first.
  result->stackConfig = std::move(stack.value);
  if (stack.err) return fail(Errorf("analyzing stack configuration: {}", *stack.err));

  // Without a URL, or with an empty one, the re-packing is skipped and the job can still succeed.
  if (job.outputs.sourceBundleURL && !job.outputs.sourceBundleURL->String().empty()) {
    const std::string path = job.workDir.SourceBundleTemporaryArchivePath();
    if (auto r = createSourceBundleArchive(ctx, tel, *bundle, path, kSourceBundleArchiveLimit);
        !r) {
      // Exceeding the size limit is something the user can act on, so it becomes a diagnostic; any
      // other failure to build the archive is returned as an error of this step.
      if (r.error().Is(errSourceBundleOversize)) {
        result->diags.push_back(configurationTooLargeDiagnostic());
        return fail(errDiagnostics);
      }
      return fail(Errorf("creating source bundle archive: {}", r.error()));
    }
    // Uses the job's context, so a cancellation or the deadline stops this upload, unlike the two
    // artifacts the component sends afterwards.
    if (auto r =
            putFileToURL(ctx, tel, path, *job.outputs.sourceBundleURL, "application/octet-stream");
        !r) {
      return fail(Errorf("storing source bundle archive: {}", r.error()));
    }
  }

  // Reached only when every step above succeeded. The component may still clear it, for example
  // when an upload fails.
  result->plannable = true;
  return {result, std::nullopt};
}

}  // namespace zvk::stacks
