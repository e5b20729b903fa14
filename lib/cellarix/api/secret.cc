/*
 * Turns reply bodies into secrets and reads token properties out of them. A body is decoded first
 * as a secret record; when that leaves every field at zero, it is parsed again as a plain object,
 * which can become an error or the secret's data. The token accessors prefer the auth block and
 * fall back to the data members, except for the remaining uses, which come from the data alone.
 * TokenPolicies also writes its findings into the auth block, so it changes the secret. The free
 * functions at the end give defaults when there is no secret.
 */
#include "lib/cellarix/api/secret.h"

#include <fmt/format.h>

#include <limits>

#include "lib/cellarix/api/request.h"
#include "lib/cellarix/errwrap/errwrap.h"
#include "lib/cellarix/parseutil/parseutil.h"

namespace zvk::cellarix::api {
namespace {

// Also true for an empty string, so a caller that treats empty bodies differently must test for
// them first.
bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Numbers are handed over as their text, so no digits are lost before parseutil reads them. Lists
// and objects become Unsupported.
parseutil::Input ToInput(const FreeValue& v) {
  switch (v.kind()) {
    case json::Kind::kString:
      return std::string(v.AsString());
    case json::Kind::kNumber:
      return parseutil::JSONNumber{std::string(v.NumberText())};
    case json::Kind::kBool:
      return v.AsBool();
    case json::Kind::kNull:
      return std::monostate{};
    default:
      return parseutil::Unsupported{};
  }
}

// The value as %v shows it: texts bare, anything else as its JSON text.
std::string Show(const FreeValue& v) {
  if (v.IsString()) return std::string(v.AsString());
  auto text = v.Marshal();
  return text ? *text : std::string("?");
}

// A list of texts, or the error of `elem_error` for an element that is not text, or
// `kind_error` when the value is not a list.
Result<std::vector<std::string>> TextList(const FreeValue& v, std::string_view kind_error) {
  // An empty list is valid and gives an empty result; a single bad element fails the whole list.
  if (!v.IsArray()) return Fail(std::string(kind_error));
  std::vector<std::string> out;
  for (const FreeValue& e : v.Elements()) {
    if (!e.IsString()) return Fail(fmt::format("unable to convert policy {} to string", Show(e)));
    out.emplace_back(e.AsString());
  }
  return out;
}

}  // namespace

// ParseSecretText relies on this to tell a secret from a plain object. The Nullable members are
// tested for presence, not content, so {"data":{}} is not zero.
bool Secret::IsZero() const {
  return RequestID.empty() && LeaseID.empty() && LeaseDuration == 0 && !Renewable && !Data &&
         !Warnings && !Auth && !WrapInfo && MountType.empty();
}

std::optional<FreeValue> Secret::DataValue(std::string_view key) const {
  if (!Data) return std::nullopt;
  auto it = Data->find(std::string(key));
  // A null member counts as missing, so the accessors fall back to their defaults instead of
  // reporting a wrong format.
  if (it == Data->end() || it->second.IsAbsent() || it->second.kind() == json::Kind::kNull) {
    return std::nullopt;
  }
  return it->second;
}

Result<std::optional<Secret>> ParseSecret(retryhttp::Reader& r) {
  auto body = ReadAllLimited(r, kMaxBodyBytes);
  if (!body) return Fail(body.error());
  return ParseSecretText(std::move(*body));
}

Result<std::optional<Secret>> ParseSecretText(std::string body) {
  // This must come before the Blank test, which would turn an empty body into an end-of-input
  // error instead of no secret.
  if (body.empty()) return std::optional<Secret>();
  if (Blank(body)) return Fail(Error::Typed(EndOfInput{}, "EOF"));
  Secret secret;
  // The body is copied here because the second parse below may need it again.
  if (auto r = DecodeJSONText(body, secret); !r) return Fail(r.error());
  // One non-zero secret member settles the matter: an "errors" list beside a "request_id" is then
  // ignored.
  if (!secret.IsZero()) return std::optional<Secret>(std::move(secret));

  Nullable<FreeMap> plain;
  if (auto r = DecodeJSONText(std::move(body), plain); !r) return Fail(r.error());
  // A body of null or {} ends here as a present secret with every field zero, which differs from
  // no secret at all.
  if (!plain || plain->empty()) return std::optional<Secret>(std::move(secret));
  auto errors = plain->find("errors");
  if (errors != plain->end()) {
    // A lone "errors" member means no secret, whatever the list holds: {"errors":[]} is no
    // failure.
    if (plain->size() == 1) return std::optional<Secret>();
    // The free value is written out as JSON and read back to get a typed list of strings; an
    // element that does not decode fails the call.
    auto text = errors->second.Marshal();
    if (!text) return Fail(text.error());
    std::vector<std::string> list;
    if (auto r = DecodeJSONText(std::move(*text), list); !r) return Fail(r.error());
    std::string joined;
    // ["a","b"] becomes "a b". The separator depends on the text so far, so leading empty entries
    // add no blank.
    for (const std::string& e : list) joined += (joined.empty() ? "" : " ") + e;
    return Fail(joined);
  }
  // The whole object becomes the data: {"foo":1} gives a secret whose data has the member foo.
  secret.Data = std::move(*plain);
  return std::optional<Secret>(std::move(secret));
}

Result<std::string> Secret::TokenID() const {
  // An auth block can be present without a client token, for instance after TokenPolicies has
  // created one, so its presence alone does not decide.
  if (Auth && !Auth->ClientToken.empty()) return Auth->ClientToken;
  if (auto v = DataValue("id")) {
    if (!v->IsString()) return Fail("token found but in the wrong format");
    return std::string(v->AsString());
  }
  return std::string();
}

Result<std::string> Secret::TokenAccessor() const {
  if (Auth && !Auth->Accessor.empty()) return Auth->Accessor;
  if (auto v = DataValue("accessor")) {
    if (!v->IsString()) return Fail("token found but in the wrong format");
    return std::string(v->AsString());
  }
  return std::string();
}

Result<std::int64_t> Secret::TokenRemainingUses() const {
  if (auto v = DataValue("num_uses")) {
    // The bounds are those of the 64-bit type, so the range adds no tighter limit of its own.
    return parseutil::SafeParseIntRange(ToInput(*v), std::numeric_limits<std::int64_t>::min(),
                                        std::numeric_limits<std::int64_t>::max());
  }
  // -1 stands for a missing or null num_uses, which keeps it apart from a count of 0.
  return -1;
}

Result<std::vector<std::string>> Secret::TokenPolicies() {
  // After a successful call that found policies in the data, later calls return from here.
  if (Auth && !Auth->Policies.empty()) return Auth->Policies;
  auto policies = DataValue("policies");
  // Without "policies" in the data, "identity_policies" is not looked at.
  if (!policies) return std::vector<std::string>();
  auto token = TextList(*policies, "unable to convert token policies to expected format");
  if (!token) return token;
  std::vector<std::string> identity;
  if (auto v = DataValue("identity_policies")) {
    auto list = TextList(*v, "unable to convert identity policies to expected format");
    if (!list) return list;
    identity = std::move(*list);
  }
  // The combined list is copied before the two parts are moved into Auth. Token policies come
  // first: ["a"] and ["b"] give ["a","b"].
  std::vector<std::string> all = *token;
  all.insert(all.end(), identity.begin(), identity.end());
  // Both lists have been converted by now, so a failure leaves the secret unchanged. An existing
  // auth block is kept, since emplacing a new one would wipe its token and lease.
  if (!Auth) Auth.emplace();
  Auth->TokenPolicies = std::move(*token);
  Auth->IdentityPolicies = std::move(identity);
  Auth->Policies = all;
  return all;
}

Result<std::optional<std::map<std::string, std::string>>> Secret::TokenMetadata() const {
  using Out = std::optional<std::map<std::string, std::string>>;
  if (Auth && !Auth->Metadata.empty()) return Out(Auth->Metadata);
  auto metadata = DataValue("metadata");
  auto meta = DataValue("meta");
  if (!metadata && !meta) return Out();
  const FreeValue* source = nullptr;
  // "metadata" wins when it is an object; otherwise an object under "meta" is used, even if
  // "metadata" holds some other kind. The call fails when at least one is present and neither is
  // an object.
  if (metadata && metadata->IsObject()) {
    source = &*metadata;
  } else if (meta && meta->IsObject()) {
    source = &*meta;
  } else {
    return Fail("unable to convert metadata field to expected format");
  }
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : source->Members()) {
    if (!v.IsString()) {
      return Fail(fmt::format("unable to convert metadata value {} to string", Show(v)));
    }
    out[std::string(k)] = std::string(v.AsString());
  }
  return Out(std::move(out));
}

Result<bool> Secret::TokenIsRenewable() const {
  // Only true is final here; with false in the auth block, the data may still say true.
  if (Auth && Auth->Renewable) return true;
  if (auto v = DataValue("renewable")) {
    auto b = parseutil::ParseBool(ToInput(*v));
    if (!b) {
      return Fail(
          errwrap::Wrapf("could not convert renewable value to a boolean: {{err}}", b.error()));
    }
    return *b;
  }
  return false;
}

Result<std::chrono::nanoseconds> Secret::TokenTTL() const {
  // A lease of 0 falls through to "ttl" in the data, which may be a number of seconds or a text
  // such as "1h".
  if (Auth && Auth->LeaseDuration > 0) return std::chrono::seconds(Auth->LeaseDuration);
  if (auto v = DataValue("ttl")) return parseutil::ParseDurationSecond(ToInput(*v));
  return std::chrono::nanoseconds(0);
}

Result<std::string> TokenID(const std::optional<Secret>& s) {
  return s ? s->TokenID() : std::string();
}
Result<std::string> TokenAccessor(const std::optional<Secret>& s) {
  return s ? s->TokenAccessor() : std::string();
}
Result<std::int64_t> TokenRemainingUses(const std::optional<Secret>& s) {
  return s ? s->TokenRemainingUses() : -1;
}
// Takes a mutable secret because the member function stores the policies it finds.
Result<std::vector<std::string>> TokenPolicies(std::optional<Secret>& s) {
  return s ? s->TokenPolicies() : std::vector<std::string>();
}
Result<std::optional<std::map<std::string, std::string>>> TokenMetadata(
    const std::optional<Secret>& s) {
  if (!s) return std::optional<std::map<std::string, std::string>>();
  return s->TokenMetadata();
}
Result<bool> TokenIsRenewable(const std::optional<Secret>& s) {
  return s ? s->TokenIsRenewable() : false;
}
Result<std::chrono::nanoseconds> TokenTTL(const std::optional<Secret>& s) {
  return s ? s->TokenTTL() : std::chrono::nanoseconds(0);
}

}  // namespace zvk::cellarix::api
