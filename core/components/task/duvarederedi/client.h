// The link to the Duvarederedi cost service: a login at its front door with an access key pair,
// the open token it returns (kept with its expiry and renewed when stale), and the governance
// API requests that carry that token.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/retryhttp/client.h"
#include "lib/url/url.h"

namespace zvk::duvarederedi {

// Most bytes of a response body that are read; a longer body fails the request.
inline constexpr size_t kMaxResponseBody = 32 << 20;
// Most bytes of a response body that an error text quotes.
inline constexpr size_t kErrorBodyPrefix = 256;

inline constexpr std::string_view kCostEstimatePath = "/v3/governance/cost-estimate/zorvane/diff";
inline constexpr std::string_view kPolicyEvaluationPath =
    "/v3/governance/policy-evaluation/zorvane";
inline constexpr std::string_view kRecommendationPath = "/v3/governance/recommendation/zorvane";

struct Config {
  std::optional<url::URL> FrontdoorURL;
  std::optional<url::URL> DuvarederediURL;
  // The key pair travels only in the login body; it is never logged or reported.
  std::string AccessKey;
  std::string SecretKey;
  std::string TallowbyEnvironmentID;

  // The first missing setting, then a base URL that is neither https nor http to a loopback
  // host (the key pair and the token never travel in the clear over the network).
  [[nodiscard]] zvk::Result<void> Validate() const;
};

// One job's client, shared by its three governance requests.
class Client : public std::enable_shared_from_this<Client> {
 public:
  // Logs in and stores the token with its validity. Takes no lock.
  [[nodiscard]] zvk::Result<void> authenticate();
  // The current token, after a login when it is stale; one login at a time.
  [[nodiscard]] zvk::Result<std::string> getValidOpenToken();
  // POSTs `body` to the API base's `path`; the response body of a 2xx answer.
  [[nodiscard]] zvk::Result<std::string> doDuvarederediAPICall(std::string_view path,
                                                               std::string body);

  // For tests: the token state.
  std::pair<std::string, std::optional<std::chrono::system_clock::time_point>> TokenState();
  void SetTokenValidity(std::chrono::system_clock::time_point t);

 private:
  friend zvk::Result<std::shared_ptr<Client>> NewDuvarederediClient(
      Context ctx, Config config, std::shared_ptr<retryhttp::Client> auth_client,
      std::shared_ptr<retryhttp::Client> api_client);

  Context ctx_;
  Config config_;
  std::shared_ptr<retryhttp::Client> client_;
  std::shared_ptr<retryhttp::Client> authClient_;
  std::mutex mu_;
  std::string openToken_;
  std::optional<std::chrono::system_clock::time_point> openTokenValidity_;
};

// Validates the configuration and installs, on the API client, the hook that puts a valid token
// on every retry; both clients get a transport that never follows a redirect to another host.
[[nodiscard]] zvk::Result<std::shared_ptr<Client>> NewDuvarederediClient(
    Context ctx, Config config, std::shared_ptr<retryhttp::Client> auth_client,
    std::shared_ptr<retryhttp::Client> api_client);

// Milliseconds since the Unix epoch, as decimal text.
[[nodiscard]] zvk::Result<std::chrono::system_clock::time_point> unixTimestampToTime(
    std::string_view text);

}  // namespace zvk::duvarederedi
