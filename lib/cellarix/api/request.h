// Requests to a Cellarix server and its replies: the request record a client builds and converts
// for every attempt, the reply wrapper, and the error made of a failed reply.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/json/value.h"
#include "lib/record/decode.h"
#include "lib/retryhttp/client.h"
#include "lib/retryhttp/http.h"
#include "lib/url/url.h"
#include "lib/zvjson/codec.h"
#include "lib/zvjson/free.h"

namespace zvk::cellarix::api {

// Reply bodies read whole are refused beyond this size.
inline constexpr std::size_t kMaxBodyBytes = 32u << 20;
// Nesting allowed in reply documents.
inline constexpr json::ReadLimits kReadLimits{.max_depth = 512, .max_bytes = kMaxBodyBytes};

// A cookie sent with every request of a client.
struct Cookie {
  std::string Name;
  std::string Value;
  // "name=value".
  std::string String() const { return Name + "=" + Value; }
  // The name must be a token and the value printable ASCII without quotes, commas, semicolons,
  // backslashes or blanks.
  [[nodiscard]] Result<void> Valid() const;
};

// Parses one JSON document into `out` (records by their `json` tags, keys matched exactly, then
// without regard to case); free values keep views into the document.
template <class T>
[[nodiscard]] Result<void> DecodeJSONText(std::string text, T& out, std::string_view tag = "json") {
  auto doc = json::Document::Parse(std::move(text), kReadLimits);
  if (!doc) return Fail(doc.error());
  auto shared = std::make_shared<const json::Document>(std::move(*doc));
  zvjson::internal::DocumentScope scope(shared);
  record::DecodeOptions opts;
  opts.tag = tag;
  opts.max_depth = kReadLimits.max_depth + 1;
  return record::Decode(shared->root(), out, opts);
}

// A request to the server. Built by Client::NewRequest, converted afresh for every attempt.
struct Request {
  std::string Method;
  url::URL URL;
  std::string Host;  // the Host header
  url::Values Params;
  retryhttp::Header Headers;
  std::string ClientToken;
  std::vector<std::string> MFAHeaderVals;
  std::string WrapTTL;
  // Encodes the value the JSON body was made from again (for a followed redirect).
  std::function<Result<std::string>()> Obj;
  std::optional<std::string> BodyBytes;
  std::shared_ptr<retryhttp::Reader> Body;
  std::int64_t BodySize = 0;
  bool PolicyOverride = false;
  std::optional<api::Cookie> QRMCookie;
  // The answer is a stream read as it comes (the log monitor): its body has no stall bound, only
  // the call's context ends it.
  bool Stream = false;

  // Encodes `v` as compact JSON (map keys in ascending order) into BodyBytes; on failure the
  // request is unchanged.
  template <class T>
  [[nodiscard]] Result<void> SetJSONBody(const T& v) {
    auto enc = [v]() { return zvjson::Marshal(v); };
    auto bytes = enc();
    if (!bytes) return Fail(bytes.error());
    BodyBytes = std::move(*bytes);
    Obj = std::move(enc);
    return {};
  }
  // Encodes the body again from its value when there are body bytes.
  [[nodiscard]] Result<void> ResetJSONBody();

  // The retrying client's request for one attempt, under a background context.
  [[nodiscard]] Result<retryhttp::Request> toRetryingRequest() const;
  // The platform request: BodyBytes, else Body, else no body.
  [[nodiscard]] Result<std::shared_ptr<retryhttp::HttpRequest>> ToHTTP() const;
};

// "errors" of an error reply.
struct ErrorResponse {
  std::vector<std::string> Errors;
  static constexpr auto Fields() {
    return std::make_tuple(record::Field("Errors", &ErrorResponse::Errors, R"(json:"errors")"));
  }
};

// The error made of a reply outside 200 to 399.
struct ResponseError {
  std::string HTTPMethod;
  std::string URL;  // without user information
  int StatusCode = 0;
  bool RawError = false;
  std::vector<std::string> Errors;
  std::string NamespacePath;

  std::string Error() const;
};

// One reply. Owned by the operation that sent the request, which closes the body.
class Response {
 public:
  explicit Response(std::shared_ptr<retryhttp::HttpResponse> r) : resp_(std::move(r)) {}

  retryhttp::HttpResponse& http() { return *resp_; }
  const retryhttp::HttpResponse& http() const { return *resp_; }
  int StatusCode() const { return resp_->StatusCode; }
  retryhttp::Reader& Body() { return *resp_->Body; }
  void CloseBody();
  // The whole body (capped at kMaxBodyBytes).
  [[nodiscard]] Result<std::string> ReadBody();

  // Decodes one JSON value of the body into `target`; numbers keep their text.
  template <class T>
  [[nodiscard]] Result<void> DecodeJSON(T& target) {
    auto body = ReadBody();
    if (!body) return Fail(body.error());
    return DecodeJSONText(std::move(*body), target);
  }

  // No error for 200 to 399 (and 429 from "/v1/sys/health"); otherwise a ResponseError (its
  // payload), the body buffered so that it can be read again. A read failure is returned as is.
  std::optional<zvk::Error> Error();

  // The redirect target, resolved against the request's URL.
  [[nodiscard]] Result<url::URL> Location() const;

 private:
  std::shared_ptr<retryhttp::HttpResponse> resp_;
};

// The error value of a ResponseError (found again with As<ResponseError>()).
zvk::Error MakeResponseError(ResponseError e);

// Reads a whole body, failing clearly beyond `limit` bytes.
[[nodiscard]] Result<std::string> ReadAllLimited(retryhttp::Reader& r, std::size_t limit);

}  // namespace zvk::cellarix::api

namespace zvk::cellarix::api {

// JSON bodies built for a call: members written in ascending key order.
using JSONObject = std::map<std::string, zvjson::FreeValue>;
zvjson::FreeValue JSONInt(std::int64_t n);
zvjson::FreeValue JSONBool(bool b);
zvjson::FreeValue JSONString(std::string s);

}  // namespace zvk::cellarix::api
