// The local API proxy of a run with customer-held keys: an HTTP server on loopback that the CLI's
// remote backend talks to instead of the service. It adds the data-key relationship to new state
// versions, encrypts state on its way to storage and decrypts it on its way back, and passes
// every other call to the service.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/components/zorvane/pellamproxy/proxyutil/limits.h"
#include "internal/hyok/manager.h"
#include "internal/stream/stream.h"
#include "internal/telemetry/telemetry.h"
#include "lib/base/error.h"
#include "lib/retryhttp/client.h"
#include "lib/url/url.h"

namespace zvk::pellamproxy {

struct Config {
  url::URL PellamURL;  // the service the proxy forwards to
  telemetry::Telemetry Telemetry;
  std::string AuthToken;  // the run token
  std::shared_ptr<hyok::Manager> HyokManager;
  std::shared_ptr<stream::StreamWriter> Stream;
  proxyutil::BodyLimits Limits{};
  proxyutil::ServerLimits Server{};
  // Where request bodies larger than 64 KiB wait until their handler runs (the agent's data
  // directory); the system's temporary directory when empty.
  std::string SpoolDir{};
};

class PellamProxy {
 public:
  ~PellamProxy();
  PellamProxy(const PellamProxy&) = delete;
  PellamProxy& operator=(const PellamProxy&) = delete;

  // "127.0.0.1:<port>" or "[::1]:<port>".
  const std::string& Addr() const { return addr_; }
  // Closes the listener and the connections; later calls do nothing.
  [[nodiscard]] Result<void> Stop();

  struct Impl;

 private:
  friend Result<std::shared_ptr<PellamProxy>> NewPellamProxy(Config cfg);
  PellamProxy() = default;
  std::string addr_;
  std::unique_ptr<Impl> impl_;
};

// Listens on a loopback port chosen by the system and serves until Stop.
[[nodiscard]] Result<std::shared_ptr<PellamProxy>> NewPellamProxy(Config cfg);

// The work of the run's steps around the proxy.
//
// InitHyok builds the run's key manager (enabled only with the feature on and an identity token
// in `cfg`) and lets it fetch further keys from the service at `pellamURL` with the run token.
[[nodiscard]] Result<std::shared_ptr<hyok::Manager>> InitHyok(
    const telemetry::Telemetry& tel, bool enabled, const hyok::Config& cfg,
    std::string_view pellamURL, std::string token, std::shared_ptr<retryhttp::Client> http);
// Starts a proxy towards https://`host` when `manager` is enabled; none otherwise. With `scheme`
// "http" and a loopback `host` (a service the agent itself reaches over plain HTTP on this
// machine) the proxy forwards over plain HTTP; any other host stays https. Request bodies wait in
// `spool_dir` (see Config::SpoolDir).
[[nodiscard]] Result<std::shared_ptr<PellamProxy>> StartProxy(
    const telemetry::Telemetry& tel, std::shared_ptr<hyok::Manager> manager, std::string token,
    std::string_view host, std::shared_ptr<stream::StreamWriter> out,
    std::string_view scheme = "https", std::string spool_dir = {});
// Stops `proxy` when there is one.
[[nodiscard]] Result<void> StopProxy(const telemetry::Telemetry& tel,
                                     const std::shared_ptr<PellamProxy>& proxy);

}  // namespace zvk::pellamproxy
