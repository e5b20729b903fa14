// What the key service clients share: one HTTP exchange with a size-capped answer, the endpoint
// rule for credentials, and error texts that never carry a request body or a credential.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/retryhttp/http.h"

namespace zvk::hyok::internal {

struct RestAnswer {
  int Status = 0;
  std::string Body;
};

// Tokens and signed requests go only to https, or to http on a loopback host.
[[nodiscard]] Result<url::URL> CheckEndpoint(std::string_view raw);

// Sends the request through the retrying client (no logging of its own) and reads at most 1 MiB of
// the answer. Transport errors name the endpoint without its query.
[[nodiscard]] Result<RestAnswer> Send(const Context& ctx, std::string_view method,
                                      std::string_view raw_url,
                                      const std::vector<std::pair<std::string, std::string>>& hdrs,
                                      std::string body);
// As Send, for a request already built (signed); the body is replayable from memory.
[[nodiscard]] Result<RestAnswer> SendRequest(std::shared_ptr<retryhttp::HttpRequest> req,
                                             std::string body);

// "<what>: status <n>: <code>: <message>", with code and message capped and control characters
// dropped. `code` or `message` may be empty.
Error ServiceError(std::string_view what, int status, std::string_view code,
                   std::string_view message);

// The JSON body of an answer; a body that is not a JSON object is an error naming `what`.
// Members are read through the small accessors below.
class JSONObject {
 public:
  [[nodiscard]] static Result<JSONObject> Parse(std::string_view what, std::string_view body);
  // The member's text; empty when absent or not a string.
  std::string String(std::string_view key) const;
  // A nested object's member text ("a.b").
  std::string Nested(std::string_view outer, std::string_view key) const;
  ~JSONObject();
  JSONObject(JSONObject&&) noexcept;
  JSONObject& operator=(JSONObject&&) noexcept;

 private:
  struct Impl;
  explicit JSONObject(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Unpadded URL-safe Base64, as the Azure key service exchanges values.
std::string EncodeBase64URL(std::string_view bytes);
[[nodiscard]] Result<std::string> DecodeBase64URL(std::string_view text);

// A JSON text with string members only.
std::string JSONStrings(const std::vector<std::pair<std::string, std::string>>& members);

}  // namespace zvk::hyok::internal
