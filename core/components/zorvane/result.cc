/*
 * Encodes an operation's result as status data, holds the version thresholds, and builds and fills
 * the CLI configuration templates. Templates are made in two stages: fmt puts in the alias host
 * once and leaves the {{.Name}} placeholders, then RenderTemplate replaces those on each call with
 * escaped values. Thresholds and finished templates are function-local statics, built at first use
 * and shared by reference afterwards.
 */
#include "core/components/zorvane/result.h"

#include <fmt/format.h>

#include "buildsettings/buildsettings.h"
#include "lib/json/writer.h"

namespace zvk::zorvane {
namespace {

record::RawJSON Int(int64_t v) { return record::RawJSON{std::to_string(v)}; }
record::RawJSON Bool(bool v) { return record::RawJSON{v ? "true" : "false"}; }
record::RawJSON Str(std::string_view s) {
  record::RawJSON out;
  json::AppendString(out.text, s);
  return out;
}
template <class T, class F>
record::RawJSON Encoded(const T& v, F write) {
  record::RawJSON out;
  json::Writer w(out.text);
  write(w, v);
  return out;
}

// Only called with the fixed texts below, which parse.
version::Version MustVersion(std::string_view text) { return *version::NewVersion(text); }

}  // namespace

// The summary counts and the two policy results are added whatever the operation is; the chain
// after them adds keys for one operation at most. An "apply" with no optional set therefore gives
// an empty map, not zero counts.
std::map<std::string, record::RawJSON> statusData(const operationResult& r) {
  std::map<std::string, record::RawJSON> d;
  if (r.summary) {
    d["resource_additions"] = Int(r.summary->Resources.Additions);
    d["resource_changes"] = Int(r.summary->Resources.Changes);
    d["resource_destructions"] = Int(r.summary->Resources.Destructions);
    d["resource_imports"] = Int(r.summary->Resources.Imports);
    d["action_invocations"] = Int(r.summary->ActionInvocations);
  }
  auto policy = [](json::Writer& w, const zvpolicy::ZvPolicyEvaluationResult& p) {
    zvpolicy::WriteJSON(w, p);
  };
  if (r.zvPolicyEvaluationResult) {
    d["zv_policy_evaluation_result"] = Encoded(*r.zvPolicyEvaluationResult, policy);
  }
  if (r.initZvPolicyEvaluationResult) {
    d["init_zv_policy_evaluation_result"] = Encoded(*r.initZvPolicyEvaluationResult, policy);
  }
  // Both plan flags are written even when false. The later branches also test their optional,
  // which is what makes the dereferences inside them valid.
  if (r.operation == "plan") {
    d["has_changes"] = Bool(r.changes);
    d["generated_configuration"] = Bool(r.generatedConfiguration);
  } else if (r.operation == "test" && r.tests) {
    d["test_status"] = Str(r.tests->TestStatus);
    d["tests_passed"] = Int(r.tests->TestsPassed);
    d["tests_failed"] = Int(r.tests->TestsFailed);
    d["tests_errored"] = Int(r.tests->TestsErrored);
    d["tests_skipped"] = Int(r.tests->TestsSkipped);
  } else if (r.operation == "test_cleanup" && r.testCleanupSummary) {
    d["result_summary"] = Encoded(
        *r.testCleanupSummary, [](json::Writer& w, const auto& s) { metadata::WriteJSON(w, s); });
  } else if (r.operation == "query" && r.query) {
    d["resources_discovered"] = Int(r.query->ResourcesDiscovered);
    d["list_completions"] =
        Encoded(r.query->ListCompletions, [](json::Writer& w, const auto& list) {
          // The array is opened outside the loop, so a query without completions gives [].
          w.BeginArray();
          for (const metadata::ListComplete& c : list) {
            w.BeginObject();
            w.Key("address").String(c.Address);
            w.Key("resource_type").String(c.ResourceType);
            w.Key("total").Int(c.Total);
            w.EndObject();
          }
          w.EndArray();
        });
  }
  return d;
}

const version::Version& minimumZorvaneVersion() {
  static const version::Version v = MustVersion("0.9.1");
  return v;
}
const version::Version& minimumInitJsonFlagVersion() {
  static const version::Version v = MustVersion("1.9.0");
  return v;
}
const version::Version& minimumModulesCmdVersion() {
  static const version::Version v = MustVersion("1.10.0");
  return v;
}
// Constraints rather than a single Version, because one release inside the range is excluded. Both
// terms must hold: 1.10.0 passes, 1.11.0-alpha20241106 does not.
const version::Constraints& minimumEphemeralValuesVersion() {
  static const version::Constraints c =
      *version::NewConstraint(">= 1.10.0-rc1, !=1.11.0-alpha20241106");
  return c;
}
const version::Version& minimumZVPolicyZorvaneVersion() {
  static const version::Version v = MustVersion("1.13.0-policy20250601");
  return v;
}
const version::Version& minimumQueryZorvaneVersion() {
  static const version::Version v = MustVersion("1.13.0-alpha20250708");
  return v;
}
const version::Version& minZorvaneActionInvocationVersion() {
  static const version::Version v = MustVersion("1.14.0-alpha");
  return v;
}
const version::Version& minGitVersion() {
  static const version::Version v = MustVersion("2.3");
  return v;
}

// Get gives null when the key is absent and also when it holds another type, such as the version
// as a string; both count as no support.
bool zorvaneVersionSupportsActionInvocation(step::ProcessData& data) {
  const version::Version* v = data.Get<version::Version>("zorvane-version");
  return v && v->GreaterThanOrEqual(minZorvaneActionInvocationVersion());
}

// The braces are doubled twice: fmt reduces {{{{.Token}}}} to {{.Token}}, which RenderTemplate
// fills later. The alias host and the real host get the same token.
const std::string& credentialsTemplate() {
  static const std::string t = fmt::format(
      "\ncredentials \"{0}\" {{\n  token = \"{{{{.Token}}}}\"\n}}\n\n"
      "credentials \"{{{{.Host}}}}\" {{\n  token = \"{{{{.Token}}}}\"\n}}",
      buildsettings::kCLIAliasHost);
  return t;
}

namespace {
constexpr std::string_view kRegistryServices =
    "    \"modules.v1\"   = \"https://{{.Host}}/api/registry/v1/modules/\"\n"
    "    \"providers.v1\" = \"https://{{.Host}}/api/registry/v1/providers/\"\n";
constexpr std::string_view kProxyServices =
    "    \"state.v2\"     = \"http://{{.ProxyHost}}/api/v2/\"\n"
    "    \"zvx.v2\"       = \"http://{{.ProxyHost}}/api/v2/\"\n"
    "    \"zvx.v2.1\"     = \"http://{{.ProxyHost}}/api/v2/\"\n"
    "    \"zvx.v2.2\"     = \"http://{{.ProxyHost}}/api/v2/\"\n";

// Label and service lines are passed as arguments, so fmt does not reread their braces and a label
// such as {{.Host}} survives as a placeholder.
std::string HostBlock(std::string_view label, bool proxy) {
  return fmt::format("host \"{}\" {{\n  services = {{\n{}{}  }}\n}}\n", label,
                     proxy ? kProxyServices : "", kRegistryServices);
}
}  // namespace

const std::string& hostTemplate() {
  static const std::string t = fmt::format("\n{}", HostBlock(buildsettings::kCLIAliasHost, false));
  return t;
}

const std::string& proxyHostTemplate() {
  static const std::string t = fmt::format("\n{}\n{}", HostBlock("{{.Host}}", true),
                                           HostBlock(buildsettings::kCLIAliasHost, true));
  return t;
}

Result<std::string> RenderTemplate(std::string_view tmpl, const templateData& data) {
  std::string out;
  out.reserve(tmpl.size() + 64);
  while (!tmpl.empty()) {
    std::size_t open = tmpl.find("{{.");
    if (open == std::string_view::npos) {
      out.append(tmpl);
      break;
    }
    out.append(tmpl.substr(0, open));
    tmpl.remove_prefix(open);
    std::size_t close = tmpl.find("}}");
    if (close == std::string_view::npos) return Fail("unterminated template placeholder");
    // The text now starts at the opener, so close is at least 3. For {{.Host}} close is 7: the
    // name is the 4 characters from position 3, and 9 characters are then dropped.
    std::string_view name = tmpl.substr(3, close - 3);
    tmpl.remove_prefix(close + 2);
    const std::string* value = name == "Host"        ? &data.Host
                               : name == "Token"     ? &data.Token
                               : name == "ProxyHost" ? &data.ProxyHost
                                                     : nullptr;
    if (!value) return Fail(fmt::format("unknown template placeholder {}", name));
    // Placeholders are searched for in the template alone, so a value that itself contains
    // {{.Host}} comes out as text and is not filled in again.
    for (std::size_t i = 0; i < value->size(); ++i) {
      char c = (*value)[i];
      // Without the cast, the bytes of non-ASCII UTF-8 text would be negative where char is
      // signed, and would be refused as below 0x20.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        // The value itself is never shown: the token is a secret.
        return Fail(fmt::format("template value {} holds a control character", name));
      }
      // A $ or % is doubled only right before an opening brace: ${x} becomes $${x}, while $5 stays
      // as it is. The bound on i + 1 keeps the look-ahead inside the value.
      if (c == '\\' || c == '"') {
        out.push_back('\\');
        out.push_back(c);
      } else if ((c == '$' || c == '%') && i + 1 < value->size() && (*value)[i + 1] == '{') {
        out.push_back(c);  // "$${" and "%%{" are a literal "${" and "%{"
        out.push_back(c);
      } else {
        out.push_back(c);
      }
    }
  }
  return out;
}

}  // namespace zvk::zorvane
