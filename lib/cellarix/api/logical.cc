/*
 * Turns calls on server paths into HTTP requests and their replies into a SecretResult, which
 * holds a secret, an error, both, or neither when nothing was there. The many public forms mostly
 * fill in defaults and meet in a few cores: parsed reads and lists end in
 * ParseRawResponseAndCloseBody, parsed writes, patches and deletes in write. The two differ on a
 * 404 without content, which is an empty result for a read but an error for a write. Raw forms
 * leave the body to the caller. The client is shared, and unwrapping may change its token.
 */
#include "lib/cellarix/api/logical.h"

#include "lib/base/gofmt.h"
#include "lib/cellarix/api/internal.h"
#include "lib/cellarix/errwrap/errwrap.h"

namespace zvk::cellarix::api {

using internal::BodyCloser;
using internal::Release;

namespace {

// Joins without escaping or checking, so the path has to come without a leading slash: "kv/a"
// gives "/v1/kv/a".
std::string APIPath(std::string_view path) { return "/v1/" + std::string(path); }

// Only data and warnings count as content. A reply with an empty data object, or with an errors
// list alone, counts as nothing there.
bool HasContent(const Secret& s) {
  return (s.Warnings && !s.Warnings->empty()) || (s.Data && !s.Data->empty());
}

url::Values SnapshotValues(const std::string& snapshot_id) {
  url::Values v;
  v["read_snapshot_id"] = {snapshot_id};
  return v;
}

// A successful parse may still hold no secret, as for an empty 200 body; both fields are then
// empty, which means nothing found rather than a failure.
SecretResult FromParse(Result<std::optional<Secret>> s) {
  if (!s) return {std::nullopt, s.error()};
  return {std::move(*s), std::nullopt};
}

}  // namespace

// Reads the body of a 404. A secret with data or warnings comes back together with `err`, so the
// caller decides whether it counts as a failure; a body that cannot be parsed gives the parse
// error. For a reply without content, such as {"errors":[]}, std::nullopt leaves the outcome to
// the caller, but the body is used up by then and must not be parsed again.
std::optional<SecretResult> internal::Parse404(Response& resp,
                                               const std::optional<zvk::Error>& err) {
  auto s = ParseSecret(resp.Body());
  if (!s) {
    // A body of white space only ends before any value: nothing there.
    if (s.error().As<EndOfInput>() != nullptr) return SecretResult{};
    return SecretResult{std::nullopt, s.error()};
  }
  // ParseSecret can succeed without a secret, so *s is tested before it is looked into. A
  // completely empty body takes this way and ends in std::nullopt, unlike one of white space.
  if (*s && HasContent(**s)) return SecretResult{std::move(*s), err};
  return std::nullopt;
}

SecretResult Logical::ParseRawResponseAndCloseBody(RawResponse raw) {
  // Closes the body on every return below, after it has been parsed.
  BodyCloser closer{raw.resp.get()};
  // This check has to come before the one for raw.err: a 404 arrives with an error as well, and
  // testing that first would turn a missing path into a failure. A 404 that still carries data,
  // such as {"data":{"a":"b"}}, yields the secret and no error.
  if (raw.resp && raw.resp->StatusCode() == 404) {
    // A read of a missing path is no error.
    if (auto done = internal::Parse404(*raw.resp, std::nullopt)) return std::move(*done);
    return {};
  }
  if (raw.err) return {std::nullopt, raw.err};
  if (!raw.resp) return {};
  return FromParse(ParseSecret(raw.resp->Body()));
}

RawResponse Logical::ReadRaw(const std::string& path) {
  return ReadRawWithDataWithContext(Background(), path, std::nullopt);
}
RawResponse Logical::ReadRawWithContext(const Context& ctx, const std::string& path) {
  return ReadRawWithDataWithContext(ctx, path, std::nullopt);
}
RawResponse Logical::ReadRawWithData(const std::string& path,
                                     const std::optional<url::Values>& data) {
  return ReadRawWithDataWithContext(Background(), path, data);
}
RawResponse Logical::ReadRawFromSnapshot(const std::string& path, const std::string& snapshot_id) {
  return ReadRawWithDataWithContext(Background(), path, SnapshotValues(snapshot_id));
}

RawResponse Logical::ReadRawWithDataWithContext(const Context& ctx, const std::string& path,
                                                const std::optional<url::Values>& data) {
  Request r = c_->NewRequest("GET", APIPath(path));
  // Replaces the parameters as a whole rather than adding to them.
  if (data) r.Params = *data;
  return c_->RawRequestWithContext(ctx, r);
}

SecretResult Logical::ReadWithDataWithContext(const Context& ctx, const std::string& path,
                                              const std::optional<url::Values>& data) {
  auto [c, cancel] = c_->withConfiguredTimeout(ctx);
  // Held until the return expression has been evaluated, so the context stays live while the body
  // is read and parsed.
  Release release{cancel};
  return ParseRawResponseAndCloseBody(ReadRawWithDataWithContext(c, path, data));
}

SecretResult Logical::Read(const std::string& path) {
  return ReadWithDataWithContext(Background(), path, std::nullopt);
}
SecretResult Logical::ReadWithContext(const Context& ctx, const std::string& path) {
  return ReadWithDataWithContext(ctx, path, std::nullopt);
}
SecretResult Logical::ReadWithData(const std::string& path,
                                   const std::optional<url::Values>& data) {
  return ReadWithDataWithContext(Background(), path, data);
}
SecretResult Logical::ReadFromSnapshot(const std::string& path, const std::string& snapshot_id) {
  return ReadWithDataWithContext(Background(), path, SnapshotValues(snapshot_id));
}

// Data in `req` is not sent. A refused header ends the call before anything goes out.
SecretResult Logical::ReadWithRequest(const Context& ctx, const LogicalRequest& req) {
  Request r = c_->NewRequest("GET", APIPath(req.Path()));
  if (auto v = req.Values()) r.Params = *v;
  if (auto h = addExtraHeaders(&r, req.Headers()); !h) return {std::nullopt, h.error()};
  return ParseRawResponseAndCloseBody(c_->RawRequestWithContext(ctx, r));
}

SecretResult Logical::List(const std::string& path) { return ListWithContext(Background(), path); }

SecretResult Logical::ListWithContext(const Context& ctx, const std::string& path) {
  return list(ctx, path, std::nullopt);
}

SecretResult Logical::ListFromSnapshot(const std::string& path, const std::string& snapshot_id) {
  return list(Background(), path, snapshot_id);
}

SecretResult Logical::list(const Context& ctx, const std::string& path,
                           const std::optional<std::string>& snapshot_id) {
  auto [c, cancel] = c_->withConfiguredTimeout(ctx);
  Release release{cancel};
  // A LIST is sent as a GET with list=true.
  Request r = c_->NewRequest("LIST", APIPath(path));
  // The method is changed only after NewRequest has seen LIST, so whatever it derives from the
  // method is derived for a list and not for a plain read.
  r.Method = "GET";
  r.Params["list"] = {"true"};
  // The same parameter name as in SnapshotValues; the two have to stay equal.
  if (snapshot_id) r.Params["read_snapshot_id"] = {*snapshot_id};
  return ParseRawResponseAndCloseBody(c_->RawRequestWithContext(c, r));
}

// Unlike the reads, this hands the request's own error to Parse404. A 404 with {"warnings":["w"]}
// gives secret and error together, one with {"errors":[]} falls through to the error alone, and
// one of white space only gives neither.
SecretResult Logical::write(const Context& ctx, Request& r) {
  auto [c, cancel] = c_->withConfiguredTimeout(ctx);
  Release release{cancel};
  RawResponse raw = c_->rawRequestWithContext(c, r);
  // Declared after release and so destroyed before it: the body is closed while its context is
  // still live.
  BodyCloser closer{raw.resp.get()};
  if (raw.resp && raw.resp->StatusCode() == 404) {
    if (auto done = internal::Parse404(*raw.resp, raw.err)) return std::move(*done);
    // The body was read; the reply is the 404 error below.
    if (raw.err) return {std::nullopt, raw.err};
    return {};
  }
  if (raw.err) return {std::nullopt, raw.err};
  if (!raw.resp) return {};
  return FromParse(ParseSecret(raw.resp->Body()));
}

RawResponse Logical::writeRaw(const Context& ctx, Request& r) {
  auto [c, cancel] = c_->withConfiguredTimeout(ctx);
  (void)cancel;  // the reply stays readable under the time-out until the caller closes it
  return c_->rawRequestWithContext(c, r);
}

SecretResult Logical::Write(const std::string& path, const Nullable<FreeMap>& data) {
  return WriteWithContext(Background(), path, data);
}

// A null `data` is still sent, as the JSON text null. If the encoding fails, no request goes out.
SecretResult Logical::WriteWithContext(const Context& ctx, const std::string& path,
                                       const Nullable<FreeMap>& data) {
  Request r = c_->NewRequest("PUT", APIPath(path));
  if (auto b = r.SetJSONBody(data); !b) return {std::nullopt, b.error()};
  return write(ctx, r);
}

SecretResult Logical::WriteWithRequest(const Context& ctx, const LogicalRequest& req) {
  Request r = c_->NewRequest("PUT", APIPath(req.Path()));
  if (auto h = addExtraHeaders(&r, req.Headers()); !h) return {std::nullopt, h.error()};
  if (auto b = r.SetJSONBody(req.Data()); !b) return {std::nullopt, b.error()};
  return write(ctx, r);
}

SecretResult Logical::WriteBytes(const std::string& path, std::string data) {
  return WriteBytesWithContext(Background(), path, std::move(data));
}

SecretResult Logical::WriteBytesWithContext(const Context& ctx, const std::string& path,
                                            std::string data) {
  Request r = c_->NewRequest("PUT", APIPath(path));
  // The bytes go out as given, with no check that they are JSON and no Content-Type set here.
  r.BodyBytes = std::move(data);
  return write(ctx, r);
}

RawResponse Logical::WriteRaw(const std::string& path, std::string data) {
  return WriteRawWithContext(Background(), path, std::move(data));
}

RawResponse Logical::WriteRawWithContext(const Context& ctx, const std::string& path,
                                         std::string data) {
  Request r = c_->NewRequest("PUT", APIPath(path));
  r.BodyBytes = std::move(data);
  return writeRaw(ctx, r);
}

RawResponse Logical::PatchRaw(const std::string& path, std::string data) {
  return PatchRawWithContext(Background(), path, std::move(data));
}

RawResponse Logical::PatchRawWithContext(const Context& ctx, const std::string& path,
                                         std::string data) {
  Request r = c_->NewRequest("PATCH", APIPath(path));
  r.Headers.Set("Content-Type", "application/scim+json");
  r.BodyBytes = std::move(data);
  return writeRaw(ctx, r);
}

SecretResult Logical::JSONMergePatch(const Context& ctx, const std::string& path,
                                     const FreeMap& data) {
  Request r = c_->NewRequest("PATCH", APIPath(path));
  // Marks the body as a merge patch: named members are changed, members set to null are removed
  // and the rest stay as they are.
  r.Headers.Set("Content-Type", "application/merge-patch+json");
  if (auto b = r.SetJSONBody(data); !b) return {std::nullopt, b.error()};
  return write(ctx, r);
}

SecretResult Logical::Delete(const std::string& path) {
  return DeleteWithContext(Background(), path);
}
SecretResult Logical::DeleteWithContext(const Context& ctx, const std::string& path) {
  // The fields are given by position, as path, values, headers and data, so this line and
  // DeleteWithDataWithContext depend on their order in LogicalRequest.
  return deleteCore(ctx, LogicalRequest{path, std::nullopt, std::nullopt, {}});
}
SecretResult Logical::DeleteWithData(const std::string& path, const url::Values& data) {
  return DeleteWithDataWithContext(Background(), path, data);
}
SecretResult Logical::DeleteWithDataWithContext(const Context& ctx, const std::string& path,
                                                const url::Values& data) {
  return deleteCore(ctx, LogicalRequest{path, data, std::nullopt, {}});
}
SecretResult Logical::DeleteWithRequest(const Context& ctx, const LogicalRequest& req) {
  return deleteCore(ctx, req);
}

RawResponse Logical::DeleteRaw(const std::string& path) {
  return DeleteRawWithContext(Background(), path);
}

RawResponse Logical::DeleteRawWithContext(const Context& ctx, const std::string& path) {
  Request r = c_->NewRequest("DELETE", APIPath(path));
  return c_->RawRequestWithContext(ctx, r);
}

// Deletes share the write core, so a 404 without content is an error here, where a read would
// report nothing found. Data in `req` is not sent.
SecretResult Logical::deleteCore(const Context& ctx, const LogicalRequest& req) {
  Request r = c_->NewRequest("DELETE", APIPath(req.Path()));
  if (auto v = req.Values()) r.Params = *v;
  if (auto h = addExtraHeaders(&r, req.Headers()); !h) return {std::nullopt, h.error()};
  return write(ctx, r);
}

SecretResult Logical::RecoverFromPath(const Context& ctx, const std::string& new_path,
                                      const std::string& snapshot_id,
                                      const std::string& source_path) {
  Request r = c_->NewRequest("PUT", APIPath(new_path));
  // The snapshot id travels twice, as this query parameter and as the header below.
  r.Params["recover_snapshot_id"] = {snapshot_id};
  r.Headers.Set("X-Cellarix-Recover-Snapshot-Id", snapshot_id);
  // The source is named only when it differs from the target: for new_path "kv/a", a source of
  // "kv/a" or "" sends no header, while "kv/b" does. Recover relies on the empty case.
  if (!source_path.empty() && source_path != new_path) {
    r.Headers.Set("X-Cellarix-Recover-Source-Path", source_path);
  }
  return write(ctx, r);
}

SecretResult Logical::Recover(const Context& ctx, const std::string& path,
                              const std::string& snapshot_id) {
  return RecoverFromPath(ctx, path, snapshot_id, "");
}

// Works on a copy that replaces the request's headers only at the end, so a refused call leaves
// the request unchanged. Clashes are collected over all names and reported in one error, one per
// line.
Result<void> Logical::addExtraHeaders(Request* r, const std::optional<retryhttp::Header>& headers) {
  if (r == nullptr) return Fail("cannot add extra headers to nil request");
  if (!headers || headers->Fields().empty()) return {};
  // With no headers on the request nothing can clash, so the given ones are taken over as they
  // are.
  if (r->Headers.Fields().empty()) {
    r->Headers = *headers;
    return {};
  }
  retryhttp::Header copy = r->Headers;
  std::string errors;
  for (const auto& [name, values] : headers->Fields()) {
    // Names are compared in canonical form, so "x-cellarix-request" clashes with an existing
    // "X-Cellarix-Request".
    const std::string canonical = retryhttp::CanonicalHeaderKey(name);
    if (copy.Has(canonical)) {
      if (!errors.empty()) errors += "\n";
      errors += fmt::format("cannot set extra header {}, it is reserved", Quote(canonical));
      continue;
    }
    copy.Del(canonical);
    for (const std::string& v : values) copy.Add(canonical, v);
  }
  if (!errors.empty()) return Fail("cannot add extra headers: " + errors);
  r->Headers = std::move(copy);
  return {};
}

SecretResult Logical::Unwrap(const std::string& wrapping_token) {
  return UnwrapWithContext(Background(), wrapping_token);
}

// How the token travels depends on the client's state. A client without a token takes on the
// wrapping token and keeps it after the call. If it has a different one, the wrapping token goes
// into the body and the client's own token stays on the request. Except in that second case the
// body is null, and the request carries no token to unwrap besides the client's. A 404 without
// content leads to the cubbyhole read.
SecretResult Logical::UnwrapWithContext(const Context& ctx, const std::string& wrapping_token) {
  auto [c, cancel] = c_->withConfiguredTimeout(ctx);
  Release release{cancel};
  std::string trimmed = wrapping_token;
  // For white space only, find_first_not_of gives npos and everything is erased; find_last_not_of
  // then gives npos too, and npos + 1 wraps to 0, a valid start for the second erase.
  trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n\v\f"));
  trimmed.erase(trimmed.find_last_not_of(" \t\r\n\v\f") + 1);
  Nullable<FreeMap> body;
  if (!wrapping_token.empty()) {
    const std::string current = c_->Token();
    if (current.empty()) {
      c_->SetToken(trimmed);
    } else if (current != wrapping_token) {
      body.emplace();
      (*body)["token"] = JSONString(trimmed);
    }
  }
  Request r = c_->NewRequest("PUT", "/v1/sys/wrapping/unwrap");
  if (auto b = r.SetJSONBody(body); !b) return {std::nullopt, b.error()};
  RawResponse raw = c_->rawRequestWithContext(c, r);
  BodyCloser closer{raw.resp.get()};
  if (raw.resp && raw.resp->StatusCode() == 404) {
    // No error is passed in, so a 404 that carries data or warnings counts as a successful unwrap.
    if (auto done = internal::Parse404(*raw.resp, std::nullopt)) return std::move(*done);

    // The older form: the wrapped reply sits in the wrapping token's cubbyhole.
    struct Restore {
      Client* c;
      // Empty as long as there is nothing to put back. Once set, the saved token returns on every
      // way out of this block, errors included.
      std::optional<std::string> token;
      ~Restore() {
        if (token) c->SetToken(*token);
      }
    } restore{c_.get(), std::nullopt};
    if (!wrapping_token.empty()) {
      // Saved before it is overwritten. If the client started without a token, this is the one
      // adopted above, so the client does not go back to having none.
      restore.token = c_->Token();
      c_->SetToken(wrapping_token);
    }
    const std::string path = "cubbyhole/response";
    // Runs under c rather than ctx, so this second request stays within the time limit that began
    // with the first.
    SecretResult read = ReadWithDataWithContext(c, path, std::nullopt);
    if (read.err) {
      // fmt turns the four braces into two, which leaves {{err}} in the text for Wrapf to replace
      // with the read error.
      return {std::nullopt,
              errwrap::Wrapf(fmt::format("error reading {}: {{{{err}}}}", Quote(path)), *read.err)};
    }
    // A read reports a missing path without an error, so the absence has to be turned into one
    // here.
    if (!read.secret) {
      return {std::nullopt, Error(fmt::format("no value found at {}", Quote(path)))};
    }
    if (!read.secret->Data) return {std::nullopt, Error("\"data\" not found in wrapping response")};
    auto it = read.secret->Data->find("response");
    if (it == read.secret->Data->end()) {
      return {std::nullopt, Error("\"response\" not found in wrapping response \"data\" map")};
    }
    if (!it->second.IsString()) {
      return {std::nullopt, Error("\"response\" in wrapping response is not a string")};
    }
    Secret wrapped;
    // The value is a JSON document stored as a string, hence a second decoding:
    // {"data":{"inner":"x"}} in the string becomes a Secret whose data holds inner = "x".
    if (auto d = DecodeJSONText(std::string(it->second.AsString()), wrapped); !d) {
      return {std::nullopt,
              errwrap::Wrapf("error unmarshalling wrapped secret: {{err}}", d.error())};
    }
    return {std::move(wrapped), std::nullopt};
  }
  if (raw.err) return {std::nullopt, raw.err};
  if (!raw.resp) return {};
  return FromParse(ParseSecret(raw.resp->Body()));
}

}  // namespace zvk::cellarix::api
