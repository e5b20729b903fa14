// The two ends of a plugin connection, independent of the transport.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/braidline/conn.h"

namespace zvk::plugin {

// The transport a plugin speaks: "netrpc" or "grpc".
using Protocol = std::string;
inline constexpr std::string_view kProtocolInvalid = "";
inline constexpr std::string_view kProtocolNetRPC = "netrpc";
inline constexpr std::string_view kProtocolGRPC = "grpc";

// The host's handle on a started plugin's connection.
class ClientProtocol {
 public:
  virtual ~ClientProtocol() = default;
  virtual Result<void> Close() = 0;
  // The host-side value of the named plugin.
  virtual Result<std::any> Dispense(const std::string& name) = 0;
  virtual Result<void> Ping() = 0;
};

// An accepted connection, or the reason accepting ended (kErrListenerClosed once closed).
class Listener {
 public:
  virtual ~Listener() = default;
  virtual Result<std::shared_ptr<braidline::Conn>> Accept() = 0;
  // Ends Accept, now and later; removes what the listener created (its socket file).
  virtual Result<void> Close() = 0;
  virtual std::string Network() const = 0;
  virtual std::string Address() const = 0;
};

inline const Error kErrListenerClosed("use of closed network connection");

// The plugin's side of the transport.
class ServerProtocol {
 public:
  virtual ~ServerProtocol() = default;
  // A configuration text for the host.
  virtual std::string Config() = 0;
  virtual Result<void> Init() = 0;
  // Serves the listener until it fails.
  virtual void Serve(std::shared_ptr<Listener> listener) = 0;
};

}  // namespace zvk::plugin
