// The core RPC client: Run starts the Zorvane CLI's core RPC server ("rpcapi") as a child in a
// process group of its own, connects to it over mutually authenticated gRPC, completes the Setup
// handshake and returns a Client that hands out the service clients and stops the child and its
// whole process group on Close.
//
//   auto client = zvcorerpc::Run(ctx, cli_path, workdir, nullptr, config);
//   if (!client) return Fail(Wrap("starting the core", client.error()));
//   auto stacks = (*client)->Stacks();
//   ...
//   (void)(*client)->Close();
//
// This header includes the generated bindings and grpc++ (clients.h).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/components/stacks/zvcorerpc/clients.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/mvlog/logger.h"

namespace zvk::zvcorerpc {

// One running core RPC server. Close must not run concurrently with itself or the accessors;
// the service clients may be used from several tasks at once.
class Client {
 public:
  virtual ~Client() = default;
  // Kills the child (a graceful shutdown request first, then its process group), then closes
  // the connection. A second call fails with "client was already closed".
  [[nodiscard]] virtual Result<void> Close() = 0;
  // New, stateless service clients over the connection. Calling one after Close is a
  // programming error that ends the process with "can't use Client after Close".
  virtual std::unique_ptr<DependenciesClient> Dependencies() = 0;
  virtual std::unique_ptr<PackagesClient> Packages() = 0;
  // What the server answered in the handshake (absent when it sent nothing); also after Close.
  virtual std::optional<::zorvane1::setup::ServerCapabilities> ServerCapabilities() const = 0;
  virtual std::unique_ptr<SetupClient> Setup() = 0;
  virtual std::unique_ptr<StacksClient> Stacks() = 0;
  // The connection itself, for calls that bound their reply size (LimitedUnaryCall); the same
  // rule as the service clients applies after Close. Null for a client without one.
  virtual std::shared_ptr<grpc::ChannelInterface> Conn() { return nullptr; }
};

// Starts `zvCLIExec rpcapi` in `cwd` and returns a client for it. The child is killed together
// with its process group when `ctx` ends. With a `debugLogWriter` the child logs at trace level
// ("ZV_LOG=TRACE") and its raw standard error goes to the writer. The handshake hands
// `reqConfig`'s credentials to the core. Failures to start or connect, and a failed handshake,
// are "Corvix client: ..."; the child and its group are killed before such an error returns.
[[nodiscard]] Result<std::shared_ptr<Client>> Run(const Context& ctx, const std::string& zvCLIExec,
                                                  const std::string& cwd,
                                                  std::shared_ptr<mvlog::Writer> debugLogWriter,
                                                  const ::zorvane1::setup::Config& reqConfig);

}  // namespace zvk::zvcorerpc
