// A small client runtime for operations described by an API document: an operation record
// (identifier, method, path pattern, media types, parameter writer, response reader,
// authentication writer, context, HTTP client) submitted through a runtime that builds the
// request, sends it, picks the body decoder by the reply's media type and hands the reply to the
// operation's reader. Nothing here logs a request or a reply: requests carry tokens and replies
// carry secrets.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/json/value.h"
#include "lib/openapi/strfmt.h"
#include "lib/retryhttp/http.h"

namespace zvk::openapi {

// What a parameter writer or an authentication writer fills in.
class ClientRequest {
 public:
  [[nodiscard]] Result<void> SetTimeout(std::chrono::nanoseconds d);
  // The value replaces "{name}" in the path pattern, escaped as one path segment.
  [[nodiscard]] Result<void> SetPathParam(std::string_view name, std::string value);
  [[nodiscard]] Result<void> SetHeaderParam(std::string_view name, std::string value);

  std::chrono::nanoseconds Timeout() const { return timeout_; }
  const std::map<std::string, std::string, std::less<>>& PathParams() const { return path_; }
  const retryhttp::Header& Header() const { return header_; }

 private:
  std::chrono::nanoseconds timeout_{0};
  std::map<std::string, std::string, std::less<>> path_;
  retryhttp::Header header_;
};

// Writes an operation's parameters into the request.
class ClientRequestWriter {
 public:
  virtual ~ClientRequestWriter() = default;
  [[nodiscard]] virtual Result<void> WriteToRequest(ClientRequest& req,
                                                    const Registry& formats) const = 0;
};

// Adds credentials to a request; empty means none.
using ClientAuthInfoWriter = std::function<Result<void>(ClientRequest&, const Registry&)>;

// Where a body decoder puts a reply body: a decoder of a JSON value, or a text.
struct BodyTarget {
  std::string_view TypeName;                      // for messages
  std::function<Result<void>(json::Value)> JSON;  // absent: the target has no JSON form
  std::string* Text = nullptr;                    // absent: the target takes no text
};

// The error a JSON decoder gives for a body that ends before any value (an empty body).
inline const Error kErrEOF("EOF");

// Decodes a reply body of one media type.
class Consumer {
 public:
  virtual ~Consumer() = default;
  [[nodiscard]] virtual Result<void> Consume(retryhttp::Reader& body,
                                             const BodyTarget& target) const = 0;
};

// Decodes JSON bodies (at most `max_depth` levels deep); kErrEOF for a body of white space only.
std::shared_ptr<Consumer> JSONConsumer();
// Takes a body as text; decoding it into anything but a text fails.
std::shared_ptr<Consumer> TextConsumer(std::string media_type);

// The reply as an operation's reader sees it. The body is bounded by the operation's cap.
struct ClientResponse {
  int Code = 0;
  std::string Message;  // "404 Not Found"
  const retryhttp::Header* Header = nullptr;
  retryhttp::Reader* Body = nullptr;

  std::string GetHeader(std::string_view name) const { return Header ? Header->Get(name) : ""; }
};

// Turns a reply into the operation's result (an OK or a default response held in the std::any),
// or an error.
class ClientResponseReader {
 public:
  virtual ~ClientResponseReader() = default;
  [[nodiscard]] virtual Result<std::any> ReadResponse(const ClientResponse& resp,
                                                      const Consumer& consumer) = 0;
};

// One call of an operation. The writer and the reader must outlive the call.
struct ClientOperation {
  std::string ID{};
  std::string Method{};
  std::string PathPattern{};
  std::vector<std::string> ProducesMediaTypes{};
  std::vector<std::string> ConsumesMediaTypes{};
  std::vector<std::string> Schemes{};
  const ClientRequestWriter* Params = nullptr;
  ClientResponseReader* Reader = nullptr;
  ClientAuthInfoWriter AuthInfo{};
  std::optional<zvk::Context> Context{};            // absent: the runtime's
  std::shared_ptr<retryhttp::HTTPClient> Client{};  // absent: the runtime's
  size_t MaxResponseBytes = 0;                      // 0: the runtime's
};

// Submits operations.
class ClientTransport {
 public:
  virtual ~ClientTransport() = default;
  [[nodiscard]] virtual Result<std::any> Submit(const ClientOperation& op) = 0;
};

// Payload of an API error: an operation's unexpected response with its status.
struct APIError {
  std::string OperationName;
  std::any Response;
  int Code = 0;
};
// "<operation> (status <code>): '<response text>'" with backslashes and single quotes of the
// response text escaped by a backslash.
Error NewAPIError(std::string operation, std::any response, int code,
                  std::string_view response_text);

// The default request timeout of parameters made without a context.
inline constexpr std::chrono::seconds kDefaultTimeout{30};
// The media type assumed for a reply without Content-Type.
inline constexpr std::string_view kDefaultMediaType = "application/json";
// Most bytes of a reply body read when the operation names no cap.
inline constexpr size_t kDefaultMaxResponseBytes = 16 << 20;

// Sends operations to one host. Set the fields before the first Submit; then it may be used by
// several threads at once.
class Runtime final : public ClientTransport {
 public:
  // `schemes` of the host ("https", "http"); `transport` sends the requests (absent: a pooled
  // transport with default settings).
  Runtime(std::string host, std::string base_path, std::vector<std::string> schemes,
          std::shared_ptr<retryhttp::RoundTripper> transport = nullptr);

  std::string Host;
  std::string BasePath;
  std::vector<std::string> Schemes;
  std::shared_ptr<retryhttp::RoundTripper> Transport;
  // Follows redirects over Transport.
  std::shared_ptr<retryhttp::HTTPClient> Client;
  std::map<std::string, std::shared_ptr<Consumer>, std::less<>> Consumers;
  zvk::Context Context;
  const Registry* Formats = &DefaultRegistry();
  size_t MaxResponseBytes = kDefaultMaxResponseBytes;

  [[nodiscard]] Result<std::any> Submit(const ClientOperation& op) override;
};

// The path pattern with each "{name}" replaced by its value escaped as one path segment.
std::string ExpandPath(std::string_view pattern,
                       const std::map<std::string, std::string, std::less<>>& params);

// The media type of a Content-Type value, lower-cased, parameters checked and dropped.
[[nodiscard]] Result<std::string> ParseMediaType(std::string_view content_type);

}  // namespace zvk::openapi
