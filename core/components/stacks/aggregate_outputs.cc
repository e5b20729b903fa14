/*
 * Turns the output documents of a stack's deployments into one set of published outputs and a diff
 * against the previous summary. Job data is decoded into a job object; execution then loads the
 * deployment configuration from the source bundle, fetches the previous summary and the deployment
 * documents, and evaluates the published outputs over them. The result object is created before
 * the first step that can fail and gathers diagnostics along the way, so it can be reported with
 * an error too. The upload is a separate later step that reads the outputs left in the result, and
 * outputAggregationJobKind binds decoding, execution, signals and upload together.
 */
#include "core/components/stacks/aggregate_outputs.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/components/stacks/diagnostics/diagnostics.h"
#include "core/components/stacks/diagnostics/kinds.h"
#include "core/components/stacks/diagnostics/vsk.h"
#include "core/components/stacks/job_data.h"
#include "core/components/stacks/stack_config_analysis.h"
#include "core/components/stacks/upstreams.h"
#include "core/components/stacks/zvdeploycfg/zvdeploycfg.h"
#include "lib/base/gofmt.h"
#include "lib/json/nlohmann.h"
#include "lib/json/rules.h"
#include "lib/json/writer.h"
#include "lib/slug/slug.h"

namespace zvk::stacks {
namespace {

// Shared by the job decoder and the signal decoder, so a job accepted under either name can be
// signalled under either name.
bool isAggregationJobType(std::string_view type) {
  return type == "stack_aggregate_outputs" || type == "stack_output_aggregation";
}

// One deployment output document: the "values" under its "deployment_name". Each value is read
// on its own (readOutputValues): one that a reader of doubles refuses is named in `unreadable`
// and the others are kept.
struct deploymentOutputs {
  std::string name;
  std::shared_ptr<const nlohmann::json> values;
  // Pairs of output name and the reason it could not be read. executeOutputAggregationJob turns
  // each into a warning, so they do not fail the run by themselves.
  std::vector<std::pair<std::string, Error>> unreadable;
};

// Missing or null members are tolerated and wrong kinds are not: {} decodes to an empty name with
// no values, while {"values": []} fails the whole document.
Result<deploymentOutputs> decodeDeploymentOutputValues(const zvk::json::Value& doc) {
  if (!doc.IsObject()) return Fail("the document must be a JSON object");
  deploymentOutputs out;
  if (auto n = doc.Find("deployment_name"); n && !n->IsNull()) {
    if (!n->IsString()) return Fail("deployment_name must be a string");
    out.name = std::string(n->AsString());
  }
  // Starts as an empty object, so that a document without "values" still puts a usable pointer
  // into the expression scope.
  out.values = std::make_shared<const nlohmann::json>(nlohmann::json::object());
  if (auto v = doc.Find("values"); v && !v->IsNull()) {
    if (!v->IsObject()) return Fail("values must be a JSON object");
    outputValues read = readOutputValues(*v);
    out.values = std::move(read.values);
    out.unreadable = std::move(read.unreadable);
  }
  return out;
}

// Downloads one deployment's output values; none for a response with content length 0.
Result<std::optional<deploymentOutputs>> fetchDeploymentOutputs(const Context& ctx,
                                                                const telemetry::Telemetry& tel,
                                                                const url::URL& target,
                                                                const outputAggregationJob& job) {
  // Used for failures inside the download helper and for the two decoding steps below, so that
  // they all read alike to the caller.
  static constexpr std::string_view kDecodeError = "failed to decode deployment outputs";
  auto text = fetchJobDocumentText(ctx, tel, target, job.internalAPITokenValue, job.serviceURL,
                                   {.spanName = "Fetch ouputs for deployment",
                                    .successMessage = "successful deployment output download",
                                    .decodeError = kDecodeError,
                                    .emptyWarning = "deployment output download size is 0"});
  if (!text) return Fail(text.error());
  // An empty download is a success with an empty optional inside, which keeps it apart from a
  // failure: the caller logs it and goes on with the next URL.
  if (!*text) return std::optional<deploymentOutputs>();
  // The document and its "values" lie around each value.
  auto doc = parseOutputsDocument(**text, 2);
  if (!doc) return Fail(Errorf("{}: {}", kDecodeError, doc.error()));
  auto decoded = decodeDeploymentOutputValues(doc->root());
  if (!decoded) return Fail(Errorf("{}: {}", kDecodeError, decoded.error()));
  return std::optional(std::move(*decoded));
}

// Writes one object such as {"Line":3,"Column":3,"Byte":27}. The writer must stand right after a
// key, where marshalStackOutputs leaves it.
void writeAggPos(zvk::json::Writer& w, const vsk::Pos& p) {
  w.BeginObject().Key("Line").Int(p.Line).Key("Column").Int(p.Column).Key("Byte").Int(p.Byte);
  w.EndObject();
}

}  // namespace

// --- record ---

Result<structs::JSONMap> outputAggregationJob::forAgentIntermediateStatus() const {
  return structs::JSONMap::FromJSON(nlohmann::json{{"stack_aggregate_outputs_id", operationID}});
}

// A null pointer stands for a job without an "outputs" member and gets the same error as a value
// of the wrong kind.
Result<outputAggregationJobOutputs> decodeOutputAggregationJobOutputs(const nlohmann::json* value) {
  if (value == nullptr || !value->is_object()) return Fail("outputs must be a JSON object");
  auto u = jobDataURL(*value, "stack_output_summary_upload_url");
  if (!u) return Fail(u.error());
  // jobDataURL reports a null URL as an empty optional and not as an error, so a required URL
  // needs this second check.
  if (!*u) return Fail("stack_output_summary_upload_url is required");
  return outputAggregationJobOutputs{.AggregatedStackOutputURL = std::move(**u)};
}

// Keeps the order of the list, which matters later: of two documents for the same deployment, the
// one further back wins. An empty list is accepted, but one bad entry refuses the whole list.
Result<std::vector<url::URL>> decodeDeploymentsOutputDownloadUrls(const nlohmann::json& inputs) {
  const nlohmann::json* list = jobDataMember(inputs, "deployment_output_download_urls");
  if (list == nullptr) return Fail("missing required deployment_output_download_urls");
  if (!list->is_array()) return Fail("deployment_output_download_urls should be a list of strings");
  std::vector<url::URL> out;
  out.reserve(list->size());
  for (const nlohmann::json& item : *list) {
    auto u = decodeURLFromJSON(&item);
    // A null entry decodes without error to an empty optional. It is turned into an error here so
    // that it takes the same path, and gets the same prefix, as an entry that is no valid URL.
    if (u && !*u) u = Fail("a URL must be a string, not null");
    if (!u)
      return Fail(Errorf("deployment_output_download_urls contains invalid url: {}", u.error()));
    out.push_back(std::move(**u));
  }
  return out;
}

Result<outputAggregationJobInputs> decodeOutputAggregationJobInputs(const nlohmann::json* value) {
  if (value == nullptr || !value->is_object()) return Fail("must be a JSON object");
  outputAggregationJobInputs in;
  auto urls = decodeDeploymentsOutputDownloadUrls(*value);
  if (!urls) return Fail(urls.error());
  in.DeploymentOutputDownloadUrls = std::move(*urls);
  auto prev = jobDataURL(*value, "previous_stack_output_summary_download_url");
  if (!prev) return Fail(prev.error());
  // Stays empty when the member is absent. Execution then compares with no previous outputs, so
  // each current output counts as created.
  in.PreviousStackOutputURL = std::move(*prev);
  return in;
}

Result<std::shared_ptr<outputAggregationJob>> decodeOutputAggregationJob(
    const structs::Job& job, const workingDir& dir, const config::Config& agent_config) {
  if (!isAggregationJobType(job.Type)) {
    return Fail(fmt::format("unsupported job type {}", Quote(job.Type)));
  }
  const nlohmann::json& data = job.Data.JSON();
  auto aj = std::make_shared<outputAggregationJob>();
  // Pairs each required key with the member that receives it. All three must be non-empty strings;
  // the text of plan_mode is not checked against a list of modes, so an unknown mode runs like a
  // normal one.
  for (auto [key, field] :
       {std::pair{"stack_plan_operation_id", &outputAggregationJob::operationID},
        std::pair{"stack_id", &outputAggregationJob::stackID},
        std::pair{"plan_mode", &outputAggregationJob::planMode}}) {
    auto v = requiredJobDataText(data, key);
    if (!v) return Fail(v.error());
    (*aj).*field = std::move(*v);
  }
  // The token may be missing without failing the job, unlike the three texts above.
  aj->internalAPITokenValue = optionalJobDataText(data, "job_api_token");
  auto cfg = decodeConfigSourceInfo(jobDataMember(data, "config"));
  if (!cfg) return Fail(Errorf("invalid 'config' value: {}", cfg.error()));
  aj->config = std::move(*cfg);
  auto outputs = decodeOutputAggregationJobOutputs(jobDataMember(data, "outputs"));
  if (!outputs) return Fail(outputs.error());
  aj->outputs = std::move(*outputs);
  auto inputs = decodeOutputAggregationJobInputs(jobDataMember(data, "inputs"));
  if (!inputs) return Fail(inputs.error());
  aj->inputs = std::move(*inputs);

  // An absent timeout, or one that is not text, gives the 24 hours passed here; text that cannot
  // be parsed as a duration fails the decoding.
  auto d = jobDataTimeout(data, "24h");
  if (!d) return Fail(d.error());
  aj->timeout = *d;
  aj->features = job.Features;
  aj->workDir = dir;
  // The job token goes only to the agent's own service; an unusable address sends it nowhere.
  if (auto service = url::Parse(agent_config.Address); service)
    aj->serviceURL = std::move(*service);
  return aj;
}

// --- change summary ---

bool jsonValuesEqual(const nlohmann::json& a, const nlohmann::json& b) {
  // Has to come before the type check, because the JSON library keeps signed, unsigned and
  // floating numbers as different types and 1 against 1.0 would stop there. Large integers meet at
  // double precision: 9007199254740992 and 9007199254740993 count as equal.
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  // From here on kinds must match, so "1" differs from 1, null from false and {} from [].
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // With equal sizes, finding each key of `a` in `b` is enough: `b` has no room for a key that
    // `a` lacks.
    for (const auto& [k, v] : a.items()) {
      auto it = b.find(k);
      if (it == b.end() || !jsonValuesEqual(v, *it)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    // Position counts in arrays, so [1,2] and [2,1] differ.
    for (size_t i = 0; i < a.size(); ++i) {
      if (!jsonValuesEqual(a[i], b[i])) return false;
    }
    return true;
  }
  // Only values without members get here, such as strings, booleans and nulls.
  return a == b;
}

// For previous {a:1, b:2} and current {b:3, c:4} the result is a "delete", b "update" from 2 to 3
// and c "create". The first loop handles the names in `current` and the second only names missing
// there, so no name is entered twice.
publishedOutputChanges publishedOutputChangeSummary(const outputValueMap& current,
                                                    const outputValueMap& previous) {
  publishedOutputChanges out;
  for (const auto& [name, value] : current) {
    auto prev = previous.find(name);
    if (prev == previous.end()) {
      // Null is also a possible value of an output, so a null Before does not by itself mean that
      // the output was absent; Action tells the two apart.
      out.emplace(name,
                  publishedOutputChange{.Action = "create", .Before = nullptr, .After = value});
    } else if (!jsonValuesEqual(prev->second, value)) {
      out.emplace(
          name, publishedOutputChange{.Action = "update", .Before = prev->second, .After = value});
    }
  }
  for (const auto& [name, value] : previous) {
    if (!current.contains(name)) {
      out.emplace(name,
                  publishedOutputChange{.Action = "delete", .Before = value, .After = nullptr});
    }
  }
  return out;
}

// --- result ---

namespace {

// The levels of arrays and objects of a value read within the JSON rules' depth (so the recursion
// is bounded too).
size_t jsonNestingDepth(const nlohmann::json& v) {
  // A scalar counts 0, an empty array or object 1, and {"k":[1,2]} counts 2.
  if (!v.is_structured()) return 0;
  size_t deepest = 0;
  for (const auto& e : v) deepest = std::max(deepest, jsonNestingDepth(e));
  return deepest + 1;
}

// The arrays and objects of the job status around a value of the output diff:
// {"job":{"data":{"published_output_diff":{"name":{"Before":
constexpr size_t kStatusDiffLevels = 5;

}  // namespace

// Holds what the run itself gathered. The warnings that forAgentResponse adds for changes it
// leaves out go into a copy and do not appear here.
std::vector<orchestrate::JobDiagnostic> outputAggregationJobResult::diagnostics() const {
  return jobDiagnosticsOf(diags, workDir);
}

// The id, diagnostics and count are written as text and parsed back, and the diff, already a JSON
// value, is attached afterwards. Working on a copy of the diagnostics means that a second call
// does not add the same warnings twice.
Result<structs::JSONMap> outputAggregationJobResult::forAgentResponse() const {
  // A change whose value would take the status past the JSON rules' depth, which no reader of
  // the status takes, is left out of the diff and named by a warning with the limit.
  sourcebundle::Diagnostics all = diags;
  // An explicit object, so that a comparison without changes is reported as {} and not as null.
  nlohmann::json diff = nlohmann::json::object();
  if (publishedOutputDiff) {
    // The depth left for a value once the levels around it are taken off. A value of exactly this
    // depth fills the limit and is kept; one level more is dropped.
    const size_t room = zvk::json::kMaxNestingDepth - kStatusDiffLevels;
    for (const auto& [name, c] : *publishedOutputDiff) {
      // The deeper side decides. The null side of a "create" or "delete" counts 0, so those are
      // measured by their one value.
      const size_t depth = std::max(jsonNestingDepth(c.Before), jsonNestingDepth(c.After));
      if (depth > room) {
        all.push_back(std::make_shared<const diagnostics::sourcelessDiagnostic>(
            sourcebundle::DiagWarning, "Published output change left out of the job status",
            fmt::format("The change of the published output {} cannot be reported: its value "
                        "nests {} levels of arrays and objects, more than the {} that fit at its "
                        "place in the status within the JSON depth limit of {}.",
                        Quote(name), depth, room, zvk::json::kMaxNestingDepth),
            diagnostics::DiagnosticExtraOrigin{"internal"}));
        // Only the diff loses the change: the published count and the uploaded summary still
        // include the output.
        continue;
      }
      diff[name] = nlohmann::json{{"Action", c.Action}, {"Before", c.Before}, {"After", c.After}};
    }
  }
  std::string text;
  zvk::json::Writer w(text);
  w.BeginObject().Key("stack_aggregate_outputs_id").String(operationID);
  // The bundle is opened even without diagnostics: one that cannot be opened is reported.
  writeResponseDiagnostics(w, all, workDir, /*always_open_bundle=*/true);
  w.Key("published_output_count").Int(publishedOutputCount);
  w.EndObject();
  // Checked before the text is parsed, since the parser throws on malformed input.
  if (auto st = w.status(); !st) return Fail(st.error());
  nlohmann::json out = nlohmann::json::parse(text);
  // Left out altogether when nothing was compared, so that a reader can tell a run that ended
  // early from one that found no changes.
  if (publishedOutputDiff) out["published_output_diff"] = std::move(diff);
  return structs::JSONMap::FromJSON(out);
}

// Stores the crash as an error diagnostic with the stack trace as its detail, so it reaches both
// diagnostics() and forAgentResponse().
void outputAggregationJobResult::ReportPanic(const zvcorerpc::Panic& panic) {
  diags.push_back(std::make_shared<const diagnostics::sourcelessDiagnostic>(
      sourcebundle::DiagError,
      fmt::format("Detected crash in {} while aggregating outputs", panic.Name), panic.StackTrace,
      diagnostics::DiagnosticExtraOrigin{"internal"}));
}

// Each output becomes an entry like "sum":{"name":"sum","value":42,"source_range":{...}}. A value
// that cannot be written fails the whole document, and no partial text is returned.
Result<std::string> marshalStackOutputs(const std::string& stack_id,
                                        const std::map<std::string, publishedOutput>& outputs) {
  std::string text;
  zvk::json::Writer w(text);
  w.BeginObject().Key("version").String("v1").Key("type").String("stack_outputs");
  w.Key("stack_id").String(stack_id).Key("published_outputs").BeginObject();
  for (const auto& [name, o] : outputs) {
    w.Key(name).BeginObject().Key("name").String(o.Name).Key("value");
    // Numbers as statuses write them: 1 and 9007199254740992, not 1.0 and 9.007199254740992e+15.
    if (!o.Value) {
      // An output without a value is still listed, as null, which is also what it counts as in the
      // comparison with the previous summary.
      w.Null();
    } else if (auto r = zvk::json::WriteValue(w, *o.Value); !r) {
      return Fail(r.error());
    }
    w.Key("source_range").BeginObject().Key("Filename").String(o.SourceRange.Filename.str());
    w.Key("Start");
    writeAggPos(w, o.SourceRange.Start);
    w.Key("End");
    writeAggPos(w, o.SourceRange.End);
    // Closes "source_range" and then the output's own entry; the pair after the loop closes
    // "published_outputs" and the document.
    w.EndObject().EndObject();
  }
  w.EndObject().EndObject();
  // The chained writer calls are not checked one by one, so the writer's state is asked once
  // before the text is handed out.
  if (auto st = w.status(); !st) return Fail(st.error());
  return text;
}

// --- execution ---

executeOutcome executeOutputAggregationJob(const Context& ctx, const telemetry::Telemetry& tel,
                                           const outputAggregationJob& job,
                                           const jobTimeLimit& time_limit) {
  // The downloads below take run_ctx and not ctx, so they all share one time limit instead of
  // getting one each.
  auto [run_ctx, cancel] = time_limit(ctx, job.timeout);
  // Cancels on each way out of the function, so that an early return does not leave the timer
  // running.
  deferred stop_timer([cancel = cancel] { cancel(); });
  auto result =
      std::make_shared<outputAggregationJobResult>(job.operationID, job.workDir, job.features);
  // Attaches the result to each failure, so diagnostics gathered up to that point are returned
  // along with the error.
  auto fail = [&](Error e) { return executeOutcome{.result = result, .err = std::move(e)}; };

  auto archive = requestSourceBundleArchive(run_ctx, tel, job.config.sourceBundleURL);
  if (!archive) return fail(Errorf("requesting source code bundle: {}", archive.error()));
  // Declared after stop_timer and therefore destroyed before it: the archive is closed while the
  // context is still live.
  deferred close_archive([&archive] { (void)(*archive)->Close(); });
  slug::ReaderOf reader(**archive);
  auto bundle = job.workDir.ExtractSourceBundleArchive(reader);
  if (!bundle) return fail(Errorf("extracting source code bundle: {}", bundle.error()));

  auto cfg = loadDeployConfig(job.config.sources.deployConfig, *bundle, job.features);
  // Moved into the result before the error is looked at, since they may be what explains it.
  for (auto& d : cfg.diags) result->diags.push_back(std::move(d));
  if (cfg.err) {
    // Passed on bare, without a prefix: this error only says that the diagnostics hold the reason.
    if (cfg.err->SameAs(errDiagnostics)) return fail(errDiagnostics);
    return fail(Errorf("loading deployment configuration: {}", *cfg.err));
  }
  // Loading can return no error and still leave error diagnostics. Those end the run before any
  // output document is fetched, while warnings let it go on.
  for (const auto& d : result->diags) {
    if (d->Severity() == sourcebundle::DiagError) return fail(errDiagnostics);
  }

  outputValueMap previous;
  if (job.inputs.PreviousStackOutputURL) {
    auto summary = fetchStackOutputSummary(run_ctx, tel, job.inputs.PreviousStackOutputURL,
                                           job.internalAPITokenValue, job.serviceURL);
    if (!summary) return fail(summary.error());
    // A successful fetch without a summary is treated like a job without the URL: there are no
    // previous outputs.
    if (*summary) {
      for (const auto& [name, value] : (*summary)->publishedOutputs->items()) {
        previous.emplace(name, value);
      }
    }
  }

  // Comes after the configuration is loaded, so a broken configuration fails this mode too. No
  // deployment document is fetched and nothing is evaluated; publishedOutputs stays empty, and
  // each previous output becomes a "delete".
  if (job.planMode == "destroy") {
    result->publishedOutputDiff = publishedOutputChangeSummary({}, previous);
    return {.result = result, .err = std::nullopt};
  }

  // Filled completely before the first expression is evaluated, because a published output may
  // refer to several deployments.
  auto scope = std::make_shared<publishedOutputExpressionScope>();
  for (const url::URL& u : job.inputs.DeploymentOutputDownloadUrls) {
    auto doc = fetchDeploymentOutputs(run_ctx, tel, u, job);
    if (!doc) return fail(Errorf("fetching deployment outputs: {}", doc.error()));
    if (!*doc) {
      tel.LogWarn(
          "No deployment outputs in downloaded content. Output aggregation op requires "
          "deployment output values");
      // The deployment stays undeclared in the scope. This does no harm unless an expression
      // refers to it, which then gives an error diagnostic.
      continue;
    }
    // An output that cannot be read is named; the published outputs that do not use it go on.
    for (const auto& [output, err] : (*doc)->unreadable) {
      result->diags.push_back(std::make_shared<const diagnostics::sourcelessDiagnostic>(
          sourcebundle::DiagWarning, "Unreadable deployment output",
          fmt::format("The output {} of deployment {} cannot be read: {}.", Quote(output),
                      Quote((*doc)->name), err.Message()),
          diagnostics::DiagnosticExtraOrigin{"internal"}));
    }
    // A later document replaces the earlier one as a whole and is not merged with it: after {x:1,
    // n:"old"} and then {x:2}, the deployment has no n.
    scope->deploymentOutputs.insert_or_assign((*doc)->name, (*doc)->values);
  }

  std::map<std::string, publishedOutput> outputs;
  for (const auto& [name, decl] : cfg.value->PublishedOutputs) {
    auto [output, diags] =
        evaluatePublishedOutputValues({.decl = decl, .exprScope = scope, .features = job.features});
    // All diagnostics of this output are collected before the run is given up, but outputs later
    // in the order are not evaluated. As the result's outputs are set only after the loop, a
    // failed run reports a count of 0 and no diff.
    bool has_error = false;
    for (auto& d : diags) {
      has_error = has_error || d->Severity() == sourcebundle::DiagError;
      result->diags.push_back(std::move(d));
    }
    if (has_error) return fail(errDiagnostics);
    // An output can be missing without an error. It is then neither counted nor uploaded, and
    // shows as a "delete" if the previous summary had it.
    if (output) outputs.insert_or_assign(name, std::move(*output));
  }

  outputValueMap current;
  for (const auto& [name, o] : outputs)
    current.emplace(name, o.Value ? *o.Value : nlohmann::json(nullptr));
  // Must be read before the next statement moves the map away.
  result->publishedOutputCount = static_cast<int64_t>(outputs.size());
  result->publishedOutputs = std::move(outputs);
  result->publishedOutputDiff = publishedOutputChangeSummary(current, previous);
  return {.result = result, .err = std::nullopt};
}

// --- signal ---

Result<stackSignal> decodeOutputAggregationJobSignal(const structs::JobSignal& signal) {
  if (!isAggregationJobType(signal.JobType)) {
    return Fail(fmt::format("incorrect job type {}", Quote(signal.JobType)));
  }
  // The kind below is fixed to cancel, so each type this helper accepts, "force-cancel" included,
  // ends up as the same signal.
  auto id = decodeCancelSignalData(signal.Data.JSON(), "stack_plan_operation_id");
  if (!id) return Fail(id.error());
  return stackSignal{.type = signalType::cancel, .operationID = std::move(*id)};
}

// --- kind ---

jobKind outputAggregationJobKind(const jobTimeLimit& time_limit) {
  jobKind k;
  k.jobTypeName = "stack_aggregate_outputs";
  // The lambda is needed for its return type: it widens the pointer to the decoded job to one to
  // the base class.
  k.decodeJob = [](const structs::Job& job, const workingDir& dir,
                   const config::Config& cfg) -> Result<std::shared_ptr<stackJob>> {
    return decodeOutputAggregationJob(job, dir, cfg);
  };
  // Captures the time limit by copy, because the kind lives on after the reference parameter is
  // gone. The cast to a reference throws if the job did not come from this kind's decodeJob.
  k.executeJob = [time_limit](const Context& ctx, const telemetry::Telemetry& tel, stackJob& job,
                              Sender&, const std::string&) {
    return executeOutputAggregationJob(ctx, tel, dynamic_cast<outputAggregationJob&>(job),
                                       time_limit);
  };
  k.decodeSignal = decodeOutputAggregationJobSignal;
  // The signal's content is not looked at, since decodeSignal produces cancel signals only.
  k.handleSignal = [](const Context&, const telemetry::Telemetry&, const stackSignal&,
                      activeJob& active) -> Result<void> {
    active.Cancel();
    return {};
  };
  // Relies on executeJob having filled this same result. After a destroy run its outputs are
  // empty, so an empty summary replaces the previous one at the upload address.
  k.saveResultArtifactsOnSuccess = [](const Context& ctx, const telemetry::Telemetry& tel,
                                      stackJob& job, stackJobResult& result,
                                      Sender&) -> Result<void> {
    auto& aj = dynamic_cast<outputAggregationJob&>(job);
    auto& ar = dynamic_cast<outputAggregationJobResult&>(result);
    auto doc = marshalStackOutputs(aj.stackID, ar.publishedOutputs);
    if (!doc) return Fail(doc.error());
    // The job token is not among the arguments, unlike in the downloads, so the upload address has
    // to be enough by itself.
    return putBytesToURL(ctx, tel, std::move(*doc), aj.outputs.AggregatedStackOutputURL,
                         "application/json");
  };
  k.execEvents = {.Started = &EvtApplyStarted,
                  .Completed = &EvtApplyComplete,
                  .OrchestrationEventType = "output_aggregation"};
  return k;
}

}  // namespace zvk::stacks
