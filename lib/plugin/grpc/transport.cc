// Brings the gRPC transport into a program that makes a gRPC plugin definition.
#include "lib/plugin/grpc/grpc_client.h"
#include "lib/plugin/grpc/grpc_server.h"
#include "lib/plugin/grpc_transport.h"

namespace zvk::plugin {

// Inside GRPCPlugin, GRPCServer names its member function: the server class is qualified.
GRPCPlugin::GRPCPlugin() {
  internal::InstallGRPCTransport({
      .NewClient = [](const Context& done, Client& c) -> Result<std::shared_ptr<ClientProtocol>> {
        auto made = newGRPCClient(done, c);
        if (!made) return Fail(made.error());
        return std::shared_ptr<ClientProtocol>(*made);
      },
      .NewServer =
          [](PluginSet plugins, GRPCServerFunc server, std::shared_ptr<TLSConfig> tls,
             std::shared_ptr<runner::Reader> stdout_r, std::shared_ptr<runner::Reader> stderr_r,
             std::shared_ptr<Event> done, mvlog::LoggerPtr logger,
             std::shared_ptr<GRPCMuxer> muxer) {
            auto s = std::make_unique<plugin::GRPCServer>(
                std::move(plugins), std::move(server), std::move(tls), std::move(stdout_r),
                std::move(stderr_r), std::move(done), std::move(logger), std::move(muxer));
            plugin::GRPCServer* raw = s.get();
            return internal::GRPCServing{.server = std::move(s), .stop = [raw] { raw->Stop(); }};
          },
  });
}

}  // namespace zvk::plugin
