/*
 * Turns a run's dynamic credentials into files in the run directory, environment entries and one
 * JSON variable per provider. credentialStep picks a provider by step name and binds its kindSpec,
 * a static table of texts, file contents and checks, to the matching members of jitAuth. The bound
 * body calls Execute, which hands a validation and an export callback to runCredentialStep; the
 * default and the aliases are validated before the export writes anything. The export works on the
 * run in place, and an error ends it where it stands, without undoing files or entries already
 * made. The functions outside the anonymous namespace hold the parts that need no kindSpec.
 */
#include "core/components/zorvane/credentials.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "core/components/zorvane/prep_steps.h"
#include "internal/errors/errors.h"
#include "lib/base/gofmt.h"
#include "lib/errlist/errlist.h"
#include "lib/json/writer.h"
#include "lib/pathx/pathx.h"

namespace zvk::zorvane {
namespace {

using Paths = std::span<const std::string>;
using EnvEntries = std::vector<std::pair<std::string, std::string>>;

// Compares ASCII ranges, so the result does not depend on the locale. Slash and dot are refused,
// which matters because credentialPath makes the alias name part of a file name.
bool IsAliasNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Appends one error per bad alias and goes on, so a single pass names them all. An alias list that
// is not given passes.
template <class Auth>
void CheckAliasNames(errlist::List& errs, std::string_view kind,
                     const std::optional<std::vector<Auth>>& aliases) {
  if (!aliases) return;
  for (const Auth& a : *aliases) {
    bool ok = true;
    // An empty name has no character to refuse and therefore passes.
    for (char c : a.AliasName) ok = ok && IsAliasNameChar(c);
    if (!ok) {
      errs.Append(Error(fmt::format(
          "invalid alias name {} for {} authentication: only letters, digits, \"-\" and \"_\" "
          "are allowed",
          Quote(a.AliasName), kind)));
    }
  }
}

// One file of a record: its name in the run directory (an alias's carries the alias name and "-"
// in front), what it holds, and the text its write failure is wrapped in (empty: the bare error).
template <class Auth>
struct fileSpec {
  // A view, so it has to refer to text that lives as long as the static specs, such as a literal.
  std::string_view name;
  std::string_view failure;
  // The content, given the record, the run and the paths of all of the record's files.
  Result<std::string> (*content)(const Auth&, const run&, Paths);
};

// What one kind of credential step makes of its records; everything else is the shared frame.
template <class Auth>
struct kindSpec {
  // The prefix ends in a dot because attribute names are appended to it directly:
  // "dynamic_credentials.aws." plus "alias_count".
  std::string_view timer, log, span, word, prefix, variable;
  // The order matters: a file's position is its index in the paths given to content and env and in
  // members. Moving an entry means changing those indexes as well.
  std::vector<fileSpec<Auth>> files;
  // Members of the contents record in their order, each with the index of its file.
  std::vector<std::pair<std::string_view, std::size_t>> members;
  // The default's environment entries, given its record and file paths.
  EnvEntries (*env)(const Auth&, Paths);
  // One record's check; a user error or nothing.
  std::optional<Error> (*validate)(const Auth&, const run&);
  // Extra attributes, set after "<prefix>enabled" (none when null).
  void (*attributes)(const telemetry::Telemetry&, const std::optional<Auth>&) = nullptr;
  // With this set, the entries remain in the run's environment even if writing a file then fails.
  bool env_before_files = false;        // the entries are set before any file is written
  bool env_with_empty_aliases = false;  // an empty alias list keeps the entries
  bool null_aliases = false;            // "aliases" is null when the alias list is not given
};

Error UserErr(std::string text) { return credentialUserError(std::move(text)); }

// The check every kind shares: a token, then the required values by description.
std::optional<Error> RequireValues(
    std::string_view word, const std::string& alias, const std::string& token,
    std::initializer_list<std::pair<std::string_view, const std::string*>> required,
    std::vector<std::string> missing = {}) {
  // An absent token is reported alone; other missing values are named only once there is a token.
  if (token.empty())
    return UserErr(fmt::format("identity token is required for {} authentication", word));
  for (const auto& [description, value] : required) {
    // Appended after whatever the caller had already found missing, so the caller's values come
    // first in the message.
    if (value->empty()) missing.emplace_back(description);
  }
  return missingValuesError(word, fmt::format("{} alias", word), alias, missing);
}

// Pairs each JSON member with the path at its file index, in member order. For Azure that gives
// client_id_file_path paths[1] and oidc_token_file_path paths[0]. An index must lie within the
// kind's file list, as it is not checked here.
credentialContents Contents(const std::vector<std::pair<std::string_view, std::size_t>>& members,
                            Paths paths) {
  credentialContents out;
  for (const auto& [member, file] : members) out.emplace_back(member, paths[file]);
  return out;
}

// Gives one path per file at the same index as in the spec; a null alias means the default record.
// For alias "prod" the AWS token file is named "prod-zvk-aws-token".
template <class Auth>
std::vector<std::string> FilePaths(const kindSpec<Auth>& k, const std::string& dir,
                                   const std::string* alias) {
  std::vector<std::string> out;
  for (const fileSpec<Auth>& f : k.files) out.push_back(credentialPath(dir, alias, f.name));
  return out;
}

template <class Auth>
Result<void> WriteFiles(const kindSpec<Auth>& k, const Auth& a, const run& r, Paths paths) {
  // Every content is made before the first file is written.
  std::vector<std::string> contents;
  for (const fileSpec<Auth>& f : k.files) {
    // The content function sees the paths of all files because one file may name another: the AWS
    // profile refers to the token file, which is not written yet at this point.
    auto c = f.content(a, r, paths);
    if (!c) return Fail(c.error());
    contents.push_back(std::move(*c));
  }
  for (std::size_t i = 0; i < k.files.size(); ++i) {
    // paths, contents and k.files run in parallel, so index i means the same file in all three.
    if (auto ok = writeCredentialFile(paths[i], contents[i]); !ok) {
      if (k.files[i].failure.empty()) return Fail(ok.error());
      return Fail(Errorf("{}: {}", k.files[i].failure, ok.error()));
    }
  }
  return {};
}

// Writes the default's files, then those of the aliases, and last stores the JSON variable that
// names them. The variable is thus set only after every file it refers to has been written.
template <class Auth>
Result<void> ExportCredentials(const kindSpec<Auth>& k, const std::optional<Auth>& def,
                               const std::optional<std::vector<Auth>>& aliases, run& r,
                               const std::string& dir) {
  auto& env = runEnvironment(r);
  // Plain environment entries can describe a single record, so they are set only when the default
  // stands alone. A default with one alias gets just the JSON variable; a default with an empty
  // alias list gets the entries only where env_with_empty_aliases is set.
  const bool export_env = def && (!aliases || (k.env_with_empty_aliases && aliases->empty()));
  std::vector<std::string> def_paths;
  if (def) def_paths = FilePaths(k, dir, nullptr);
  // Can run before the files exist, since it needs only the record and the computed paths. The
  // values may be moved because the loop owns the temporary vector that env returned.
  auto set_env = [&] {
    if (!export_env) return;
    for (auto& [key, value] : k.env(*def, def_paths)) env[key] = std::move(value);
  };
  if (k.env_before_files) set_env();
  if (def) {
    if (auto ok = WriteFiles(k, *def, r, def_paths); !ok) return ok;
  }
  if (!k.env_before_files) set_env();

  // A later alias of the same name replaces an earlier one, files and entry alike.
  std::map<std::string, std::vector<std::string>> alias_paths;
  if (aliases) {
    for (const Auth& a : *aliases) {
      std::vector<std::string> paths = FilePaths(k, dir, &a.AliasName);
      if (auto ok = WriteFiles(k, a, r, paths); !ok) return ok;
      alias_paths[a.AliasName] = std::move(paths);
    }
  }
  // Needed for a missing default, whose members are then written as empty strings.
  std::vector<std::string_view> members;
  for (const auto& m : k.members) members.push_back(m.first);
  std::map<std::string, credentialContents> alias_contents;
  for (const auto& [name, paths] : alias_paths) alias_contents[name] = Contents(k.members, paths);
  std::optional<credentialContents> def_contents;
  if (def) def_contents = Contents(k.members, def_paths);
  // The flag is true only if the alias list is absent and the kind asks for null; otherwise no
  // aliases come out as an empty object.
  return exportZvVar(r, k.variable, members, def_contents, alias_contents,
                     !aliases && k.null_aliases);
}

// Supplies the provider's part of the shared frame: what to validate, what to export and which
// extra attributes to set.
template <class Auth>
Result<void> Execute(const kindSpec<Auth>& k, const std::optional<Auth>& def,
                     const std::optional<std::vector<Auth>>& aliases, bool conflict, run& r,
                     const telemetry::Telemetry& t, const std::string& dir) {
  auto validate = [&]() -> Result<void> {
    // A conflict counts only when this kind has a default of its own, and it is reported alone,
    // before any record is checked. Aliases may exist beside another method's default.
    if (def && conflict) {
      return Fail(UserErr(
          fmt::format("only one non-alias {} authentication method can be configured", k.word)));
    }
    // Collects the findings for the default and then for the aliases in list order, so one failed
    // run shows every invalid record.
    errlist::List errs;
    if (def) errs.Append(k.validate(*def, r));
    if (aliases) {
      for (const Auth& a : *aliases) errs.Append(k.validate(a, r));
    }
    return validationResult(errs);
  };
  // Keeps an absent list apart from an empty one: the first sets no alias_count attribute, the
  // second sets it to 0.
  std::optional<std::size_t> count;
  if (aliases) count = aliases->size();
  const credentialNames names{k.timer, k.log, k.span, k.prefix};
  // The callbacks refer to locals and parameters of this call, so runCredentialStep must be done
  // with them when it returns.
  return runCredentialStep(
      names, t, def.has_value(), count, validate,
      [&] { return ExportCredentials(k, def, aliases, r, dir); },
      k.attributes ? std::function<void()>([&] { k.attributes(t, def); }) : nullptr);
}

// ---- AWS ----

const kindSpec<awsAuth>& AwsKind() {
  // Static because the step bodies made by credentialStep keep a reference to it; it is built
  // once, on first use.
  static const kindSpec<awsAuth> k{
      .timer = "aws_authentication",
      .log = "Preparing authentication for AWS provider",
      .span = "Exporting AWS credentials",
      .word = "AWS",
      .prefix = "dynamic_credentials.aws.",
      .variable = "ZV_VAR_zvk_aws_dynamic_credentials",
      .files = {{"zvk-aws-token", "failed writing AWS token",
                 [](const awsAuth& a, const run&, Paths) -> Result<std::string> {
                   return a.IdentityToken;
                 }},
                {"zvk-aws-shared-config", "failed writing AWS credentials",
                 [](const awsAuth& a, const run& r, Paths p) -> Result<std::string> {
                   // The profile holds the path of the token file, not the token. For run ID
                   // "run-1" the session name becomes "zorvane-run-1".
                   return fmt::format(
                       "\n[default]\nrole_arn={}\nweb_identity_token_file={}\n"
                       "role_session_name=zorvane-{}\n",
                       a.RoleArn, p[0], r.run_id);
                 }}},
      .members = {{"shared_config_file", 1}},
      .env = [](const awsAuth&, Paths p) -> EnvEntries {
        // Index 1 is the profile; the token file is reached through it.
        return {{"AWS_SHARED_CREDENTIALS_FILE", p[1]}};
      },
      .validate = [](const awsAuth& a, const run& r) -> std::optional<Error> {
        // Missing values are reported first, so the line break check below sees a role ARN that is
        // not empty.
        if (auto err = RequireValues("AWS", a.AliasName, a.IdentityToken,
                                     {{"AWS role ARN", &a.RoleArn}})) {
          return err;
        }
        // The profile is line based: a line break would add settings of the sender's choosing.
        const char* what = hasLineBreak(a.RoleArn)  ? "role ARN"
                           : hasLineBreak(r.run_id) ? "run ID"
                                                    : nullptr;
        // Only the first finding is named: with line breaks in both values the message speaks of
        // the role ARN.
        if (!what) return std::nullopt;
        if (a.AliasName.empty()) {
          return UserErr(fmt::format(
              "configuration for AWS is invalid: {} must not hold a line break or NUL character",
              what));
        }
        return UserErr(
            fmt::format("configuration for AWS alias '{}' is invalid: {} must not hold a line "
                        "break or NUL character",
                        a.AliasName, what));
      },
  };
  return k;
}

// ---- Azure ----

const kindSpec<azureAuth>& AzureKind() {
  // The members are listed in the order they take in the JSON, which is the reverse of the file
  // order; their indexes keep the pairing right.
  static const kindSpec<azureAuth> k{
      .timer = "azure_authentication",
      .log = "Preparing authentication for Azure provider",
      .span = "Exporting Azure credentials",
      .word = "Azure",
      .prefix = "dynamic_credentials.azure.",
      .variable = "ZV_VAR_zvk_azure_dynamic_credentials",
      .files = {{"zvk-azure-token", "failed writing Azure token file",
                 [](const azureAuth& a, const run&, Paths) -> Result<std::string> {
                   return a.IdentityToken;
                 }},
                {"zvk-azure-client-id", "failed writing Client ID file",
                 [](const azureAuth& a, const run&, Paths) -> Result<std::string> {
                   return a.ClientId;
                 }}},
      .members = {{"client_id_file_path", 1}, {"oidc_token_file_path", 0}},
      .env = [](const azureAuth& a, Paths) -> EnvEntries {
        // These entries carry the token and client ID themselves rather than paths, so they do not
        // depend on the files having been written.
        return {{"ARM_USE_OIDC", "true"},
                {"ARM_OIDC_TOKEN", a.IdentityToken},
                {"ARM_CLIENT_ID", a.ClientId}};
      },
      .validate = [](const azureAuth& a, const run&) -> std::optional<Error> {
        return RequireValues("Azure", a.AliasName, a.IdentityToken,
                             {{"Azure client ID", &a.ClientId}});
      },
      .env_before_files = true,
  };
  return k;
}

// ---- Google Cloud ----

// Google Cloud's public endpoints and universe.
constexpr std::string_view kGcpIamHost = "iam.googleapis.com";
constexpr std::string_view kGcpStsTokenURL = "https://sts.googleapis.com/v1/token";
// Used just for the impersonation URL, so it appears only in service_account configurations.
constexpr std::string_view kGcpIamCredentialsHost = "iamcredentials.googleapis.com";
constexpr std::string_view kGcpUniverseDomain = "googleapis.com";

// An empty type means "service_account". The check, the file content and the attribute all ask
// here, so they agree on the default.
std::string GcpPrincipalType(const gcpAuth& a) {
  return a.PrincipalType.empty() ? "service_account" : a.PrincipalType;
}

// Builds the external account file that Google's client libraries read. It has the signature of a
// file's content function and is entered in GcpKind as it is; p[0] must be the token file.
Result<std::string> GcpCredentialConfig(const gcpAuth& a, const run&, Paths p) {
  const std::string type = GcpPrincipalType(a);
  // GcpKind's validation refuses such a type earlier, so within the step this is a second line; it
  // also lets the code below assume one of two types.
  if (type != "workload_pool" && type != "service_account") {
    return Fail(fmt::format("unknown GCP principal type: {}", type));
  }
  // A full provider name takes precedence over the three parts. Without one, number 12, pool "p"
  // and provider "q" give
  // "//iam.googleapis.com/projects/12/locations/global/workloadIdentityPools/p/providers/q".
  std::string audience = fmt::format("//{}/", kGcpIamHost);
  if (!a.WorkloadProviderName.empty()) {
    audience += a.WorkloadProviderName;
  } else {
    audience += fmt::format("projects/{}/locations/global/workloadIdentityPools/{}/providers/{}",
                            a.ProjectNumber, a.WorkloadPoolId, a.WorkloadProviderId);
  }
  std::string text;
  // The writer fills text, so text is returned only after the outer object has been closed and the
  // status checked.
  json::Writer w(text);
  w.BeginObject();
  if (type == "workload_pool") w.Key("universe_domain").String(kGcpUniverseDomain);
  w.Key("type").String("external_account");
  w.Key("audience").String(audience);
  w.Key("subject_token_type").String("urn:ietf:params:oauth:token-type:jwt");
  w.Key("token_url").String(kGcpStsTokenURL);
  // credential_source stays open after this line so that the format object can go inside it. The
  // EndObject in the next statement closes format alone, and the one after it closes
  // credential_source.
  w.Key("credential_source").BeginObject().Key("file").String(p[0]);
  if (type == "workload_pool") w.Key("format").BeginObject().Key("type").String("text").EndObject();
  w.EndObject();
  // With this URL the exchanged token is traded for one of the service account; a workload pool
  // principal uses the exchanged token directly. The "-" stands for the project, which Google
  // derives from the account's email.
  if (type == "service_account") {
    w.Key("service_account_impersonation_url")
        .String(fmt::format("https://{}/v1/projects/-/serviceAccounts/{}:generateAccessToken",
                            kGcpIamCredentialsHost, a.ServiceAccountEmail));
  }
  w.EndObject();
  // Asked once at the end, in place of a check after each call.
  if (auto ok = w.status(); !ok) return Fail(ok.error());
  return text;
}

const kindSpec<gcpAuth>& GcpKind() {
  static const kindSpec<gcpAuth> k{
      .timer = "gcp_authentication",
      .log = "Preparing authentication for GCP provider",
      .span = "Exporting GCP credentials",
      .word = "GCP",
      .prefix = "dynamic_credentials.gcp.",
      .variable = "ZV_VAR_zvk_gcp_dynamic_credentials",
      .files = {{"zvk-gcp-token", "failed writing GCP token",
                 [](const gcpAuth& a, const run&, Paths) -> Result<std::string> {
                   return a.IdentityToken;
                 }},
                {"zvk-google-application-credentials",
                 "failed writing Google application credentials", GcpCredentialConfig}},
      .members = {{"credentials", 1}},
      .env = [](const gcpAuth&, Paths p) -> EnvEntries {
        return {{"GOOGLE_APPLICATION_CREDENTIALS", p[1]}};
      },
      .validate = [](const gcpAuth& a, const run&) -> std::optional<Error> {
        // Checked here as well as in RequireValues, so that a missing token is reported before any
        // complaint about the principal type.
        if (a.IdentityToken.empty()) {
          return UserErr("identity token is required for GCP authentication");
        }
        const std::string type = GcpPrincipalType(a);
        std::vector<std::string> missing;
        if (type == "workload_pool") {
          // An email that would have no effect is refused rather than ignored.
          if (!a.ServiceAccountEmail.empty()) {
            return UserErr(
                "configuration for GCP is invalid: service account email should not be set when "
                "using workload pool principal type");
          }
        } else if (type == "service_account") {
          // Collected instead of returned, so the message can list it together with missing pool
          // values, for example "GCP service account email, GCP project number".
          if (a.ServiceAccountEmail.empty()) missing.emplace_back("GCP service account email");
        } else {
          // The raw field can be shown because it is not empty here: an empty one would have
          // become "service_account".
          return UserErr(fmt::format(
              "configuration for GCP is invalid: unknown GCP principal type: {}", a.PrincipalType));
        }
        // The full name replaces project number, pool and provider, so none of them is required; a
        // missing email still travels along in missing.
        if (!a.WorkloadProviderName.empty()) {
          return RequireValues("GCP", a.AliasName, a.IdentityToken, {}, std::move(missing));
        }
        return RequireValues("GCP", a.AliasName, a.IdentityToken,
                             {{"GCP project number", &a.ProjectNumber},
                              {"GCP workload pool ID", &a.WorkloadPoolId},
                              {"GCP workload provider ID", &a.WorkloadProviderId}},
                             std::move(missing));
      },
      .attributes =
          [](const telemetry::Telemetry& t, const std::optional<gcpAuth>& def) {
            // Describes the default only; the principal types of aliases are not recorded.
            if (def)
              t.SetAttribute("dynamic_credentials.gcp.principal_type", GcpPrincipalType(*def));
          },
  };
  return k;
}

// ---- Kubernetes ----

const kindSpec<kubernetesAuth>& KubernetesKind() {
  // The one kind here that writes a single file and passes its write error on without a prefix. It
  // also keeps KUBE_TOKEN for an empty alias list and writes null for an absent one, so these two
  // cases differ in the JSON.
  static const kindSpec<kubernetesAuth> k{
      .timer = "kubernetes_authentication",
      .log = "Preparing authentication for Kubernetes provider",
      .span = "Exporting Kubernetes credentials",
      .word = "Kubernetes",
      .prefix = "dynamic_credentials.kubernetes.",
      .variable = "ZV_VAR_zvk_kubernetes_dynamic_credentials",
      .files = {{"zvk-k8s-token", "",
                 [](const kubernetesAuth& a, const run&, Paths) -> Result<std::string> {
                   return a.IdentityToken;
                 }}},
      .members = {{"token_path", 0}},
      .env = [](const kubernetesAuth& a, Paths) -> EnvEntries {
        return {{"KUBE_TOKEN", a.IdentityToken}};
      },
      .validate = [](const kubernetesAuth& a, const run&) -> std::optional<Error> {
        // Nothing besides the token is required, hence the empty list.
        return RequireValues("Kubernetes", a.AliasName, a.IdentityToken, {});
      },
      .env_before_files = true,
      .env_with_empty_aliases = true,
      .null_aliases = true,
  };
  return k;
}

// ---- Tencent Cloud ----

Result<std::string> OneMember(std::string_view key, std::string_view value) {
  // Going through the JSON writer escapes quotes and backslashes in the value; key "role_arn" and
  // value "x" give {"role_arn":"x"}.
  std::string text;
  json::Writer w(text);
  w.BeginObject().Key(key).String(value).EndObject();
  if (auto ok = w.status(); !ok) return Fail(ok.error());
  return text;
}

const kindSpec<tencentcloudAuth>& TencentKind() {
  // Both files are JSON objects with one member, where the other kinds write the bare token. The
  // environment entries and the JSON variable name these files by path.
  static const kindSpec<tencentcloudAuth> k{
      .timer = "tencentcloud_authentication",
      .log = "Preparing authentication for Tencent Cloud provider",
      .span = "Exporting Tencent Cloud credentials",
      .word = "Tencent Cloud",
      .prefix = "dynamic_credentials.tencentcloud.",
      .variable = "ZV_VAR_zvk_tencentcloud_dynamic_credentials",
      .files = {{"zvk-tencentcloud-token", "failed writing Tencent Cloud token file",
                 [](const tencentcloudAuth& a, const run&, Paths) -> Result<std::string> {
                   auto text = OneMember("web_identity_token", a.IdentityToken);
                   if (!text)
                     return Fail(
                         Errorf("failed marshalling Tencent Cloud token file: {}", text.error()));
                   return text;
                 }},
                {"zvk-tencentcloud-role-arn", "failed writing Tencent Cloud role arn file",
                 [](const tencentcloudAuth& a, const run&, Paths) -> Result<std::string> {
                   auto text = OneMember("role_arn", a.RoleArn);
                   if (!text)
                     return Fail(Errorf("failed marshalling Tencent Cloud role arn file: {}",
                                        text.error()));
                   return text;
                 }}},
      .members = {{"web_identity_token_file", 0}, {"role_arn_file", 1}},
      .env = [](const tencentcloudAuth&, Paths p) -> EnvEntries {
        // The provider reads this name, double N included.
        return {{"TENCENTCLOUD_ASSUME_ROLE_WEB_IDENTITY_TOKEN_FILE", p[0]},
                {"TENCENTCLOUD_ASSUME_ROLE_ARNN_FILE", p[1]}};
      },
      .validate = [](const tencentcloudAuth& a, const run&) -> std::optional<Error> {
        return RequireValues("Tencent Cloud", a.AliasName, a.IdentityToken,
                             {{"Tencent Cloud role ARN", &a.RoleArn}});
      },
  };
  return k;
}

}  // namespace

Error credentialUserError(std::string text) { return errors::NewUserError(Error(std::move(text))); }

// A single error is returned as it is, so it keeps its own kind and wording; several are returned
// as the list's combined error. An empty list is success.
Result<void> validationResult(errlist::List& errs) {
  if (errs.Len() == 1) return Fail(errs.Errors.front());
  if (auto err = errs.ErrorOrNil()) return Fail(*err);
  return {};
}

// Returns nothing if no value is missing. Alias "prod" with aliasWord "AWS alias" gives
// "configuration for AWS alias 'prod' is invalid: ...", while an empty alias gives "configuration
// for AWS is invalid: ...".
std::optional<Error> missingValuesError(std::string_view word, std::string_view aliasWord,
                                        const std::string& alias,
                                        const std::vector<std::string>& missing) {
  if (missing.empty()) return std::nullopt;
  const std::string list = fmt::format("{}", fmt::join(missing, ", "));
  if (alias.empty()) {
    return credentialUserError(
        fmt::format("configuration for {} is invalid: missing required value(s): {}", word, list));
  }
  return credentialUserError(
      fmt::format("configuration for {} '{}' is invalid: missing required value(s): {}", aliasWord,
                  alias, list));
}

// The pointer, not an empty string, marks the default. An alias with an empty name still gets a
// file name beginning with "-", apart from the default's.
std::string credentialPath(const std::string& dir, const std::string* alias,
                           std::string_view name) {
  return pathx::Join({dir, alias ? *alias + "-" + std::string(name) : std::string(name)});
}

// Creates the map on first use. The reference points into the run and holds only as long as its
// environment is not reset or replaced as a whole.
std::map<std::string, std::string>& runEnvironment(run& r) {
  return r.environment ? *r.environment : r.environment.emplace();
}

// The length 3 is given because a view made from the literal alone would end at the NUL and leave
// it out of the search.
bool hasLineBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The message names the source and the key but not the value, which may be a secret.
Result<void> checkCredentialLine(std::string_view source, std::string_view key,
                                 std::string_view value) {
  if (!hasLineBreak(value)) return {};
  return Fail(
      fmt::format("AWS credentials from {} are invalid: {} holds a line break or NUL "
                  "character",
                  source, Quote(key)));
}

// The values go in as they are, and the format is line based, so callers need to run them through
// checkCredentialLine first. The three parameters share one type; a swapped pair would compile.
std::string awsSharedCredentials(std::string_view accessKeyId, std::string_view secretAccessKey,
                                 std::string_view sessionToken) {
  return fmt::format(
      "\n[default]\naws_access_key_id={}\naws_secret_access_key={}\naws_session_token={}\n",
      accessKeyId, secretAccessKey, sessionToken);
}

// Builds one object with "default" and "aliases", such as
// {"default":{"token_path":"/r/t"},"aliases":{}}, and stores its text under the variable's name.
Result<void> exportZvVar(run& r, std::string_view variable,
                         const std::vector<std::string_view>& members,
                         const std::optional<credentialContents>& def,
                         const std::map<std::string, credentialContents>& aliases,
                         bool nullAliases) {
  // Used for the default and, through WriteSortedMap, for each alias, so both have the same shape.
  auto contents = [](json::Writer& w, const credentialContents& c) {
    w.BeginObject();
    for (const auto& [member, value] : c) w.Key(member).String(value);
    w.EndObject();
  };
  std::string text;
  json::Writer w(text);
  w.BeginObject();
  w.Key("default");
  if (def) {
    contents(w, *def);
  } else {
    w.BeginObject();
    // A missing default keeps its members with empty values, so a reader of the variable finds the
    // same attributes either way.
    for (std::string_view m : members) w.Key(m).String("");
    w.EndObject();
  }
  w.Key("aliases");
  // The flag wins over the map: with it set, aliases is not looked at.
  if (nullAliases) {
    w.Null();
  } else {
    json::WriteSortedMap(w, aliases, contents);
  }
  w.EndObject();
  // Checked before the assignment, so a failed write leaves an earlier value of the variable in
  // place.
  if (auto ok = w.status(); !ok) return ok;
  runEnvironment(r)[std::string(variable)] = std::move(text);
  return {};
}

// The frame shared by the credential steps: validate, set attributes, then export inside a trace
// span. The order means that a run refused by validation sets no attributes and opens no export
// span.
Result<void> runCredentialStep(const credentialNames& names, const telemetry::Telemetry& t,
                               bool hasDefault, std::optional<std::size_t> aliasCount,
                               const std::function<Result<void>()>& validate,
                               const std::function<Result<void>()>& exportFn,
                               const std::function<void()>& extraAttributes) {
  // Held in a named local so that the time is recorded at whichever return is taken, failures
  // included.
  const recordOnExit timer{t.StartTimer(std::string(names.timer))};
  t.LogInfo(mvlog::Message(names.log));
  if (auto ok = validate(); !ok) return ok;
  const std::string prefix(names.prefix);
  t.SetAttribute("dynamic_credentials.enabled", true);
  t.SetAttribute(prefix + "enabled", true);
  if (extraAttributes) extraAttributes();
  t.SetAttribute(prefix + "default_provider", hasDefault);
  // An absent count leaves the attribute out instead of reporting 0.
  if (aliasCount) t.SetAttribute(prefix + "alias_count", static_cast<int64_t>(*aliasCount));
  return t.Trace(names.span, exportFn);
}

// Goes through the alias lists of jitAuth by name, including those handled by steps defined
// elsewhere. A new alias list needs its own line here, or its names reach credentialPath unchecked
// by this function. Repeated names are not reported.
void checkAliasNames(const jitAuth& j, errlist::List& errs) {
  CheckAliasNames(errs, "Cellarix", j.CellarixAuthenticationAliases);
  CheckAliasNames(errs, "Cellarix-backed AWS", j.CellarixBackedAwsAuthenticationAliases);
  CheckAliasNames(errs, "Cellarix-backed Azure", j.CellarixBackedAzureAuthenticationAliases);
  CheckAliasNames(errs, "Cellarix-backed GCP", j.CellarixBackedGcpAuthenticationAliases);
  CheckAliasNames(errs, "GCP", j.GcpAuthenticationAliases);
  CheckAliasNames(errs, "AWS", j.AwsAuthenticationAliases);
  CheckAliasNames(errs, "Azure", j.AzureAuthenticationAliases);
  CheckAliasNames(errs, "Kubernetes", j.KubernetesAuthenticationAliases);
  CheckAliasNames(errs, "QRM", j.QrmAuthenticationAliases);
  CheckAliasNames(errs, "QCX-backed GCP", j.QcxBackedGcpAuthenticationAliases);
  CheckAliasNames(errs, "QCX-backed AWS", j.QcxBackedAwsAuthenticationAliases);
  CheckAliasNames(errs, "Tencent Cloud", j.TencentcloudAuthenticationAliases);
}

Result<void> writeCredentialFile(const std::string& path, std::string_view content) {
  // O_NOFOLLOW makes the open fail if the last path element is a symbolic link; links in the
  // directories before it are still followed. The mode 0600 applies only to a newly created file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  auto fail = [&](std::string_view op) {
    // Saved first, because close may overwrite errno before the message is made.
    const int e = errno;
    ::close(fd);
    return Fail(fmt::format("{} {}: {}", op, path, std::strerror(e)));
  };
  // A file left by an earlier writer keeps its mode on truncation.
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  // write may take fewer bytes than offered, so the part written is cut off the front until
  // nothing is left. Empty content skips the loop and leaves an empty file.
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      // Interrupted before any byte was written, so the same rest is offered again.
      if (errno == EINTR) continue;
      return fail("write");
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close. The descriptor is not closed a second
  // time, since Linux has released it even when close fails.
  if (::close(fd) != 0) return Fail(fmt::format("close {}: {}", path, std::strerror(errno)));
  return {};
}

// Returns the body for a step name, or nothing if the run has no dynamic credentials or no kind
// knows the name. The body refers to op, which therefore has to outlive it.
std::optional<stepBody> credentialStep(std::string_view name, operation& op) {
  if (!op.run.jit_authentication) return std::nullopt;
  // def and aliases are pointers to members of jitAuth, copied into the body. The record is looked
  // up when the step runs, not when it is bound. kind is kept by reference, which the static specs
  // allow.
  auto bind = [&op](const auto& kind, auto def, auto aliases, auto conflict) -> stepBody {
    return [&op, &kind, def, aliases, conflict](step::ProcessData&) -> Result<void> {
      // Dereferenced without a new check, so jit_authentication must still be set when the body
      // runs.
      const jitAuth& j = *op.run.jit_authentication;
      return Execute(kind, j.*def, j.*aliases, conflict(j), op.run, op.telemetry, op.dir);
    };
  };
  if (name == "awsAuthenticationStep") {
    // The conflict function tells whether another method also supplies default AWS credentials;
    // Execute then refuses the run if a plain AWS default is present too.
    return bind(AwsKind(), &jitAuth::AwsAuthentication, &jitAuth::AwsAuthenticationAliases,
                [](const jitAuth& j) {
                  return j.CellarixBackedAwsAuthentication || j.QcxBackedAwsAuthentication;
                });
  }
  if (name == "azureAuthenticationStep") {
    return bind(AzureKind(), &jitAuth::AzureAuthentication, &jitAuth::AzureAuthenticationAliases,
                [](const jitAuth& j) { return j.CellarixBackedAzureAuthentication.has_value(); });
  }
  if (name == "gcpAuthenticationStep") {
    return bind(GcpKind(), &jitAuth::GcpAuthentication, &jitAuth::GcpAuthenticationAliases,
                [](const jitAuth& j) {
                  return j.CellarixBackedGcpAuthentication || j.QcxBackedGcpAuthentication;
                });
  }
  if (name == "kubernetesAuthenticationStep") {
    // No other default counts as a rival for Kubernetes, so the conflict check is constantly
    // false.
    return bind(KubernetesKind(), &jitAuth::KubernetesAuthentication,
                &jitAuth::KubernetesAuthenticationAliases, [](const jitAuth&) { return false; });
  }
  // Names not matched so far are offered to the other credential families in turn; an empty result
  // means the search goes on.
  if (auto body = cellarixCredentialStep(name, op)) return body;
  if (auto body = qrmCredentialStep(name, op)) return body;
  if (name == "tencentcloudAuthenticationStep") {
    return bind(TencentKind(), &jitAuth::TencentcloudAuthentication,
                &jitAuth::TencentcloudAuthenticationAliases, [](const jitAuth&) { return false; });
  }
  return std::nullopt;
}

}  // namespace zvk::zorvane
