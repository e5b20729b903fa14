// What a plugin is: a named definition that gives the host a client value and the plugin process
// a value to serve, and the sets of them that host and plugin agree on.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>

#include "lib/base/error.h"
#include "lib/plugin/mux_broker.h"

// The RPC layer's client and service, by reference only: its MessagePack codec stays out of
// this header.
namespace zvk::plugin::rpc {
class Client;
class Service;
}  // namespace zvk::plugin::rpc

namespace zvk::plugin {

// A plugin of the net/rpc kind.
class Plugin {
 public:
  virtual ~Plugin() = default;
  // The host-side value of the plugin, calling through `client` (a stream of its own). The
  // caller takes it out with std::any_cast.
  virtual Result<std::any> Client(MuxBroker& broker, std::shared_ptr<rpc::Client> client) = 0;
  // The service that the plugin process serves under the name "Plugin".
  virtual Result<std::shared_ptr<rpc::Service>> Server(MuxBroker& broker) = 0;
};

// Plugin name to definition.
using PluginSet = std::map<std::string, std::shared_ptr<Plugin>>;
// Application protocol version to plugin set.
using VersionedPluginSets = std::map<int, PluginSet>;

}  // namespace zvk::plugin
