// AWS Signature Version 4 for requests with a body held in memory.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/retryhttp/http.h"

namespace zvk::awssig {

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;  // empty: none
};

// Adds "Host", "X-Amz-Date" and, with a session token, "X-Amz-Security-Token" to the request,
// then signs every header it carries, the body's hash, the query (keys and values sorted) and the
// path ("/" when empty), and sets "Authorization".
[[nodiscard]] Result<void> SignRequest(retryhttp::HttpRequest& req, std::string_view body,
                                       const Credentials& creds, std::string_view region,
                                       std::string_view service,
                                       std::chrono::system_clock::time_point now);

// Lower-case hexadecimal SHA-256 of `data`.
std::string HexSHA256(std::string_view data);

}  // namespace zvk::awssig
