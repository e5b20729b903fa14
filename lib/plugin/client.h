// The host side of the plugin system: a Client owns one plugin process, performs the host's part
// of the handshake, relays the process's output and hands out the protocol client through which
// plugins are dispensed.
//
//   plugin::ClientConfig cfg{.HandshakeConfig = ..., .Plugins = {{"core", ...}},
//                            .Cmd = runner::Cmd{.Path = exe}};
//   auto client = plugin::NewClient(cfg);
//   auto rpc = client->GetClient();          // starts the process
//   auto core = (*rpc)->Dispense("core");
//   ...
//   client->Kill();
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/chan.h"
#include "lib/base/error.h"
#include "lib/base/sync.h"
#include "lib/mvlog/logger.h"
#include "lib/plugin/grpc_plugin.h"
#include "lib/plugin/handshake.h"
#include "lib/plugin/plugin.h"
#include "lib/plugin/protocol.h"
#include "lib/plugin/runner/runner.h"
#include "lib/plugin/tasks.h"
#include "lib/plugin/unix_socket.h"

namespace zvk::plugin {

class GRPCClient;
class GRPCClientMuxer;

inline const Error kErrChecksumsDoNotMatch("checksums did not match");
inline const Error kErrSecureConfigNoChecksum("no checksum provided");
inline const Error kErrSecureConfigNoHash("no hash implementation provided");
inline const Error kErrSecureConfigAndReattach("only one of Reattach or SecureConfig can be set");
extern const Error& kErrProcessNotFound;

// A hash function object: bytes in, digest out.
class HashFunc {
 public:
  virtual ~HashFunc() = default;
  virtual void Write(std::string_view bytes) = 0;
  virtual std::string Sum() = 0;
};

// The digest a plugin executable must have.
struct SecureConfig {
  std::string Checksum = {};
  std::shared_ptr<plugin::HashFunc> Hash = {};
  // Whether the file's digest equals Checksum (compared in constant time).
  Result<bool> Check(const std::string& path) const;
};

// What another host needs to attach to a running plugin.
struct ReattachConfig {
  Protocol Proto = {};
  int ProtocolVersion = 0;
  runner::NetAddr Addr = {};
  int Pid = 0;
  std::function<Result<std::shared_ptr<runner::AttachedRunner>>()> ReattachFunc = {};
  bool Test = false;
};

using RunnerFunc = std::function<Result<std::shared_ptr<runner::Runner>>(
    mvlog::LoggerPtr logger, runner::Cmd cmd, const std::string& socket_dir)>;

struct ClientConfig {
  plugin::HandshakeConfig HandshakeConfig = {};
  // Plugins of HandshakeConfig.ProtocolVersion; after Start the set of the negotiated version.
  PluginSet Plugins = {};
  VersionedPluginSets VersionedPlugins = {};
  // Exactly one of Cmd, Reattach and RunnerFunc.
  std::optional<runner::Cmd> Cmd = {};
  std::shared_ptr<ReattachConfig> Reattach = {};
  plugin::RunnerFunc RunnerFunc = {};
  std::shared_ptr<plugin::SecureConfig> SecureConfig = {};
  // TLS for the connection; set by automatic mutual TLS.
  std::shared_ptr<plugin::TLSConfig> TLSConfig = {};
  bool Managed = false;
  unsigned MinPort = 0, MaxPort = 0;
  std::chrono::nanoseconds StartTimeout{0};
  // How long Kill waits for the plugin to answer the request to quit and exit before it kills
  // the plugin; zero means 2 seconds.
  std::chrono::nanoseconds KillGrace{0};
  // Receives every line of the plugin's real standard error.
  std::shared_ptr<mvlog::Writer> Stderr = {};
  // Receive the plugin's redirected standard output and error.
  std::shared_ptr<mvlog::Writer> SyncStdout = {};
  std::shared_ptr<mvlog::Writer> SyncStderr = {};
  std::vector<Protocol> AllowedProtocols = {};
  mvlog::LoggerPtr Logger = {};
  size_t PluginLogBufferSize = 0;
  bool AutoMTLS = false;
  // Extra options of the gRPC connection (grpc_conn.h), applied after the plugin system's own.
  std::vector<GRPCDialOption> GRPCDialOptions = {};
  bool GRPCBrokerMultiplex = false;
  bool SkipHostEnv = false;
  std::shared_ptr<plugin::UnixSocketConfig> UnixSocketConfig = {};
};

class Client {
 public:
  // Kills a plugin process that is still running.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the plugin and completes the handshake; later calls return the stored address.
  Result<runner::NetAddr> Start();
  // The protocol client, starting the plugin first if needed; the same value on later calls.
  Result<std::shared_ptr<ClientProtocol>> GetClient();
  // Stops the plugin: asks it to quit, kills it after 2 s, waits for the client's tasks and
  // removes the socket directory.
  void Kill();
  bool Exited();
  int NegotiatedVersion() const { return negotiatedVersion_.load(); }
  std::string ID();
  // The negotiated protocol ("" until a Start succeeded).
  Protocol GetProtocol();
  std::shared_ptr<ReattachConfig> GetReattachConfig();
  // Waits until the process has exited and its output readers ended (false on timeout).
  bool WaitExited(std::chrono::nanoseconds timeout);
  // The configuration as completed by NewClient and Start.
  const ClientConfig& Config() const { return *config_; }

  // A connection to the plugin (TLS-wrapped for netrpc when a TLS configuration is set).
  Result<std::shared_ptr<braidline::Conn>> dialer();

 private:
  friend std::shared_ptr<plugin::Client> NewClient(ClientConfig config);
  friend Result<std::shared_ptr<GRPCClient>> newGRPCClient(const Context& done_ctx, Client& c);
  explicit Client(std::shared_ptr<ClientConfig> config);
  // The gRPC connection muxer, made once when the protocol is "grpc" and multiplexing was asked
  // for (absent otherwise); its creation error is returned on every use. Under l_.
  Result<std::shared_ptr<GRPCClientMuxer>> getGRPCMuxer(const runner::NetAddr& addr);

  Result<runner::NetAddr> start();  // under l_
  Result<runner::NetAddr> reattach();
  void exitWatcher(std::shared_ptr<runner::Runner> r);

  std::shared_ptr<ClientConfig> config_;
  mvlog::LoggerPtr logger_;
  std::mutex l_;  // guards the fields below
  bool exited_ = false;
  std::optional<runner::NetAddr> address_;
  std::shared_ptr<runner::AttachedRunner> runner_;
  std::shared_ptr<ClientProtocol> client_;
  Protocol protocol_;
  std::shared_ptr<Event> done_;
  Context doneCtx_;  // done when the process has exited, like done_
  CancelFunc doneCancel_;
  plugin::UnixSocketConfig unixSocketCfg_;
  bool grpcMuxerMade_ = false;
  std::shared_ptr<GRPCClientMuxer> grpcMuxer_;
  std::optional<Error> grpcMuxerErr_;
  bool pidKnown_ = false;
  std::atomic<int> negotiatedVersion_{0};
  TaskGroup tasks_;  // the relay, exit watcher, stdout scanner and drainer
  std::shared_ptr<WaitGroup> pipesWaitGroup_;
};

// Fills the defaults into `config` and makes an unstarted client.
std::shared_ptr<Client> NewClient(ClientConfig config);

}  // namespace zvk::plugin
