// Settings of a Cellarix client besides its address, token and headers: the HTTP client and its
// transport, TLS, the client time-out, retries and back-off, the rate limiter and a few switches.
// DefaultConfig applies the operator's CELLARIX_* environment on top of fixed defaults; callers
// then add per-job settings (ConfigureTLS) before NewClient.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/mvlog/logger.h"
#include "lib/retryhttp/client.h"
#include "lib/retryhttp/http.h"
#include "lib/tokenbucket/tokenbucket.h"
#include "lib/url/url.h"

namespace zvk::cellarix::api {

using std::chrono::nanoseconds;

// Input of ConfigureTLS.
struct TLSConfig {
  std::string CACert;       // path of a PEM file of CA certificates
  std::string CACertBytes;  // PEM CA certificates
  std::string CAPath;       // directory of PEM files
  std::string ClientCert;   // path of the client certificate (PEM)
  std::string ClientKey;    // path of its private key (PEM)
  std::string TLSServerName;
  bool Insecure = false;  // skip certificate verification
};

class Config {
 public:
  // Guards the record; a client's own lock is always taken before it.
  mutable std::shared_mutex modifyLock;

  std::string Address;
  // When not empty, NewClient uses it instead of Address.
  std::string AgentAddress;
  std::shared_ptr<retryhttp::HTTPClient> HttpClient;
  nanoseconds MinRetryWait{0};
  nanoseconds MaxRetryWait{0};
  int MaxRetries = 0;
  // Deadline of one operation, all attempts included; zero or below: none.
  nanoseconds Timeout{0};
  // The first error met while building the defaults.
  std::optional<zvk::Error> Error;
  retryhttp::Backoff Backoff;
  // Absent: the pipeline uses DefaultRetryPolicy.
  retryhttp::CheckRetry CheckRetry;
  std::shared_ptr<mvlog::Logger> Logger;
  std::shared_ptr<tokenbucket::Limiter> Limiter;
  bool OutputCurlString = false;
  bool OutputPolicy = false;
  std::string curlCACert;
  std::string curlCAPath;
  std::string curlClientCert;
  std::string curlClientKey;
  bool SRVLookup = false;
  bool CloneHeaders = false;
  bool CloneToken = false;
  bool CloneTLSConfig = false;
  bool ReadYourWrites = false;
  bool DisableRedirects = false;
  std::optional<retryhttp::TLSSettings> clientTLSConfig;

  // Reads the CELLARIX_* variables and applies them; nothing is applied when one does not parse.
  [[nodiscard]] Result<void> ReadEnvironment();
  // Applies TLS settings in place on the transport (every client of this configuration sees
  // them). Switches only add: Insecure and a client certificate stay once set.
  [[nodiscard]] Result<void> ConfigureTLS(const api::TLSConfig& t);
  // The TLS settings in use, if any were configured.
  std::optional<retryhttp::TLSSettings> TLSConfig() const;

  // Parses an address for a client and records it as Address. "unix://<path>" is accepted only
  // when `allow_unix` is set: requests then go to that socket with the host "localhost".
  [[nodiscard]] Result<url::URL> ParseAddress(const std::string& address, bool allow_unix);

  // The addresses read from CELLARIX_ADDR and CELLARIX_AGENT_ADDR (the operator's own), which
  // alone may name a Unix socket.
  const std::string& EnvironmentAddress() const { return env_address_; }
  const std::string& EnvironmentAgentAddress() const { return env_agent_address_; }

  // Exposed for NewClient: configureTLS under a lock the caller holds.
  [[nodiscard]] Result<void> configureTLS(const api::TLSConfig& t);

 private:
  std::string env_address_;
  std::string env_agent_address_;
};

// A configuration with the defaults, then the environment; an error is stored in Error.
std::shared_ptr<Config> DefaultConfig();

// The retrying client's policy, plus: a 412 answer is retried (a standby that has not caught up).
retryhttp::RetryDecision DefaultRetryPolicy(const Context& ctx, const retryhttp::HttpResponse* resp,
                                            const zvk::Error* err);

// The standard pooled transport of a configuration's HTTP client, or null.
retryhttp::Transport* PooledTransport(const Config& c);

}  // namespace zvk::cellarix::api
