/*
 * Starts the CLI's RPC server through the plugin system and turns the resulting connection into a
 * Client. Run configures the plugin system with a runner factory, which launches the real command,
 * and a plugin definition, whose dispensing sends the Setup handshake and builds the client
 * object. The runner travels back to Run through a shared slot, because the factory is called from
 * inside the plugin system. Run then attaches the plugin client and a process cleanup to the
 * client object, and Close uses both before it drops the channel.
 */
#include "core/components/stacks/zvcorerpc/run.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "buildsettings/buildsettings.h"
#include "core/components/stacks/zvcorerpc/panic_logger.h"
#include "core/components/stacks/zvcorerpc/runner.h"
#include "core/components/stacks/zvcorerpc/trace_interceptor.h"
#include "lib/plugin/client.h"
#include "lib/plugin/grpc/grpc_conn.h"
#include "lib/plugin/grpc_plugin.h"
#include "lib/plugin/plugin.h"

namespace zvk::zvcorerpc {
namespace {

using ::zorvane1::setup::Config;
using ServerCaps = ::zorvane1::setup::ServerCapabilities;

// Sends the Setup handshake with `config` under `ctx` and returns the server's capabilities
// (absent when it sent none) or the call's error.
Result<std::optional<ServerCaps>> handshake(const Context& ctx,
                                            const std::shared_ptr<grpc::Channel>& c,
                                            const Config& config) {
  auto setup = NewSetupClient(c);
  grpc::ClientContext call;
  // The grpc call knows nothing of `ctx`, so this hook cancels it when `ctx` ends and lets the
  // blocking Handshake return early. The hook refers to the local `call`, so it is stopped once
  // the handshake has returned.
  auto stop = AfterFunc(ctx, [&call] { call.TryCancel(); });
  ::zorvane1::setup::Handshake::Request req;
  *req.mutable_config() = config;
  ::zorvane1::setup::Handshake::Response resp;
  const grpc::Status status = setup->Handshake(&call, req, &resp);
  stop.Stop();
  if (!status.ok()) return Fail(plugin::StatusError(status));
  if (!resp.has_capabilities()) return std::optional<ServerCaps>();
  return std::optional<ServerCaps>(resp.capabilities());
}

// The channel doubles as the open/closed marker: a null rpcClient_ means Close has run. The
// capabilities are kept apart from it and stay readable afterwards.
class grpcClient final : public Client {
 public:
  grpcClient(std::shared_ptr<grpc::Channel> conn, std::optional<ServerCaps> caps)
      : rpcClient_(std::move(conn)), serverCaps_(std::move(caps)) {}

  Result<void> Close() override {
    if (!rpcClient_) return Fail("client was already closed");
    if (pluginClient_) pluginClient_->Kill();
    std::optional<Error> cleanup_err;
    // A cleanup error is held back rather than returned at once, so that the channel and the
    // handles are released even then. The client counts as closed in either case, and repeating
    // Close does not retry the cleanup.
    if (processCleanup_) {
      if (auto r = processCleanup_(); !r) cleanup_err = r.error();
    }
    // A gRPC channel has no close of its own: dropping it ends it once no stub holds it.
    rpcClient_.reset();
    pluginClient_.reset();
    processCleanup_ = nullptr;
    if (cleanup_err) return Fail(*cleanup_err);
    return {};
  }

  std::unique_ptr<DependenciesClient> Dependencies() override {
    return NewDependenciesClient(conn());
  }
  std::unique_ptr<PackagesClient> Packages() override { return NewPackagesClient(conn()); }
  std::optional<ServerCaps> ServerCapabilities() const override { return serverCaps_; }
  std::unique_ptr<SetupClient> Setup() override { return NewSetupClient(conn()); }
  std::unique_ptr<StacksClient> Stacks() override { return NewStacksClient(conn()); }
  std::shared_ptr<grpc::ChannelInterface> Conn() override { return conn(); }

  // Public because Run fills them in after dispensing: the plugin definition that creates this
  // object has neither the plugin client nor the runner. Either may be empty, and Close checks
  // both.
  std::shared_ptr<plugin::Client> pluginClient_;
  std::function<Result<void>()> processCleanup_;

 private:
  const std::shared_ptr<grpc::Channel>& conn() const {
    if (!rpcClient_) {
      std::fputs("can't use Client after Close\n", stderr);
      std::abort();
    }
    return rpcClient_;
  }

  std::shared_ptr<grpc::Channel> rpcClient_;
  std::optional<ServerCaps> serverCaps_;
};

// The plugin definition handed to the plugin system: dispensing it performs the handshake.
class zorvanePlugin final : public plugin::Plugin, public plugin::GRPCPlugin {
 public:
  explicit zorvanePlugin(Config config) : config_(std::move(config)) {}

  Result<std::any> GRPCClient(const Context& ctx, std::shared_ptr<plugin::GRPCBroker>,
                              std::shared_ptr<grpc::Channel> c) override {
    auto caps = handshake(ctx, c, config_);
    if (!caps) return Fail(Wrap("rpcapi setup handshake failed", caps.error()));
    // The std::any holds exactly a std::shared_ptr<grpcClient>. Run casts back to that type, and
    // std::any_cast throws on any other, a shared_ptr to the base class included, so the two
    // places must change together.
    return std::make_shared<grpcClient>(std::move(c), std::move(*caps));
  }
  Result<void> GRPCServer(std::shared_ptr<plugin::GRPCBroker>, grpc::ServerBuilder&) override {
    return Fail("this codebase only has a client, not a server");
  }
  Result<std::any> Client(plugin::MuxBroker&, std::shared_ptr<plugin::rpc::Client>) override {
    return Fail("this plugin requires gRPC");
  }
  Result<std::shared_ptr<plugin::rpc::Service>> Server(plugin::MuxBroker&) override {
    return Fail("this plugin requires gRPC");
  }

 private:
  Config config_;
};

}  // namespace

Result<std::shared_ptr<Client>> Run(const Context& ctx, const std::string& zvCLIExec,
                                    const std::string& cwd,
                                    std::shared_ptr<mvlog::Writer> debugLogWriter,
                                    const Config& reqConfig) {
  // Filled by the runner factory; read after the plugin system is done with it.
  struct RunnerSlot {
    std::mutex mu;
    std::shared_ptr<processGroupCmdRunner> runner;
  };
  // Shared ownership lets the factory stored in the plugin configuration keep the slot alive
  // independently of Run's stack frame.
  auto slot = std::make_shared<RunnerSlot>();
  // The null recorder means that this top logger records no panics itself; loggers derived from it
  // with Named register their own recorder.
  auto logger = std::make_shared<logPanicWrapper>(mvlog::Default()->Named("rpc"), nullptr);

  plugin::ClientConfig cfg;
  cfg.HandshakeConfig = plugin::HandshakeConfig{
      .ProtocolVersion = 1,
      .MagicCookieKey = "ZORVANE_RPCAPI_COOKIE",
      .MagicCookieValue = std::string(buildsettings::kCoreRPCCookie),
  };
  cfg.VersionedPlugins = {{1, {{"zorvane", std::make_shared<zorvanePlugin>(reqConfig)}}}};
  const bool trace_log = debugLogWriter != nullptr;
  cfg.RunnerFunc = [ctx, zvCLIExec, cwd, trace_log, slot](
                       mvlog::LoggerPtr log, plugin::runner::Cmd pluginCmd,
                       const std::string&) -> Result<std::shared_ptr<plugin::runner::Runner>> {
    // The plugin system's command supplies only the environment and standard input. Path,
    // arguments and working directory are replaced with those of the CLI, and the first argument
    // repeats the path as argv[0].
    plugin::runner::Cmd realCmd{.Path = zvCLIExec,
                                .Args = {zvCLIExec, "rpcapi"},
                                .Env = pluginCmd.Env,
                                .Dir = cwd,
                                .Stdin = pluginCmd.Stdin};
    if (trace_log) realCmd.Env.push_back("ZV_LOG=TRACE");
    auto r = newProcessGroupCmdRunner(std::move(log), std::move(realCmd), ctx);
    if (!r) return Fail(r.error());
    std::lock_guard lock(slot->mu);
    // Stored only after creation succeeded, so a null runner in the slot means there is no process
    // group to kill.
    slot->runner = *r;
    return std::shared_ptr<plugin::runner::Runner>(*r);
  };
  cfg.Managed = false;
  cfg.Stderr = std::move(debugLogWriter);
  cfg.AllowedProtocols = {std::string(plugin::kProtocolGRPC)};
  cfg.Logger = logger;
  cfg.AutoMTLS = true;
  cfg.GRPCDialOptions = {UnaryTraceInterceptor(), StreamTraceInterceptor()};

  std::shared_ptr<plugin::Client> pluginClient = plugin::NewClient(std::move(cfg));
  auto runner = [&slot] {
    std::lock_guard lock(slot->mu);
    return slot->runner;
  };
  // A child that started but did not become a usable server is killed with its whole group
  // before the error returns, instead of running on until `ctx` ends.
  auto fail = [&](const Error& err) -> Result<std::shared_ptr<Client>> {
    // Background() is used because `ctx` may be the very reason for the failure, and an ended
    // context must not cut the kill short.
    if (auto r = runner()) (void)r->Kill(Background());
    pluginClient->Kill();
    return Fail(Wrap("Corvix client", err));
  };

  auto rpc = pluginClient->GetClient();
  if (!rpc) return fail(rpc.error());
  // The name must match the key in VersionedPlugins. Dispensing leads to
  // zorvanePlugin::GRPCClient, so a failed handshake surfaces here and takes the same cleanup path
  // as a failed connection.
  auto raw = (*rpc)->Dispense("zorvane");
  if (!raw) return fail(raw.error());

  if (pluginClient->NegotiatedVersion() != 1) {
    pluginClient->Kill();
    return Fail("server and client have no protocol versions in common");
  }
  auto client = std::any_cast<std::shared_ptr<grpcClient>>(*raw);
  client->pluginClient_ = pluginClient;
  if (auto r = runner()) {
    // The lambda holds its own reference to the runner, which keeps it alive until Close clears
    // processCleanup_. It kills with Background(), so cleanup still works after the `ctx` given to
    // Run has ended.
    client->processCleanup_ = [r] { return r->Kill(Background()); };
  }
  return std::shared_ptr<Client>(std::move(client));
}

}  // namespace zvk::zvcorerpc
