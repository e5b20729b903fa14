// The service clients of the Zorvane core RPC API. A client holds only the connection: it adds no
// deadline, retry or state, so making one per use costs nothing. Each operation takes a
// grpc::ClientContext (cancellation, deadline, metadata) and passes everything to grpc++
// unchanged. Server-streaming operations return a reader whose Read gives false at the end of the
// stream (Finish then tells whether it ended normally); client-streaming operations return a writer
// that is ended with WritesDone and Finish.
//
// This header pulls in the generated bindings and grpc++: include it only where RPCs are made.
#pragma once

#include <memory>

#include "proto/zvcorerpc/dependencies/dependencies.grpc.pb.h"
#include "proto/zvcorerpc/packages/packages.grpc.pb.h"
#include "proto/zvcorerpc/setup/setup.grpc.pb.h"
#include "proto/zvcorerpc/stacks/stacks.grpc.pb.h"

namespace zvk::zvcorerpc {

using SetupClient = ::zorvane1::setup::Setup::StubInterface;
using DependenciesClient = ::zorvane1::dependencies::Dependencies::StubInterface;
using PackagesClient = ::zorvane1::packages::Packages::StubInterface;
using StacksClient = ::zorvane1::stacks::Stacks::StubInterface;

inline std::unique_ptr<SetupClient> NewSetupClient(
    const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return ::zorvane1::setup::Setup::NewStub(conn);
}
inline std::unique_ptr<DependenciesClient> NewDependenciesClient(
    const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return ::zorvane1::dependencies::Dependencies::NewStub(conn);
}
inline std::unique_ptr<PackagesClient> NewPackagesClient(
    const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return ::zorvane1::packages::Packages::NewStub(conn);
}
inline std::unique_ptr<StacksClient> NewStacksClient(
    const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return ::zorvane1::stacks::Stacks::NewStub(conn);
}

}  // namespace zvk::zvcorerpc
