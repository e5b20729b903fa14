/*
 * Runs the module and provider checks that need the service: end-of-life module versions, registry
 * artifact approval and the workspace's module entries. Each step gathers modules or providers
 * from the working directory or the CLI, posts them as JSON through postWithRunToken and acts on
 * the status and body of the answer. The steps differ in how they treat failure: the end-of-life
 * step fails only on a blocking revocation, while the other two return their errors. Reports to
 * the user go to the step's output as plain text or, with jsonFlag, as JSON lines.
 */
#include "core/components/zorvane/registry_checks.h"

#include <fmt/format.h>
#include <strings.h>

#include <set>

#include "core/components/zorvane/operation.h"
#include "core/components/zorvane/plan_artifacts.h"
#include "core/components/zorvane/prep_steps.h"
#include "internal/commands/commands.h"
#include "internal/directory_restricted_fs/directory_restricted_fs.h"
#include "internal/http/http.h"
#include "internal/jsondiagnostics/diagnostic.h"
#include "internal/registry/client.h"
#include "lib/base/gofmt.h"
#include "lib/json/writer.h"
#include "lib/record/decode.h"
#include "lib/slug/internal/escapingfs/escapingfs.h"
#include "lib/slug/sourceaddrs/sourceaddrs.h"
#include "lib/svchost/auth/auth.h"
#include "lib/url/url.h"
#include "lib/vsk/zvconfig/zvconfig.h"
#include "version/version.h"

namespace zvk::zorvane {
namespace {

// Host names compare without regard to ASCII case.
bool equalHost(std::string_view a, std::string_view b) {
  // The lengths are compared first, so a mere prefix does not match: "Host" equals "host", but
  // "host" differs from "host:8443".
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Largest answer body read from the service.
constexpr size_t kMaxServiceBodyBytes = size_t{16} << 20;

// Reads to the end, which a read of zero bytes marks, and closes the body on success and failure
// alike, so callers must not close it again. A response without a body gives an empty string.
Result<std::string> readBody(retryhttp::HttpResponse& resp) {
  std::string body;
  if (!resp.Body) return body;
  char buf[32768];
  for (;;) {
    auto n = resp.Body->Read(buf);
    if (!n) {
      (void)resp.Body->Close();
      return Fail(n.error());
    }
    if (*n == 0) break;
    body.append(buf, *n);
    // Checked after the append, so the buffer can pass the limit by at most one 32768-byte chunk
    // before the read is given up. A body of exactly 16777216 bytes is still accepted.
    if (body.size() > kMaxServiceBodyBytes) {
      (void)resp.Body->Close();
      return Fail(fmt::format("response body larger than {} bytes", kMaxServiceBodyBytes));
    }
  }
  (void)resp.Body->Close();
  return body;
}

// For answers whose content is not needed; those that go through readBody are closed there.
void closeBody(retryhttp::HttpResponse& resp) {
  if (resp.Body) (void)resp.Body->Close();
}

}  // namespace

// Posts a JSON body with the run token as bearer. The URL is checked before a client is made or a
// header is set, so a refused URL causes no traffic. A null client is replaced by a new one. The
// caller owns the response and has to close its body, whatever the status.
Result<retryhttp::ResponsePtr> postWithRunToken(std::shared_ptr<retryhttp::Client> client,
                                                const telemetry::Telemetry& telemetry,
                                                const Context& ctx, const std::string& url,
                                                const std::string& token, std::string body) {
  auto u = url::Parse(url);
  if (!u) return Fail(u.error());
  if (!auth::MayCarryToken(*u)) {
    return Fail(fmt::format(
        "refusing to send the run token to {}: the URL must use https (http only for a loopback "
        "host)",
        Quote(url::StripForLog(*u))));
  }
  if (!client) client = http::NewClient(telemetry.logger());
  // The redirect check below needs an HTTPClient to sit on.
  if (!client->HttpClient) client->HttpClient = std::make_shared<retryhttp::HTTPClient>();
  const url::URL origin = *u;
  // The hook stays on the client after this call; on a shared client the next call replaces it
  // with one for its own origin.
  client->HttpClient->CheckRedirect = [origin](const retryhttp::HttpRequest& next,
                                               int) -> Result<void> {
    // Both conditions are needed: the same host may still be reached by a URL that must not carry
    // a token, such as plain http on a host that is not loopback.
    if (!equalHost(next.URL.Host, origin.Host) || !auth::MayCarryToken(next.URL)) {
      return Fail(fmt::format("refusing to follow a redirect to {} with the run token",
                              Quote(url::StripForLog(next.URL))));
    }
    return {};
  };
  auto req = retryhttp::NewRequestWithContext(ctx, "POST", url, std::move(body));
  // Callers in this file look for the prefix "failed creating request" to decide how to wrap the
  // error, so this wording must change together with theirs.
  if (!req) return Fail(Errorf("failed creating request: {}", req.error()));
  retryhttp::Header& h = req->http().Header;
  h.Set("User-Agent", "zvk-agent/" + agentversion::Version().String());
  h.Set("Content-Type", "application/json");
  h.Set("Authorization", "Bearer " + token);
  return client->Do(*req);
}

// Builds one JSON object in the shape of the CLI's own UI messages, without a trailing newline,
// which the callers add. The message doubles as the diagnostic's summary. Without a severity there
// is no "diagnostic" member and `detail` is ignored.
Result<std::string> uiJSONLine(std::string_view level, std::string_view message,
                               std::optional<std::string_view> diagSeverity,
                               std::string_view detail, std::string_view type) {
  std::string line;
  json::Writer w(line);
  w.BeginObject();
  w.Key("@level").String(level);
  w.Key("@message").String(message);
  w.Key("@module").String("zorvane.ui");
  w.Key("@timestamp").String(registry::NowRFC3339());
  if (diagSeverity) {
    jsondiagnostics::Diagnostic d;
    d.Severity = std::string(*diagSeverity);
    d.Summary = std::string(message);
    d.Detail = std::string(detail);
    w.Key("diagnostic");
    jsondiagnostics::WriteJSON(w, d);
  }
  w.Key("type").String(type);
  w.EndObject();
  // The status is asked once, after the object is closed, so a half-written line is not returned.
  if (auto st = w.status(); !st) return Fail(st.error());
  return line;
}

// ---- module end-of-life ----

namespace {

// A module version together with the deprecation that the registry reported for it. The record is
// kept whole because both the grouping by root address and the final report need its full source
// address.
struct moduleDeprecationInfo {
  registry::ModuleRecord record;
  registry::Deprecation deprecation;
};

}  // namespace

// Reads the module manifest, then checks it. Only moduleRevocationBlockedRunError fails the step;
// other errors are logged and the run goes on.
Result<void> captureEOLStep::Execute(step::ProcessData& data) {
  const recordOnExit timer{telemetry.StartTimer("capture_module_eol")};
  telemetry.LogInfo("Checking for eol module versions");
  registry::ModuleManifest manifest;
  auto read = telemetry.Trace("Read module manifest", [&]() -> Result<void> {
    auto m = parseManifest(data);
    if (!m) return Fail(m.error());
    manifest = std::move(*m);
    return {};
  });
  if (!read) {
    // No manifest means there is nothing to check, so that case passes without an error in the
    // log.
    if (!escapingfs::IsNotExist(read.error())) {
      telemetry.LogError("Unexpected error reading existing modules manifest", "error",
                         read.error().Message());
    }
    return {};
  }
  auto checked = telemetry.Trace("Check module version eols", [&]() -> Result<void> {
    return extractEOLModuleVersions(manifest);
  });
  if (!checked) {
    // Told apart by identity, not by text: extractEOLModuleVersions must return this error
    // unwrapped or in a form that Is() still recognises.
    if (checked.error().Is(moduleRevocationBlockedRunError)) return checked;
    telemetry.LogError("Failed to capture eol module versions", "error", checked.error().Message());
  }
  return {};
}

// A CLI from minimumModulesCmdVersion() on is asked for its modules; an older one, or a run with
// no stored version, falls back to the manifest file in the working directory.
Result<registry::ModuleManifest> captureEOLStep::parseManifest(step::ProcessData& data) {
  const version::Version* cli = data.Get<version::Version>("zorvane-version");
  if (cli && cli->GreaterThanOrEqual(minimumModulesCmdVersion())) return modulesJSONCmd(data);
  registry::ModuleManifest m;
  if (auto ok = m.ReadFromWorkingDir(workingDir); !ok) return Fail(ok.error());
  return m;
}

Result<registry::ModuleManifest> captureEOLStep::modulesJSONCmd(step::ProcessData& data) {
  commands::Command c = cmd();
  c.Args = {"modules", "-json"};
  // The variables file is passed only from the CLI version on that allows variables in module
  // sources.
  auto varFile = satisfiesPrereleaseOrBeyond(data, minZorvaneDynamicModuleSources);
  if (!varFile) return Fail(Errorf("failed checking zorvane version: {}", varFile.error()));
  if (*varFile) c.Args.push_back("-var-file=" + zvvarsFile);
  auto out = std::make_shared<retryhttp::StringWriter>();
  c.Stdout = out;
  c.Stderr = out;
  telemetry.TraceDebug("command", c.String());
  // No signal channel: a cancel stays queued for the next command. The hard time-out keeps a
  // hung CLI from holding the run forever.
  commands::Options opts;
  opts.Telemetry = telemetry;
  opts.HardTimeout = modulesCmdTimeout;
  // The hook gets its own copy of the command line, made here, and does not refer back to `c`.
  opts.HardTimeoutHook = [this, line = c.String()] {
    telemetry.LogWarn("Timed out listing modules", "cmd", line, "timeout",
                      FormatDuration(modulesCmdTimeout));
  };
  auto code = commands::Run(c, opts);
  telemetry.TraceDebug("exit_code", code ? *code : 0);
  if (!code) return Fail(Errorf("failed running zorvane modules -json: {}", code.error()));
  // A start failure or time-out comes back as an error, an unsuccessful CLI as an exit code; both
  // mean that there is no listing to decode.
  if (*code != 0) {
    return Fail(fmt::format("failed running zorvane modules -json (exit {})", *code));
  }
  registry::ModulesJSONManifest listing;
  if (auto ok = record::DecodeText(out->out, listing); !ok) {
    return Fail(Errorf("failed unmarshalling modules json output: {}", ok.error()));
  }
  registry::ModuleManifest m;
  // Makes the list present even when the CLI reports no modules, so the result is an empty list
  // and not an absent one.
  m.ModuleRecords.emplace();
  for (const registry::ModulesJSONRecord& r : listing.Modules) {
    m.ModuleRecords->push_back(
        {.Key = r.Key, .SourceAddr = r.Source, .VersionStr = r.Version, .Dir = ""});
  }
  return m;
}

// Works in four stages: ask the registry about each remote module on the service host, group the
// deprecated ones by root address and version, ask the service which of those are revoked, then
// report in three groups. Lookup failures skip one module; a failure of the revocation request
// ends the whole check.
Result<void> captureEOLStep::extractEOLModuleVersions(const registry::ModuleManifest& manifest) {
  const std::optional<url::URL> zvx =
      zvxService ? zvxService->GetZVXAddress() : std::optional<url::URL>();
  const std::string serviceHost = zvx ? zvx->Host : std::string();

  // Source address, then version.
  std::map<std::string, std::map<std::string, moduleDeprecationInfo>> deprecated;
  for (registry::ModuleRecord r : manifest.GetUniqueRemoteModules(zvx)) {
    // Must come before the parse, so that a module written with the generic host name compares
    // equal to the service's host below. `r` is a copy, so the manifest keeps the address as
    // written.
    if (zvx) r.ReplaceGenericHostname(zvx->Host);
    auto src = sourceaddrs::ParseRegistrySource(r.SourceAddr);
    if (!src) {
      telemetry.LogError(fmt::format("Failed to parse source address: {}", r.SourceAddr), "error",
                         src.error().Message());
      continue;
    }
    // Modules from other registries are left alone, as the service has no deprecation data to give
    // for them here.
    if (src->Package().Host.String() != serviceHost || !registryClient) continue;
    // Each lookup has its own time limit, so a slow one does not use up the time of the next.
    auto [ctx, cancel] = WithTimeout(Background(), lookupTimeout);
    auto v = registryClient->ModulePackageVersion(ctx, src->Package(), r.VersionStr);
    cancel();
    if (!v) {
      telemetry.LogError("Failed to get module version", "error", v.error().Message());
      continue;
    }
    if (!v->Deprecation) continue;
    deprecated[r.SourceAddr][r.VersionStr] = {r, *v->Deprecation};
  }
  // Only deprecated versions are checked for revocation; without any, no request is sent.
  if (deprecated.empty()) return {};

  // Root registry address (without its sub-path), then version.
  std::map<std::string, std::map<std::string, std::vector<registry::ModuleRecord>>> grouped;
  for (const auto& [source, versions] : deprecated) {
    auto src = sourceaddrs::ParseRegistrySource(source);
    if (!src) {
      telemetry.LogError(fmt::format("Failed to parse source address: {}", source), "error",
                         src.error().Message());
      continue;
    }
    std::string root = source;
    // Modules below one package share its root: "h/o/net/aws//a" and "h/o/net/aws//b", both at
    // 1.2.0, land under "h/o/net/aws" and 1.2.0 as two records.
    if (!src->SubPath().empty()) {
      if (const size_t at = source.find("//"); at != std::string::npos) root = source.substr(0, at);
    }
    for (const auto& [ver, info] : versions) grouped[root][ver].push_back(info.record);
  }

  // The grouped set as the request's manifest.
  registry::ModuleManifest body;
  body.ModuleRecords.emplace();
  for (const auto& [root, versions] : grouped) {
    for (const auto& [ver, records] : versions) {
      // One entry for each root and version, however many records are behind it: the two
      // submodules above become a single entry.
      body.ModuleRecords->push_back({.Key = "", .SourceAddr = root, .VersionStr = ver, .Dir = ""});
    }
  }
  auto resp = postWithRunToken(httpClient, telemetry, Background(), revokedModuleUrl, runToken,
                               body.ToJSON());
  registry::RevokedModuleManifest revoked;
  // Called on the spot, so that its several failures share the one prefix added below.
  auto answered = [&]() -> Result<void> {
    if (!resp) {
      if (resp.error().Message().starts_with("failed creating request")) return Fail(resp.error());
      return Fail(Errorf("failed checking revoked module entries: {}", resp.error()));
    }
    const int status = (*resp)->StatusCode;
    if (status != 200 && status != 404) {
      // This path does not reach readBody, so it has to close the body itself.
      closeBody(**resp);
      return Fail(fmt::format("unexpected response status, got: {}", status));
    }
    auto text = readBody(**resp);
    if (!text) return Fail(Errorf("failed decoding response body: {}", text.error()));
    if (auto ok = record::DecodeText(*text, revoked); !ok) {
      return Fail(Errorf("failed decoding response body: {}", ok.error()));
    }
    return {};
  }();
  // This return comes before any summary is written, and Execute turns the error into a log entry.
  if (!answered)
    return Fail(Errorf("failed to capture revoked module versions: {}", answered.error()));

  registry::ModuleEOLManifest blocking{
      .ModuleEOLInfos = {}, .Blocking = true, .EolType = std::string(registry::kEolRevoked)};
  registry::ModuleEOLManifest notBlocking{
      .ModuleEOLInfos = {}, .Blocking = false, .EolType = std::string(registry::kEolRevoked)};
  registry::ModuleEOLManifest deprecations{
      .ModuleEOLInfos = {}, .Blocking = false, .EolType = std::string(registry::kEolDeprecated)};
  for (const registry::RevokedModuleRecord& rv : revoked.RevokedModuleRecords) {
    // Answers for a source or version that was not asked about are dropped.
    auto g = grouped.find(rv.Source);
    if (g == grouped.end()) continue;
    auto v = g->second.find(rv.Version);
    if (v == g->second.end()) continue;
    // Undoes the grouping: one revoked entry is reported for every submodule that was used, under
    // its full source address.
    for (const registry::ModuleRecord& m : v->second) {
      registry::ModuleEOLInfo info{.SourceAddr = m.SourceAddr,
                                   .VersionStr = rv.Version,
                                   .Reason = rv.Message,
                                   .Link = rv.Link};
      (rv.Blocked ? blocking : notBlocking).ModuleEOLInfos.push_back(std::move(info));
      // A revoked version is not to be listed a second time as merely deprecated. The grouped
      // records are copies, so the erase does not touch the list being walked.
      if (auto d = deprecated.find(m.SourceAddr); d != deprecated.end()) {
        d->second.erase(rv.Version);
      }
    }
  }
  for (const auto& [source, versions] : deprecated) {
    for (const auto& [ver, info] : versions) {
      deprecations.ModuleEOLInfos.push_back({.SourceAddr = info.record.SourceAddr,
                                             .VersionStr = info.record.VersionStr,
                                             .Reason = info.deprecation.Reason,
                                             .Link = info.deprecation.Link});
    }
  }
  summarizeAndLogEOLStatus(blocking);
  summarizeAndLogEOLStatus(notBlocking);
  summarizeAndLogEOLStatus(deprecations);
  // Decided only after all three groups are written, so the user sees the deprecations as well
  // when the run is blocked.
  if (!blocking.ModuleEOLInfos.empty()) return Fail(moduleRevocationBlockedRunError);
  return {};
}

// Writes nothing for an empty group. A rendering failure is only logged, so it does not change
// whether the run is blocked.
void captureEOLStep::summarizeAndLogEOLStatus(const registry::ModuleEOLManifest& group) {
  if (group.ModuleEOLInfos.empty() || !output) return;
  std::string text;
  if (jsonFlag) {
    auto lines = group.EOLStatusToJSON();
    if (!lines) {
      telemetry.LogError(
          fmt::format("Failed to render module version eol diagnostic (type {})", group.EolType),
          "error", lines.error().Message());
      return;
    }
    for (const std::string& l : *lines) text += l + "\n";
  } else {
    text = group.EOLStatusToString();
  }
  (void)output->Write(text);
}

// ---- registry artifact approval ----

Result<void> approvalEntry::DecodeJSON(json::Value v) {
  // Cleared first, so a JSON null leaves the entry without an approval; processApprovalResponse
  // counts such an entry as refused.
  approval.reset();
  if (v.IsNull()) return {};
  return record::Decode(v, approval.emplace());
}

void registryArtifactApprovalStep::progress(std::string_view text) {
  if (progressAllowed() && output) (void)output->Write(text);
}

// The level comes from the first ZV_LOG entry in the command's environment, with the seven
// characters of "ZV_LOG=" cut off: "ZV_LOG=DEBUG" yields "DEBUG". An unrecognised value keeps the
// error level, and later entries are not looked at.
void registryArtifactApprovalStep::extractLogLevel() {
  logLevel = mvlog::Level::kError;
  if (!cmd) return;
  const commands::Command c = cmd();
  if (!c.Env) return;
  for (const std::string& e : *c.Env) {
    if (!e.starts_with("ZV_LOG=")) continue;
    const mvlog::Level l = mvlog::LevelFromString(std::string_view(e).substr(7));
    if (l != mvlog::Level::kNoLevel) logLevel = l;
    return;
  }
}

// Passes without a check when the feature is off or the run has no approval URL. The timer starts
// after both tests, so skipped checks leave no measurement.
Result<void> registryArtifactApprovalStep::Execute(step::ProcessData&) {
  if (!features.Enabled("registry-asset-usage-control")) {
    telemetry.LogInfo(
        "Registry artifact usage control feature flag is disabled, skipping approval check");
    return {};
  }
  if (registryApprovalURL.empty()) {
    telemetry.LogInfo("Registry artifact usage control is not enabled for this run");
    return {};
  }
  extractLogLevel();
  const recordOnExit timer{telemetry.StartTimer("registry_artifact_approval")};
  telemetry.LogInfo("Checking registry artifact usage control rules");
  progress("\nChecking registry artifact usage control rules...\n");
  return telemetry.Trace("Registry artifact approval check", [&] { return check(); });
}

// Collects the providers and modules that init chose, has the service judge them and fails with
// RegistryArtifactsDenied if any is refused. Errors on the way fail the step too, so an
// unreachable service does not count as approval.
Result<void> registryArtifactApprovalStep::check() {
  auto view = directory_restricted_fs::NewDirectoryRestrictedFS(workingDir);
  if (!view) {
    telemetry.LogError("Failed to create restricted filesystem", "error", view.error().Message());
    return Fail(Errorf("failed to create restricted filesystem: {}", view.error()));
  }
  telemetry.LogInfo("Loading post-init artifact data", "workingDir", workingDir, "dataDir",
                    dataDir);
  const zvconfig::Configuration loaded =
      zvconfig::LoadPostInitFromFilesystem(**view, workingDir, **view, dataDir);
  if (auto err = loaded.Diagnostics.Err()) {
    telemetry.LogError("Failed to load post-init artifact data", "error", err->Message());
    return Fail(Errorf("failed to load post-init artifact data: {}", *err));
  }

  artifactApprovalRequest req;
  for (const auto& [key, p] : loaded.Providers) {
    // An entry with key, source and version all blank names nothing to approve. If even one of
    // them is set, the entry is sent.
    if (key.empty() && p.Source.empty() && p.Version.empty()) continue;
    req.providers[key] = {p.Source, p.Version};
  }
  for (const auto& [key, m] : loaded.Modules) {
    if (key.empty() && m.Source.empty() && m.Version.empty()) continue;
    req.modules[key] = {m.Source, m.Version};
  }
  if (req.providers.empty() && req.modules.empty()) {
    telemetry.LogInfo("No providers or modules found, skipping approval check");
    progress("No providers or modules found, skipping artifact approval check.\n");
    return {};
  }
  telemetry.LogInfo("Found artifacts to check", "providers", req.providers.size(), "modules",
                    req.modules.size());
  progress(fmt::format("Found {} provider(s) and {} module(s) to check.\n", req.providers.size(),
                       req.modules.size()));

  auto resp = getArtifactApproval(req);
  if (!resp) {
    telemetry.LogError("Failed to get artifact approval", "error", resp.error().Message());
    return Fail(Errorf("failed to get artifact approval: {}", resp.error()));
  }
  // An empty optional stands for a 404, which means that approval is not enabled; the step then
  // passes.
  if (!*resp) {
    telemetry.LogInfo("Registry artifact approval not enabled, skipping check");
    progress("Registry artifact approval not enabled, skipping check.\n");
    return {};
  }
  telemetry.LogInfo("Received approval response", "providers", (*resp)->Providers.size(), "modules",
                    (*resp)->Modules.size());
  auto [allApproved, refused] = processApprovalResponse(**resp);
  if (!allApproved) {
    outputErrorSummary(refused);
    return Fail(RegistryArtifactsDenied);
  }
  outputSuccessSummary((*resp)->Providers.size(), (*resp)->Modules.size());
  return {};
}

// Gives the decoded answer for a 200, an empty optional for a 404 and an error for any other
// outcome.
Result<std::optional<approvalResponse>> registryArtifactApprovalStep::getArtifactApproval(
    const artifactApprovalRequest& req) {
  // The token belongs to the service: the approval URL must be on its host.
  auto u = url::Parse(registryApprovalURL);
  if (!u) return Fail(Errorf("failed to create request: {}", u.error()));
  // postWithRunToken checks the scheme and the redirects but does not know the service's host, so
  // the first target has to be compared here, before the token is handed over.
  if (!equalHost(u->Host, serviceHost)) {
    return Fail(fmt::format(
        "refusing to send the run token to {}: the approval URL is not on the service host {}",
        Quote(url::StripForLog(*u)), Quote(serviceHost)));
  }
  std::string body;
  json::Writer w(body);
  auto writeInfos = [&w](const std::map<std::string, providerInfo>& infos) {
    w.BeginObject();
    for (const auto& [key, info] : infos) {
      w.Key(key).BeginObject();
      w.Key("source").String(info.source).Key("version").String(info.version);
      w.EndObject();
    }
    w.EndObject();
  };
  // Gives {"providers":{key:{"source":…,"version":…}},"modules":{…}}. Both members are written
  // even when one map is empty.
  w.BeginObject().Key("providers");
  writeInfos(req.providers);
  w.Key("modules");
  writeInfos(req.modules);
  w.EndObject();
  if (auto st = w.status(); !st) return Fail(Errorf("failed to serialize request: {}", st.error()));

  // The time limit covers reading the answer too.
  auto [ctx, cancel] = WithTimeout(Background(), requestTimeout);
  // Releases the context on every return below. It has to live until the end of the method, since
  // cancelling before readBody would cut off the answer.
  struct cancelOnExit {
    CancelFunc& f;
    ~cancelOnExit() { f(); }
  } guard{cancel};
  auto resp =
      postWithRunToken(httpClient, telemetry, ctx, registryApprovalURL, runToken, std::move(body));
  if (!resp) {
    if (resp.error().Message().starts_with("failed creating request")) {
      return Fail(Errorf("failed to create request: {}", resp.error()));
    }
    return Fail(Errorf("failed to call approval API: {}", resp.error()));
  }
  switch ((*resp)->StatusCode) {
    case 200: {
      auto text = readBody(**resp);
      if (!text) return Fail(Errorf("failed to decode response: {}", text.error()));
      approvalResponse out;
      if (auto ok = record::DecodeText(*text, out); !ok) {
        return Fail(Errorf("failed to decode response: {}", ok.error()));
      }
      return std::optional<approvalResponse>(std::move(out));
    }
    case 404:
      closeBody(**resp);
      return std::optional<approvalResponse>();
    case 400:
      closeBody(**resp);
      return Fail("invalid approval request: pellam returned 400");
    default: {
      const int status = (*resp)->StatusCode;
      closeBody(**resp);
      return Fail(fmt::format("unexpected response status: {}", status));
    }
  }
}

// Counts the refusals over both maps and returns whether there were none, with the count. One
// provider allowed, one provider null and one module denied give {false, 2}; an empty answer gives
// {true, 0}.
std::pair<bool, int> registryArtifactApprovalStep::processApprovalResponse(
    const approvalResponse& resp) {
  int refused = 0;
  auto judge = [&](const std::map<std::string, approvalEntry>& entries, std::string_view kind,
                   const char* nilMessage, const char* outputFailure) {
    for (const auto& [key, e] : entries) {
      const std::optional<artifactApproval>& entry = e.approval;
      if (!entry) {
        telemetry.LogError(nilMessage, "key", key);
        // A missing verdict is a refusal, not a pass. It has no source or reason to show, so it
        // appears only in the log and in the count.
        ++refused;
        continue;
      }
      if (entry->Allowed) continue;
      // A failed write is logged, but the artifact still counts as refused.
      if (auto ok = outputDeniedArtifact(kind, *entry); !ok) {
        telemetry.LogError(outputFailure, "error", ok.error().Message());
      }
      ++refused;
    }
  };
  judge(resp.Providers, "Provider", "Received nil approval entry for provider",
        "Failed to output provider denial");
  judge(resp.Modules, "Module", "Received nil approval entry for module",
        "Failed to output module denial");
  return {refused == 0, refused};
}

// Without an output this succeeds silently. In JSON form the summary is repeated at the start of
// the detail, followed by the service's reason.
Result<void> registryArtifactApprovalStep::outputDeniedArtifact(std::string_view kind,
                                                                const artifactApproval& a) {
  if (!output) return {};
  if (jsonFlag) {
    const std::string summary = fmt::format("{} '{}@{}' is not allowed", kind, a.Source, a.Version);
    auto line = uiJSONLine("error", summary, "error", summary + ": " + a.Reason, "diagnostic");
    if (!line) return Fail(line.error());
    if (auto ok = output->Write(*line); !ok) return Fail(ok.error());
    if (auto ok = output->Write("\n"); !ok) return Fail(ok.error());
    return {};
  }
  // The service's texts reach a terminal: no control characters of theirs get through.
  const std::string version = a.Version.empty() ? "(any)" : registry::StripControl(a.Version);
  auto ok = output->Write(fmt::format("❌ {} {}@{}: {}\n", kind, registry::StripControl(a.Source),
                                      version, registry::StripControl(a.Reason)));
  if (!ok) return Fail(ok.error());
  return {};
}

// Follows the lines for the single artifacts with the total. Its own failures are only logged,
// because the caller fails the step anyway.
void registryArtifactApprovalStep::outputErrorSummary(int refused) {
  if (!output) return;
  if (jsonFlag) {
    const std::string m =
        fmt::format("{} registry artifact(s) failed usage control approval", refused);
    auto line = uiJSONLine("error", m, "error", "", "diagnostic");
    if (!line) {
      telemetry.LogError("Failed to marshal error summary", "error", line.error().Message());
      return;
    }
    (void)output->Write(*line + "\n");
    return;
  }
  (void)output->Write(
      fmt::format("\nError: {} registry artifact(s) failed usage control approval.\n", refused));
}

void registryArtifactApprovalStep::outputSuccessSummary(size_t providers, size_t modules) {
  if (!output) return;
  if (jsonFlag) {
    auto line =
        uiJSONLine("info",
                   fmt::format("All registry artifacts approved ({} provider(s), {} module(s))",
                               providers, modules),
                   std::nullopt, "", "info");
    if (!line) {
      telemetry.LogError("Failed to marshal success summary", "error", line.error().Message());
      return;
    }
    (void)output->Write(*line + "\n");
    return;
  }
  (void)output->Write(fmt::format(
      "All registry artifacts approved ({} provider(s), {} module(s)).\n\n", providers, modules));
}

// ---- workspace module entries ----

Result<void> workspaceModulesStep::Execute(step::ProcessData&) {
  // The timer covers reading the manifest as well as the request. Unlike the end-of-life check, an
  // error here is logged and also returned, so it fails the step.
  const recordOnExit timer{telemetry.StartTimer("workspace_modules")};
  telemetry.LogInfo("Creating workspace modules");
  auto ok = telemetry.Trace("Parse and create workspace module entries",
                            [&] { return persistModuleEntries(); });
  if (!ok) {
    telemetry.LogError("Failed to create workspace module entries", "error", ok.error().Message());
  }
  return ok;
}

Result<void> workspaceModulesStep::persistModuleEntries() {
  registry::ModuleManifest manifest;
  // A missing manifest is not an error: the request is still sent, made from the empty manifest.
  if (auto read = manifest.ReadFromWorkingDir(workingDir);
      !read && !escapingfs::IsNotExist(read.error())) {
    telemetry.LogError("Unexpected error parsing existing modules manifest", "error",
                       read.error().Message());
    return read;
  }
  registry::ModuleManifest kept;
  kept.ModuleRecords =
      manifest.GetUniqueRemoteModules(zvxService ? zvxService->GetZVXAddress() : std::nullopt);
  auto resp =
      postWithRunToken(httpClient, telemetry, Background(), modulesURL, runToken, kept.ToJSON());
  if (!resp) {
    if (resp.error().Message().starts_with("failed creating request")) return Fail(resp.error());
    return Fail(Errorf("failed creating module entries: {}", resp.error()));
  }
  // The answer's content is not used, so the body is closed unread. A failure to close is reported
  // ahead of a bad status.
  if ((*resp)->Body) {
    if (auto closed = (*resp)->Body->Close(); !closed) {
      return Fail(Errorf("could not close response body: {}", closed.error()));
    }
  }
  const int status = (*resp)->StatusCode;
  // A 404 is accepted like a 201; any other status, 200 included, is an error.
  if (status != 201 && status != 404) {
    return Fail(fmt::format("unexpected response status, got: {}", status));
  }
  return {};
}

}  // namespace zvk::zorvane
