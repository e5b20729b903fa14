// Members of Sys for rekeying, keys, sealing, reports and user-interface custom messages.
#include "lib/cellarix/api/sys_seal.h"

#include <fmt/format.h>

#include <charconv>

#include "lib/cellarix/api/internal.h"
#include "lib/cellarix/api/sys_internal.h"

namespace zvk::cellarix::api {

using internal::DecodeAs;
using internal::DecodeBody;
using internal::Done;
using internal::JSONBody;

namespace {

// Body shared by the four calls that submit a share: update and verify, for both the rekey and the
// recovery-key paths. An empty nonce is still sent as "nonce":"", unlike in the cancel calls,
// which leave it out.
std::function<Result<void>(Request&)> ShareBody(const std::string& shard,
                                                const std::string& nonce) {
  return JSONBody(JSONObject{{"key", JSONString(shard)}, {"nonce", JSONString(nonce)}});
}

// A data member holding an integer as a JSON number.
Result<std::int64_t> IntegerMember(const FreeMap& data, const char* name, bool required) {
  auto it = data.find(name);
  // Absence is an error only for a required member; an optional one reads as 0. A member that is
  // present but not a number fails in either case, so a quoted "5" is not accepted.
  if (it == data.end()) {
    if (required) return Fail(fmt::format("{} not found in response", name));
    return 0;
  }
  if (!it->second.IsNumber()) return Fail(fmt::format("could not convert {} to a number", name));
  const std::string_view text = it->second.NumberText();
  std::int64_t n = 0;
  // from_chars stops at the first character that does not fit, so success alone is not enough and
  // the end must be reached too. "12" gives 12, while "1.5" stops at the point and "1e3" at the e,
  // and both are reported as invalid syntax. 9223372036854775808 is one above the largest int64
  // and is reported as out of range.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Fail(fmt::format(
        "strconv.ParseInt: parsing \"{}\": {}", text,
        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
  }
  return n;
}

// Path of the whole collection, used for listing and creating; MessagePath adds the id for a
// single message.
constexpr std::string_view kMessages = "/v1/sys/config/ui/custom-messages";

// Builds the path of one message with the id escaped. An id that EscapeName rejects ends the
// caller's work before a request is made. The result is already escaped, so callers wrap it in
// EscapedPath when they build the request.
Result<std::string> MessagePath(const std::string& id) {
  auto n = internal::EscapeName(id);
  if (!n) return Fail(n.error());
  return fmt::format("{}/{}", kMessages, *n);
}

}  // namespace

// The reply body itself is decoded as the status, without a "data" envelope, unlike the backup
// calls further down. In this code the last argument of Call and Send is true where the reply text
// is read and false where only success or failure matters.
Result<RekeyStatusResponse> Sys::RekeyStatusWithContext(const Context& ctx) {
  return DecodeBody<RekeyStatusResponse>(Call(ctx, "GET", "/v1/sys/rekey/init", {}, nullptr, true));
}
Result<RekeyVerificationStatusResponse> Sys::RekeyVerificationStatusWithContext(
    const Context& ctx) {
  return DecodeBody<RekeyVerificationStatusResponse>(
      Call(ctx, "GET", "/v1/sys/rekey/verify", {}, nullptr, true));
}
// The same init path serves the whole life of a rekey: GET reads its status, PUT starts it with
// the request as body, and DELETE cancels it.
Result<RekeyStatusResponse> Sys::RekeyInitWithContext(const Context& ctx,
                                                      const RekeyInitRequest& req) {
  return DecodeBody<RekeyStatusResponse>(
      Call(ctx, "PUT", "/v1/sys/rekey/init", {}, JSONBody(req), true));
}
// The cancel variants of this family end up here. With an empty nonce the body function stays
// empty and the DELETE goes out without a body; otherwise the body is an object with just the
// nonce.
Result<void> Sys::RekeyCancelWithContextWithNonce(const Context& ctx, const std::string& nonce) {
  std::function<Result<void>(Request&)> body;
  if (!nonce.empty()) body = JSONBody(JSONObject{{"nonce", JSONString(nonce)}});
  return Done(Call(ctx, "DELETE", "/v1/sys/rekey/init", {}, body, false));
}
Result<void> Sys::RekeyCancelWithContext(const Context& ctx) {
  return RekeyCancelWithContextWithNonce(ctx, "");
}
Result<void> Sys::RekeyCancelWithNonce(const std::string& nonce) {
  return RekeyCancelWithContextWithNonce(Background(), nonce);
}
Result<void> Sys::RekeyCancel() { return RekeyCancelWithContextWithNonce(Background(), ""); }
// Cancels only the verification step, on the verify path, and takes no nonce, unlike cancelling
// the rekey itself.
Result<void> Sys::RekeyVerificationCancelWithContext(const Context& ctx) {
  return Done(Call(ctx, "DELETE", "/v1/sys/rekey/verify", {}, nullptr, false));
}
// Submits one share together with the nonce of the rekey it belongs to. The outcome comes back in
// the response, so the caller has to read it to learn how far the rekey has got.
Result<RekeyUpdateResponse> Sys::RekeyUpdateWithContext(const Context& ctx,
                                                        const std::string& shard,
                                                        const std::string& nonce) {
  return DecodeBody<RekeyUpdateResponse>(
      Call(ctx, "PUT", "/v1/sys/rekey/update", {}, ShareBody(shard, nonce), true));
}
// Sends the same body as an update, but to the verify path and with a different response type, so
// the two calls cannot stand in for each other.
Result<RekeyVerificationUpdateResponse> Sys::RekeyVerificationUpdateWithContext(
    const Context& ctx, const std::string& shard, const std::string& nonce) {
  return DecodeBody<RekeyVerificationUpdateResponse>(
      Call(ctx, "PUT", "/v1/sys/rekey/verify", {}, ShareBody(shard, nonce), true));
}
// The forms without a context hand over Background() and do nothing else, so changes in behaviour
// belong in the WithContext forms.
Result<RekeyStatusResponse> Sys::RekeyStatus() { return RekeyStatusWithContext(Background()); }
Result<RekeyVerificationStatusResponse> Sys::RekeyVerificationStatus() {
  return RekeyVerificationStatusWithContext(Background());
}
Result<RekeyStatusResponse> Sys::RekeyInit(const RekeyInitRequest& req) {
  return RekeyInitWithContext(Background(), req);
}
Result<void> Sys::RekeyVerificationCancel() {
  return RekeyVerificationCancelWithContext(Background());
}
Result<RekeyUpdateResponse> Sys::RekeyUpdate(const std::string& shard, const std::string& nonce) {
  return RekeyUpdateWithContext(Background(), shard, nonce);
}
Result<RekeyVerificationUpdateResponse> Sys::RekeyVerificationUpdate(const std::string& shard,
                                                                     const std::string& nonce) {
  return RekeyVerificationUpdateWithContext(Background(), shard, nonce);
}

// From here the rekey calls are repeated for the recovery key. Bodies and response types are the
// same and only the path prefix differs, /v1/sys/rekey-recovery-key in place of /v1/sys/rekey, so
// a change to one family usually has to be made in the other.
Result<RekeyStatusResponse> Sys::RekeyRecoveryKeyStatusWithContext(const Context& ctx) {
  return DecodeBody<RekeyStatusResponse>(
      Call(ctx, "GET", "/v1/sys/rekey-recovery-key/init", {}, nullptr, true));
}
Result<RekeyVerificationStatusResponse> Sys::RekeyRecoveryKeyVerificationStatusWithContext(
    const Context& ctx) {
  return DecodeBody<RekeyVerificationStatusResponse>(
      Call(ctx, "GET", "/v1/sys/rekey-recovery-key/verify", {}, nullptr, true));
}
Result<RekeyStatusResponse> Sys::RekeyRecoveryKeyInitWithContext(const Context& ctx,
                                                                 const RekeyInitRequest& req) {
  return DecodeBody<RekeyStatusResponse>(
      Call(ctx, "PUT", "/v1/sys/rekey-recovery-key/init", {}, JSONBody(req), true));
}
// Follows the same nonce rule as RekeyCancelWithContextWithNonce: an empty nonce means no body at
// all, not an empty member.
Result<void> Sys::RekeyRecoveryKeyCancelWithContextWithNonce(const Context& ctx,
                                                             const std::string& nonce) {
  std::function<Result<void>(Request&)> body;
  if (!nonce.empty()) body = JSONBody(JSONObject{{"nonce", JSONString(nonce)}});
  return Done(Call(ctx, "DELETE", "/v1/sys/rekey-recovery-key/init", {}, body, false));
}
Result<void> Sys::RekeyRecoveryKeyCancelWithContext(const Context& ctx) {
  return RekeyRecoveryKeyCancelWithContextWithNonce(ctx, "");
}
Result<void> Sys::RekeyRecoveryKeyCancelWithNonce(const std::string& nonce) {
  return RekeyRecoveryKeyCancelWithContextWithNonce(Background(), nonce);
}
Result<void> Sys::RekeyRecoveryKeyCancel() {
  return RekeyRecoveryKeyCancelWithContextWithNonce(Background(), "");
}
Result<void> Sys::RekeyRecoveryKeyVerificationCancelWithContext(const Context& ctx) {
  return Done(Call(ctx, "DELETE", "/v1/sys/rekey-recovery-key/verify", {}, nullptr, false));
}
Result<RekeyUpdateResponse> Sys::RekeyRecoveryKeyUpdateWithContext(const Context& ctx,
                                                                   const std::string& shard,
                                                                   const std::string& nonce) {
  return DecodeBody<RekeyUpdateResponse>(
      Call(ctx, "PUT", "/v1/sys/rekey-recovery-key/update", {}, ShareBody(shard, nonce), true));
}
// Differs from the update call above in path and response type only; ShareBody supplies the body
// for both.
Result<RekeyVerificationUpdateResponse> Sys::RekeyRecoveryKeyVerificationUpdateWithContext(
    const Context& ctx, const std::string& shard, const std::string& nonce) {
  return DecodeBody<RekeyVerificationUpdateResponse>(
      Call(ctx, "PUT", "/v1/sys/rekey-recovery-key/verify", {}, ShareBody(shard, nonce), true));
}
Result<RekeyStatusResponse> Sys::RekeyRecoveryKeyStatus() {
  return RekeyRecoveryKeyStatusWithContext(Background());
}
Result<RekeyVerificationStatusResponse> Sys::RekeyRecoveryKeyVerificationStatus() {
  return RekeyRecoveryKeyVerificationStatusWithContext(Background());
}
Result<RekeyStatusResponse> Sys::RekeyRecoveryKeyInit(const RekeyInitRequest& req) {
  return RekeyRecoveryKeyInitWithContext(Background(), req);
}
Result<void> Sys::RekeyRecoveryKeyVerificationCancel() {
  return RekeyRecoveryKeyVerificationCancelWithContext(Background());
}
Result<RekeyUpdateResponse> Sys::RekeyRecoveryKeyUpdate(const std::string& shard,
                                                        const std::string& nonce) {
  return RekeyRecoveryKeyUpdateWithContext(Background(), shard, nonce);
}
Result<RekeyVerificationUpdateResponse> Sys::RekeyRecoveryKeyVerificationUpdate(
    const std::string& shard, const std::string& nonce) {
  return RekeyRecoveryKeyVerificationUpdateWithContext(Background(), shard, nonce);
}

// Backups arrive inside the reply's "data" member, so DataEnvelope unwraps it first and DecodeAs
// then fills the struct, matching members by their "json" names.
Result<RekeyRetrieveResponse> Sys::RekeyRetrieveBackupWithContext(const Context& ctx) {
  return DecodeAs<RekeyRetrieveResponse>(DataEnvelope(ctx, "GET", "/v1/sys/rekey/backup"), "json");
}
// The recovery backup lives under /v1/sys/rekey/recovery-key-backup, not under the
// rekey-recovery-key prefix used by the calls above.
Result<RekeyRetrieveResponse> Sys::RekeyRetrieveRecoveryBackupWithContext(const Context& ctx) {
  return DecodeAs<RekeyRetrieveResponse>(
      DataEnvelope(ctx, "GET", "/v1/sys/rekey/recovery-key-backup"), "json");
}
// Deletes the backup that RekeyRetrieveBackup reads, on the same path; the reply is checked for
// failure only.
Result<void> Sys::RekeyDeleteBackupWithContext(const Context& ctx) {
  return Done(Call(ctx, "DELETE", "/v1/sys/rekey/backup", {}, nullptr, false));
}
Result<void> Sys::RekeyDeleteRecoveryBackupWithContext(const Context& ctx) {
  return Done(Call(ctx, "DELETE", "/v1/sys/rekey/recovery-key-backup", {}, nullptr, false));
}
Result<RekeyRetrieveResponse> Sys::RekeyRetrieveBackup() {
  return RekeyRetrieveBackupWithContext(Background());
}
Result<RekeyRetrieveResponse> Sys::RekeyRetrieveRecoveryBackup() {
  return RekeyRetrieveRecoveryBackupWithContext(Background());
}
Result<void> Sys::RekeyDeleteBackup() { return RekeyDeleteBackupWithContext(Background()); }
Result<void> Sys::RekeyDeleteRecoveryBackup() {
  return RekeyDeleteRecoveryBackupWithContext(Background());
}

Result<void> Sys::RotateWithContext(const Context& ctx) {
  return Done(Call(ctx, "POST", "/v1/sys/rotate", {}, nullptr, false));
}

// Picks the members out of the data by hand, so that each problem gets its own message. They are
// checked in the order term, install_time, encryptions, and the first problem ends the call
// without a partial result.
Result<api::KeyStatus> Sys::KeyStatusWithContext(const Context& ctx) {
  auto data = DataEnvelope(ctx, "GET", "/v1/sys/key-status");
  if (!data) return Fail(data.error());
  // The api:: qualifier is needed because inside Sys the plain name KeyStatus finds the member
  // function, not the struct.
  api::KeyStatus out;
  auto term = IntegerMember(*data, "term", true);
  if (!term) return Fail(term.error());
  out.Term = *term;
  auto it = data->find("install_time");
  if (it == data->end()) return Fail("install_time not found in response");
  if (!it->second.IsString()) return Fail("could not convert install_time to a string");
  const std::string_view when = it->second.AsString();
  // The empty text is no time either.
  auto t = when.empty() ? Result<KVTime>(Fail(R"(parsing time "" as RFC 3339: cannot parse)"))
                        : ParseRFC3339(when);
  if (!t) return Fail(t.error());
  out.InstallTime = *t;
  // The count is optional: a reply without "encryptions" gives 0, but one that holds something
  // other than an integer there still fails the whole call.
  auto enc = IntegerMember(*data, "encryptions", false);
  if (!enc) return Fail(enc.error());
  out.Encryptions = *enc;
  return out;
}

// Common end of the seal-status read and the three unseal calls, which all answer with a
// SealStatusResponse. The caller supplies the request and, where needed, a function that sets its
// body; a null one means no body. The request is moved into Send, so it is used up here.
Result<SealStatusResponse> Sys::sealStatusRequestWithContext(
    const Context& ctx, Request r, const std::function<Result<void>(Request&)>& body) {
  return DecodeBody<SealStatusResponse>(Send(ctx, std::move(r), {}, body, true));
}

Result<SealStatusResponse> Sys::SealStatusWithContext(const Context& ctx) {
  return sealStatusRequestWithContext(ctx, c_->NewRequest("GET", "/v1/sys/seal-status"), nullptr);
}
// Returns only success or failure; a caller who wants the resulting state has to ask for it with
// SealStatus.
Result<void> Sys::SealWithContext(const Context& ctx) {
  return Done(Call(ctx, "PUT", "/v1/sys/seal", {}, nullptr, false));
}
// Uses the same PUT path as submitting a share. The body decides what happens: {"reset":true}
// here, {"key":...} in UnsealWithContext.
Result<SealStatusResponse> Sys::ResetUnsealProcessWithContext(const Context& ctx) {
  return sealStatusRequestWithContext(ctx, c_->NewRequest("PUT", "/v1/sys/unseal"),
                                      JSONBody(JSONObject{{"reset", JSONBool(true)}}));
}
Result<SealStatusResponse> Sys::UnsealWithContext(const Context& ctx, const std::string& shard) {
  return sealStatusRequestWithContext(ctx, c_->NewRequest("PUT", "/v1/sys/unseal"),
                                      JSONBody(JSONObject{{"key", JSONString(shard)}}));
}
// Encodes the whole options struct as the body, for callers who need more than the single key that
// UnsealWithContext sends.
Result<SealStatusResponse> Sys::UnsealWithOptionsWithContext(const Context& ctx,
                                                             const UnsealOpts& opts) {
  return sealStatusRequestWithContext(ctx, c_->NewRequest("PUT", "/v1/sys/unseal"), JSONBody(opts));
}
Result<void> Sys::StepDownWithContext(const Context& ctx) {
  return Done(Call(ctx, "PUT", "/v1/sys/step-down", {}, nullptr, false));
}

Result<ReportingScanOutput> Sys::ReportingScanWithContext(const Context& ctx,
                                                          const ReportingScanRequest& req) {
  return DecodeAs<ReportingScanOutput>(
      DataEnvelope(ctx, "POST", "/v1/sys/reporting/scan", {}, JSONBody(req)), "json");
}

// An empty namespace leaves the query parameter out altogether instead of sending it blank;
// UtilizationReport relies on this by passing "".
Result<UtilizationReportOutput> Sys::UtilizationReportWithContext(const Context& ctx,
                                                                  const std::string& ns) {
  url::Values q;
  if (!ns.empty()) q["namespace"] = {ns};
  return DecodeAs<UtilizationReportOutput>(
      DataEnvelope(ctx, "GET", "/v1/sys/utilization-report", q), "json");
}

Result<void> Sys::Rotate() { return RotateWithContext(Background()); }
Result<api::KeyStatus> Sys::KeyStatus() { return KeyStatusWithContext(Background()); }
Result<SealStatusResponse> Sys::SealStatus() { return SealStatusWithContext(Background()); }
Result<void> Sys::Seal() { return SealWithContext(Background()); }
Result<SealStatusResponse> Sys::ResetUnsealProcess() {
  return ResetUnsealProcessWithContext(Background());
}
Result<SealStatusResponse> Sys::Unseal(const std::string& shard) {
  return UnsealWithContext(Background(), shard);
}
Result<SealStatusResponse> Sys::UnsealWithOptions(const UnsealOpts& opts) {
  return UnsealWithOptionsWithContext(Background(), opts);
}
Result<void> Sys::StepDown() { return StepDownWithContext(Background()); }
Result<ReportingScanOutput> Sys::ReportingScan(const ReportingScanRequest& req) {
  return ReportingScanWithContext(Background(), req);
}
Result<UtilizationReportOutput> Sys::UtilizationReport() {
  return UtilizationReportWithContext(Background(), "");
}
Result<UtilizationReportOutput> Sys::UtilizationReportWithNamespace(const std::string& ns) {
  return UtilizationReportWithContext(Background(), ns);
}

// Custom messages.

Result<std::string> uiCustomMessageLink::MarshalJSON() const { return zvjson::Marshal(*this); }

// The title is the member's key and the link its value, not two named members: a Title of "Help"
// with an Href of "/help" is written as {"Help":"/help"}. The object therefore holds exactly one
// member, even when the title is empty.
void uiCustomMessageLink::Encode(zvjson::Encoder& e) const {
  json::Writer& w = e.w();
  w.BeginObject();
  w.Key(Title);
  w.String(Href);
  w.EndObject();
}

Result<void> uiCustomMessageLink::UnmarshalJSON(std::string_view bytes) {
  return DecodeJSONText(std::string(bytes), *this);
}

// Reads back the one-member form that Encode writes. Null and an empty object count as success and
// leave the fields as they were, so a reused object keeps its old title and link.
Result<void> uiCustomMessageLink::DecodeJSON(json::Value v) {
  if (v.IsNull()) return {};
  std::map<std::string, std::string> members;
  // Decoding goes into a local map first, so a failure leaves Title and Href untouched.
  if (auto d = record::Decode(v, members, zvjson::kDecodeOptions); !d) return d;
  if (members.empty()) return {};
  // The map is sorted by key, so with more than one member the smallest key wins, whatever the
  // order in the text: {"b":"2","a":"1"} gives the title "a" and the link "1".
  Title = members.begin()->first;
  Href = members.begin()->second;
  return {};
}

Result<Secret> Sys::ListUICustomMessagesWithContext(const Context& ctx,
                                                    const UICustomMessageListRequest& req) {
  url::Values q;
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  // The filters are optional, and an unset one is left out of the query. This keeps "no filter"
  // apart from false, which is sent as the text "false".
  if (req.Active) q["active"] = {flag(*req.Active)};
  if (req.Authenticated) q["authenticated"] = {flag(*req.Authenticated)};
  if (req.Type) q["type"] = {*req.Type};
  // The cleaned path loses its trailing slash; a listing keeps it.
  Request r = c_->NewRequest("LIST", std::string(kMessages));
  r.URL.Path += "/";
  auto text = Send(ctx, std::move(r), q, nullptr, true);
  // Errors pass through unwrapped here, unlike in the create and read calls, which go through
  // MessageSecret.
  if (!text) return Fail(text.error());
  auto s = ParseSecretText(std::move(*text));
  if (!s) return Fail(s.error());
  // Covers two cases with one message: the text gave no secret at all, or a secret without data.
  // After this check the secret can be moved out.
  if (!*s || !(*s)->Data) return Fail("data from server response is empty");
  return std::move(**s);
}

namespace {

// The secret of a create or read reply, with the errors of those two wrapped.
Result<Secret> MessageSecret(Result<std::string> text) {
  // Takes the whole result of Send, so that a failed request and an unreadable reply are each
  // wrapped with their own text. Callers can pass the call's result straight in.
  if (!text) return Fail(Errorf("error sending request to server: {}", text.error()));
  auto s = ParseSecretText(std::move(*text));
  if (!s) return Fail(Errorf("could not parse secret from server response: {}", s.error()));
  if (!*s || !(*s)->Data) return Fail("data from server response is empty");
  return std::move(**s);
}

// A JSON body whose encoding failure is wrapped as the custom-message members report it.
std::function<Result<void>(Request&)> MessageBody(const UICustomMessageRequest& req) {
  // The lambda holds req by reference, so it must run while the request object is alive. Both
  // callers invoke it at once, in the statement that creates it; do not store it for later.
  return [&req](Request& r) -> Result<void> {
    if (auto b = r.SetJSONBody(req); !b) {
      return Fail(Errorf("error encoding request body to json: {}", b.error()));
    }
    return {};
  };
}

}  // namespace

Result<Secret> Sys::CreateUICustomMessageWithContext(const Context& ctx,
                                                     const UICustomMessageRequest& req) {
  Request r = c_->NewRequest("POST", std::string(kMessages));
  // The body is set before Send, and Send gets no body function. An encoding failure thus returns
  // with its own message, and is not also wrapped as an error sending the request.
  if (auto b = MessageBody(req)(r); !b) return Fail(b.error());
  return MessageSecret(Send(ctx, std::move(r), {}, nullptr, true));
}

// A bad id is reported as it is, before anything is sent; only failures from Send onwards get the
// wrapping of MessageSecret.
Result<Secret> Sys::ReadUICustomMessageWithContext(const Context& ctx, const std::string& id) {
  auto p = MessagePath(id);
  if (!p) return Fail(p.error());
  return MessageSecret(Send(ctx, NewRequest("GET", EscapedPath{*p}), {}, nullptr, true));
}

// The steps run in the order id, body, request, so neither a bad id nor a body that cannot be
// encoded reaches the server. An update is a POST to the message's own path, where creating posts
// to the collection.
Result<void> Sys::UpdateUICustomMessageWithContext(const Context& ctx, const std::string& id,
                                                   const UICustomMessageRequest& req) {
  auto p = MessagePath(id);
  if (!p) return Fail(p.error());
  Request r = NewRequest("POST", EscapedPath{*p});
  if (auto b = MessageBody(req)(r); !b) return Fail(b.error());
  // The reply is not decoded, so the stored message is not returned; read it again if it is
  // needed.
  auto sent = Send(ctx, std::move(r), {}, nullptr, false);
  if (!sent) return Fail(Errorf("error sending request to server: {}", sent.error()));
  return {};
}

// Applies the same id check and the same wrapping of send errors as an update, but has no body.
Result<void> Sys::DeleteUICustomMessageWithContext(const Context& ctx, const std::string& id) {
  auto p = MessagePath(id);
  if (!p) return Fail(p.error());
  auto sent = Send(ctx, NewRequest("DELETE", EscapedPath{*p}), {}, nullptr, false);
  if (!sent) return Fail(Errorf("error sending request to server: {}", sent.error()));
  return {};
}

// The remaining forms run the matching WithContext call on Background(), so a caller who needs to
// pass a context of its own must use those instead.
Result<Secret> Sys::ListUICustomMessages(const UICustomMessageListRequest& req) {
  return ListUICustomMessagesWithContext(Background(), req);
}
Result<Secret> Sys::CreateUICustomMessage(const UICustomMessageRequest& req) {
  return CreateUICustomMessageWithContext(Background(), req);
}
Result<Secret> Sys::ReadUICustomMessage(const std::string& id) {
  return ReadUICustomMessageWithContext(Background(), id);
}
Result<void> Sys::UpdateUICustomMessage(const std::string& id, const UICustomMessageRequest& req) {
  return UpdateUICustomMessageWithContext(Background(), id, req);
}
Result<void> Sys::DeleteUICustomMessage(const std::string& id) {
  return DeleteUICustomMessageWithContext(Background(), id);
}

}  // namespace zvk::cellarix::api
