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
class LifetimeWatcher;
struct LifetimeWatcherInput;
class KVv1;
class KVv2;
class SSH;
class SSHHelper;
class replicationStateStore;

// Gives the wrap TTL for (operation, path).
using WrappingLookupFunc = std::function<std::string(std::string_view, std::string_view)>;
using RequestCallback = std::function<void(Request&)>;
// A redirect rule of the HTTP client: the request about to be sent and the number of redirects
// already followed (0 at the first); an error stops following.
using RedirectPolicy = decltype(retryhttp::HTTPClient::CheckRedirect);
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
  mutable std::string finalCurlString;

  // The request as a curl command line that can be pasted into a shell: every value is single
  // quoted, and the token is read by "$(cellarix print token)" instead of being printed.
  [[nodiscard]] Result<std::string> CurlString() const;
  // "output a string, please", or why the command line could not be built.
  std::string Error() const;
};
// Payload of the error returned instead of sending when OutputPolicy is set.
struct OutputPolicyError {
  std::string method;
  std::string path;  // without the leading "/v1"
  url::Values params;
  mutable std::string finalVSKString;

  // A policy that would allow the request.
  [[nodiscard]] Result<std::string> VSKString() const;
  // "output a policy, please", or why the policy could not be built.
  std::string Error() const;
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

  // Lifetime watcher of a token or lease (nothing runs until Start); no input: "missing input",
  // no secret: "missing secret". NewRenewer is the older form that ends on the first error.
  [[nodiscard]] Result<std::unique_ptr<LifetimeWatcher>> NewLifetimeWatcher(
      const LifetimeWatcherInput* in);
  [[nodiscard]] Result<std::unique_ptr<LifetimeWatcher>> NewRenewer(const LifetimeWatcherInput* in);

  // Front ends of the key-value and SSH engines mounted at `mount`.
  api::KVv1 KVv1(std::string mount);
  api::KVv2 KVv2(std::string mount);
  api::SSH SSH();
  api::SSH SSHWithMountPoint(std::string mount);
  api::SSHHelper SSHHelper();
  api::SSHHelper SSHHelperWithMountPoint(std::string mount);

  // Settings kept in the configuration (shared with clones).
  void SetMinRetryWait(nanoseconds d);
  nanoseconds MinRetryWait() const;
  void SetMaxRetryWait(nanoseconds d);
  nanoseconds MaxRetryWait() const;
  void SetMaxRetries(int n);
  int MaxRetries() const;
  void SetCheckRetry(retryhttp::CheckRetry f);
  retryhttp::CheckRetry CheckRetry() const;
  void SetBackoff(retryhttp::Backoff f);
  void SetLogger(std::shared_ptr<mvlog::Logger> l);
  void SetSRVLookup(bool on);
  bool SRVLookup() const;
  void SetOutputCurlString(bool on);
  bool OutputCurlString() const;
  void SetOutputPolicy(bool on);
  bool OutputPolicy() const;
  // A new full limiter of `rate` events per second and bursts of `burst`.
  void SetLimiter(double rate, int burst);
  std::shared_ptr<tokenbucket::Limiter> Limiter() const;
  // The transport's limit of idle connections in all (before its first request).
  void SetMaxIdleConnections(int n);
  int MaxIdleConnections() const;
  // Whether every request opens a connection of its own instead of reusing one (off by default).
  // Like the other transport settings, set it while no request of the transport runs.
  void SetDisableKeepAlives(bool disable);
  bool DisableKeepAlives() const;
  // The HTTP client's redirect rule. With a rule the HTTP client follows redirects itself (up to
  // its limit), asking the rule before each; an error of the rule stops following and fails the
  // request with it. Without one (the default) the HTTP client hands every redirect to the
  // pipeline, which follows at most one.
  void SetCheckRedirect(RedirectPolicy policy);
  void SetCloneHeaders(bool on);
  bool CloneHeaders() const;
  void SetCloneToken(bool on);
  bool CloneToken() const;
  void SetCloneTLSConfig(bool on);
  bool CloneTLSConfig() const;
  // Read-your-writes: replication states the server returns are sent back on later requests.
  void SetReadYourWrites(bool on);
  bool ReadYourWrites() const;
  WrappingLookupFunc CurrentWrappingLookupFunc() const;

  // Copies. WithNamespace and the callback forms share everything but the lock, the token and
  // (WithNamespace) the headers; the clones make a new client from a copy of the configuration.
  [[nodiscard]] std::shared_ptr<Client> WithNamespace(const std::string& ns) const;
  [[nodiscard]] std::shared_ptr<Client> WithRequestCallbacks(
      std::vector<RequestCallback> cbs) const;
  [[nodiscard]] std::shared_ptr<Client> WithResponseCallbacks(
      std::vector<ResponseCallback> cbs) const;
  [[nodiscard]] Result<std::shared_ptr<Client>> Clone() const;
  [[nodiscard]] Result<std::shared_ptr<Client>> CloneWithHeaders() const;
  // A fresh default configuration with this one's settings and an HTTP client sharing its
  // transport.
  [[nodiscard]] std::shared_ptr<api::Config> CloneConfig() const;

  // The plain-HTTP send: the request's body is streamed and sent once, without retries.
  RawResponse httpRequestWithContext(const Context& ctx, Request& r);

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
  std::shared_ptr<replicationStateStore> replicationStateStore_;

  // Copies every member but the lock; `src` is held shared by the caller.
  void copyFrom(const Client& src);
  // A new client with every member of this one but the lock.
  std::shared_ptr<Client> copy() const;
  [[nodiscard]] Result<std::shared_ptr<Client>> clone(bool headers) const;
  // Read-your-writes: adds the stored states to a request, records the state of a reply.
  void requireState(Request& r) const;
  void recordState(const Response& resp);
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
