/*
 * Turns the JSON data of a stack_prepare job or signal into typed records, and turns a
 * prepareJobResult back into the documents that are sent out. Decoding stops at the first member
 * that fails, and each level puts its own name before the error, which gives texts such as:
 * invalid "config" object: invalid source_bundle_download_url: must be absolute. The result side
 * writes just the fields filled so far, so it also works for a job that stopped early. Redaction
 * is separate from both and works on a copy of the job data.
 */
#include "core/components/stacks/prepare_job.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/components/stacks/diagnostics/diagnostics.h"
#include "core/components/stacks/diagnostics/kinds.h"
#include "core/components/stacks/diagnostics/records.h"
#include "core/components/stacks/job_data.h"
#include "lib/base/gofmt.h"
#include "lib/json/writer.h"
#include "proto/zvcorerpc/zvstacksagent1.pb.h"

namespace zvk::stacks {

namespace {

// A URL-valued text member that counts only when it is a non-empty string.
Result<std::optional<url::URL>> prepareOptionalURLText(const nlohmann::json& object,
                                                       std::string_view key) {
  // A missing member, a non-string and an empty string all mean "not set" here; only a non-empty
  // text that does not parse is an error. This is more lenient than the outputs, where a number is
  // refused.
  const nlohmann::json* v = jobDataMember(object, key);
  if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty()) {
    return std::optional<url::URL>();
  }
  auto u = url::Parse(v->get<std::string>());
  // The key is already in this text, so callers pass the error on without a prefix of their own.
  if (!u) return Fail(Errorf("invalid {}: {}", key, u.error()));
  return std::optional<url::URL>(*u);
}

}  // namespace

// --- decoding ---

Result<prepareJobConfig> decodePrepareJobConfig(const nlohmann::json* value) {
  // Refuses a missing member (a null pointer) as well as a non-object, so that `*value` may be
  // dereferenced below.
  if (auto ok = jobDataObject(value); !ok) return Fail(ok.error());
  prepareJobConfig out;
  auto stack = decodeFullyQualifiedSource(jobDataMember(*value, "stack_config"));
  if (!stack) return Fail(Errorf("invalid stack_config: {}", stack.error()));
  out.sources.stackConfig = std::move(*stack);
  auto deploy = decodeFullyQualifiedSource(jobDataMember(*value, "deploy_config"));
  if (!deploy) return Fail(Errorf("invalid deploy_config: {}", deploy.error()));
  out.sources.deployConfig = std::move(*deploy);
  auto lease = prepareOptionalURLText(*value, "source_credentials_lease_url");
  if (!lease) return Fail(lease.error());
  out.sourceCredentialsLeaseAPIURL = std::move(*lease);
  // Any value that is not an array is skipped without an error and leaves the leases empty; an
  // array must decode as a whole.
  if (const nlohmann::json* pre = jobDataMember(*value, "source_credentials_preauth");
      pre != nullptr && pre->is_array()) {
    auto leases = decodeSourceCredentialsPreauthLeases(pre->get<std::vector<nlohmann::json>>());
    if (!leases) return Fail(Errorf("invalid source_credentials_preauth: {}", leases.error()));
    out.sourceCredentialsPreauthLeases = std::move(*leases);
  }
  auto bundle = prepareOptionalURLText(*value, "source_bundle_download_url");
  if (!bundle) return Fail(bundle.error());
  // Parsing alone accepts a relative reference: "/b.tgz" parses but has neither scheme nor host,
  // so it is refused here. An unset URL passes, and executePrepareJob reports it later.
  if (*bundle && ((*bundle)->Scheme.empty() || (*bundle)->Host.empty())) {
    return Fail("invalid source_bundle_download_url: must be absolute");
  }
  out.sourceBundleDownloadURL = std::move(*bundle);
  return out;
}

Result<prepareJobOutputs> decodePrepareJobOutputs(const nlohmann::json* value) {
  if (auto ok = jobDataObject(value); !ok) return Fail(ok.error());
  prepareJobOutputs out;
  // Ties each key to the field it fills. A new output needs a row here, otherwise its field stays
  // unset without any error. The pointers lead into `out`, which outlives the loop.
  const std::pair<const char*, std::optional<url::URL>*> keys[] = {
      {"ui_event_stream_url", &out.uiEventStreamURL},
      {"raw_config_url", &out.rawConfigURL},
      {"config_description_url", &out.configDescriptionURL},
      {"source_bundle_url", &out.sourceBundleURL},
      {"json_schemas_url", &out.jsonSchemasURL},
      {"deploy_config_analysis_raw_url", &out.deployConfigAnalysisRawURL}};
  for (const auto& [key, target] : keys) {
    // A missing key leaves the field unset, but a value of the wrong type fails the whole object:
    // a raw_config_url of 3 gives "invalid raw_config_url: must be a JSON string".
    auto u = jobDataURL(*value, key);
    if (!u) return Fail(u.error());
    *target = std::move(*u);
  }
  return out;
}

Result<std::shared_ptr<prepareJob>> decodePrepareJob(const structs::Job& raw, const workingDir& dir,
                                                     const config::Config& agentConfig) {
  // Checked before the data is read, so a job of another type fails with this error and not with
  // one about a missing key.
  if (raw.Type != "stack_prepare") return Fail(Errorf("unsupported job type {}", Quote(raw.Type)));
  const nlohmann::json& data = raw.Data.JSON();
  auto job = std::make_shared<prepareJob>();
  job->workDir = dir;
  job->features = raw.Features;
  auto id = requiredJobDataText(data, "stack_configuration_id");
  if (!id) return Fail(id.error());
  job->configID = std::move(*id);
  // Must be set before ParseConfig below, which takes the token together with the agent's address.
  job->internalAPIToken = optionalJobDataText(data, "job_api_token");
  auto cfg = decodePrepareJobConfig(jobDataMember(data, "config"));
  if (!cfg) return Fail(Errorf("invalid \"config\" object: {}", cfg.error()));
  job->config = std::move(*cfg);
  if (auto r = job->zvxService.ParseConfig(agentConfig.Address, job->internalAPIToken); !r) {
    return Fail(Errorf("failed parsing registry configuration: {}", r.error()));
  }
  const nlohmann::json* cli = jobDataMember(data, "zorvane_cli");
  // Checked here because the catalogue decoder takes a reference and so cannot be given a missing
  // member. An empty "versions" list is enough to pass.
  if (cli == nullptr || !cli->is_object()) {
    return Fail("zorvane_cli is required and must be a JSON object");
  }
  auto catalogue = decodeRawAvailableZVCLIVersions(*cli);
  if (!catalogue) return Fail(Errorf("invalid zorvane_cli object: {}", catalogue.error()));
  job->availableZVCLIVersionsCatalogue = std::move(*catalogue);
  auto outputs = decodePrepareJobOutputs(jobDataMember(data, "outputs"));
  if (!outputs) return Fail(Errorf("invalid \"outputs\" object: {}", outputs.error()));
  job->outputs = std::move(*outputs);
  job->useFixAgentCloneRefspec = raw.Features.Enabled("fix-agent-clone-refspec");
  // The fallback is duration text and has to stay equal to kDefaultPrepareTimeout. A timeout that
  // is not a string is no error, while a string such as "soon" is.
  auto d = jobDataTimeout(data, "30m");
  if (!d) return Fail(d.error());
  job->timeout = *d;
  return job;
}

namespace {

// Every text that reads as an http or https URL, at any depth, without query and user info.
void stripPrepareJobDataURLs(nlohmann::json& v) {
  if (v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    if (text.starts_with("http://") || text.starts_with("https://") ||
        text.find("::http") != std::string::npos) {
      v = url::StripForLog(text);
    }
  } else if (v.is_object() || v.is_array()) {
    // Iterating an object yields its values, so one loop serves both containers; numbers, booleans
    // and nulls stay as they are.
    for (auto& item : v) stripPrepareJobDataURLs(item);
  }
}

}  // namespace

std::string redactPrepareJobData(const nlohmann::json& data) {
  nlohmann::json copy = data;
  // Erasing by key throws on a JSON value that is not an object, hence this test and the one on
  // "config".
  if (copy.is_object()) {
    copy.erase("job_api_token");
    if (auto cfg = copy.find("config"); cfg != copy.end() && cfg->is_object()) {
      cfg->erase("source_credentials_preauth");
    }
  }
  stripPrepareJobDataURLs(copy);
  // Writes one compact line. With `replace`, invalid UTF-8 becomes the replacement character; the
  // default handler would throw, and logging would then fail the caller.
  return copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<prepareJobSignal> decodePrepareJobSignal(const structs::JobSignal& raw) {
  if (raw.JobType != "stack_prepare") {
    return Fail(Errorf("incorrect job type {}", Quote(raw.JobType)));
  }
  // Checks both the id and the signal's type, so the signal built below can be a cancel without
  // looking at the type again.
  auto id = decodeCancelSignalData(raw.Data.JSON(), "stack_configuration_id");
  if (!id) return Fail(id.error());
  return prepareJobSignal{prepareJobSignalType::cancel, std::move(*id)};
}

// The code is printed as a character, not a number: 'Q' gives "unknown(Q)".
std::string String(prepareJobSignalType t) {
  if (t == prepareJobSignalType::cancel) return "cancel";
  return fmt::format("unknown({})", static_cast<char>(t));
}

// --- job and result ---

Result<structs::JSONMap> prepareJob::forAgentIntermediateStatus() const {
  // The doubled braces make an object with one member, since nlohmann reads a list of pairs that
  // start with a string as an object.
  return structs::JSONMap::FromJSON(nlohmann::json{{"stack_configuration_id", configID}});
}

std::vector<orchestrate::JobDiagnostic> prepareJobResult::diagnostics() const {
  return jobDiagnosticsOf(diags, workDir);
}

namespace {

// The three lists are written even when empty, as empty arrays, so their keys are present whenever
// "sources" is.
void writePrepareSources(zvk::json::Writer& w, const sourceBundleMeta& meta) {
  w.BeginObject();
  w.Key("stack_config").String(sourceaddrs::String(meta.stackConfigAddr));
  w.Key("deploy_config").String(sourceaddrs::String(meta.deployConfigAddr));
  w.Key("packages").BeginArray();
  for (const sourceBundlePackageMeta& p : meta.packages) {
    // Opens the package's object and the "meta" object inside it; the two EndObject calls after
    // the loop close them in reverse order.
    w.BeginObject().Key("source").String(p.sourceAddr.String()).Key("meta").BeginObject();
    for (const auto& [k, v] : p.meta) w.Key(k).String(v);
    w.EndObject().EndObject();
  }
  w.EndArray();
  // Both registry lists share this record shape. The lambda writes to the same writer, so it must
  // be called while the outer object is still open.
  auto registryRecords = [&](std::string_view key,
                             const std::vector<sourceBundleRegistryMeta>& rs) {
    w.Key(key).BeginArray();
    for (const sourceBundleRegistryMeta& r : rs) {
      w.BeginObject()
          .Key("registry_pkg")
          .String(String(r.registryAddr))
          .Key("version")
          .String(r.version.String())
          .Key("real_source")
          .String(r.realSourceAddr.String())
          .EndObject();
    }
    w.EndArray();
  };
  registryRecords("registry", meta.registry);
  registryRecords("components", meta.componentRegistry);
  w.EndObject();
}

}  // namespace

Result<structs::JSONMap> prepareJobResult::forAgentResponse() const {
  // The writer appends to this string, so it is declared first and outlives the writer.
  std::string text;
  zvk::json::Writer w(text);
  w.BeginObject();
  w.Key("stack_configuration_id").String(configID);
  w.Key("plannable").Bool(plannable);
  // The version actually found is reported only beside the configured one; without a configured
  // version the whole object is left out.
  if (!zvCLIVersion.empty()) {
    w.Key("zorvane_cli").BeginObject().Key("configured_version").String(zvCLIVersion);
    if (realZVCLIVersion) w.Key("version").String(realZVCLIVersion->String());
    w.EndObject();
  }
  if (deployConfig) {
    w.Key("deploy_config");
    deployConfig->WriteJSON(w);
  }
  if (stackConfig) {
    // The stack summary gets a writer of its own so that its failure is caught and named before
    // Raw places the finished text in the document.
    std::string summary;
    zvk::json::Writer sw(summary);
    stackConfig->contents.WriteJSON(sw);
    if (auto st = sw.status(); !st) {
      return Fail(Errorf("invalid stack config metadata: {}", st.error()));
    }
    w.Key("stack_config").BeginObject().Key("main_stack").Raw(summary).EndObject();
  }
  if (sources) {
    w.Key("sources");
    writePrepareSources(w, *sources);
  }
  writeResponseDiagnostics(w, diags, workDir);
  w.EndObject();
  // Writing errors are gathered in the writer and looked at once, after the last EndObject.
  if (auto st = w.status(); !st) return Fail(st.error());
  return structs::JSONMap::Parse(text);
}

Result<std::string> prepareJobResult::forRawConfigBlob() const {
  zvstacksagent1::StackConfig record;
  // loadRawConfigBlob refuses every version it does not know, so this field must be set for the
  // blob to be readable.
  record.set_format_version(zvstacksagent1::kFormatVersion);
  for (const auto& p : selectedProviders) *record.add_provider_plugins() = p;
  for (const auto& [addr, schema] : providerSchemas) {
    (*record.mutable_provider_schemas())[addr] = schema;
  }
  return zvstacksagent1::EncodeSnapshot(record);
}

Result<std::string> prepareJobResult::forProviderSchemas() const {
  auto doc = jsonprovider::Convert(&providerSchemas).MarshalJSON();
  if (!doc) return Fail(Errorf("invalid provider schema JSON: {}", doc.error()));
  return doc;
}

// Records the crash as an error diagnostic, with the stack trace as its detail, so it reaches the
// agent through the "diags" of forAgentResponse. The other fields keep what was gathered before
// the crash.
void prepareJobResult::ReportPanic(const zvcorerpc::Panic& panic) {
  diags.push_back(std::make_shared<const diagnostics::sourcelessDiagnostic>(
      sourcebundle::DiagError,
      fmt::format("Detected crash in {} while preparing configuration", panic.Name),
      panic.StackTrace, diagnostics::DiagnosticExtraOrigin{"internal"}));
}

}  // namespace zvk::stacks
