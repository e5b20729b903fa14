// The gRPC parts of the package shared among its own files: the broker stream ends over the
// generated protocol code.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <optional>

#include "lib/base/chan.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "proto/plugin/internal/plugin/grpc_broker.grpc.pb.h"
#include "proto/plugin/internal/plugin/grpc_broker.pb.h"

namespace zvk::plugin::internal {

namespace pb = ::plugin;

// One side's end of the broker stream. Sends from any task are written one at a time by the
// stream's send task; received messages wait for Recv.
class GRPCStreamer {
 public:
  GRPCStreamer();
  virtual ~GRPCStreamer();
  // Closes the end; Send and Recv fail with "broker closed" from then on. Safe to call twice.
  void Close();
  // Writes one message and returns the write's result.
  Result<void> Send(const pb::ConnInfo& msg);
  Result<pb::ConnInfo> Recv();

 protected:
  // Runs the stream on `rw` (Read and Write of ConnInfo) until it ends or the end is closed, then
  // closes the end.
  template <class RW>
  void runStream(RW* rw);

  Context quit_;

 private:
  struct SendReq {
    pb::ConnInfo msg;
    Chan<std::optional<Error>> reply{1};
  };
  CancelFunc closeQuit_;
  Chan<SendReq> send_{0};
  Chan<pb::ConnInfo> recv_{0};
};

// The host's end: opens the stream on the plugin connection.
class GRPCBrokerClientImpl : public GRPCStreamer {
 public:
  explicit GRPCBrokerClientImpl(std::shared_ptr<grpc::Channel> conn);
  // Opens the stream and runs it; returns when it has ended.
  void StartStream();

 private:
  std::unique_ptr<pb::GRPCBroker::Stub> stub_;
};

// A broker service that serves nothing: StartStream answers Unimplemented.
class UnimplementedGRPCBrokerServer : public pb::GRPCBroker::Service {
 public:
  grpc::Status StartStream(grpc::ServerContext*,
                           grpc::ServerReaderWriter<pb::ConnInfo, pb::ConnInfo>*) override {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method StartStream not implemented");
  }
};

// The plugin's end: the registered "plugin.GRPCBroker" service.
class GRPCBrokerServer : public UnimplementedGRPCBrokerServer, public GRPCStreamer {
 public:
  grpc::Status StartStream(grpc::ServerContext* ctx,
                           grpc::ServerReaderWriter<pb::ConnInfo, pb::ConnInfo>* stream) override;
};

}  // namespace zvk::plugin::internal
