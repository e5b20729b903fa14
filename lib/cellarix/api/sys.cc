/*
 * Implements the plugin and renewal enumerations, the sudo path table and the core system-backend
 * calls: leases, audit devices, capabilities, CORS, billing, replication and MFA validation. Most
 * of these calls go through Call, which applies the client's time-out, sends the request and
 * returns the body text; Done drops that text where only success matters. DataEnvelope parses the
 * text and takes out the data map, which DecodeData can turn into a record. Renewal and MFA
 * validation run their own request cycle and parse the secret from the open reply. Errors are
 * handed up as failed Results.
 */
#include "lib/cellarix/api/sys.h"

#include <fmt/format.h>

#include <regex>

#include "lib/base/gofmt.h"
#include "lib/cellarix/api/auth.h"
#include "lib/cellarix/api/internal.h"
#include "lib/cellarix/api/logical.h"

namespace zvk::cellarix::api {
// ParsePluginType compares its input with these texts, so changing one alters both what
// MarshalJSON writes and what parsing accepts.
std::string PluginType::String() const {
  switch (value) {
    case 0:
      return "unknown";
    case 1:
      return "auth";
    case 2:
      return "database";
    case 3:
      return "secret";
    default:
      return "unsupported";
  }
}

// Nothing is escaped, which holds as long as String() returns plain words without quotes or
// backslashes. A value of 4 or more is written as "unsupported", a text that UnmarshalJSON
// refuses.
std::string PluginType::MarshalJSON() const { return "\"" + String() + "\""; }

Result<PluginType> ParsePluginType(std::string_view text) {
  // Comparing the names of the four known values makes the match exact and case-sensitive: "auth"
  // gives 1 and "Auth" fails. A new type needs this bound raised together with String() and the
  // limit in UnmarshalJSON.
  for (std::uint32_t v = 0; v <= 3; ++v) {
    if (PluginType{v}.String() == text) return PluginType{v};
  }
  return Fail(fmt::format("{} is not a supported plugin type", Quote(text)));
}

// The first non-blank characters choose between the text and the number form. The value can change
// even when the call fails: an unknown text sets 0, and the number 7 is stored and then refused.
// Input that DecodeJSONText rejects leaves the old value in place.
Result<void> PluginType::UnmarshalJSON(std::string_view bytes) {
  std::optional<std::string> text;
  std::string_view trimmed = bytes;
  // Trimming only serves the choice below; the decoders get the untrimmed bytes. The cast is
  // needed because std::isspace is undefined for negative char values.
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) {
    trimmed.remove_prefix(1);
  }
  // A null takes the text branch, so it is judged as a type name and does not reach the number
  // decoder.
  if (trimmed.starts_with("null")) {
    text = "";
  } else if (trimmed.starts_with("\"")) {
    std::string s;
    if (auto r = DecodeJSONText(std::string(bytes), s); !r) return r;
    text = std::move(s);
  }
  if (text) {
    auto t = ParsePluginType(*text);
    value = t ? t->value : 0;
    if (!t) return Fail(t.error());
    return {};
  }
  std::uint32_t n = 0;
  if (auto r = DecodeJSONText(std::string(bytes), n); !r) return r;
  value = n;
  if (n > 3) return Fail(fmt::format("{} is not a supported plugin type", n));
  return {};
}

std::string PluginRuntimeType::String() const {
  if (value == 0) return "unsupported";
  if (value == 1) return "container";
  return fmt::format("PluginRuntimeType({})", value);
}

// Built once on first use; the reference stays valid for the life of the program, as with the
// other value and name tables here.
const std::vector<PluginRuntimeType>& PluginRuntimeTypeValues() {
  static const std::vector<PluginRuntimeType> v{{0}, {1}};
  return v;
}

// Iterates by name, not by number, since std::map sorts its keys: "container" comes before
// "unsupported".
const std::map<std::string, PluginRuntimeType>& PluginRuntimeTypeNames() {
  static const std::map<std::string, PluginRuntimeType> m{{"unsupported", {0}}, {"container", {1}}};
  return m;
}

std::string RenewBehavior::String() const {
  static constexpr const char* kNames[] = {"IgnoreErrors", "RenewDisabled", "ErrorOnErrors"};
  // Keeps the index inside the three names; 3 falls through and gives "RenewBehavior(3)".
  if (value <= 2) return kNames[value];
  return fmt::format("RenewBehavior({})", value);
}

const std::vector<RenewBehavior>& RenewBehaviorValues() {
  static const std::vector<RenewBehavior> v{{0}, {1}, {2}};
  return v;
}

const std::map<std::string, RenewBehavior>& RenewBehaviorNames() {
  static const std::map<std::string, RenewBehavior> m{
      {"IgnoreErrors", {0}}, {"RenewDisabled", {1}}, {"ErrorOnErrors", {2}}};
  return m;
}

namespace {

// A row of the sudo table: the template for exact comparison and the compiled pattern for concrete
// paths. The template points at a string literal, so it outlives the local rows it is copied from.
struct SudoPath {
  const char* tmpl;
  std::regex pattern;
};

const std::vector<SudoPath>& SudoPaths() {
  // The lambda runs on the first call only, so each pattern is compiled a single time; the
  // language makes the initialisation of a local static thread-safe.
  static const std::vector<SudoPath> table = [] {
    const std::pair<const char*, const char*> rows[] = {
        {"/auth/token/accessors", "^/auth/token/accessors/?$"},
        {"/auth/token/revoke-orphan", "^/auth/token/revoke-orphan$"},
        {"/pki/root", "^/pki/root$"},
        {"/pki/root/sign-self-issued", "^/pki/root/sign-self-issued$"},
        {"/sys/audit", "^/sys/audit$"},
        {"/sys/audit/{path}", "^/sys/audit/.+$"},
        {"/sys/auth/{path}", "^/sys/auth/.+$"},
        {"/sys/auth/{path}/tune", "^/sys/auth/.+/tune$"},
        {"/sys/config/auditing/request-headers", "^/sys/config/auditing/request-headers$"},
        {"/sys/config/auditing/request-headers/{header}",
         "^/sys/config/auditing/request-headers/.+$"},
        {"/sys/config/cors", "^/sys/config/cors$"},
        {"/sys/config/ui/headers", "^/sys/config/ui/headers/?$"},
        {"/sys/config/ui/headers/{header}", "^/sys/config/ui/headers/.+$"},
        {"/sys/internal/inspect/router/{tag}", "^/sys/internal/inspect/router/.+$"},
        {"/sys/internal/counters/activity/export", "^/sys/internal/counters/activity/export$"},
        {"/sys/leases", "^/sys/leases$"},
        {"/sys/leases/lookup/{prefix}", "^/sys/leases/lookup(?:/.+)?$"},
        {"/sys/leases/revoke-force/{prefix}", "^/sys/leases/revoke-force/.+$"},
        {"/sys/leases/revoke-prefix/{prefix}", "^/sys/leases/revoke-prefix/.+$"},
        {"/sys/plugins/catalog/{name}", "^/sys/plugins/catalog/[^/]+$"},
        {"/sys/plugins/catalog/{type}", "^/sys/plugins/catalog/[\\w-]+$"},
        {"/sys/plugins/catalog/{type}/{name}", "^/sys/plugins/catalog/[\\w-]+/[^/]+$"},
        {"/sys/plugins/runtimes/catalog", "^/sys/plugins/runtimes/catalog/?$"},
        {"/sys/plugins/runtimes/catalog/{type}/{name}",
         "^/sys/plugins/runtimes/catalog/[\\w-]+/[^/]+$"},
        {"/sys/raw/{path}", "^/sys/raw(?:/.+)?$"},
        {"/sys/remount", "^/sys/remount$"},
        {"/sys/revoke-force/{prefix}", "^/sys/revoke-force/.+$"},
        {"/sys/revoke-prefix/{prefix}", "^/sys/revoke-prefix/.+$"},
        {"/sys/rotate", "^/sys/rotate$"},
        {"/sys/seal", "^/sys/seal$"},
        {"/sys/step-down", "^/sys/step-down$"},
        {"/sys/replication/dr/primary/secondary-token",
         "^/sys/replication/dr/primary/secondary-token$"},
        {"/sys/replication/performance/primary/secondary-token",
         "^/sys/replication/performance/primary/secondary-token$"},
        {"/sys/replication/primary/secondary-token", "^/sys/replication/primary/secondary-token$"},
        {"/sys/replication/reindex", "^/sys/replication/reindex$"},
        {"/sys/storage/raft/snapshot-auto/config", "^/sys/storage/raft/snapshot-auto/config/?$"},
        {"/sys/storage/raft/snapshot-auto/config/{name}",
         "^/sys/storage/raft/snapshot-auto/config/[^/]+$"},
        {"/sys/reporting/scan", "^/sys/reporting/scan$"},
    };
    std::vector<SudoPath> out;
    for (const auto& [t, p] : rows) out.push_back({t, std::regex(p, std::regex::ECMAScript)});
    return out;
  }();
  return table;
}

}  // namespace

// For example, "/sys/audit/file" matches "^/sys/audit/.+$" and gives true, while "/sys/audit/"
// gives false because ".+" needs at least one character after the slash.
bool IsSudoPath(std::string_view path) {
  const std::string p(path);
  // This pass is needed for templates that no pattern accepts:
  // "/sys/plugins/catalog/{type}/{name}" fails its own pattern, because "[\w-]+" does not match
  // braces.
  for (const SudoPath& s : SudoPaths()) {
    if (p == s.tmpl) return true;
  }
  for (const SudoPath& s : SudoPaths()) {
    // "." in the patterns matches any character; ECMAScript's excludes line ends, which no
    // request path holds (the pipeline refuses control characters).
    if (std::regex_match(p, s.pattern)) return true;
  }
  return false;
}

// Only the stored values are compared, so a reply that sends an explicit zero counts as empty like
// one that leaves the member out.
bool ReplicationStatusGenericResponse::empty() const {
  return LastDRWAL == 0 && LastReindexEpoch.empty() && ClusterID.empty() && LastWAL == 0 &&
         MerkleRoot.empty() && Mode.empty() && PrimaryClusterAddr.empty() &&
         LastPerformanceWAL == 0 && State.empty() && LastRemoteWAL == 0 && SecondaryID.empty() &&
         SSCTGenerationCounter == 0 && KnownSecondaries.empty() &&
         KnownPrimaryClusterAddrs.empty() && Primaries.empty() && Secondaries.empty();
}

// The front end is built once and kept in the closure, so successive renewals reuse it. Each
// renewal runs under Background(), so no context of the caller can cancel it.
RenewFunc BindRenewTokenAsSelf(std::shared_ptr<Client> c) {
  return [t = TokenAuth(std::move(c))](const std::string& token, std::int64_t inc) mutable {
    return t.RenewTokenAsSelfWithContext(Background(), token, inc);
  };
}

RenewFunc BindRenew(std::shared_ptr<Client> c) {
  // The lambda must be mutable because RenewWithContext is not const and a captured copy is const
  // by default.
  return [s = api::Sys(std::move(c))](const std::string& lease, std::int64_t inc) mutable {
    return s.RenewWithContext(Background(), lease, inc);
  };
}

// Inside these methods the plain name means the method itself, hence the api:: prefix on the
// types. The client must already be owned by a shared_ptr for shared_from_this() to work.
api::Logical Client::Logical() { return api::Logical(shared_from_this()); }
api::Sys Client::Sys() { return api::Sys(shared_from_this()); }
api::Auth Client::Auth() { return api::Auth(shared_from_this()); }

Result<std::optional<Secret>> Sys::Renew(const std::string& lease_id, std::int64_t increment) {
  return RenewWithContext(Background(), lease_id, increment);
}

// Runs the same steps as Call but parses the secret from the open reply body instead of from a
// text read beforehand.
Result<std::optional<Secret>> Sys::RenewWithContext(const Context& ctx, const std::string& lease_id,
                                                    std::int64_t increment) {
  auto [c, cancel] = c_->withConfiguredTimeout(ctx);
  internal::Release release{cancel};
  Request r = c_->NewRequest("PUT", "/v1/sys/leases/renew");
  if (auto b = r.SetJSONBody(
          JSONObject{{"increment", JSONInt(increment)}, {"lease_id", JSONString(lease_id)}});
      !b) {
    return Fail(b.error());
  }
  RawResponse raw = c_->rawRequestWithContext(c, r);
  // Set up before the error check so that a reply that comes with an error is closed too. At
  // return this guard acts first and release after it.
  internal::BodyCloser close{raw.resp.get()};
  if (raw.err) return Fail(*raw.err);
  // No reply and no error counts as success without a secret.
  if (!raw.resp) return std::optional<Secret>();
  return ParseSecret(raw.resp->Body());
}

// With read false, or without a reply, the result is an empty text; a failure in the body callback
// or the request is returned as an error. The callback runs after the query is set and before
// anything is sent, so a body that cannot be built costs no request.
Result<std::string> Sys::Call(const Context& ctx, std::string_view method, const std::string& path,
                              const url::Values& query,
                              const std::function<Result<void>(Request&)>& body, bool read) {
  auto [c, cancel] = c_->withConfiguredTimeout(ctx);
  internal::Release release{cancel};
  Request r = c_->NewRequest(method, path);
  for (const auto& [k, v] : query) r.Params[k] = v;
  // An empty std::function tests false; callers pass nullptr to send a request without a body.
  if (body) {
    if (auto b = body(r); !b) return Fail(b.error());
  }
  RawResponse raw = c_->rawRequestWithContext(c, r);
  internal::BodyCloser close{raw.resp.get()};
  if (raw.err) return Fail(*raw.err);
  if (!read || !raw.resp) return std::string();
  // The text is read before the guards run, so the caller does not depend on the open reply.
  return raw.resp->ReadBody();
}

// An answer that parses to no secret and a secret without data give the same error, so a caller
// that gets a value may use the map at once. The rest of the secret is dropped.
Result<FreeMap> Sys::DataEnvelope(const Context& ctx, std::string_view method,
                                  const std::string& path, const url::Values& query,
                                  const std::function<Result<void>(Request&)>& body) {
  auto text = Call(ctx, method, path, query, body, true);
  if (!text) return Fail(text.error());
  auto s = ParseSecretText(std::move(*text));
  if (!s) return Fail(s.error());
  if (!*s || !(*s)->Data) return Fail("data from server response is empty");
  return std::move(*(*s)->Data);
}

namespace {
// The closure owns its value, so callers may pass temporaries; it is run later, inside Call, once
// the request exists.
template <class T>
std::function<Result<void>(Request&)> JSONBody(T v) {
  return [v = std::move(v)](Request& r) { return r.SetJSONBody(v); };
}
Result<void> Done(const Result<std::string>& r) {
  if (!r) return Fail(r.error());
  return {};
}
}  // namespace

// Parses the reply without demanding a data map, unlike DataEnvelope, so the result may be none.
Result<std::optional<Secret>> Sys::LookupWithContext(const Context& ctx,
                                                     const std::string& lease_id) {
  auto text = Call(ctx, "PUT", "/v1/sys/leases/lookup", {},
                   JSONBody(JSONObject{{"lease_id", JSONString(lease_id)}}), true);
  if (!text) return Fail(text.error());
  return ParseSecretText(std::move(*text));
}

Result<void> Sys::RevokeWithContext(const Context& ctx, const std::string& lease_id) {
  return Done(Call(ctx, "PUT", "/v1/sys/leases/revoke", {},
                   JSONBody(JSONObject{{"lease_id", JSONString(lease_id)}}), false));
}

// The prefix is appended as it stands, so slashes in it become path segments, and no body is sent.
Result<void> Sys::RevokePrefixWithContext(const Context& ctx, const std::string& prefix) {
  return Done(Call(ctx, "PUT", "/v1/sys/leases/revoke-prefix/" + prefix, {}, nullptr, false));
}

Result<void> Sys::RevokeForceWithContext(const Context& ctx, const std::string& prefix) {
  return Done(Call(ctx, "PUT", "/v1/sys/leases/revoke-force/" + prefix, {}, nullptr, false));
}

// Force wins over Prefix: with both set, lease "a/b" goes to "/v1/sys/leases/revoke-force/a/b".
Result<void> Sys::RevokeWithOptionsWithContext(const Context& ctx, const RevokeOptions* opts) {
  if (opts == nullptr) return Fail("nil options provided");
  std::string path = opts->Force    ? "/v1/sys/leases/revoke-force/"
                     : opts->Prefix ? "/v1/sys/leases/revoke-prefix/"
                                    : "/v1/sys/leases/revoke/";
  path += opts->LeaseID;
  std::function<Result<void>(Request&)> body;
  // A forced revocation has no body, so opts->Sync has no effect there.
  if (!opts->Force) body = JSONBody(JSONObject{{"sync", JSONBool(opts->Sync)}});
  return Done(Call(ctx, "PUT", path, {}, body, false));
}

Result<std::string> Sys::AuditHashWithContext(const Context& ctx, const std::string& path,
                                              const std::string& input) {
  auto data = DataEnvelope(ctx, "PUT", "/v1/sys/audit-hash/" + path, {},
                           JSONBody(JSONObject{{"input", JSONString(input)}}));
  if (!data) return Fail(data.error());
  auto it = data->find("hash");
  // A missing hash and a hash that is not text fail with different messages.
  if (it == data->end()) return Fail("hash not found in response data");
  if (!it->second.IsString()) return Fail("could not parse hash in response data");
  return std::string(it->second.AsString());
}

Result<std::map<std::string, Audit>> Sys::ListAuditWithContext(const Context& ctx) {
  auto data = DataEnvelope(ctx, "GET", "/v1/sys/audit");
  if (!data) return Fail(data.error());
  std::map<std::string, Audit> out;
  if (auto d = DecodeData(*data, out); !d) return Fail(d.error());
  return out;
}

Result<void> Sys::EnableAuditWithOptionsWithContext(const Context& ctx, const std::string& path,
                                                    const EnableAuditOptions& opts) {
  return Done(Call(ctx, "PUT", "/v1/sys/audit/" + path, {}, JSONBody(opts), false));
}

Result<void> Sys::EnableAudit(const std::string& path, const std::string& type,
                              const std::string& description,
                              const std::map<std::string, std::string>& options) {
  EnableAuditOptions o;
  o.Type = type;
  o.Description = description;
  o.Options = options;
  return EnableAuditWithOptionsWithContext(Background(), path, o);
}

Result<void> Sys::DisableAuditWithContext(const Context& ctx, const std::string& path) {
  return Done(Call(ctx, "DELETE", "/v1/sys/audit/" + path, {}, nullptr, false));
}

// Looks for the list under the queried path first. With the data {"secret/a":["read"]} and path
// "secret/a" the result is ["read"]; data with neither that key nor "capabilities" gives an empty
// list and no error.
Result<std::vector<std::string>> Sys::ReadCapabilities(const Context& ctx,
                                                       const std::string& url_path,
                                                       const JSONObject& body,
                                                       const std::string& path) {
  auto data = DataEnvelope(ctx, "POST", url_path, {}, JSONBody(body));
  if (!data) return Fail(data.error());
  std::vector<std::string> out;
  auto decode = [&](const FreeValue& v) -> Result<void> {
    auto text = v.Marshal();
    if (!text) return Fail(text.error());
    return DecodeJSONText(std::move(*text), out);
  };
  if (auto it = data->find(path); it != data->end()) {
    if (auto d = decode(it->second); !d) return Fail(d.error());
  }
  // Tests the decoded list, not the key, so an empty list under the path also falls back to
  // "capabilities".
  if (out.empty()) {
    if (auto it = data->find("capabilities"); it != data->end()) {
      if (auto d = decode(it->second); !d) return Fail(d.error());
    }
  }
  return out;
}

Result<std::vector<std::string>> Sys::CapabilitiesWithContext(const Context& ctx,
                                                              const std::string& token,
                                                              const std::string& path) {
  // A query about the client's own token goes to the self endpoint; the body carries the token in
  // both cases.
  const std::string url_path =
      token == c_->Token() ? "/v1/sys/capabilities-self" : "/v1/sys/capabilities";
  return ReadCapabilities(
      ctx, url_path, JSONObject{{"path", JSONString(path)}, {"token", JSONString(token)}}, path);
}

// Passing the client's own token is what makes CapabilitiesWithContext choose the self endpoint.
// The configured time-out is applied here and once more inside Call.
Result<std::vector<std::string>> Sys::CapabilitiesSelfWithContext(const Context& ctx,
                                                                  const std::string& path) {
  auto [c, cancel] = c_->withConfiguredTimeout(ctx);
  internal::Release release{cancel};
  return CapabilitiesWithContext(c, c_->Token(), path);
}

Result<std::vector<std::string>> Sys::CapabilitiesAccessorWithContext(const Context& ctx,
                                                                      const std::string& accessor,
                                                                      const std::string& path) {
  return ReadCapabilities(
      ctx, "/v1/sys/capabilities-accessor",
      JSONObject{{"accessor", JSONString(accessor)}, {"path", JSONString(path)}}, path);
}

Result<CORSResponse> Sys::CORSStatusWithContext(const Context& ctx) {
  auto data = DataEnvelope(ctx, "GET", "/v1/sys/config/cors");
  if (!data) return Fail(data.error());
  CORSResponse out;
  if (auto d = DecodeData(*data, out); !d) return Fail(d.error());
  return out;
}

Result<void> Sys::ConfigureCORSWithContext(const Context& ctx, const CORSRequest& req) {
  return Done(Call(ctx, "PUT", "/v1/sys/config/cors", {}, JSONBody(req), false));
}

Result<void> Sys::DisableCORSWithContext(const Context& ctx) {
  return Done(Call(ctx, "DELETE", "/v1/sys/config/cors", {}, nullptr, false));
}

Result<BillingOverviewResponse> Sys::BillingOverviewWithContext(const Context& ctx, bool refresh) {
  url::Values q;
  if (refresh) q["refresh_data"] = {"true"};
  auto data = DataEnvelope(ctx, "GET", "/v1/sys/billing/overview", q);
  if (!data) return Fail(data.error());
  BillingOverviewResponse out;
  if (auto d = DecodeData(*data, out); !d) return Fail(d.error());
  return out;
}

// The path decides how the data is decoded. The performance and DR paths put it straight into the
// matching half and leave the other at its defaults; with any other path it is decoded as a record
// of both halves. The whole text is compared, so a path spelled differently takes the last branch.
Result<ReplicationStatusResponse> Sys::ReplicationStatusWithContext(const Context& ctx,
                                                                    const std::string& path) {
  const std::string p = path.empty() ? "/v1/sys/replication/status" : path;
  auto text = Call(ctx, "GET", p, {}, nullptr, true);
  if (!text) return Fail(text.error());
  FreeMap body;
  if (auto d = DecodeJSONText(std::move(*text), body); !d) return Fail(d.error());
  auto data = body.find("data");
  if (data == body.end()) return Fail("empty data in replication status response");
  // The member is written back to JSON text so that it can be decoded into a typed record.
  auto raw = data->second.Marshal();
  if (!raw) return Fail(raw.error());
  ReplicationStatusResponse out;
  if (p == "/v1/sys/replication/performance/status") {
    if (auto d = DecodeJSONText(std::move(*raw), out.Performance); !d) return Fail(d.error());
  } else if (p == "/v1/sys/replication/dr/status") {
    if (auto d = DecodeJSONText(std::move(*raw), out.DR); !d) return Fail(d.error());
  } else if (auto d = DecodeJSONText(std::move(*raw), out); !d) {
    return Fail(d.error());
  }
  return out;
}

Result<ReplicationStatusGenericResponse> Sys::ReplicationPerformanceStatusWithContext(
    const Context& ctx) {
  auto r = ReplicationStatusWithContext(ctx, "/v1/sys/replication/performance/status");
  if (!r) return Fail(r.error());
  return r->Performance;
}

Result<ReplicationStatusGenericResponse> Sys::ReplicationDRStatusWithContext(const Context& ctx) {
  auto r = ReplicationStatusWithContext(ctx, "/v1/sys/replication/dr/status");
  if (!r) return Fail(r.error());
  return r->DR;
}

// Body and parsing errors get a prefix that names the failed step. Unlike renewal, a reply without
// a secret is an error here, so a successful result holds a Secret.
Result<Secret> Sys::MFAValidateWithContext(const Context& ctx, const std::string& request_id,
                                           const FreeMap& payload) {
  auto [c, cancel] = c_->withConfiguredTimeout(ctx);
  internal::Release release{cancel};
  Request r = c_->NewRequest("POST", "/v1/sys/mfa/validate");
  if (auto b = r.SetJSONBody(
          JSONObject{{"mfa_payload", FreeValue::Object({payload.begin(), payload.end()})},
                     {"mfa_request_id", JSONString(request_id)}});
      !b) {
    return Fail(Errorf("failed to set request body: {}", b.error()));
  }
  RawResponse raw = c_->rawRequestWithContext(c, r);
  internal::BodyCloser close{raw.resp.get()};
  if (raw.err) return Fail(*raw.err);
  auto s = raw.resp ? ParseSecret(raw.resp->Body()) : Result<std::optional<Secret>>();
  if (!s) return Fail(Errorf("failed to parse secret from response: {}", s.error()));
  if (!*s) return Fail("data from server response is empty");
  return std::move(**s);
}

}  // namespace zvk::cellarix::api
