// Members of Sys for token generation, initialisation and the server's status.
#include "lib/cellarix/api/sys_status.h"

#include "lib/cellarix/api/sys_internal.h"

namespace zvk::cellarix::api {

using internal::DecodeBody;
using internal::Done;
using internal::JSONBody;

// The root, DR operation-token and recovery-token flows differ only in the path they pass, so a
// change here reaches all three. In this file the last argument of Call is true where the reply is
// decoded and false in the cancel, which keeps no body.
Result<GenerateRootStatusResponse> Sys::generateRootStatusCommonWithContext(
    const Context& ctx, const std::string& path) {
  return DecodeBody<GenerateRootStatusResponse>(Call(ctx, "GET", path, {}, nullptr, true));
}

// Both members go into the body even when an argument is empty: otp "otp1" without a key is sent
// as {"otp":"otp1","pgp_key":""}. The arguments are not checked here, so judging the pair is left
// to the server.
Result<GenerateRootStatusResponse> Sys::generateRootInitCommonWithContext(
    const Context& ctx, const std::string& path, const std::string& otp,
    const std::string& pgp_key) {
  return DecodeBody<GenerateRootStatusResponse>(
      Call(ctx, "PUT", path, {},
           JSONBody(JSONObject{{"otp", JSONString(otp)}, {"pgp_key", JSONString(pgp_key)}}), true));
}

// Done reduces the outcome to success or error, so a caller who wants the state after a cancel has
// to ask for the status again.
Result<void> Sys::generateRootCancelCommonWithContext(const Context& ctx, const std::string& path) {
  return Done(Call(ctx, "DELETE", path, {}, nullptr, false));
}

// The shard travels under the member "key", not "shard". The nonce is passed on as given, even
// when empty, and is not filled in from an earlier status, so callers carry it over from a
// GenerateRootStatusResponse themselves.
Result<GenerateRootStatusResponse> Sys::generateRootUpdateCommonWithContext(
    const Context& ctx, const std::string& path, const std::string& shard,
    const std::string& nonce) {
  return DecodeBody<GenerateRootStatusResponse>(
      Call(ctx, "PUT", path, {},
           JSONBody(JSONObject{{"key", JSONString(shard)}, {"nonce", JSONString(nonce)}}), true));
}

// Status, init and cancel of a flow share the attempt path and are told apart by method alone
// (GET, PUT, DELETE); the update has a path of its own. The two flows further down keep the same
// layout.
Result<GenerateRootStatusResponse> Sys::GenerateRootStatusWithContext(const Context& ctx) {
  return generateRootStatusCommonWithContext(ctx, "/v1/sys/generate-root/attempt");
}
// Members without a context hand over to their WithContext twin with Background(), so a caller who
// needs its own context must use the twin.
Result<GenerateRootStatusResponse> Sys::GenerateRootStatus() {
  return GenerateRootStatusWithContext(Background());
}
Result<GenerateRootStatusResponse> Sys::GenerateRootInitWithContext(const Context& ctx,
                                                                    const std::string& otp,
                                                                    const std::string& pgp_key) {
  return generateRootInitCommonWithContext(ctx, "/v1/sys/generate-root/attempt", otp, pgp_key);
}
Result<GenerateRootStatusResponse> Sys::GenerateRootInit(const std::string& otp,
                                                         const std::string& pgp_key) {
  return GenerateRootInitWithContext(Background(), otp, pgp_key);
}
Result<void> Sys::GenerateRootCancelWithContext(const Context& ctx) {
  return generateRootCancelCommonWithContext(ctx, "/v1/sys/generate-root/attempt");
}
Result<void> Sys::GenerateRootCancel() { return GenerateRootCancelWithContext(Background()); }
Result<GenerateRootStatusResponse> Sys::GenerateRootUpdateWithContext(const Context& ctx,
                                                                      const std::string& shard,
                                                                      const std::string& nonce) {
  return generateRootUpdateCommonWithContext(ctx, "/v1/sys/generate-root/update", shard, nonce);
}
Result<GenerateRootStatusResponse> Sys::GenerateRootUpdate(const std::string& shard,
                                                           const std::string& nonce) {
  return GenerateRootUpdateWithContext(Background(), shard, nonce);
}

// The replies of the DR flow arrive in the same record as those of the root flow. Its attempt path
// is spelled out again in init and cancel, and the three copies must stay equal for them to act on
// one attempt.
Result<GenerateRootStatusResponse> Sys::GenerateDROperationTokenStatusWithContext(
    const Context& ctx) {
  return generateRootStatusCommonWithContext(
      ctx, "/v1/sys/replication/dr/secondary/generate-operation-token/attempt");
}
Result<GenerateRootStatusResponse> Sys::GenerateDROperationTokenStatus() {
  return GenerateDROperationTokenStatusWithContext(Background());
}
Result<GenerateRootStatusResponse> Sys::GenerateDROperationTokenInitWithContext(
    const Context& ctx, const std::string& otp, const std::string& pgp_key) {
  return generateRootInitCommonWithContext(
      ctx, "/v1/sys/replication/dr/secondary/generate-operation-token/attempt", otp, pgp_key);
}
Result<GenerateRootStatusResponse> Sys::GenerateDROperationTokenInit(const std::string& otp,
                                                                     const std::string& pgp_key) {
  return GenerateDROperationTokenInitWithContext(Background(), otp, pgp_key);
}
Result<void> Sys::GenerateDROperationTokenCancelWithContext(const Context& ctx) {
  return generateRootCancelCommonWithContext(
      ctx, "/v1/sys/replication/dr/secondary/generate-operation-token/attempt");
}
Result<void> Sys::GenerateDROperationTokenCancel() {
  return GenerateDROperationTokenCancelWithContext(Background());
}
Result<GenerateRootStatusResponse> Sys::GenerateDROperationTokenUpdateWithContext(
    const Context& ctx, const std::string& shard, const std::string& nonce) {
  return generateRootUpdateCommonWithContext(
      ctx, "/v1/sys/replication/dr/secondary/generate-operation-token/update", shard, nonce);
}
Result<GenerateRootStatusResponse> Sys::GenerateDROperationTokenUpdate(const std::string& shard,
                                                                       const std::string& nonce) {
  return GenerateDROperationTokenUpdateWithContext(Background(), shard, nonce);
}

// The helpers take paths as plain strings, and both init and update use PUT, so passing the
// attempt path to the update helper would compile and send the wrong body to the wrong place.
Result<GenerateRootStatusResponse> Sys::GenerateRecoveryOperationTokenStatusWithContext(
    const Context& ctx) {
  return generateRootStatusCommonWithContext(ctx, "/v1/sys/generate-recovery-token/attempt");
}
Result<GenerateRootStatusResponse> Sys::GenerateRecoveryOperationTokenStatus() {
  return GenerateRecoveryOperationTokenStatusWithContext(Background());
}
Result<GenerateRootStatusResponse> Sys::GenerateRecoveryOperationTokenInitWithContext(
    const Context& ctx, const std::string& otp, const std::string& pgp_key) {
  return generateRootInitCommonWithContext(ctx, "/v1/sys/generate-recovery-token/attempt", otp,
                                           pgp_key);
}
Result<GenerateRootStatusResponse> Sys::GenerateRecoveryOperationTokenInit(
    const std::string& otp, const std::string& pgp_key) {
  return GenerateRecoveryOperationTokenInitWithContext(Background(), otp, pgp_key);
}
Result<void> Sys::GenerateRecoveryOperationTokenCancelWithContext(const Context& ctx) {
  return generateRootCancelCommonWithContext(ctx, "/v1/sys/generate-recovery-token/attempt");
}
Result<void> Sys::GenerateRecoveryOperationTokenCancel() {
  return GenerateRecoveryOperationTokenCancelWithContext(Background());
}
Result<GenerateRootStatusResponse> Sys::GenerateRecoveryOperationTokenUpdateWithContext(
    const Context& ctx, const std::string& shard, const std::string& nonce) {
  return generateRootUpdateCommonWithContext(ctx, "/v1/sys/generate-recovery-token/update", shard,
                                             nonce);
}
Result<GenerateRootStatusResponse> Sys::GenerateRecoveryOperationTokenUpdate(
    const std::string& shard, const std::string& nonce) {
  return GenerateRecoveryOperationTokenUpdateWithContext(Background(), shard, nonce);
}

Result<HAStatusResponse> Sys::HAStatusWithContext(const Context& ctx) {
  return DecodeBody<HAStatusResponse>(Call(ctx, "GET", "/v1/sys/ha-status", {}, nullptr, true));
}

// A sealed or standby server is reported through the flags of the record and not as an error, so
// callers must look at Sealed, Standby and Initialized even after a successful call. A reply such
// as 400 still ends as an error.
Result<HealthResponse> Sys::HealthWithContext(const Context& ctx) {
  // Every state but the active one answers 299: still a success, so its body is decoded.
  url::Values q;
  // Each name is a query parameter that sets the status code for one server state. A state dropped
  // from the list would keep the server's own code, and the caller could get an error in place of
  // the record. The order here does not matter: uninitcode is set first, yet the encoded query is
  // sorted and begins with drsecondarycode.
  for (const char* p : {"uninitcode", "sealedcode", "standbycode", "drsecondarycode",
                        "performancestandbycode", "removedcode", "haunhealthycode"}) {
    q[p] = {"299"};
  }
  return DecodeBody<HealthResponse>(Call(ctx, "GET", "/v1/sys/health", q, nullptr, true));
}

// The Result and the bool inside it answer different questions: a Result holding false is a
// successful call to an uninitialised server, while a failed one says nothing of the server's
// state. Testing the Result alone only shows that the call worked.
Result<bool> Sys::InitStatusWithContext(const Context& ctx) {
  auto r = DecodeBody<InitStatusResponse>(Call(ctx, "GET", "/v1/sys/init", {}, nullptr, true));
  // The error is wrapped anew because r holds an InitStatusResponse and this member returns a
  // bool. It must be handled before r is dereferenced below.
  if (!r) return Fail(r.error());
  return r->Initialized;
}

// The request is sent as filled in: no relation between shares and threshold is checked first, and
// an unset StoredShares reaches the server as "stored_shares":0.
Result<InitResponse> Sys::InitWithContext(const Context& ctx, const InitRequest& req) {
  return DecodeBody<InitResponse>(Call(ctx, "PUT", "/v1/sys/init", {}, JSONBody(req), true));
}

Result<LeaderResponse> Sys::LeaderWithContext(const Context& ctx) {
  return DecodeBody<LeaderResponse>(Call(ctx, "GET", "/v1/sys/leader", {}, nullptr, true));
}

Result<HAStatusResponse> Sys::HAStatus() { return HAStatusWithContext(Background()); }
Result<HealthResponse> Sys::Health() { return HealthWithContext(Background()); }
Result<bool> Sys::InitStatus() { return InitStatusWithContext(Background()); }
Result<InitResponse> Sys::Init(const InitRequest& req) {
  return InitWithContext(Background(), req);
}
Result<LeaderResponse> Sys::Leader() { return LeaderWithContext(Background()); }

}  // namespace zvk::cellarix::api
