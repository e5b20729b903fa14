// The interface through which the launcher drives the core program, carried over the plugin
// system's net/rpc transport as the service "Plugin" of the plugin "core".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/stop/stop.h"
#include "lib/base/error.h"
#include "lib/plugin/handshake.h"
#include "lib/plugin/plugin.h"

// The RPC layer's client and service, by reference only: its MessagePack codec stays out of
// this header.
namespace zvk::plugin::rpc {
class Client;
class Service;
}  // namespace zvk::plugin::rpc

namespace zvk::coreplugin {

// The operations of the core.
class Interface {
 public:
  virtual ~Interface() = default;
  // The core's stored fatal error text, empty when there is none.
  virtual Result<std::string> Error() = 0;
  // Waits for one job and runs it.
  virtual Result<void> HandleNextJob() = 0;
  virtual Result<void> HandleRequests() = 0;
  virtual Result<void> Initialize(const config::Config& config) = 0;
  // Stops polling.
  virtual Result<void> Interrupt() = 0;
  // Stops the core in order.
  virtual Result<void> Shutdown() = 0;
  // The core's agent version.
  virtual Result<std::string> Version() = 0;
  // Why the core failed its start (Initialize) or holds a fatal error: the launcher's exit status
  // follows from it (stop::ExitStatus), never from an error's text. kNone when neither happened.
  virtual Result<stop::ExitReason> ExitReason() { return stop::ExitReason::kNone; }
};

// The plugin name of the core.
inline constexpr std::string_view kPluginName = "core";

// The cookie that tells the core it was started by the launcher; a build-time constant shared by
// both programs. Never logged.
inline constexpr std::string_view kMagicCookieValue = "5D8E2A41-7C3B-4F96-A0E7-1B9C64D2F385";

// The handshake record of the launcher/core pair.
inline const plugin::HandshakeConfig kHandshakeConfig{
    .ProtocolVersion = 1,
    .MagicCookieKey = "ZVK_AGENT_MAGIC_COOKIE",
    .MagicCookieValue = std::string(kMagicCookieValue),
};

// The launcher's stand-in for the core: every call crosses to the core process and waits for it.
// Errors of the core arrive as errors with the core's text.
class RPCClient : public Interface {
 public:
  explicit RPCClient(std::shared_ptr<plugin::rpc::Client> client) : client_(std::move(client)) {}
  Result<std::string> Error() override;
  Result<void> HandleNextJob() override;
  // Succeeds at once: the service has no such method.
  Result<void> HandleRequests() override { return {}; }
  Result<void> Initialize(const config::Config& config) override;
  Result<void> Interrupt() override;
  Result<void> Shutdown() override;
  Result<std::string> Version() override;
  // A core that does not know the method (another release) gives kFailure.
  Result<stop::ExitReason> ExitReason() override;

 private:
  std::shared_ptr<plugin::rpc::Client> client_;
};

// The core's side: forwards each call to Impl.
class RPCServer {
 public:
  explicit RPCServer(std::shared_ptr<Interface> impl) : Impl(std::move(impl)) {}
  // The "Plugin" service with the methods Initialize, Version, HandleNextJob, Interrupt,
  // Shutdown, Error and ExitReason (the reason as a number).
  std::shared_ptr<plugin::rpc::Service> Service() const;

  std::shared_ptr<Interface> Impl;
};

// The plugin definition: the core serves it with Impl set; the launcher dispenses it with Impl
// absent and gets a std::shared_ptr<Interface>.
class Plugin : public plugin::Plugin {
 public:
  explicit Plugin(std::shared_ptr<Interface> impl = nullptr) : Impl(std::move(impl)) {}
  Result<std::any> Client(plugin::MuxBroker& broker,
                          std::shared_ptr<plugin::rpc::Client> client) override;
  Result<std::shared_ptr<plugin::rpc::Service>> Server(plugin::MuxBroker& broker) override;

  std::shared_ptr<Interface> Impl;
};

// The configuration as it travels: every member but the host.
std::string EncodeConfig(const config::Config& config);
Result<config::Config> DecodeConfig(std::string_view data);

}  // namespace zvk::coreplugin
