#include "core/components/zorvane/run.h"

#include <fmt/format.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/components/zorvane/credentials.h"
#include "lib/base/gofmt.h"
#include "lib/errlist/errlist.h"
#include "lib/json/nlohmann.h"
#include "lib/json/writer.h"
#include "lib/pathx/pathx.h"
#include "lib/record/decode.h"
#include "lib/vsk/vsksyntax/public.h"

namespace zvk::zorvane {
namespace {

// One path component that names a directory or file of its own: not empty, no separator or NUL,
// not "." or "..".
bool IsOneComponent(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// The three identity-token checks of one kind, default record first, then each alias.
template <class Auth>
void CheckTokens(errlist::List& errs, std::string_view kind, const std::optional<Auth>& def,
                 const std::optional<std::vector<Auth>>& aliases) {
  if (def && def->IdentityToken.empty()) {
    errs.Append(Error(fmt::format("identity token is required for {} authentication", kind)));
  }
  if (!aliases) return;
  for (const Auth& a : *aliases) {
    if (a.AliasName.empty())
      errs.Append(Error(fmt::format("{} alias is missing an alias name", kind)));
    if (a.IdentityToken.empty()) {
      errs.Append(Error(fmt::format(
          "identity token is required for {} authentication for alias '{}'", kind, a.AliasName)));
    }
  }
}

}  // namespace

std::optional<Error> jitAuth::validatePayload() const {
  errlist::List errs;
  CheckTokens(errs, "Cellarix", CellarixAuthentication, CellarixAuthenticationAliases);
  CheckTokens(errs, "AWS", AwsAuthentication, AwsAuthenticationAliases);
  CheckTokens(errs, "Kubernetes", KubernetesAuthentication, KubernetesAuthenticationAliases);
  CheckTokens(errs, "Azure", AzureAuthentication, AzureAuthenticationAliases);
  CheckTokens(errs, "GCP", GcpAuthentication, GcpAuthenticationAliases);
  CheckTokens(errs, "QRM", QrmAuthentication, QrmAuthenticationAliases);
  if (const auto& t = TencentcloudAuthentication) {
    if (t->IdentityToken.empty()) {
      errs.Append(Error("identity token is required for Tencent Cloud authentication"));
    }
    if (t->RoleArn.empty())
      errs.Append(Error("role ARN is required for Tencent Cloud authentication"));
  }
  if (const auto& list = TencentcloudAuthenticationAliases) {
    for (const tencentcloudAuth& a : *list) {
      if (a.AliasName.empty()) errs.Append(Error("Tencent Cloud alias is missing an alias name"));
      if (a.IdentityToken.empty()) {
        errs.Append(Error(fmt::format(
            "identity token is required for Tencent Cloud authentication for alias '{}'",
            a.AliasName)));
      }
      if (a.RoleArn.empty()) {
        errs.Append(Error(fmt::format(
            "role ARN is required for Tencent Cloud authentication for alias '{}'", a.AliasName)));
      }
    }
  }
  checkAliasNames(*this, errs);
  return errs.ErrorOrNil();
}

Result<void> Validate(const ProviderSet& set) {
  if (set.configuration_vsk.empty()) return {};
  auto [file, diags] = vsk::vsksyntax::ParseConfig(
      set.configuration_vsk, fmt::format("provider_{}.zv", set.external_id), vsk::InitialPos);
  if (diags.HasErrors()) {
    return Fail(fmt::format("invalid VSK in provider set {}: {}", set.external_id, diags.Error()));
  }
  return {};
}

Result<run> decodeRun(json::Value data) {
  run r;
  if (auto ok = record::Decode(data, r, record::DecodeOptions{.reject_unknown = true}); !ok) {
    return Fail(ok.error());
  }
  if (r.operation.empty() && !r.run_type.empty()) r.operation = r.run_type;
  r.run_type.clear();
  return r;
}

namespace {

// The run of `data` decoded through its JSON text, in one piece.
Result<run> decodeWhole(const structs::JSONMap& data) {
  std::string text;
  {
    json::Writer w(text);
    data.WriteJSON(w);
  }
  auto doc = json::Document::Parse(std::move(text));
  if (!doc) return Fail(doc.error());
  return decodeRun(doc->root());
}

// Whether another member than "zvvars" could name the variables: its name matches "zvvars" as
// the record decoder matches names.
bool MayNameVariables(std::string_view key) {
  return key != "zvvars" && record::EqualFold(key, "zvvars");
}

// Whether `s` is valid UTF-8 throughout.
bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Runs of ASCII, eight bytes at a time.
    uint64_t word;
    if (i + sizeof word <= s.size()) {
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & 0x8080808080808080ull) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = json::ValidUTF8Sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The variable of `e` read directly when its members are exactly the variable's names with
// values of their plain types and valid text, which is what the service sends; nothing
// otherwise, and the record decoder reads it (and reports what is wrong). Its value's text is
// shared with `e`, not copied.
std::optional<zvVar> plainVariable(const nlohmann::json& e) {
  zvVar v;
  for (const auto& [key, value] : e.items()) {
    if ((key == "key" || key == "value") && value.is_string()) {
      const auto& text = value.get_ref<const std::string&>();
      if (!ValidUTF8(text)) return std::nullopt;
      if (key == "key") {
        v.key = text;
      } else {
        v.value.clear();
        v.sharedValue = text;
      }
    } else if ((key == "vsk" || key == "sensitive") && value.is_boolean()) {
      (key == "vsk" ? v.vsk : v.sensitive) = value.get<bool>();
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// The run of `data` with its variables decoded one at a time, their texts shared with `data`
// (which the run keeps) as far as they are plain, so that a variable's text is never held twice;
// nothing when `data` has a form that only the decoding in one piece handles (or reports) as it
// should.
std::optional<run> decodeByVariable(const structs::JSONMap& data) {
  const nlohmann::json& obj = data.JSON();
  if (!obj.is_object()) return std::nullopt;
  auto vars = obj.find("zvvars");
  if (vars == obj.end() || !vars->is_array()) return std::nullopt;
  for (const auto& [key, value] : obj.items()) {
    if (MayNameVariables(key)) return std::nullopt;
  }
  const record::DecodeOptions opts{.reject_unknown = true};
  std::string text;
  {
    json::Writer w(text);
    w.BeginObject();
    for (const auto& [key, value] : obj.items()) {
      if (key == "zvvars") continue;
      w.Key(key);
      if (!json::WriteValue(w, value)) return std::nullopt;
    }
    w.EndObject();
  }
  auto doc = json::Document::Parse(std::move(text));
  if (!doc) return std::nullopt;
  auto r = decodeRun(doc->root());
  if (!r || !r->zvvars.empty()) return std::nullopt;
  r->zvvars.reserve(vars->size());
  for (const nlohmann::json& e : *vars) {
    if (!e.is_object()) return std::nullopt;
    if (auto plain = plainVariable(e)) {
      r->zvvars.push_back(std::move(*plain));
      continue;
    }
    text.clear();
    {
      json::Writer w(text);
      if (!json::WriteValue(w, e)) return std::nullopt;
    }
    auto var = json::Document::ParseView(text);
    if (!var) return std::nullopt;
    zvVar v;
    if (!record::Decode(var->root(), v, opts)) return std::nullopt;
    r->zvvars.push_back(std::move(v));
  }
  r->source = data;
  return std::move(*r);
}

}  // namespace

Result<run> decodeJobRun(const structs::JSONMap& data) {
  if (auto r = decodeByVariable(data)) return std::move(*r);
  return decodeWhole(data);
}

namespace {

// The first value that the run passes on to the CLI (an argument, an environment entry, a
// variable) and that holds a NUL byte, by its field: a program's arguments and environment end a
// text at its first NUL, so the CLI would get another value without a word. Values are never
// shown, only where they are.
std::optional<std::string> FieldWithNul(const run& r) {
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  for (const auto& [name, list] : {std::pair{"target_addrs", &r.target_addrs},
                                   std::pair{"replace_addrs", &r.replace_addrs},
                                   std::pair{"invoke_action_addrs", &r.invoke_action_addrs},
                                   std::pair{"filters", &r.filters},
                                   std::pair{"policy_paths", &r.policy_paths}}) {
    for (size_t i = 0; i < list->size(); ++i) {
      if (has_nul((*list)[i])) return fmt::format("{}[{}]", name, i);
    }
  }
  if (has_nul(r.test_directory)) return "test_directory";
  if (r.environment) {
    for (const auto& [key, value] : *r.environment) {
      if (has_nul(key) || has_nul(value)) return fmt::format("environment[{}]", Quote(key));
    }
  }
  for (size_t i = 0; i < r.zvvars.size(); ++i) {
    if (has_nul(r.zvvars[i].key) || has_nul(r.zvvars[i].Text())) {
      return fmt::format("zvvars[{}]", i);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<void> Eval(run& r, const feature::Flags& flags) {
  if (auto field = FieldWithNul(r)) {
    return Fail(fmt::format("{} holds a NUL byte, which cannot be passed on to the CLI", *field));
  }
  if (!r.environment) r.environment.emplace();
  const std::string& op = r.operation;
  if (op != "plan" && op != "apply" && op != "test" && op != "test_cleanup" && op != "query" &&
      op != "runtime_report") {
    return Fail(
        "operation must be 'plan', 'apply', 'test', 'test_cleanup', 'query' or 'runtime_report'");
  }
  // The run id names the run directory, which is removed recursively at the end of the run.
  if (!IsOneComponent(r.run_id)) return Fail("run_id must be a single path component");
  if (r.zorvane_url.empty() || r.zorvane_checksum.empty()) {
    return Fail("zorvane_url and zorvane_checksum are required");
  }
  if (r.zorvane_log_url.empty()) return Fail("zorvane_log_url is required");
  if (op == "plan" && r.configuration_version_url.empty()) {
    return Fail("configuration_version_url is required for plan");
  }
  if (op == "apply" && r.filesystem_url.empty()) {
    return Fail("filesystem_url is required for plan or apply");
  }
  if (op == "test_cleanup") {
    if (r.test_cleanup_snapshot_upload_url.empty()) {
      return Fail("test_cleanup_snapshot_upload_url is required for test_cleanup");
    }
    if (r.previous_test_cleanup_snapshot_download_url.empty()) {
      return Fail("previous_test_cleanup_snapshot_download_url is required for test_cleanup");
    }
  }
  if (r.organization_name.empty()) return Fail("organization_name is required");
  if ((op == "plan" || op == "apply") && r.workspace_name.empty()) {
    return Fail("workspace_name is required for plan or apply");
  }
  if (r.token.empty()) return Fail("token is required");
  if (r.timeout.empty()) return Fail("timeout is required");
  auto timeout = ParseDuration(r.timeout);
  r.timeout_duration = timeout ? *timeout : std::chrono::nanoseconds{0};
  if (!timeout) return Fail(fmt::format("failed parsing timeout: {}", timeout.error().Message()));
  // The CLI runs in the working directory, which must stay inside the configuration directory.
  if (!r.working_directory.empty() && (r.working_directory.find('\0') != std::string::npos ||
                                       !pathx::IsLocal(r.working_directory))) {
    return Fail("working_directory must be a relative path inside the configuration directory");
  }
  if (r.jit_authentication) {
    if (auto err = r.jit_authentication->validatePayload()) {
      return Fail(
          fmt::format("failed validating authentication configuration: {}", err->Message()));
    }
  }
  auto policy_plugin_given = [&] {
    return !r.zvpolicy_url.empty() && !r.zvpolicy_checksum.empty();
  };
  if (flags.Enabled("zvpolicy") && !r.policy_paths.empty() && !policy_plugin_given()) {
    return Fail("zvpolicy URL and checksum fields are required");
  }
  if (flags.Enabled("zvpolicy-private-beta")) {
    if ((!r.zvpolicy_sets.empty() || !r.init_zvpolicy_sets.empty()) && !policy_plugin_given()) {
      return Fail("zvpolicy URL and checksum fields are required");
    }
    for (const zvpolicy::ZvPolicySet& s : r.zvpolicy_sets) {
      if (auto ok = s.Validate(); !ok) {
        return Fail(Errorf("failed validating UI managed policy configuration: {}", ok.error()));
      }
    }
    for (const zvpolicy::ZvPolicySet& s : r.init_zvpolicy_sets) {
      if (auto ok = s.Validate(); !ok) {
        return Fail(Errorf("failed validating init zorvane policy configuration: {}", ok.error()));
      }
    }
  }
  if (flags.Enabled("actions-alpha") && r.invoke_action_addrs.size() > 1) {
    return Fail("invoke_action_addrs can contain at most one address");
  }
  if (flags.Enabled("provider-sets")) {
    for (std::size_t i = 0; i < r.provider_sets.size(); ++i) {
      const ProviderSet& p = r.provider_sets[i];
      if (p.external_id.empty())
        return Fail(fmt::format("provider_sets[{}]: external_id is required", i));
      // The id becomes part of a file name in the working directory.
      if (!IsOneComponent(p.external_id)) {
        return Fail(
            fmt::format("provider_sets[{}]: external_id must be a single file name component", i));
      }
      if (p.configuration_vsk.empty()) {
        return Fail(fmt::format("provider_sets[{}]: configuration_vsk is required", i));
      }
      if (auto ok = Validate(p); !ok) return Fail(Errorf("provider_sets[{}]: {}", i, ok.error()));
    }
  }
  return {};
}

}  // namespace zvk::zorvane
