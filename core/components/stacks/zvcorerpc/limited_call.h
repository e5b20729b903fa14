// A unary call with a maximum size for its response. The channel to a core RPC server accepts
// messages of up to 2 GiB; some calls want a smaller bound of their own, which grpc++ only offers
// per channel or per method in the channel's service configuration (SetReceiveLimits). This call
// also checks the size itself, for channels built without that configuration: it receives the
// response undecoded, refuses it when it is larger than the bound, and only then decodes it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace grpc {
class ChannelArguments;
class ChannelInterface;
class ClientContext;
class Status;
}  // namespace grpc

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace zvk::zvcorerpc {

// The bound for GetProviderSchema responses: 64 MiB.
inline constexpr std::size_t kProviderSchemaMaxReceiveBytes = 64 << 20;

// The method path of GetProviderSchema, for LimitedUnaryCall.
inline constexpr const char* kGetProviderSchemaMethod =
    "/zorvane1.dependencies.Dependencies/GetProviderSchema";

// Sets, in the service configuration of a channel to a core RPC server, the per-method receive
// limits (GetProviderSchema: `provider_schema_limit`), so that grpc refuses an oversized answer
// with RESOURCE_EXHAUSTED as it arrives instead of receiving it whole. Build every channel to the
// core RPC server with these arguments; the channel-wide limit stays as it is for other methods.
void SetReceiveLimits(grpc::ChannelArguments& args,
                      std::size_t provider_schema_limit = kProviderSchemaMaxReceiveBytes);

// Calls the unary method at `method` (a full path such as kGetProviderSchemaMethod) on `channel`
// under `context`, and decodes the answer into `response`. A response larger than
// `max_receive_bytes` fails with RESOURCE_EXHAUSTED and leaves `response` untouched; one that does
// not decode fails with INTERNAL. Every other failure is the framework's status, unchanged.
// Blocks until the call ends.
grpc::Status LimitedUnaryCall(const std::shared_ptr<grpc::ChannelInterface>& channel,
                              grpc::ClientContext& context, const std::string& method,
                              const google::protobuf::MessageLite& request,
                              google::protobuf::MessageLite& response,
                              std::size_t max_receive_bytes);

}  // namespace zvk::zvcorerpc
