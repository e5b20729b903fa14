// The QRM platform credential kinds: the workload credential files and platform API clients of
// the QRM step, and the QCX-backed AWS and Google Cloud steps that open dynamic secrets with
// those clients.
#include <fmt/format.h>
#include <strings.h>

#include <chrono>
#include <mutex>
#include <regex>

#include "core/components/zorvane/credentials.h"
#include "internal/errors/errors.h"
#include "lib/base/gofmt.h"
#include "lib/errlist/errlist.h"
#include "lib/json/writer.h"
#include "lib/qrm/config/config.h"
#include "lib/qrm/httpclient/httpclient.h"
#include "lib/qrm/secret_service/secret_service.h"

namespace zvk::zorvane {
namespace {

// Process-wide override of the platform API address and its CA file. An empty address means no
// override. `mu` guards both strings, so a reader gets the address and the CA file that were set
// together.
struct testEndpoint {
  std::mutex mu;
  std::string address, caFile;
};

// A function-local static is built once, on the first call, even when several threads arrive
// together, so each caller locks the same mutex.
testEndpoint& TestEndpoint() {
  static testEndpoint e;
  return e;
}

// ---- QRM ----

std::optional<std::string> ProjectID(const std::string& resourceName) {
  // The slash after the ID is required and the search is not anchored: "iam/project/a-1/x" gives
  // "a-1" and "iam/project/p-2//x" gives "p-2", while "iam/project/a-1" with nothing after it
  // gives no match. The expression is compiled once, on first use.
  static const std::regex re(R"(iam/project/([0-9A-Za-z\-]+)/+)");
  std::smatch m;
  if (!std::regex_search(resourceName, m, re)) return std::nullopt;
  return m[1].str();
}

// Reports only the first problem of a record, in the order token, resource name, project ID. The
// last check is what later allows CredentialFile to dereference the parsed ID without testing it.
std::optional<Error> ValidateQrm(const qrmAuth& a) {
  if (a.IdentityToken.empty()) {
    return credentialUserError("identity token is required for QRM authentication");
  }
  if (a.ProviderResourceName.empty()) {
    return missingValuesError("QRM", "QRM alias", a.AliasName, {"QRM provider resource name"});
  }
  if (!ProjectID(a.ProviderResourceName)) {
    return credentialUserError("unable to parse project ID from QRM provider resource name");
  }
  return std::nullopt;
}

// The platform credential file of the "workload" scheme whose token is read from `tokenPath`.
Result<std::string> CredentialFile(const qrmAuth& a, const std::string& tokenPath) {
  std::string text;
  json::Writer w(text);
  w.BeginObject();
  // Dereferenced unchecked, so the record must have passed ValidateQrm first; a name without a
  // project ID would be undefined behaviour here.
  w.Key("project_id").String(*ProjectID(a.ProviderResourceName));
  w.Key("scheme").String("workload");
  w.Key("workload").BeginObject();
  w.Key("provider_resource_name").String(a.ProviderResourceName);
  // The file holds the path of the token, not the token itself, so the token file has to stay at
  // `tokenPath` for as long as the credential file is in use.
  w.Key("file").BeginObject().Key("path").String(tokenPath).EndObject();
  w.EndObject();
  w.EndObject();
  // The single writer calls above are not checked one by one; a failure among them surfaces here,
  // before the text is handed out.
  if (auto ok = w.status(); !ok) return Fail(ok.error());
  return text;
}

// Writes the token and credential files of one record; the credential file's path.
Result<std::string> WriteQrmFiles(const std::string& dir, const std::string* alias,
                                  const qrmAuth& a) {
  // A null alias gives the plain name, and alias "b" gives "b-zvk-qrm-token", which keeps the
  // files of several records apart in one directory.
  const std::string token_path = credentialPath(dir, alias, "zvk-qrm-token");
  const std::string cred_path = credentialPath(dir, alias, "zvk-qrm-credentials");
  if (auto ok = writeCredentialFile(token_path, a.IdentityToken); !ok) {
    return Fail(Errorf("failed writing QRM token: {}", ok.error()));
  }
  auto content = CredentialFile(a, token_path);
  if (!content) return Fail(Errorf("failed writing QRM SDK credentials: {}", content.error()));
  if (auto ok = writeCredentialFile(cred_path, *content); !ok) {
    return Fail(Errorf("failed writing QRM SDK credentials: {}", ok.error()));
  }
  return cred_path;
}

// A platform API client that authenticates by exchanging the identity token named by the
// credential file at `credPath`.
Result<std::shared_ptr<openapi::Runtime>> CreateQrmClient(const std::string& credPath) {
  // Later options add to this list; the credential path is the only one set when no test endpoint
  // is in force.
  std::vector<qrm::config::Option> opts{qrm::config::WithCredentialFilePath(credPath)};
  {
    // The lock covers both the test for an address and the copy into the option, and is released
    // before the config is built.
    testEndpoint& e = TestEndpoint();
    std::lock_guard lock(e.mu);
    if (!e.address.empty()) {
      opts.push_back(qrm::config::WithAPI(e.address, qrm::config::TLSConfig{e.caFile}));
    }
  }
  auto cfg = qrm::config::NewQRMConfig(opts);
  if (!cfg) return Fail(Errorf("invalid QRM config: {}", cfg.error()));
  qrm::httpclient::Config hc;
  hc.QRMConfig = *cfg;
  hc.SourceChannel = "zvk-agent";
  // Building the client sends no request to the platform. The identity token is exchanged only
  // once a secret is read, so a token the platform refuses is not noticed in the QRM step.
  return qrm::httpclient::New(std::move(hc));
}

// Hands a validating and an exporting closure to runCredentialStep. `jit_authentication` must be
// set, as it is dereferenced without a check.
Result<void> QrmStep(operation& op, step::ProcessData& data) {
  jitAuth& j = *op.run.jit_authentication;
  const auto& def = j.QrmAuthentication;
  const auto& aliases = j.QrmAuthenticationAliases;
  // Gathers the errors of the default and of each alias, so one run can report several bad
  // records, with at most one error for each.
  auto validate = [&]() -> Result<void> {
    errlist::List errs;
    if (def) errs.Append(ValidateQrm(*def));
    if (aliases) {
      for (const qrmAuth& a : *aliases) errs.Append(ValidateQrm(a));
    }
    return validationResult(errs);
  };
  auto exportFn = [&]() -> Result<void> {
    auto wrapper = std::make_shared<qrmClientWrapper>();
    // Stored before any client exists. The step data and this closure share one wrapper, so
    // clients added below are visible to RunQcx, which looks it up under the same key and pointer
    // type.
    data.WithData("qrm-clients", wrapper);
    std::optional<credentialContents> def_contents;
    if (def) {
      auto path = WriteQrmFiles(op.dir, nullptr, *def);
      if (!path) return Fail(path.error());
      auto client = CreateQrmClient(*path);
      if (!client) return Fail(client.error());
      wrapper->defaultClient = *client;
      // Tests whether the alias list is present, not whether it has entries: an empty list also
      // keeps QRM_CRED_FILE out of the environment.
      if (!aliases) runEnvironment(op.run)["QRM_CRED_FILE"] = *path;
      def_contents = credentialContents{{"credential_file", *path}};
    }
    std::map<std::string, credentialContents> alias_contents;
    if (aliases) {
      for (const qrmAuth& a : *aliases) {
        auto path = WriteQrmFiles(op.dir, &a.AliasName, a);
        if (!path) return Fail(path.error());
        auto client = CreateQrmClient(*path);
        if (!client) return Fail(client.error());
        // Keyed by alias name, which is the name a QCX-backed record gives in `QrmConfig`. If a
        // name came twice, the later record would replace the earlier client.
        wrapper->aliasClients[a.AliasName] = *client;
        alias_contents[a.AliasName] = {{"credential_file", *path}};
      }
    }
    return exportZvVar(op.run, "ZV_VAR_zvk_qrm_dynamic_credentials", {"credential_file"},
                       def_contents, alias_contents);
  };
  // Keeps "no alias list" (no value) apart from "an empty list" (zero).
  std::optional<std::size_t> count;
  if (aliases) count = aliases->size();
  return runCredentialStep({"qrm_authentication", "Preparing authentication for QRM provider",
                            "Exporting QRM credentials", "dynamic_credentials.qrm."},
                           op.telemetry, def.has_value(), count, validate, exportFn);
}

// ---- QCX-backed ----

using secretValues = std::map<std::string, std::string>;

// The value of `key` in `values`: the exact key, else one that differs only in letter case;
// empty when there is none.
std::string ValueOf(const secretValues& values, std::string_view key) {
  if (auto it = values.find(std::string(key)); it != values.end()) return it->second;
  // Reached only without an exact match. Should several keys differ only in case, the first in the
  // map's byte order wins, so "ACCESS_TOKEN" comes before "Access_Token".
  for (const auto& [k, v] : values) {
    // The sizes are compared first because strncasecmp looks at no more than `k.size()`
    // characters; without that, "access" would match "access_token".
    if (k.size() == key.size() && ::strncasecmp(k.data(), key.data(), k.size()) == 0) return v;
  }
  return "";
}

// The values of the secret that `a` names, opened with the QRM client it chooses.
Result<secretValues> ReadQcxSecret(const qrmClientWrapper& w, const qcxBackedAuth& a) {
  std::shared_ptr<openapi::Runtime> client = w.defaultClient;
  if (!a.QrmConfig.empty()) {
    auto it = w.aliasClients.find(a.QrmConfig);
    // An unknown alias yields null rather than falling back to the default client, so a secret is
    // not read under an identity the record did not choose.
    client = it == w.aliasClients.end() ? nullptr : it->second;
  }
  if (!client) return Fail(credentialUserError("failed to initialize QRM clients"));
  auto service = qrm::secret_service::New(client, nullptr);
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
  auto params =
      qrm::secret_service::NewOpenAppSecretByResourceNameParamsWithContext(ctx).WithResourceName(
          a.SecretResourceName);
  auto opened = service->OpenAppSecretByResourceName(&params, nullptr);
  // Called before the result is examined, so the context is released on the success and the
  // failure path alike.
  cancel();
  if (!opened) return Fail(Errorf("failed to read secret from qcx: {}", opened.error()));
  const auto& secret = opened->GetPayload().Secret;
  // A secret without a dynamic instance, such as one of type "kv", fails here. Which keys the
  // values hold is not checked; ValueOf turns an absent one into an empty string.
  if (!secret || !secret->DynamicInstance || secret->DynamicInstance->Values.empty()) {
    return Fail(fmt::format("secret {} from qcx has no dynamic instance with values",
                            Quote(a.SecretResourceName)));
  }
  return secret->DynamicInstance->Values;
}

// What one QCX-backed kind makes of its secrets.
struct qcxKind {
  std::string_view cloud;
  credentialNames names;
  // In order: the exported variable's name, the base name of the file written, the key under which
  // its path is exported, and the prefix of a write error.
  std::string_view variable, file, member, failure;
  // The default's environment entries.
  std::vector<std::pair<std::string, std::string>> (*env)(const secretValues&);
  // A file's content; fails when a value cannot be written.
  Result<std::string> (*content)(const secretValues&);
};

// Runs one QCX-backed kind for its default and alias records; `k` supplies all that differs
// between clouds. The closures capture locals and parameters by reference, so they must not be
// kept beyond this call.
Result<void> RunQcx(const qcxKind& k, operation& op, step::ProcessData& data,
                    std::optional<qcxBackedAuth>& def,
                    std::optional<std::vector<qcxBackedAuth>>& aliases, bool conflict) {
  const jitAuth& j = *op.run.jit_authentication;
  std::shared_ptr<qrmClientWrapper> clients;
  // Checks one record against the configuration alone, without contacting QCX: first that the QRM
  // record it relies on exists, then that it names a secret.
  auto one = [&](const qcxBackedAuth& a) -> std::optional<Error> {
    if (!a.QrmConfig.empty()) {
      bool found = false;
      if (j.QrmAuthenticationAliases) {
        for (const qrmAuth& q : *j.QrmAuthenticationAliases) {
          found = found || q.AliasName == a.QrmConfig;
        }
      }
      if (!found) {
        return credentialUserError(
            fmt::format("missing QRM configuration for specified QRM config '{}'", a.QrmConfig));
      }
    } else if (!j.QrmAuthentication) {
      return credentialUserError(fmt::format(
          "configuration for QRM authentication is required for QCX-backed {} authentication",
          k.cloud));
    }
    if (!a.SecretResourceName.empty()) return std::nullopt;
    const std::string word = fmt::format("QCX-backed {}", k.cloud);
    return missingValuesError(word, word + " alias", a.AliasName, {"secret resource name"});
  };
  auto validate = [&]() -> Result<void> {
    auto* w = data.Get<std::shared_ptr<qrmClientWrapper>>("qrm-clients");
    // Covers both a missing entry, when no QRM step ran on this step data, and an entry holding a
    // null pointer.
    if (!w || !*w) return Fail(credentialUserError("failed to initialize QRM clients"));
    // exportFn dereferences `clients`, so validation has to succeed before it runs.
    clients = *w;
    // Only a default record can conflict; aliases may stand beside another method. This returns at
    // once, so errors of single records are not reported with it.
    if (def && conflict) {
      return Fail(credentialUserError(
          fmt::format("only one non-alias {} authentication method can be configured", k.cloud)));
    }
    errlist::List errs;
    if (def) errs.Append(one(*def));
    if (aliases) {
      for (const qcxBackedAuth& a : *aliases) errs.Append(one(a));
    }
    return validationResult(errs);
  };
  auto exportFn = [&]() -> Result<void> {
    // Every secret is read, and every file content made, before anything is written.
    std::optional<secretValues> def_values;
    std::optional<std::string> def_content;
    if (def) {
      auto v = ReadQcxSecret(*clients, *def);
      if (!v) return Fail(v.error());
      def_values = std::move(*v);
    }
    std::map<std::string, std::string> alias_content;
    if (aliases) {
      for (const qcxBackedAuth& a : *aliases) {
        auto v = ReadQcxSecret(*clients, a);
        if (!v) return Fail(v.error());
        // Content is made inside the loop, so a value that cannot be written stops the step before
        // the next alias's secret is opened.
        auto c = k.content(*v);
        if (!c) return Fail(c.error());
        alias_content[a.AliasName] = std::move(*c);
      }
    }
    if (def_values) {
      auto c = k.content(*def_values);
      if (!c) return Fail(c.error());
      def_content = std::move(*c);
    }
    // Comes after the content was made, so values that `content` refuses do not reach the
    // environment either. With an alias list present, even an empty one, only files and the
    // exported variable carry the default.
    if (def_values && !aliases) {
      auto& env = runEnvironment(op.run);
      for (auto& [key, value] : k.env(*def_values)) env[key] = std::move(value);
    }
    std::optional<credentialContents> def_contents;
    if (def_content) {
      const std::string path = credentialPath(op.dir, nullptr, k.file);
      if (auto ok = writeCredentialFile(path, *def_content); !ok) {
        return Fail(Errorf("{}: {}", k.failure, ok.error()));
      }
      def_contents = credentialContents{{k.member, path}};
    }
    std::map<std::string, credentialContents> alias_contents;
    // Walks aliases in name order, not configuration order, and writes one file for each distinct
    // name.
    for (const auto& [name, content] : alias_content) {
      const std::string path = credentialPath(op.dir, &name, k.file);
      if (auto ok = writeCredentialFile(path, content); !ok) {
        return Fail(Errorf("{}: {}", k.failure, ok.error()));
      }
      alias_contents[name] = {{k.member, path}};
    }
    // Without a default the exported value still carries an empty member, as in
    // {"default":{"access_token":""},"aliases":{...}}.
    return exportZvVar(op.run, k.variable, {k.member}, def_contents, alias_contents);
  };
  std::optional<std::size_t> count;
  if (aliases) count = aliases->size();
  return runCredentialStep(k.names, op.telemetry, def.has_value(), count, validate, exportFn);
}

const qcxKind kQcxAws{
    .cloud = "AWS",
    .names = {"qcx_backed_aws_authentication", "Fetching AWS credentials from QCX",
              "QCX-backed AWS authentication", "dynamic_credentials.qcx_backed_aws."},
    .variable = "ZV_VAR_zvk_qcx_backed_aws_dynamic_credentials",
    .file = "zvk-qcx-backed-aws-shared-credentials",
    .member = "shared_credentials_file",
    .failure = "failed writing AWS credentials",
    .env = [](const secretValues& v) -> std::vector<std::pair<std::string, std::string>> {
      // All three variables are set even when a value is absent, so a secret without a session
      // token overwrites an earlier AWS_SESSION_TOKEN with an empty string.
      return {{"AWS_ACCESS_KEY_ID", ValueOf(v, "access_key_id")},
              {"AWS_SECRET_ACCESS_KEY", ValueOf(v, "secret_access_key")},
              {"AWS_SESSION_TOKEN", ValueOf(v, "session_token")}};
    },
    .content = [](const secretValues& v) -> Result<std::string> {
      // The shared credentials file is read line by line, so a value such as "AK\r\n[x]" would
      // open a section of its own. Each value is checked before the text is put together.
      for (std::string_view key : {"access_key_id", "secret_access_key", "session_token"}) {
        if (auto ok = checkCredentialLine("QCX", key, ValueOf(v, key)); !ok) {
          return Fail(ok.error());
        }
      }
      return awsSharedCredentials(ValueOf(v, "access_key_id"), ValueOf(v, "secret_access_key"),
                                  ValueOf(v, "session_token"));
    },
};

const qcxKind kQcxGcp{
    .cloud = "GCP",
    .names = {"qcx_backed_gcp_authentication", "Fetching GCP credentials from QCX",
              "QCX-backed GCP authentication", "dynamic_credentials.qcx_backed_gcp."},
    .variable = "ZV_VAR_zvk_qcx_backed_gcp_dynamic_credentials",
    .file = "zvk-qcx-backed-gcp-token",
    .member = "access_token",
    .failure = "failed writing GCP OAuth token",
    .env = [](const secretValues& v) -> std::vector<std::pair<std::string, std::string>> {
      return {{"GOOGLE_OAUTH_ACCESS_TOKEN", ValueOf(v, "access_token")}};
    },
    .content = [](const secretValues& v) -> Result<std::string> {
      // The token is the whole file, with no line structure around it, so nothing is checked and
      // no newline is added.
      return ValueOf(v, "access_token");
    },
};

}  // namespace

// Affects only clients created afterwards; existing ones keep their address. An empty address
// switches the override off.
void setQrmEndpointForTesting(std::string apiAddress, std::string caFile) {
  testEndpoint& e = TestEndpoint();
  std::lock_guard lock(e.mu);
  e.address = std::move(apiAddress);
  e.caFile = std::move(caFile);
}

// Returns no value for a name that is not one of the three handled here. The bodies keep a
// reference to `op`, which must outlive them, and read its configuration only when run.
std::optional<stepBody> qrmCredentialStep(std::string_view name, operation& op) {
  if (name == "qrmAuthenticationStep") {
    return stepBody([&op](step::ProcessData& data) { return QrmStep(op, data); });
  }
  if (name == "qcxBackedAwsAuthenticationStep") {
    return stepBody([&op](step::ProcessData& data) {
      jitAuth& j = *op.run.jit_authentication;
      // The last argument tells RunQcx whether another non-alias AWS method is configured; the GCP
      // step below does the same with its own pair.
      return RunQcx(kQcxAws, op, data, j.QcxBackedAwsAuthentication,
                    j.QcxBackedAwsAuthenticationAliases,
                    j.AwsAuthentication || j.CellarixBackedAwsAuthentication);
    });
  }
  if (name == "qcxBackedGcpAuthenticationStep") {
    return stepBody([&op](step::ProcessData& data) {
      jitAuth& j = *op.run.jit_authentication;
      return RunQcx(kQcxGcp, op, data, j.QcxBackedGcpAuthentication,
                    j.QcxBackedGcpAuthenticationAliases,
                    j.GcpAuthentication || j.CellarixBackedGcpAuthentication);
    });
  }
  return std::nullopt;
}

}  // namespace zvk::zorvane
