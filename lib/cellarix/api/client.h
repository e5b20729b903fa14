// The agent's client of a Cellarix server's HTTP API (paths under "/v1/"). A client holds the
// server address, the token, the namespace and the headers sent with every request; every
// request goes through one pipeline: namespace header, callbacks, rate limiter, token check, the
// retrying HTTP client, at most one followed redirect, and failed replies turned into errors.
//
//   auto cfg = api::DefaultConfig();
//   auto client = api::NewClient(cfg);            // Result<std::shared_ptr<Client>>
//   (*client)->SetAddress(job_address);
//   auto login = (*client)->Logical().WriteWithContext(ctx, "auth/jwt/login", data);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/cellarix/api/config.h"
#include "lib/cellarix/api/request.h"
#include "lib/cellarix/api/secret.h"
#include "lib/url/url.h"

namespace zvk::cellarix::api {

class Logical;
class Sys;
class Auth;

// Gives the wrap TTL for (operation, path).
using WrappingLookupFunc = std::function<std::string(std::string_view, std::string_view)>;
using RequestCallback = std::function<void(Request&)>;
using ResponseCallback = std::function<void(Response&)>;

inline constexpr std::string_view kDefaultWrappingTTL = "5m";
// CELLARIX_WRAP_TTL when set, else "5m" for PUT/POST of "sys/wrapping/wrap", else "".
std::string DefaultWrappingLookupFunc(std::string_view operation, std::string_view path);

// What the pipeline gives: the reply (when one came) and the error (when there is one); a reply
// with a status outside 200 to 399 comes with its ResponseError.
struct RawResponse {
  std::unique_ptr<Response> resp;
  std::optional<zvk::Error> err;
};

// A secret, an error, or both (a 404 reply holding data or warnings comes with its error).
struct SecretResult {
  std::optional<api::Secret> secret;
  std::optional<zvk::Error> err;
};

// Payload of the error the pipeline returns instead of sending when OutputCurlString is set: the
// request and the TLS settings a command line for it needs.
struct OutputStringError {
  std::shared_ptr<retryhttp::HttpRequest> Request;
  bool TLSSkipVerify = false;
  std::string ClientCACert, ClientCAPath, ClientCert, ClientKey;
};
// Payload of the error returned instead of sending when OutputPolicy is set.
struct OutputPolicyError {
  std::string method;
  std::string path;  // without the leading "/v1"
  url::Values params;
};

// The last request rendered instead of sent by any client of the process (guarded by a lock).
std::optional<OutputStringError> LastOutputStringError();
std::optional<OutputPolicyError> LastOutputPolicyError();

// Resolves DNS service records; a seam for tests.
struct SRVRecord {
  std::string Target;
  std::uint16_t Port = 0;
};
using SRVResolver = std::function<Result<std::vector<SRVRecord>>(
    std::string_view service, std::string_view proto, std::string_view name)>;
// The resolver NewRequest uses (glibc's resolver by default); null restores the default.
void SetSRVResolver(SRVResolver r);
// glibc's resolver, optionally asking only the nameserver at 127.0.0.1:`port` (tests).
Result<std::vector<SRVRecord>> LookupSRV(std::string_view service, std::string_view proto,
                                         std::string_view name, int loopback_port = 0);

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Use NewClient.
  Client() = default;

  [[nodiscard]] Result<void> SetAddress(const std::string& addr);
  std::string Address() const;
  void SetToken(std::string token);
  std::string Token() const;
  void ClearToken();
  void SetNamespace(std::string ns);
  std::string Namespace() const;
  void ClearNamespace();
  void SetClientTimeout(nanoseconds d);
  nanoseconds ClientTimeout() const;
  void SetMFACreds(std::vector<std::string> creds);
  void SetPolicyOverride(bool on);
  void SetWrappingLookupFunc(WrappingLookupFunc f);
  void AddHeader(std::string_view name, std::string value);
  void SetHeaders(retryhttp::Header h);
  retryhttp::Header Headers() const;
  [[nodiscard]] Result<void> SetQRMCookie(api::Cookie c);
  std::string QRMCookie() const;
  std::shared_ptr<api::Config> Config() const { return config_; }

  Request NewRequest(std::string_view method, std::string_view request_path) const;
  // Applies the client time-out to `ctx` and runs the pipeline; the caller closes the body.
  RawResponse RawRequestWithContext(const Context& ctx, Request& r);
  RawResponse RawRequest(Request& r);

  api::Logical Logical();
  api::Sys Sys();
  api::Auth Auth();

  // The client time-out applied to `ctx`, with its cancel function (a no-op without time-out).
  std::pair<Context, CancelFunc> withConfiguredTimeout(const Context& ctx) const;
  // The pipeline.
  RawResponse rawRequestWithContext(const Context& ctx, Request& r);

 private:
  friend Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<api::Config> c);

  mutable std::shared_mutex modifyLock_;
  url::URL addr_;
  std::shared_ptr<api::Config> config_;
  std::string token_;
  retryhttp::Header headers_;
  WrappingLookupFunc wrappingLookupFunc_;
  std::vector<std::string> mfaCreds_;
  bool policyOverride_ = false;
  std::vector<RequestCallback> requestCallbacks_;
  std::vector<ResponseCallback> responseCallbacks_;
  std::optional<api::Cookie> qrmCookie_;
};

// A client over `c` (a fresh DefaultConfig when null). Fails while the default configuration
// carries an error (a malformed CELLARIX_* variable).
[[nodiscard]] Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<api::Config> c = nullptr);

// "configured Cellarix token contains non-printable characters and cannot be used"
[[nodiscard]] Result<void> validateToken(std::string_view token);

// Refuses "." and ".." segments and control characters in an API path: they would change which
// path the request names once cleaned.
[[nodiscard]] Result<void> CheckPath(std::string_view path);

}  // namespace zvk::cellarix::api
