// The "netrpc" transport: one multiplexed session per plugin connection with a control stream
// ("Control" and "Dispenser" services), the plugin's standard output and error streams, and one
// numbered stream per dispensed plugin, served as "Plugin".
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/braidline/session.h"
#include "lib/mvlog/logger.h"
#include "lib/plugin/mux_broker.h"
#include "lib/plugin/plugin.h"
#include "lib/plugin/protocol.h"
#include "lib/plugin/rpc.h"
#include "lib/plugin/runner/runner.h"
#include "lib/plugin/tasks.h"

namespace zvk::plugin {

// Host side.
class RPCClient : public ClientProtocol {
 public:
  ~RPCClient() override;

  // Quits the plugin ("Control.Quit"), then closes the control client, the output streams and the
  // session; the first close that fails is returned, else the quit call's error.
  Result<void> Close() override;
  Result<std::any> Dispense(const std::string& name) override;
  Result<void> Ping() override;
  // Copies the plugin's standard output and error streams into the writers.
  Result<void> SyncStreams(std::shared_ptr<mvlog::Writer> stdout_w,
                           std::shared_ptr<mvlog::Writer> stderr_w);

 private:
  friend Result<std::shared_ptr<RPCClient>> NewRPCClient(std::shared_ptr<braidline::Conn>,
                                                         PluginSet);
  RPCClient() = default;

  std::shared_ptr<braidline::Session> session_;
  std::unique_ptr<MuxBroker> broker_;
  std::shared_ptr<rpc::Client> control_;
  PluginSet plugins_;
  std::shared_ptr<braidline::Stream> stdout_, stderr_;
  TaskGroup tasks_;
};

// Starts a client session on `conn` and opens the control, stdout and stderr streams.
Result<std::shared_ptr<RPCClient>> NewRPCClient(std::shared_ptr<braidline::Conn> conn,
                                                PluginSet plugins);

// Plugin side.
class RPCServer : public ServerProtocol {
 public:
  // With `one_host`, serving ends when the host's connection ends (the listener accepts no other).
  RPCServer(PluginSet plugins, std::shared_ptr<runner::Reader> stdout_r,
            std::shared_ptr<runner::Reader> stderr_r, std::shared_ptr<Event> done,
            bool one_host = false);
  ~RPCServer() override;

  std::string Config() override { return ""; }
  Result<void> Init() override { return {}; }
  // Accepts connections until the listener fails, then raises the done signal.
  void Serve(std::shared_ptr<Listener> listener) override;
  void ServeConn(std::shared_ptr<braidline::Conn> conn);
  // Whether the host asked to quit ("Control.Quit").
  bool Quit() const { return quit_.load(); }

 private:
  void done();

  PluginSet plugins_;
  std::shared_ptr<runner::Reader> stdout_, stderr_;
  std::mutex lock_;  // guards doneCh_ and sessions_
  std::shared_ptr<Event> doneCh_;
  const bool oneHost_;
  std::atomic<bool> quit_{false};  // the host asked to quit
  std::vector<std::weak_ptr<braidline::Session>> sessions_;
  TaskGroup conns_;  // connections and the copies of the output pipes
};

// Serves `service` under `name` on `conn` until the connection ends.
void serve(std::shared_ptr<braidline::Conn> conn, const std::string& name,
           std::shared_ptr<rpc::Service> service);

// Copies `src` into `dst` until `src` ends; failures other than the end are logged.
void copyStream(std::string_view name, braidline::Conn* dst, runner::Reader* src);
void copyStream(std::string_view name, mvlog::Writer* dst, braidline::Conn* src);

}  // namespace zvk::plugin
