// The Cellarix credential kinds: the login to each configured Cellarix server with the run's
// identity token (with one renewal task per renewable token), the revocation of every token at
// teardown, and the steps that read AWS, Azure and Google Cloud credentials from the server's
// secrets engines through the logged-in clients.
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <stop_token>
#include <thread>
#include <type_traits>

#include "core/components/zorvane/credentials.h"
#include "core/components/zorvane/prep_steps.h"
#include "internal/errors/errors.h"
#include "internal/hyok/kms.h"
#include "lib/base/gofmt.h"
#include "lib/cellarix/api/auth.h"
#include "lib/cellarix/api/client.h"
#include "lib/cellarix/api/lifetime_watcher.h"
#include "lib/cellarix/api/logical.h"
#include "lib/errlist/errlist.h"
#include "lib/url/url.h"

namespace zvk::zorvane {
namespace {

namespace api = cellarix::api;
using ClientPtr = std::shared_ptr<api::Client>;

// A decimal integer, sign allowed, nothing else.
std::optional<std::int64_t> ParseInteger(std::string_view s) {
  // An empty string, a lone "+", trailing characters as in "30s" and a value beyond 64 bits each
  // give none instead of a partial number. from_chars takes a leading "-" but no "+", so the plus
  // sign is cut off first: "+30" gives 30.
  std::int64_t v = 0;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Takes its argument by value, so the caller's text keeps its line feeds. Carriage returns stay in
// the result.
std::string RemoveLineFeeds(std::string s) {
  std::erase(s, '\n');
  return s;
}

// ---- Cellarix login ----

std::optional<Error> ValidateCellarix(cellarixAuth& a) {
  // The default is written into the record itself, which is why the parameter is not const:
  // Authenticate later builds its login path from the same field, "auth/jwt/login" for an empty
  // AuthPath.
  if (a.AuthPath.empty()) a.AuthPath = "jwt";
  // The token and certificate checks return at once, so a record that fails one of them does not
  // also report an absent address or role.
  if (a.IdentityToken.empty()) {
    return credentialUserError("identity token is required for Cellarix authentication");
  }
  if (!a.EncodedCACert.empty()) {
    // The decoded bytes are dropped here; the check matters because ExportCellarix decodes the
    // same text again and dereferences the result without testing it.
    if (auto pem = hyok::DecodeBase64(a.EncodedCACert); !pem) {
      return errors::NewUserError(Errorf("unable to decode custom CA cert: {}", pem.error()));
    }
  }
  std::vector<std::string> missing;
  // Address and role are collected before the error is built, so a record without either gets one
  // message that names both.
  if (a.Address.empty()) missing.emplace_back("Cellarix address");
  if (a.Role.empty()) missing.emplace_back("Cellarix role");
  return missingValuesError("Cellarix", "Cellarix alias", a.AliasName, missing);
}

// Reports the renewals of one token until its watcher gives up, the run ends or the task is
// asked to stop; the watcher's renewal loop runs in a task of its own, joined on the way out.
void ManageToken(std::stop_token stop, std::shared_ptr<api::LifetimeWatcher> w, Context runDone,
                 telemetry::Telemetry t) {
  t.LogDebug("Starting automatic Cellarix token renewal");
  // `ctx` ends in three cases: the run's context ends, the stop callback below fires, or the
  // renewal loop returns. Each one has to wake the Receive call in the loop below, which is where
  // this task spends its time.
  auto [ctx, cancel] = WithCancel(runDone);
  // The loop's task holds its own reference to the watcher. Start blocks while the watcher renews,
  // and the cancel after it tells the outer loop that no further renewals will come.
  std::jthread loop([w, cancel = cancel] {
    w->Start();
    cancel();
  });
  // If the stop was requested before this point, the callback runs right here in the constructor,
  // so an early stop is not lost.
  const std::stop_callback on_stop(stop, cancel);
  for (;;) {
    auto renewed = w->RenewCh().Receive(ctx);
    if (renewed) {
      t.LogDebug("Renewed Cellarix token");
      continue;
    }
    // Receive came back empty, which says nothing of the cause. The run's end and a stop request
    // are tested first, so that an ordinary shutdown is not logged as a renewal that gave up.
    if (runDone.Done() || stop.stop_requested()) {
      t.LogDebug("Shutting down automatic Cellarix token renewal");
      break;
    }
    t.LogDebug("Cellarix token renewal exited");
    // Two levels are tested: whether the watcher has posted a result at all, and whether that
    // result carries an error. A watcher that ended without an error leaves only the debug line
    // above.
    if (auto result = w->DoneCh().TryReceive(); result && *result) {
      t.LogError("Error renewing Cellarix token", "error", **result);
    }
    break;
  }
  // Must come before the function returns: the destructor of `loop` joins its thread, and that
  // thread is still inside Start when the run's end or a stop request broke the loop. The
  // jthread's own stop request would not help, since the lambda takes no stop token.
  w->Stop();
}

// The client of one record: set up, logged in and, for a renewable token, kept alive by a task
// the operation owns. A client comes back beside an error, holding its token, when the login
// succeeded but its lease or its watcher failed.
std::pair<ClientPtr, std::optional<Error>> Authenticate(const cellarixAuth& a, operation& op,
                                                        const std::string& caPEM) {
  auto cfg = api::DefaultConfig();
  // Without a certificate the TLS settings of DefaultConfig stay as they are.
  if (!caPEM.empty()) {
    api::TLSConfig tls;
    tls.CACertBytes = caPEM;
    if (auto ok = cfg->ConfigureTLS(tls); !ok) {
      return {nullptr, Errorf("unable to configure Cellarix client: {}", ok.error())};
    }
  }
  auto made = api::NewClient(cfg);
  if (!made) return {nullptr, Errorf("unable to initialize Cellarix client: {}", made.error())};
  ClientPtr client = *made;
  if (auto ok = client->SetAddress(a.Address); !ok) {
    return {nullptr, Errorf("unable to initialize Cellarix client: {}", ok.error())};
  }
  // Address, namespace and timeout are set on the client before the login, and the same client
  // object is later handed to the Cellarix-backed steps, so these settings are not limited to the
  // login request.
  client->SetNamespace(a.Namespace);
  if (!a.ClientTimeout.empty()) {
    // ValidateCellarix does not look at the timeout, so a bad one is found here, still before a
    // token is requested. "30" means 30 seconds; "30s" is refused.
    auto secs = ParseInteger(a.ClientTimeout);
    if (!secs) return {nullptr, Error("unable to parse client timeout, must be an integer value")};
    client->SetClientTimeout(std::chrono::seconds(*secs));
  }

  api::FreeMap body;
  body["jwt"] = zvjson::FreeValue::String(a.IdentityToken);
  body["role"] = zvjson::FreeValue::String(a.Role);
  // With AuthPath "jwt" the write goes to "auth/jwt/login". The body carries the run's identity
  // token and the role; the token that the server grants comes back in the reply's Auth part.
  auto login = client->Logical().WriteWithContext(Background(), "auth/" + a.AuthPath + "/login",
                                                  api::Nullable<api::FreeMap>(std::move(body)));
  // No client is returned from here or from the next check, because no token was obtained and the
  // teardown has nothing to revoke for this record.
  if (login.err) {
    return {nullptr,
            errors::NewUserError(Errorf("failed authenticating to Cellarix: {}", *login.err))};
  }
  // A reply can arrive without an error and still carry no Auth part or an empty token. Testing
  // all three also makes the dereference of Auth below valid.
  if (!login.secret || !login.secret->Auth || login.secret->Auth->ClientToken.empty()) {
    return {nullptr, errors::NewUserError(Errorf("failed authenticating to Cellarix: {}",
                                                 Error("the login reply holds no token")))};
  }
  const api::SecretAuth& auth = *login.secret->Auth;
  // The token is set before the lease check: a refused token is still valid on the server until
  // its lease ends, so the client keeps it for the teardown's revoke-self.
  client->SetToken(auth.ClientToken);
  const auto lease = std::chrono::seconds(auth.LeaseDuration);
  // A token that cannot be renewed has to last for the whole run. With a run timeout of 3600
  // seconds, a lease of 1800 seconds fails and one of exactly 3600 passes. Renewable tokens skip
  // the comparison, since the watcher extends them.
  if (!auth.Renewable && lease < op.run.timeout_duration) {
    return {client, credentialUserError(fmt::format(
                        "lease duration of Cellarix token is {}, which is shorter than the {} "
                        "timeout of {}",
                        FormatDuration(lease), Quote(op.run.operation),
                        FormatDuration(op.run.timeout_duration)))};
  }
  if (!auth.Renewable) return {client, std::nullopt};

  api::LifetimeWatcherInput in;
  in.Secret = *login.secret;
  auto w = client->NewLifetimeWatcher(&in);
  if (!w) return {client, Errorf("error creating lifetime watcher: {}", w.error())};
  // ManageToken's first parameter, the stop token, is supplied by the thread object and so is not
  // among these arguments. The watcher becomes a shared pointer because ManageToken and its inner
  // renewal loop both hold it. The context and the telemetry are copied into the task.
  op.runTasks.emplace_back(ManageToken, std::shared_ptr<api::LifetimeWatcher>(std::move(*w)),
                           op.doneCh, op.telemetry);
  return {client, std::nullopt};
}

// The token file and, with a certificate, the CA file of one client; its contents record.
Result<credentialContents> WriteCellarixFiles(const std::string& dir, const std::string* alias,
                                              const api::Client& client, const std::string& caPEM) {
  // For the default client `alias` is null and the file is "zvk-cellarix-token"; for an alias
  // "prod" it is "prod-zvk-cellarix-token". The prefix keeps the clients' files apart in the one
  // run directory.
  const std::string token_path = credentialPath(dir, alias, "zvk-cellarix-token");
  if (auto ok = writeCredentialFile(token_path, client.Token()); !ok) {
    return Fail(Errorf("failed writing Cellarix token file: {}", ok.error()));
  }
  // Stays empty without a certificate, and the record then carries "ca_cert_file" as an empty
  // member instead of leaving it out.
  std::string ca_path;
  if (!caPEM.empty()) {
    ca_path = credentialPath(dir, alias, "zvk-ca-cert.pem");
    if (!writeCredentialFile(ca_path, caPEM)) return Fail("failed writing Cellarix CA cert file");
  }
  // Address and namespace are read back from the client rather than taken from the configuration
  // record. The token itself does not appear here, just the path of its file.
  return credentialContents{{"token_filename", token_path},
                            {"address", client.Address()},
                            {"namespace", client.Namespace()},
                            {"ca_cert_file", ca_path}};
}

// These names must agree with the members that WriteCellarixFiles returns: exportZvVar writes them
// out empty when the run has no default configuration, so both cases give the variable the same
// shape.
const std::vector<std::string_view> kCellarixMembers = {"token_filename", "address", "namespace",
                                                        "ca_cert_file"};

// Works in two passes: first all logins, then the environment and the files, so a failed login
// leaves neither behind. It relies on validation having run, which filled in AuthPath and proved
// that the certificates decode.
Result<void> ExportCellarix(operation& op, step::ProcessData& data) {
  jitAuth& j = *op.run.jit_authentication;
  auto& def = j.CellarixAuthentication;
  auto& aliases = j.CellarixAuthenticationAliases;
  // The wrapper is shared with the step data before the first login and filled in afterwards. If
  // the third login fails, the first two clients are already in it and their tokens can still be
  // reached for revoking.
  auto wrapper = std::make_shared<cellarixClientWrapper>();
  data.WithData("cellarix-clients", wrapper);
  // Validation has decoded every certificate once already.
  auto pem = [](const cellarixAuth& a) {
    return a.EncodedCACert.empty() ? std::string() : *hyok::DecodeBase64(a.EncodedCACert);
  };

  if (def) {
    auto [client, err] = Authenticate(*def, op, pem(*def));
    // Stored before the error is looked at, since Authenticate may return a logged-in client
    // together with an error. After a failed login the pointer is simply null.
    wrapper->defaultClient = client;
    if (err) return Fail(*err);
  }
  if (aliases) {
    // Makes the map exist even when the alias list is empty, which keeps an empty list distinct
    // from an absent one.
    wrapper->aliasClients.emplace();
    for (const cellarixAuth& a : *aliases) {
      auto [client, err] = Authenticate(a, op, pem(a));
      // A client that comes back beside an error holds a token the teardown must revoke.
      if (client) (*wrapper->aliasClients)[a.AliasName] = client;
      if (err) return Fail(*err);
    }
  }

  auto& env = runEnvironment(op.run);
  // The environment can describe just one client, so it is filled only when there is no alias list
  // at all; an alias list that is present but empty also turns it off. The default client is not
  // null here, because a failed login has already returned.
  if (def && !aliases) {
    const api::Client& c = *wrapper->defaultClient;
    env["CELLARIX_TOKEN"] = c.Token();
    env["CELLARIX_NAMESPACE"] = c.Namespace();
    env["CELLARIX_ADDR"] = c.Address();
    // Set only with a certificate; otherwise an entry that the environment may already hold under
    // this name is left alone.
    if (const std::string p = pem(*def); !p.empty()) env["CELLARIX_CACERT_BYTES"] = p;
    env["ZORVANE_CELLARIX_SKIP_CHILD_TOKEN"] = "true";
  }
  std::optional<credentialContents> def_contents;
  if (def) {
    auto c = WriteCellarixFiles(op.dir, nullptr, *wrapper->defaultClient, pem(*def));
    if (!c) return Fail(c.error());
    def_contents = std::move(*c);
  }
  std::map<std::string, credentialContents> alias_contents;
  if (aliases) {
    // `at` finds each alias, because the login loop above stored a client for every record or
    // returned. The first file that cannot be written ends the step, and the JSON variable is then
    // not exported.
    for (const cellarixAuth& a : *aliases) {
      auto c =
          WriteCellarixFiles(op.dir, &a.AliasName, *wrapper->aliasClients->at(a.AliasName), pem(a));
      if (!c) return Fail(c.error());
      alias_contents[a.AliasName] = std::move(*c);
    }
  }
  return exportZvVar(op.run, "ZV_VAR_zvk_cellarix_dynamic_credentials", kCellarixMembers,
                     def_contents, alias_contents);
}

// Expects jit_authentication to be set, as it is dereferenced without a test. Both callables
// passed on below capture locals by reference, so they may be used only until runCredentialStep
// returns.
Result<void> CellarixStep(operation& op, step::ProcessData& data) {
  jitAuth& j = *op.run.jit_authentication;
  auto validate = [&]() -> Result<void> {
    // Errors are gathered over the default and all aliases, so one failed run shows the problems
    // of every record; within one record, ValidateCellarix may stop early.
    errlist::List errs;
    if (j.CellarixAuthentication) errs.Append(ValidateCellarix(*j.CellarixAuthentication));
    if (j.CellarixAuthenticationAliases) {
      for (cellarixAuth& a : *j.CellarixAuthenticationAliases) errs.Append(ValidateCellarix(a));
    }
    return validationResult(errs);
  };
  // Stays none without an alias list. An empty list gives 0, and the two are reported differently
  // in the trace attributes.
  std::optional<std::size_t> count;
  if (j.CellarixAuthenticationAliases) count = j.CellarixAuthenticationAliases->size();
  return runCredentialStep({"cellarix_authentication", "Authenticating to Cellarix",
                            "Exporting Cellarix credentials", "dynamic_credentials.cellarix."},
                           op.telemetry, j.CellarixAuthentication.has_value(), count, validate,
                           [&] { return ExportCellarix(op, data); });
}

// ---- Cellarix-backed kinds ----

// What the three Cellarix-backed kinds share of a record after its kind's own checks.
struct backedRecord {
  std::string alias, mountPath, cellarixConfig;
};

// The shared checks of one record: the chosen Cellarix configuration exists, and the mount path
// (defaulted in the record) has no "." or ".." segment, which would turn the read made with the
// run's token to another path of the server.
std::optional<Error> ValidateBacked(const jitAuth& j, std::string_view word,
                                    const std::string& cellarixConfig, std::string& mountPath,
                                    std::string_view defaultMount) {
  // A record either names an alias, as with cellarix_config "prod", which must then be among the
  // Cellarix aliases, or names nothing and needs the default Cellarix configuration. A named alias
  // is not replaced by the default when it is not found.
  if (!cellarixConfig.empty()) {
    bool found = false;
    if (j.CellarixAuthenticationAliases) {
      for (const cellarixAuth& a : *j.CellarixAuthenticationAliases) {
        found = found || a.AliasName == cellarixConfig;
      }
    }
    if (!found) {
      return credentialUserError(fmt::format(
          "missing Cellarix configuration for specified Cellarix config '{}'", cellarixConfig));
    }
  } else if (!j.CellarixAuthentication) {
    return credentialUserError(
        fmt::format("configuration for Cellarix authentication is required for Cellarix-backed {} "
                    "authentication",
                    word));
  }
  // Written back into the record, because the kind's `read` function later builds its path from
  // this field and does not know the default.
  if (mountPath.empty()) mountPath = std::string(defaultMount);
  // Cuts the path at each "/" and compares whole segments. "aws/../sys" yields "aws" and then
  // "..", which is refused, while "aws..x" passes because it is not equal to "..". Empty segments,
  // as from a trailing slash, are let through.
  for (std::string_view rest = mountPath; !rest.empty();) {
    const std::size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (seg == "." || seg == "..") {
      return credentialUserError(
          fmt::format("mount path {} for Cellarix-backed {} authentication must not hold \".\" or "
                      "\"..\" segments",
                      Quote(mountPath), word));
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return std::nullopt;
}

// "sleep_seconds": empty, or a decimal integer of at most 1500.
std::optional<Error> ValidateSleep(const std::string& s) {
  // Negative numbers pass this check and lead to no wait in SleepAfterRead. The limit itself is
  // allowed: "1500" passes and "1501" fails.
  if (s.empty()) return std::nullopt;
  auto v = ParseInteger(s);
  if (!v) return credentialUserError("sleep seconds must be an integer value");
  if (*v > 1500) {
    return credentialUserError("sleep seconds must be less than or equal to 1500 (25 minutes)");
  }
  return std::nullopt;
}

// Blocks the step's own thread for the given seconds. An empty string, zero and negative values
// return at once.
void SleepAfterRead(const std::string& s) {
  if (auto v = ParseInteger(s); v && *v > 0) std::this_thread::sleep_for(std::chrono::seconds(*v));
}

// The client that serves a record: the default one, or the alias named by "cellarix_config".
Result<ClientPtr> ChooseClient(const cellarixClientWrapper& w, const std::string& config) {
  // Starts as null so that one test below covers all the cases: no default client, no alias map,
  // an alias that is not in it, or an entry whose pointer is null. ValidateBacked has checked the
  // configuration; this checks that a client really exists.
  ClientPtr c;
  if (config.empty()) {
    c = w.defaultClient;
  } else if (w.aliasClients) {
    if (auto it = w.aliasClients->find(config); it != w.aliasClients->end()) c = it->second;
  }
  if (!c) return Fail(credentialUserError("failed to initialize Cellarix client"));
  return c;
}

// One secret's data, read at `path` (below "/v1/") with the run's client.
Result<std::map<std::string, std::string>> ReadSecret(
    api::Client& client, const std::string& path, const std::optional<url::Values>& query,
    std::initializer_list<std::string_view> keys) {
  auto res = client.Logical().ReadWithDataWithContext(Background(), path, query);
  if (res.err) return Fail(*res.err);
  // A read can succeed without returning a secret, so this case is told apart from a failed
  // request.
  if (!res.secret) return Fail(fmt::format("no secret found at Cellarix path {}", Quote(path)));
  std::map<std::string, std::string> out;
  for (std::string_view key : keys) {
    auto v = res.secret->DataValue(key);
    // An absent key is left out of the map and is no error. Callers look values up with
    // operator[], which then gives an empty string; a key that is present with a non-string value
    // fails the whole read.
    if (!v) continue;
    if (!v->IsString()) {
      return Fail(fmt::format("failed decoding secret data: {} is not a string", Quote(key)));
    }
    out[std::string(key)] = std::string(v->AsString());
  }
  return out;
}

// What one Cellarix-backed kind makes of a record's secret: environment entries and files.
struct backedOutput {
  // Filled for aliases too, but RunBacked applies it just for the default record of a run without
  // an alias list.
  std::vector<std::pair<std::string, std::string>> env;
  // File name (without alias prefix), content, failure text.
  struct file {
    // `name` and `failure` are views and own nothing, so they have to point at text that outlives
    // this object, as the string literals used by the kinds do. `content` is an owned copy.
    std::string_view name;
    std::string content;
    std::string_view failure;
  };
  // The order matters: entries of `members` refer to files by their position in this vector.
  std::vector<file> files;
  // Contents member to the index of its file (none: an empty member).
  std::vector<std::pair<std::string_view, std::optional<std::size_t>>> members;
};

// The frame of the three kinds: validation (conflict, shared checks, the kind's checks), then
// per record read, environment (default without alias list) and files, then the JSON variable.
template <class Auth>
struct backedKind {
  // Stands for the kind in the error messages of the conflict check and of ValidateBacked.
  std::string_view word;
  credentialNames names;
  std::string_view variable, defaultMount;
  // Has to list the same names as the members that `read` puts into its output, since exportZvVar
  // uses this list to write an empty default.
  std::vector<std::string_view> members;
  // The kind's own checks; fills `missing` or fails at once.
  std::function<std::optional<Error>(const Auth&, std::vector<std::string>&)> check;
  // The missing-values texts' words: plain and with the alias.
  std::string_view missingWord, missingAliasWord;
  // Reads a record's secret and makes its output; `isDefault` for the default record.
  std::function<Result<backedOutput>(api::Client&, const Auth&, const run&, bool isDefault)> read;
};

// The records are taken by non-const reference because validation writes the default mount path
// into them before `read` uses it. The type_identity_t keeps `extra` out of template deduction, so
// a caller can pass a plain lambda and have Auth deduced from the other arguments.
template <class Auth>
Result<void> RunBacked(
    const backedKind<Auth>& k, operation& op, step::ProcessData& data, std::optional<Auth>& def,
    std::optional<std::vector<Auth>>& aliases, bool conflict,
    const std::function<std::optional<Error>(const std::type_identity_t<Auth>&)>& extra = nullptr) {
  const jitAuth& j = *op.run.jit_authentication;
  // Yields at most one error per record. The shared checks come first, then `extra`, then the
  // kind's own check, and the values collected in `missing` are reported only when all of these
  // passed.
  auto one = [&](Auth& a) -> std::optional<Error> {
    if (auto err = ValidateBacked(j, k.word, a.CellarixConfig, a.MountPath, k.defaultMount)) {
      return err;
    }
    if (extra) {
      if (auto err = extra(a)) return err;
    }
    std::vector<std::string> missing;
    if (auto err = k.check(a, missing)) return err;
    return missingValuesError(k.missingWord, k.missingAliasWord, a.AliasName, missing);
  };
  auto validate = [&]() -> Result<void> {
    // Concerns default records alone, and is returned before any single record is checked. Alias
    // records may exist next to another kind's default.
    if (def && conflict) {
      return Fail(credentialUserError(
          fmt::format("only one non-alias {} authentication method can be configured", k.word)));
    }
    errlist::List errs;
    if (def) errs.Append(one(*def));
    if (aliases) {
      for (Auth& a : *aliases) errs.Append(one(a));
    }
    return validationResult(errs);
  };
  auto exportFn = [&]() -> Result<void> {
    // The step that logs in to Cellarix must have run earlier and put the wrapper there. Both the
    // lookup result and the shared pointer inside it can be null, so both are tested before the
    // double dereference further down.
    auto* w = data.Get<std::shared_ptr<cellarixClientWrapper>>("cellarix-clients");
    if (!w || !*w) return Fail(credentialUserError("failed to initialize Cellarix client"));
    // Writes a record's files; its contents record.
    auto write = [&](const std::string* alias,
                     const backedOutput& out) -> Result<credentialContents> {
      // Grows in step with `out.files`, so the index stored in a member picks the path of its
      // file.
      std::vector<std::string> paths;
      for (const backedOutput::file& f : out.files) {
        paths.push_back(credentialPath(op.dir, alias, f.name));
        if (auto ok = writeCredentialFile(paths.back(), f.content); !ok) {
          return Fail(Errorf("{}: {}", f.failure, ok.error()));
        }
      }
      credentialContents c;
      for (const auto& [member, file] : out.members) {
        // For a GCP access token the members are "credentials" without an index and "access_token"
        // with index 0: the first becomes an empty string, the second the path of the token file.
        c.emplace_back(member, file ? paths[*file] : std::string());
      }
      return c;
    };
    std::optional<credentialContents> def_contents;
    // The default record is handled in full before the aliases. A failure returns at once and does
    // not remove files or environment entries made up to then.
    if (def) {
      auto client = ChooseClient(**w, def->CellarixConfig);
      if (!client) return Fail(client.error());
      auto out = k.read(**client, *def, op.run, true);
      if (!out) return Fail(out.error());
      // With an alias list, even an empty one, the default record's credentials go into files only
      // and the process environment is not touched.
      if (!aliases) {
        auto& env = runEnvironment(op.run);
        for (const auto& [key, value] : out->env) env[key] = value;
      }
      auto c = write(nullptr, *out);
      if (!c) return Fail(c.error());
      def_contents = std::move(*c);
    }
    std::map<std::string, credentialContents> alias_contents;
    if (aliases) {
      for (const Auth& a : *aliases) {
        auto client = ChooseClient(**w, a.CellarixConfig);
        if (!client) return Fail(client.error());
        // Each alias makes a read of its own, and any configured sleep happens inside it, so the
        // waits of several records add up.
        auto out = k.read(**client, a, op.run, false);
        if (!out) return Fail(out.error());
        auto c = write(&a.AliasName, *out);
        if (!c) return Fail(c.error());
        alias_contents[a.AliasName] = std::move(*c);
      }
    }
    // Reached only when all records were read and written, so the variable does not name a file
    // that this step failed to write.
    return exportZvVar(op.run, k.variable, k.members, def_contents, alias_contents);
  };
  std::optional<std::size_t> count;
  if (aliases) count = aliases->size();
  return runCredentialStep(k.names, op.telemetry, def.has_value(), count, validate, exportFn);
}

// The table is a function-local static: it is built on the first call and shared by later ones, so
// its functions must keep no state of a single run and get the run passed in.
const backedKind<cellarixBackedAwsAuth>& AwsBacked() {
  static const backedKind<cellarixBackedAwsAuth> k{
      .word = "AWS",
      .names = {"cellarix_backed_aws_authentication", "Fetching AWS credentials from Cellarix",
                "Cellarix-backed AWS authentication", "dynamic_credentials.cellarix_backed_aws."},
      .variable = "ZV_VAR_zvk_cellarix_backed_aws_dynamic_credentials",
      .defaultMount = "aws",
      .members = {"shared_credentials_file"},
      .check = [](const cellarixBackedAwsAuth& a,
                  std::vector<std::string>& missing) -> std::optional<Error> {
        if (auto err = ValidateSleep(a.SleepSeconds)) return err;
        // Must stay an exact list, since `read` treats whatever is not "iam_user" as a request to
        // the "/sts/" path.
        if (a.AuthType != "iam_user" && a.AuthType != "assumed_role" &&
            a.AuthType != "federation_token") {
          return credentialUserError(
              "auth type for Cellarix-backed AWS authentication must be one of: iam_user, "
              "assumed_role, federation_token");
        }
        if (a.Role.empty()) missing.emplace_back("Cellarix role");
        // The role ARN is required for "assumed_role" alone. With "federation_token" it may be
        // left empty, and is sent if given.
        if (a.AuthType == "assumed_role" && a.RoleArn.empty()) missing.emplace_back("AWS role ARN");
        return std::nullopt;
      },
      .missingWord = "Cellarix-backed AWS",
      .missingAliasWord = "Cellarix-backed AWS alias",
      .read = [](api::Client& c, const cellarixBackedAwsAuth& a, const run& r,
                 bool) -> Result<backedOutput> {
        // Role names are escaped before they join the path. The mount path is used as it stands,
        // because it may hold several segments and ValidateBacked has already checked them.
        const std::string role = url::PathEscape(a.Role);
        std::string path;
        std::optional<url::Values> query;
        // With mount "aws" and role "deploy", "iam_user" reads "aws/creds/deploy" without a query,
        // and the other two types read "aws/sts/deploy".
        if (a.AuthType == "iam_user") {
          path = a.MountPath + "/creds/" + role;
        } else {
          path = a.MountPath + "/sts/" + role;
          query.emplace();
          if (!a.RoleArn.empty()) query->Set("role_arn", a.RoleArn);
          // In effect this is the "assumed_role" case. For a run id "run-1" the session is named
          // "zorvane-run-1", which ties the AWS session to the run.
          if (a.AuthType != "federation_token") {
            query->Set("role_session_name", "zorvane-" + r.run_id);
          }
        }
        auto data = ReadSecret(c, path, query, {"access_key", "secret_key", "security_token"});
        if (!data) return Fail(data.error());
        // New IAM credentials are eventually consistent in AWS and can be refused for a short
        // while, so the wait sits between their creation and the moment the run can use them.
        SleepAfterRead(a.SleepSeconds);
        auto& d = *data;
        // All three values are checked before one of them reaches the environment or the file. The
        // lookup also inserts an empty string for a key the server left out, such as a session
        // token, so the later uses find an entry.
        for (std::string_view key : {"access_key", "secret_key", "security_token"}) {
          if (auto ok = checkCredentialLine("Cellarix", key, d[std::string(key)]); !ok) {
            return Fail(ok.error());
          }
        }
        backedOutput out;
        out.env = {{"AWS_ACCESS_KEY_ID", d["access_key"]},
                   {"AWS_SECRET_ACCESS_KEY", d["secret_key"]},
                   {"AWS_SESSION_TOKEN", d["security_token"]}};
        out.files.push_back(
            {"zvk-cellarix-backed-aws-shared-credentials",
             awsSharedCredentials(d["access_key"], d["secret_key"], d["security_token"]),
             "failed writing AWS credentials"});
        out.members = {{"shared_credentials_file", 0}};
        return out;
      },
  };
  return k;
}

const backedKind<cellarixBackedAzureAuth>& AzureBacked() {
  static const backedKind<cellarixBackedAzureAuth> k{
      .word = "Azure",
      .names = {"cellarix_backed_azure_authentication", "Fetching Azure credentials from Cellarix",
                "Cellarix-backed Azure authentication",
                "dynamic_credentials.cellarix_backed_azure."},
      .variable = "ZV_VAR_zvk_cellarix_backed_azure_dynamic_credentials",
      .defaultMount = "azure",
      .members = {"client_id_file_path", "client_secret_file_path"},
      .check = [](const cellarixBackedAzureAuth& a,
                  std::vector<std::string>& missing) -> std::optional<Error> {
        if (auto err = ValidateSleep(a.SleepSeconds)) return err;
        if (a.Role.empty()) missing.emplace_back("Cellarix role");
        return std::nullopt;
      },
      .missingWord = "Cellarix-backed Azure",
      .missingAliasWord = "Cellarix-backed Azure alias",
      .read = [](api::Client& c, const cellarixBackedAzureAuth& a, const run&,
                 bool) -> Result<backedOutput> {
        // Reads directly instead of through ReadSecret, which would examine the reply before the
        // wait could happen. As a result a failed read also waits before it is reported.
        auto res = c.Logical().ReadWithDataWithContext(
            Background(), a.MountPath + "/creds/" + url::PathEscape(a.Role), std::nullopt);
        // The wait comes before the data is looked at.
        SleepAfterRead(a.SleepSeconds);
        if (res.err) return Fail(*res.err);
        if (!res.secret) return Fail("no secret found at Cellarix path " + Quote(a.MountPath));
        std::map<std::string, std::string> d;
        for (std::string_view key : {"client_id", "client_secret"}) {
          auto v = res.secret->DataValue(key);
          // A key that the reply does not hold ends up as an empty environment value and an empty
          // file, not as an error.
          if (!v) continue;
          if (!v->IsString()) {
            return Fail(fmt::format("failed decoding secret data: {} is not a string", Quote(key)));
          }
          d[std::string(key)] = std::string(v->AsString());
        }
        backedOutput out;
        out.env = {{"ARM_CLIENT_ID", d["client_id"]}, {"ARM_CLIENT_SECRET", d["client_secret"]}};
        out.files = {
            {"zvk-azure-client-id", d["client_id"], "failed writing Azure Client ID"},
            {"zvk-azure-client-secret", d["client_secret"], "failed writing Azure Client Secret"}};
        // 0 and 1 are positions in `out.files` just above; a change in the order of the files has
        // to be made here too, or the two paths would be swapped.
        out.members = {{"client_id_file_path", 0}, {"client_secret_file_path", 1}};
        return out;
      },
  };
  return k;
}

const backedKind<cellarixBackedGcpAuth>& GcpBacked() {
  static const backedKind<cellarixBackedGcpAuth> k{
      .word = "GCP",
      .names = {"cellarix_backed_gcp_authentication", "Fetching GCP credentials from Cellarix",
                "Cellarix-backed GCP authentication", "dynamic_credentials.cellarix_backed_gcp."},
      .variable = "ZV_VAR_zvk_cellarix_backed_gcp_dynamic_credentials",
      .defaultMount = "gcp",
      .members = {"credentials", "access_token"},
      .check = [](const cellarixBackedGcpAuth& a,
                  std::vector<std::string>& missing) -> std::optional<Error> {
        // An empty type is reported as a missing value, an unknown one as invalid. Each of the
        // four accepted types needs one name: the "roleset/" types a roleset, the
        // "static_account/" types a static account.
        if (a.AuthType.empty()) {
          missing.emplace_back("auth type");
        } else if (a.AuthType == "roleset/access_token" ||
                   a.AuthType == "roleset/service_account_key") {
          if (a.Roleset.empty()) missing.emplace_back("roleset");
        } else if (a.AuthType == "static_account/access_token" ||
                   a.AuthType == "static_account/service_account_key") {
          if (a.StaticAccount.empty()) missing.emplace_back("static account");
        } else {
          return credentialUserError("invalid auth type for Cellarix-backed GCP authentication");
        }
        return std::nullopt;
      },
      .missingWord = "Cellarix-backed GCP",
      .missingAliasWord = "Cellarix-backed GCP for alias",
      .read = [](api::Client& c, const cellarixBackedGcpAuth& a, const run&,
                 bool isDefault) -> Result<backedOutput> {
        // Two tests are enough because the check has let through just four types.
        // "static_account/service_account_key" with the account "ci" and mount "gcp" gives
        // "gcp/static-account/ci/key"; note the underscore in the type and the hyphen in the path.
        const bool roleset = a.AuthType.starts_with("roleset/");
        const bool token = a.AuthType.ends_with("/access_token");
        const std::string path = a.MountPath + (roleset ? "/roleset/" : "/static-account/") +
                                 url::PathEscape(roleset ? a.Roleset : a.StaticAccount) +
                                 (token ? "/token" : "/key");
        // Asks for the keys of both variants; the one that the chosen path does not return is
        // simply absent from the map.
        auto data = ReadSecret(c, path, std::nullopt, {"token", "private_key_data"});
        if (!data) return Fail(data.error());
        backedOutput out;
        if (token) {
          const std::string& t = (*data)["token"];
          out.env = {{"GOOGLE_OAUTH_ACCESS_TOKEN", t}};
          out.files = {{"zvk-cellarix-backed-gcp-token", t, "failed writing GCP OAuth token"}};
          // Both members appear in either variant, and the one that does not apply is left empty,
          // so readers of the variable see the same shape for tokens and keys.
          out.members = {{"credentials", std::nullopt}, {"access_token", 0}};
          return out;
        }
        // The server delivers the key file in base64. Decoding fails the record before anything of
        // it is written.
        auto key = hyok::DecodeBase64((*data)["private_key_data"]);
        if (!key) return Fail(key.error());
        // A service account key is JSON, where a raw line feed can stand only between tokens, so
        // removing line feeds leaves its meaning unchanged and gives a single-line environment
        // value.
        out.env = {{"GOOGLE_CREDENTIALS", RemoveLineFeeds(*key)}};
        // The default record's file gets the same single-line text as the environment entry, while
        // an alias's file keeps the decoded text as it came.
        out.files = {{"zvk-cellarix-backed-google-application-credentials",
                      isDefault ? RemoveLineFeeds(*key) : *key,
                      "failed writing Google application credentials"}};
        out.members = {{"credentials", 0}, {"access_token", std::nullopt}};
        return out;
      },
  };
  return k;
}

}  // namespace

// Just picks a body; nothing is read or checked until that body runs. The bodies hold `op` by
// reference, so the operation has to outlive them, and jit_authentication must be set by the time
// they run.
std::optional<stepBody> cellarixCredentialStep(std::string_view name, operation& op) {
  if (name == "cellarixAuthenticationStep") {
    return stepBody([&op](step::ProcessData& data) { return CellarixStep(op, data); });
  }
  if (name == "cellarixBackedAwsAuthenticationStep") {
    return stepBody([&op](step::ProcessData& data) {
      jitAuth& j = *op.run.jit_authentication;
      // The last argument is the conflict flag: true when another way to get default AWS
      // credentials is configured as well. It is worked out when the step runs, not when it is
      // looked up.
      return RunBacked(AwsBacked(), op, data, j.CellarixBackedAwsAuthentication,
                       j.CellarixBackedAwsAuthenticationAliases,
                       j.AwsAuthentication || j.QcxBackedAwsAuthentication);
    });
  }
  if (name == "cellarixBackedAzureAuthenticationStep") {
    return stepBody([&op](step::ProcessData& data) {
      jitAuth& j = *op.run.jit_authentication;
      // Both Azure kinds write "<alias>-zvk-azure-client-id": one alias name in both would
      // let one kind's files replace the other's.
      auto shared_alias = [&j](const cellarixBackedAzureAuth& a) -> std::optional<Error> {
        // Default records have no alias name and are covered by the conflict flag instead, so they
        // are passed over here.
        if (a.AliasName.empty() || !j.AzureAuthenticationAliases) return std::nullopt;
        for (const azureAuth& other : *j.AzureAuthenticationAliases) {
          if (other.AliasName == a.AliasName) {
            return credentialUserError(fmt::format(
                "alias '{}' is used by both Azure and Cellarix-backed Azure authentication",
                a.AliasName));
          }
        }
        return std::nullopt;
      };
      // Unlike the AWS and GCP kinds, this one passes an extra check. RunBacked applies it to each
      // record during validation, so a shared alias name is found before any secret is read.
      return RunBacked(AzureBacked(), op, data, j.CellarixBackedAzureAuthentication,
                       j.CellarixBackedAzureAuthenticationAliases,
                       j.AzureAuthentication.has_value(), shared_alias);
    });
  }
  if (name == "cellarixBackedGcpAuthenticationStep") {
    return stepBody([&op](step::ProcessData& data) {
      jitAuth& j = *op.run.jit_authentication;
      return RunBacked(GcpBacked(), op, data, j.CellarixBackedGcpAuthentication,
                       j.CellarixBackedGcpAuthenticationAliases,
                       j.GcpAuthentication || j.QcxBackedGcpAuthentication);
    });
  }
  // None tells the caller that the name belongs to another group of steps or to no step.
  return std::nullopt;
}

stepBody cellarixRevokeTokenStep(operation& op) {
  return [&op](step::ProcessData&) -> Result<void> {
    // Has to be a named object: it lives until the body returns and so records the time on the
    // early return as well, whereas an unnamed temporary would end on this line.
    const recordOnExit timer{op.telemetry.StartTimer("revoke_cellarix_token")};
    // The pointer form of any_cast gives null for an empty std::any or one that holds another
    // type, and does not throw. Both cases join the null wrapper below.
    auto* w = std::any_cast<std::shared_ptr<cellarixClientWrapper>>(&op.cellarixClients);
    if (!w || !*w) {
      op.telemetry.LogWarn("Cannot revoke Cellarix token because it is missing");
      // Counts as success: a run that has no Cellarix clients should not fail in its teardown.
      return {};
    }
    op.telemetry.LogInfo("Revoking Cellarix token");
    return op.telemetry.Trace("Revoke Cellarix token", [&]() -> Result<void> {
      errlist::List errs;
      // Each client revokes the token it holds itself. An error is collected and not returned, so
      // one server that cannot be reached does not keep the remaining tokens from being revoked. A
      // null client, left by a failed login, is passed over.
      auto revoke = [&](const ClientPtr& c) {
        if (!c) return;
        if (auto ok = c->Auth().Token().RevokeSelfWithContext(Background(), ""); !ok) {
          errs.Append(ok.error());
        }
      };
      revoke((*w)->defaultClient);
      if ((*w)->aliasClients) {
        for (const auto& [name, c] : *(*w)->aliasClients) revoke(c);
      }
      // The collected errors are reported together, after every client has had its turn.
      if (auto err = errs.ErrorOrNil()) return Fail(*err);
      return {};
    });
  };
}

}  // namespace zvk::zorvane
