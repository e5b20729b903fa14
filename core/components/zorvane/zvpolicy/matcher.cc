/*
 * Decodes the JSON lines marked as policy output, folds them into nested groups, then turns each
 * policy's group into an outcome and writes the whole as JSON. Write cuts incoming bytes into
 * lines for Line, which fills the groups; Result drains the buffer through the same Line and has
 * Finish condense each policy. Statuses meet in Combine, which keeps the higher-ranked one, so
 * arrival order does not alter a combined status. The hash maps of groups serve lookup only: the
 * order vectors beside them fix the output order to first appearance, and both must grow together.
 */
#include "core/components/zorvane/zvpolicy/matcher.h"

#include <array>

#include "lib/json/value.h"
#include "lib/record/decode.h"
#include "lib/record/record.h"

namespace zvk::zvpolicy {
namespace {

struct pos {
  int64_t line = 0, column = 0, byte = 0;
  // Ties JSON keys to members for the decoding in Line; nested structs are reached through the
  // tables of the structs that hold them.
  static constexpr auto Fields() {
    return std::make_tuple(Field("line", &pos::line, R"(json:"line")"),
                           Field("column", &pos::column, R"(json:"column")"),
                           Field("byte", &pos::byte, R"(json:"byte")"));
  }
};
struct range {
  std::string filename;
  pos start, end;
  static constexpr auto Fields() {
    return std::make_tuple(Field("filename", &range::filename, R"(json:"filename")"),
                           Field("start", &range::start, R"(json:"start")"),
                           Field("end", &range::end, R"(json:"end")"));
  }
};
struct snippet {
  std::string code, context;
  int64_t highlight_end_offset = 0, highlight_start_offset = 0, start_line = 0;
  // Stays JSON text at decoding, so ReadValues can pick it apart later and tolerate shapes it does
  // not expect.
  record::RawJSON values;
  static constexpr auto Fields() {
    using R = snippet;
    return std::make_tuple(
        Field("code", &R::code, R"(json:"code")"),
        Field("context", &R::context, R"(json:"context")"),
        Field("highlight_end_offset", &R::highlight_end_offset, R"(json:"highlight_end_offset")"),
        Field("highlight_start_offset", &R::highlight_start_offset,
              R"(json:"highlight_start_offset")"),
        Field("start_line", &R::start_line, R"(json:"start_line")"),
        Field("values", &R::values, R"(json:"values")"));
  }
};
struct policyInfo {
  std::string target_address, message;
  // The trailing underscore keeps the members range_ and snippet_ from clashing with the types
  // range and snippet used in the same class.
  range policy_range, range_;
  snippet policy_snippet, snippet_;
  static constexpr auto Fields() {
    using R = policyInfo;
    return std::make_tuple(Field("target_address", &R::target_address, R"(json:"target_address")"),
                           Field("message", &R::message, R"(json:"message")"),
                           Field("policy_range", &R::policy_range, R"(json:"policy_range")"),
                           Field("policy_snippet", &R::policy_snippet, R"(json:"policy_snippet")"),
                           Field("range", &R::range_, R"(json:"range")"),
                           Field("snippet", &R::snippet_, R"(json:"snippet")"));
  }
};
struct policyMetadata {
  std::string policy_name, policy_set_name, enforcement_level, file_name;
  int64_t enforce_index = 0;
  static constexpr auto Fields() {
    using R = policyMetadata;
    return std::make_tuple(
        Field("policy_name", &R::policy_name, R"(json:"policy_name")"),
        Field("policy_set_name", &R::policy_set_name, R"(json:"policy_set_name")"),
        Field("enforcement_level", &R::enforcement_level, R"(json:"enforcement_level")"),
        Field("file_name", &R::file_name, R"(json:"file_name")"),
        Field("enforce_index", &R::enforce_index, R"(json:"enforce_index")"));
  }
};
struct policyDiagnostic {
  std::string severity, summary, detail;
  range policy_range, range_;
  snippet policy_snippet, snippet_;
  static constexpr auto Fields() {
    using R = policyDiagnostic;
    return std::make_tuple(Field("severity", &R::severity, R"(json:"severity")"),
                           Field("summary", &R::summary, R"(json:"summary")"),
                           Field("policy_range", &R::policy_range, R"(json:"policy_range")"),
                           Field("policy_snippet", &R::policy_snippet, R"(json:"policy_snippet")"),
                           Field("range", &R::range_, R"(json:"range")"),
                           Field("snippet", &R::snippet_, R"(json:"snippet")"),
                           Field("detail", &R::detail, R"(json:"detail")"));
  }
};
// One decoded log line. The type decides whether Line reads policy_info or policy_diagnostic, and
// the resource name comes from the top-level target_address, not from the one inside policy_info.
struct zvPolicyLog {
  std::string policy, level;
  policyInfo policy_info;
  policyMetadata policy_metadata;
  policyDiagnostic policy_diagnostic;
  std::string type, target_address, result;
  static constexpr auto Fields() {
    using R = zvPolicyLog;
    return std::make_tuple(
        Field("policy", &R::policy, R"(json:"@policy")"),
        Field("level", &R::level, R"(json:"@level")"),
        Field("policy_info", &R::policy_info, R"(json:"policy_info")"),
        Field("policy_metadata", &R::policy_metadata, R"(json:"policy_metadata")"),
        Field("policy_diagnostic", &R::policy_diagnostic, R"(json:"policy_diagnostic")"),
        Field("type", &R::type, R"(json:"type")"),
        Field("target_address", &R::target_address, R"(json:"target_address")"),
        Field("result", &R::result, R"(json:"result")"));
  }
};

// The empty status of a fresh group ranks 0, below the four named ones, so the first mapped status
// replaces it. A pass outranks "unknown".
int Rank(std::string_view status) {
  if (status == "errored") return 4;
  if (status == "failed") return 3;
  if (status == "passed") return 2;
  if (status == "unknown") return 1;
  return 0;
}

// Replaces status only on a strictly higher rank: from "passed" (2), "failed" (3) takes over, and
// a later "unknown" (1) changes nothing.
void Combine(std::string& status, const std::string& next) {
  if (Rank(next) > Rank(status)) status = next;
}

// An empty or unlisted result counts as "errored", the highest rank, so it cannot be hidden by a
// pass.
std::string MapResult(std::string_view result) {
  if (result == "AllowResult") return "passed";
  if (result == "DenyResult") return "failed";
  if (result == "UnknownResult") return "unknown";
  return "errored";
}

// Empty text, text that does not parse and a root that is not an array all give an empty list.
// Elements that are not objects are skipped, while an object without a string traversal is kept
// with an empty one.
std::vector<value> ReadValues(const record::RawJSON& raw) {
  std::vector<value> out;
  if (raw.text.empty()) return out;
  auto doc = json::Document::ParseView(raw.text);
  if (!doc || !doc->root().IsArray()) return out;
  for (json::Value e : doc->root().elements()) {
    if (!e.IsObject()) continue;
    value v;
    if (auto t = e.Find("traversal"); t && t->IsString()) v.Traversal.assign(t->AsString());
    // Copies the statement as JSON text, whatever its kind. Without the key the member keeps its
    // default "null", which is still valid JSON when written out.
    if (auto s = e.Find("statement")) v.Statement.assign(s->Raw());
    out.push_back(std::move(v));
  }
  return out;
}

void WriteValues(json::Writer& w, const std::vector<value>& values) {
  w.BeginArray();
  for (const value& v : values) {
    w.BeginObject();
    w.Key("traversal").String(v.Traversal);
    // Statement already is JSON text, so it goes out raw; String would quote it a second time.
    w.Key("statement").Raw(v.Statement);
    w.EndObject();
  }
  w.EndArray();
}

void StringIf(json::Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}
// Zero stands for "not given": a start line of 0 leaves no key in the output.
void IntIf(json::Writer& w, std::string_view key, int64_t v) {
  if (v != 0) w.Key(key).Int(v);
}

}  // namespace

// The later initializers read telemetry_, not t, which has been moved from by then. This relies on
// telemetry_ being declared before buffer_ and lifecycleTimer_ in the class.
ZvPolicyLogMatcher::ZvPolicyLogMatcher(telemetry::Telemetry t)
    : telemetry_(std::move(t)),
      buffer_(telemetry_.logger() ? telemetry_.logger()->mvlog() : mvlog::Default()),
      lifecycleTimer_(telemetry_.StartTimer("zvpolicy_matcher_total_duration")) {}

ZvPolicyLogMatcher NewZvPolicyLogMatcher(telemetry::Telemetry t,
                                         const std::vector<ZvPolicySet>& sets) {
  ZvPolicyLogMatcher m(std::move(t));
  for (const ZvPolicySet& s : sets) {
    // When two sets share a name, the later one's outcome identifier wins.
    m.policySetOutcomeIDMap_[s.Name] = s.PolicySetOutcomeID;
    if (m.policyEvaluationID_.empty()) m.policyEvaluationID_ = s.PolicyEvaluationID;
  }
  return m;
}

zvk::Result<size_t> ZvPolicyLogMatcher::Write(std::string_view bytes) {
  const metrics::Timer timer = telemetry_.StartTimer("zvpolicy_log_processing");
  // Line reads only lines with "@policy" in quotes; the search looks for the rarer "@" first.
  static constexpr std::array<std::string_view, 1> kPolicyMarks = {"@policy\""};
  // The mark has only the closing quote, so Line checks again for the fully quoted key before it
  // decodes.
  buffer_.FeedMarked(bytes, kPolicyMarks, [this](std::string_view line) {
    Line(line);
    return true;
  });
  timer.Record();
  return bytes.size();
}

void ZvPolicyLogMatcher::Line(std::string_view line) {
  // Policy lines carry "@policy"; most output lines do not and are not parsed at all.
  if (line.empty() || line.find("\"@policy\"") == std::string_view::npos) return;
  zvPolicyLog l;
  // The flag is compared as the string "true"; a line that fails to decode is dropped and leaves
  // the groups untouched.
  if (!record::DecodeText(line, l) || l.policy != "true") return;
  const policyMetadata& meta = l.policy_metadata;
  // A diagnostic that names no policy set is taken as a failed setup. It joins no group, a later
  // one overwrites it, and Result returns it in place of all groups.
  if (l.type == "policy_diagnostic" && meta.policy_set_name.empty()) {
    evaluationError_ = ZvPolicyEvaluationError{"setup_error", l.policy_diagnostic.summary,
                                               l.policy_diagnostic.detail};
    return;
  }
  std::string outcome_id;
  // A set name missing from the map leaves the identifier empty, so the policies of all unknown
  // sets gather in one group under "".
  if (auto it = policySetOutcomeIDMap_.find(meta.policy_set_name);
      it != policySetOutcomeIDMap_.end()) {
    outcome_id = it->second;
  }
  auto [set_it, new_set] = policySetGroups_.try_emplace(outcome_id);
  policySetGroup& set = set_it->second;
  if (new_set) {
    set.OutcomeID = outcome_id;
    policySetOrder_.push_back(outcome_id);
  }
  auto [pol_it, new_policy] = set.Policies.try_emplace(meta.policy_name);
  policyGroup& policy = pol_it->second;
  // File name and enforcement level come from the policy's first line; later lines do not change
  // them.
  if (new_policy) {
    policy.OutcomeID = set.OutcomeID;
    policy.PolicyName = meta.policy_name;
    policy.FileName = meta.file_name;
    policy.EnforcementLevel = meta.enforcement_level;
    if (l.type == "policy_result") policy.Status = MapResult(l.result);
    set.Order.push_back(meta.policy_name);
  } else if (l.type == "policy_result") {
    Combine(policy.Status, MapResult(l.result));
  }
  // A result line speaks for the policy as a whole, so it must not open an enforcement block or a
  // resource.
  if (l.type == "policy_result") return;

  std::string status = MapResult(l.result);
  auto [block_it, new_block] = policy.Blocks.try_emplace(meta.enforce_index);
  enforceBlockGroup& block = block_it->second;
  // The block's first line supplies its snippet. Later info lines leave it alone, but a diagnostic
  // below overwrites it.
  if (new_block) {
    const snippet& s =
        l.type == "policy_info" ? l.policy_info.policy_snippet : l.policy_diagnostic.policy_snippet;
    block.Code = s.code;
    block.Context = s.context;
    block.StartLine = s.start_line;
  }
  // Lines without a target address share a resource named "", which Finish leaves out of its
  // resource lists.
  auto [res_it, new_res] = block.Resources.try_emplace(l.target_address);
  resourceGroup& res = res_it->second;
  if (new_res) {
    res.ResourceName = l.target_address;
    block.ResourceOrder.push_back(l.target_address);
  }
  Combine(res.ResultStatus, status);

  if (l.type == "policy_info") {
    const policyInfo& info = l.policy_info;
    if (!info.message.empty()) res.InfoMessages.push_back(info.message);
    res.Code = info.snippet_.code;
    res.StartLine = info.snippet_.start_line;
    res.FileName = info.range_.filename;
    std::vector<value> values = ReadValues(info.policy_snippet.values);
    // An info line without values keeps those from an earlier line, whereas a diagnostic below
    // replaces them even with an empty list.
    if (!values.empty()) res.Values = std::move(values);
  } else if (l.type == "policy_diagnostic") {
    const policyDiagnostic& d = l.policy_diagnostic;
    block.Code = d.policy_snippet.code;
    block.Context = d.policy_snippet.context;
    block.StartLine = d.policy_snippet.start_line;
    res.ErrorMessage = d.detail;
    res.Code = d.snippet_.code;
    res.StartLine = d.snippet_.start_line;
    res.FileName = d.range_.filename;
    res.Values = ReadValues(d.policy_snippet.values);
    // Status, summary and detail together identify a diagnostic within its block, so the same
    // problem on several resources becomes one entry. The NUL separators keep "ab" + "c" apart
    // from "a" + "bc".
    std::string key = status + '\0' + d.summary + '\0' + d.detail;
    auto [diag_it, new_diag] = block.Diagnostics.try_emplace(key);
    diagnosticGroup& diag = diag_it->second;
    if (new_diag) {
      diag.Status = status;
      diag.Summary = d.summary;
      diag.Detail = d.detail;
      block.DiagnosticOrder.push_back(key);
    }
    // Repeated lines for one resource must not list it twice under the diagnostic.
    if (std::find(diag.ResourceOrder.begin(), diag.ResourceOrder.end(), res.ResourceName) ==
        diag.ResourceOrder.end()) {
      diag.ResourceOrder.push_back(res.ResourceName);
    }
  }
}

// Builds one policy's outcome without changing the groups. Blocks are walked in ascending index,
// diagnostics and resources in order of first appearance.
ZvPolicyEvaluationOutcome ZvPolicyLogMatcher::Finish(const policyGroup& g) const {
  ZvPolicyEvaluationOutcome out{g.PolicyName, g.EnforcementLevel, g.Status, g.FileName, {}, {}};
  std::string inferred;
  for (const auto& [index, block] : g.Blocks) {
    for (const std::string& key : block.DiagnosticOrder) {
      const diagnosticGroup& dg = block.Diagnostics.at(key);
      // Runs before the keep test below, so even a diagnostic that is dropped counts towards the
      // inferred status.
      Combine(inferred, dg.Status);
      ZvPolicyDiagnostic d{block.Code, block.Context, block.StartLine, dg.Summary, "", {}};
      for (const std::string& name : dg.ResourceOrder) {
        if (name.empty()) continue;
        // The lookup finds its entry because Line creates the resource group before it lists the
        // name under a diagnostic.
        const resourceGroup& r = block.Resources.at(name);
        d.Resources.push_back(ZvPolicyDiagnosticResource{
            r.ResourceName, r.ErrorMessage, r.InfoMessages.empty() ? "" : r.InfoMessages.front(),
            r.Code, r.FileName, r.StartLine, r.Values});
      }
      // With no named resource to carry the message, the detail moves up to the diagnostic itself.
      if (d.Resources.empty()) d.ErrorMessage = dg.Detail;
      // Without resources a diagnostic needs a detail to be worth keeping. With resources it needs
      // a code, context or summary, unless the policy's own status is "errored" or "failed"; the
      // inferred status plays no part here.
      bool keep = d.Resources.empty()
                      ? !d.ErrorMessage.empty()
                      : (!d.Code.empty() || !d.Context.empty() || !d.Summary.empty() ||
                         g.Status == "errored" || g.Status == "failed");
      if (keep) out.Diagnostics.push_back(std::move(d));
    }
  }
  // A resource passes the policy when it passed in every enforcement block.
  if (!g.Blocks.empty()) {
    // Looking through the first block is enough: a resource absent from it cannot have passed in
    // every block.
    const enforceBlockGroup& first = g.Blocks.begin()->second;
    for (const std::string& name : first.ResourceOrder) {
      if (name.empty()) continue;
      ZvPolicyPassedResource passed{name, {}};
      bool all = true;
      for (const auto& [index, block] : g.Blocks) {
        auto it = block.Resources.find(name);
        if (it == block.Resources.end() || it->second.ResultStatus != "passed") {
          all = false;
          break;
        }
        // Gathers messages in block order; if a later block rules the resource out, passed is
        // discarded with them.
        passed.InfoMessages.insert(passed.InfoMessages.end(), it->second.InfoMessages.begin(),
                                   it->second.InfoMessages.end());
      }
      if (all) out.PassedResources.push_back(std::move(passed));
    }
  }
  // A status from result lines takes precedence. The inferred one rests on diagnostics alone, so a
  // policy seen only through info lines keeps an empty status.
  if (g.Status.empty()) out.Status = inferred;
  return out;
}

std::optional<ZvPolicyEvaluationResult> ZvPolicyLogMatcher::Result() {
  lifecycleTimer_.Record();
  // Must come before the checks below, since a line handed over only now can still set the error
  // or open the first group.
  buffer_.Finish([this](std::string_view line) {
    Line(line);
    return true;
  });
  // Tested ahead of the groups, so a setup error gives a result even when nothing was grouped.
  if (evaluationError_) return ZvPolicyEvaluationResult{policyEvaluationID_, evaluationError_, {}};
  if (policySetGroups_.empty()) return std::nullopt;
  ZvPolicyEvaluationResult r{policyEvaluationID_, std::nullopt, {}};
  for (const std::string& id : policySetOrder_) {
    const policySetGroup& set = policySetGroups_.at(id);
    ZvPolicySetsResult sr{id, {}};
    for (const std::string& name : set.Order) {
      ZvPolicyEvaluationOutcome o = Finish(set.Policies.at(name));
      // Drops a policy with nothing to report, such as one seen only through info lines with
      // "DenyResult": no status, no diagnostic, no pass. A set left without outcomes is dropped
      // too, so Results can be empty in a returned result.
      if (!o.Diagnostics.empty() || !o.PassedResources.empty() || !o.Status.empty()) {
        sr.Outcomes.push_back(std::move(o));
      }
    }
    if (!sr.Outcomes.empty()) r.Results.push_back(std::move(sr));
  }
  return r;
}

void WriteJSON(json::Writer& w, const ZvPolicyEvaluationResult& r) {
  w.BeginObject();
  w.Key("policy_evaluation_id").String(r.PolicyEvaluationID);
  if (r.Error) {
    w.Key("error").BeginObject();
    w.Key("type").String(r.Error->Type);
    w.Key("summary").String(r.Error->Summary);
    w.Key("detail").String(r.Error->Detail);
    w.EndObject();
  }
  // Written even when empty, so a setup error comes with "results":[].
  w.Key("results").BeginArray();
  for (const ZvPolicySetsResult& s : r.Results) {
    w.BeginObject();
    w.Key("policy_set_outcome_id").String(s.PolicySetOutcomeID);
    w.Key("outcomes").BeginArray();
    for (const ZvPolicyEvaluationOutcome& o : s.Outcomes) {
      w.BeginObject();
      w.Key("policy_name").String(o.PolicyName);
      w.Key("enforcement_level").String(o.EnforcementLevel);
      w.Key("status").String(o.Status);
      w.Key("file_name").String(o.FileName);
      if (!o.Diagnostics.empty()) {
        w.Key("diagnostics").BeginArray();
        for (const ZvPolicyDiagnostic& d : o.Diagnostics) {
          w.BeginObject();
          StringIf(w, "code", d.Code);
          StringIf(w, "context", d.Context);
          IntIf(w, "start_line", d.StartLine);
          StringIf(w, "summary", d.Summary);
          StringIf(w, "error_message", d.ErrorMessage);
          if (!d.Resources.empty()) {
            w.Key("resources").BeginArray();
            for (const ZvPolicyDiagnosticResource& res : d.Resources) {
              w.BeginObject();
              StringIf(w, "resource_name", res.ResourceName);
              StringIf(w, "error_message", res.ErrorMessage);
              StringIf(w, "info_message", res.InfoMessage);
              StringIf(w, "code", res.Code);
              StringIf(w, "file_name", res.FileName);
              IntIf(w, "start_line", res.StartLine);
              if (!res.Values.empty()) {
                w.Key("values");
                WriteValues(w, res.Values);
              }
              w.EndObject();
            }
            w.EndArray();
          }
          w.EndObject();
        }
        w.EndArray();
      }
      if (!o.PassedResources.empty()) {
        w.Key("passed_resources").BeginArray();
        for (const ZvPolicyPassedResource& p : o.PassedResources) {
          w.BeginObject();
          StringIf(w, "resource_name", p.ResourceName);
          if (!p.InfoMessages.empty()) {
            w.Key("info_messages").BeginArray();
            for (const std::string& m : p.InfoMessages) w.String(m);
            w.EndArray();
          }
          w.EndObject();
        }
        w.EndArray();
      }
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace zvk::zvpolicy
