/*
 * Carries the core's operations between two processes over the plugin RPC layer, with the
 * configuration sent as a MessagePack map. RPCClient sends requests named "Plugin." plus a method
 * name; the service built by RPCServer answers those methods by calling Impl. Plugin supplies
 * whichever end is asked for. Method names, argument types and reply types are matched only at run
 * time, so both ends must be changed together, and so must pack and convert.
 */
#include "internal/plugin/plugin.h"

#include "lib/plugin/rpc.h"

namespace zvk::coreplugin {
namespace {

using plugin::rpc::Empty;

// The configuration argument of "Plugin.Initialize": a map keyed by member name.
struct WireConfig {
  config::Config config;
};

}  // namespace
}  // namespace zvk::coreplugin

namespace msgpack {
// msgpack looks for adaptors as specialisations inside its own versioned namespace. They stand
// before the functions that encode or decode a WireConfig, because a specialisation must be
// declared before its first use.
MSGPACK_API_VERSION_NAMESPACE(MSGPACK_DEFAULT_API_NS) {
  namespace adaptor {

  template <>
  struct pack<zvk::coreplugin::WireConfig> {
    template <typename Stream>
    packer<Stream>& operator()(packer<Stream>& o, const zvk::coreplugin::WireConfig& w) const {
      const zvk::config::Config& c = w.config;
      // Must equal the number of key and value pairs written below. With a wrong count the reader
      // would take a pair as lying outside the map, or wait for one that never comes.
      o.pack_map(15);
      o.pack("Name"), o.pack(c.Name);
      o.pack("Address"), o.pack(c.Address);
      o.pack("RequestForwarding"), o.pack(c.RequestForwarding);
      o.pack("HYOK"), o.pack(c.HYOK);
      o.pack("BrokerAllowPlaintext"), o.pack(c.BrokerAllowPlaintext);
      o.pack("Token"), o.pack(c.Token);
      o.pack("LogLevel"), o.pack(c.LogLevel);
      o.pack("LogJSON"), o.pack(c.LogJSON);
      o.pack("DataDir"), o.pack(c.DataDir);
      o.pack("CacheDir"), o.pack(c.CacheDir);
      o.pack("AutoUpdate"), o.pack(c.AutoUpdate);
      o.pack("Single"), o.pack(c.Single);
      o.pack("OpenTelemetry");
      if (c.OpenTelemetry) {
        o.pack_map(2);
        o.pack("Address"), o.pack(c.OpenTelemetry->Address);
        o.pack("CertFile"), o.pack(c.OpenTelemetry->CertFile);
      } else {
        // An absent value is sent as nil and not left out, so the count of 15 holds in both cases.
        o.pack_nil();
      }
      o.pack("Accept"), o.pack(c.Accept);
      o.pack("Hooks");
      o.pack_map(static_cast<uint32_t>(c.Hooks.size()));
      for (const auto& [name, hook] : c.Hooks) {
        o.pack(name);
        // Each hook is a map of its own. The reader ignores hook members it does not know, so one
        // can be added if this count is raised too.
        o.pack_map(1);
        o.pack("Timeout"), o.pack(hook.Timeout);
      }
      return o;
    }
  };

  template <>
  struct convert<zvk::coreplugin::WireConfig> {
    // Accepts the members in any order and assigns only those present; the others keep the value w
    // already had. A value of the wrong type throws msgpack::type_error.
    const msgpack::object& operator()(const msgpack::object& o,
                                      zvk::coreplugin::WireConfig& w) const {
      if (o.type != msgpack::type::MAP) throw msgpack::type_error();
      zvk::config::Config& c = w.config;
      for (uint32_t i = 0; i < o.via.map.size; ++i) {
        const std::string key = o.via.map.ptr[i].key.as<std::string>();
        const msgpack::object& v = o.via.map.ptr[i].val;
        // The names must match those in pack letter for letter: a misspelt one is skipped like an
        // unknown member, without an error.
        if (key == "Name")
          v.convert(c.Name);
        else if (key == "Address")
          v.convert(c.Address);
        else if (key == "RequestForwarding")
          v.convert(c.RequestForwarding);
        else if (key == "HYOK")
          v.convert(c.HYOK);
        else if (key == "BrokerAllowPlaintext")
          v.convert(c.BrokerAllowPlaintext);
        else if (key == "Token")
          v.convert(c.Token);
        else if (key == "LogLevel")
          v.convert(c.LogLevel);
        else if (key == "LogJSON")
          v.convert(c.LogJSON);
        else if (key == "DataDir")
          v.convert(c.DataDir);
        else if (key == "CacheDir")
          v.convert(c.CacheDir);
        else if (key == "AutoUpdate")
          v.convert(c.AutoUpdate);
        else if (key == "Single")
          v.convert(c.Single);
        else if (key == "Accept")
          v.convert(c.Accept);
        else if (key == "OpenTelemetry") {
          if (v.is_nil()) {
            // Nil is how pack writes an absent value, so anything w held before is cleared.
            c.OpenTelemetry.reset();
            continue;
          }
          if (v.type != msgpack::type::MAP) throw msgpack::type_error();
          // Starts fresh, so a member missing from the map gets its default and not a value from
          // an earlier configuration.
          zvk::config::OpenTelemetryConfig otel;
          for (uint32_t j = 0; j < v.via.map.size; ++j) {
            const std::string k = v.via.map.ptr[j].key.as<std::string>();
            if (k == "Address")
              v.via.map.ptr[j].val.convert(otel.Address);
            else if (k == "CertFile")
              v.via.map.ptr[j].val.convert(otel.CertFile);
          }
          c.OpenTelemetry = otel;
        } else if (key == "Hooks") {
          // Nil adds no hooks and leaves the map as it is.
          if (v.is_nil()) continue;
          if (v.type != msgpack::type::MAP) throw msgpack::type_error();
          for (uint32_t j = 0; j < v.via.map.size; ++j) {
            const msgpack::object& h = v.via.map.ptr[j].val;
            if (h.type != msgpack::type::MAP) throw msgpack::type_error();
            zvk::config::Hook hook;
            for (uint32_t k = 0; k < h.via.map.size; ++k) {
              if (h.via.map.ptr[k].key.as<std::string>() == "Timeout") {
                h.via.map.ptr[k].val.convert(hook.Timeout);
              }
            }
            // A hook without a Timeout is still entered, with the default value. If a name occurs
            // twice, the last one wins.
            c.Hooks[v.via.map.ptr[j].key.as<std::string>()] = hook;
          }
        }
        // Unknown members are skipped.
      }
      return o;
    }
  };

  }  // namespace adaptor
}
}  // namespace msgpack

namespace zvk::coreplugin {

// Uses the same wrapper as Initialize, so both produce the same map.
std::string EncodeConfig(const config::Config& config) {
  return plugin::rpc::Encode(WireConfig{config});
}

Result<config::Config> DecodeConfig(std::string_view data) {
  WireConfig w;
  // On failure only the error is returned; members already filled in are discarded with w.
  if (auto r = plugin::rpc::Decode(data, &w); !r) return Fail(r.error());
  return std::move(w.config);
}

// The stored error text arrives as the value of a successful result. A failed result means that
// the call itself did not succeed.
Result<std::string> RPCClient::Error() {
  std::string reply;
  if (auto r = client_->Call("Plugin.Error", Empty{}, &reply); !r) return Fail(r.error());
  return reply;
}

Result<void> RPCClient::HandleNextJob() {
  Empty reply;
  return client_->Call("Plugin.HandleNextJob", Empty{}, &reply);
}

Result<void> RPCClient::Initialize(const config::Config& config) {
  Empty reply;
  return client_->Call("Plugin.Initialize", WireConfig{config}, &reply);
}

Result<void> RPCClient::Interrupt() {
  Empty reply;
  return client_->Call("Plugin.Interrupt", Empty{}, &reply);
}

Result<void> RPCClient::Shutdown() {
  Empty reply;
  return client_->Call("Plugin.Shutdown", Empty{}, &reply);
}

Result<std::string> RPCClient::Version() {
  std::string reply;
  if (auto r = client_->Call("Plugin.Version", Empty{}, &reply); !r) return Fail(r.error());
  return reply;
}

Result<stop::ExitReason> RPCClient::ExitReason() {
  int64_t reply = 0;
  if (auto r = client_->Call("Plugin.ExitReason", Empty{}, &reply); !r) return Fail(r.error());
  // The reason travels as the enum's number, so renumbering stop::ExitReason would change its
  // meaning between programs built from different sources.
  return stop::ExitReasonFromWire(reply);
}

std::shared_ptr<plugin::rpc::Service> RPCServer::Service() const {
  auto s = std::make_shared<plugin::rpc::Service>();
  // The handlers capture this shared pointer and not the RPCServer, which may be gone when they
  // run: Plugin::Server below takes the service from a temporary.
  std::shared_ptr<Interface> impl = Impl;
  s->Method<WireConfig, Empty>(
      "Initialize", [impl](const WireConfig& w, Empty*) { return impl->Initialize(w.config); });
  s->Method<Empty, std::string>("Version", [impl](const Empty&, std::string* out) -> Result<void> {
    auto v = impl->Version();
    // A failure of the core's own method is passed on as the call's error, and the reply is left
    // untouched.
    if (!v) return Fail(v.error());
    *out = *v;
    return {};
  });
  s->Method<Empty, Empty>("HandleNextJob",
                          [impl](const Empty&, Empty*) { return impl->HandleNextJob(); });
  s->Method<Empty, Empty>("Interrupt", [impl](const Empty&, Empty*) { return impl->Interrupt(); });
  s->Method<Empty, Empty>("Shutdown", [impl](const Empty&, Empty*) { return impl->Shutdown(); });
  s->Method<Empty, std::string>("Error", [impl](const Empty&, std::string* out) -> Result<void> {
    auto e = impl->Error();
    if (!e) return Fail(e.error());
    *out = *e;
    return {};
  });
  s->Method<Empty, int64_t>("ExitReason", [impl](const Empty&, int64_t* out) -> Result<void> {
    auto r = impl->ExitReason();
    if (!r) return Fail(r.error());
    *out = static_cast<int64_t>(*r);
    return {};
  });
  return s;
}

Result<std::any> Plugin::Client(plugin::MuxBroker&, std::shared_ptr<plugin::rpc::Client> client) {
  // std::any gives its value back only under the exact stored type, so the client is converted to
  // shared_ptr<Interface> first; a cast to that type would fail on a stored shared_ptr<RPCClient>.
  return std::any(std::shared_ptr<Interface>(std::make_shared<RPCClient>(std::move(client))));
}

// Impl must be set on this side, since the handlers call straight through it.
Result<std::shared_ptr<plugin::rpc::Service>> Plugin::Server(plugin::MuxBroker&) {
  return RPCServer(Impl).Service();
}

}  // namespace zvk::coreplugin
