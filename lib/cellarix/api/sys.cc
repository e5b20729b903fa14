#include "lib/cellarix/api/sys.h"

#include "lib/cellarix/api/auth.h"
#include "lib/cellarix/api/logical.h"

namespace zvk::cellarix::api {
namespace {

struct Release {
  CancelFunc cancel;
  ~Release() { cancel(); }
};

struct Close {
  Response* r;
  ~Close() {
    if (r != nullptr) r->CloseBody();
  }
};

}  // namespace

api::Logical Client::Logical() { return api::Logical(shared_from_this()); }
api::Sys Client::Sys() { return api::Sys(shared_from_this()); }
api::Auth Client::Auth() { return api::Auth(shared_from_this()); }

Result<std::optional<Secret>> Sys::Renew(const std::string& lease_id, std::int64_t increment) {
  return RenewWithContext(Background(), lease_id, increment);
}

Result<std::optional<Secret>> Sys::RenewWithContext(const Context& ctx, const std::string& lease_id,
                                                    std::int64_t increment) {
  auto [c, cancel] = c_->withConfiguredTimeout(ctx);
  Release release{cancel};
  Request r = c_->NewRequest("PUT", "/v1/sys/leases/renew");
  if (auto b = r.SetJSONBody(
          JSONObject{{"increment", JSONInt(increment)}, {"lease_id", JSONString(lease_id)}});
      !b) {
    return Fail(b.error());
  }
  RawResponse raw = c_->rawRequestWithContext(c, r);
  Close close{raw.Resp.get()};
  if (raw.Err) return Fail(*raw.Err);
  if (!raw.Resp) return std::optional<Secret>();
  return ParseSecret(raw.Resp->Body());
}

Result<Secret> Sys::MFAValidateWithContext(const Context& ctx, const std::string& request_id,
                                           const FreeMap& payload) {
  auto [c, cancel] = c_->withConfiguredTimeout(ctx);
  Release release{cancel};
  Request r = c_->NewRequest("POST", "/v1/sys/mfa/validate");
  if (auto b = r.SetJSONBody(
          JSONObject{{"mfa_payload", FreeValue::Object({payload.begin(), payload.end()})},
                     {"mfa_request_id", JSONString(request_id)}});
      !b) {
    return Fail(Errorf("failed to set request body: {}", b.error()));
  }
  RawResponse raw = c_->rawRequestWithContext(c, r);
  Close close{raw.Resp.get()};
  if (raw.Err) return Fail(*raw.Err);
  auto s = raw.Resp ? ParseSecret(raw.Resp->Body()) : Result<std::optional<Secret>>();
  if (!s) return Fail(Errorf("failed to parse secret from response: {}", s.error()));
  if (!*s) return Fail("data from server response is empty");
  return std::move(**s);
}

}  // namespace zvk::cellarix::api
