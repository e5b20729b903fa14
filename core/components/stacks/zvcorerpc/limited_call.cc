/*
 * Bounds response sizes in two ways: SetReceiveLimits puts a per-method limit into the channel's
 * service configuration, and LimitedUnaryCall measures the raw response before decoding it. The
 * call runs through grpc's callback-based generic stub and is made blocking with a mutex and a
 * condition variable.
 */
#include "core/components/stacks/zvcorerpc/limited_call.h"

#include <fmt/format.h>
#include <google/protobuf/message_lite.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include <condition_variable>
#include <mutex>
#include <optional>

namespace zvk::zvcorerpc {

// The limit is written as a quoted string, the JSON form of a 64-bit integer in protobuf. Doubled
// braces are fmt's escape for single ones.
void SetReceiveLimits(grpc::ChannelArguments& args, std::size_t provider_schema_limit) {
  // A method config's limit applies in place of the channel's when it is smaller.
  args.SetServiceConfigJSON(
      fmt::format(R"({{"methodConfig":[{{"name":[{{"service":"zorvane1.dependencies.Dependencies",)"
                  R"("method":"GetProviderSchema"}}],"maxResponseMessageBytes":"{}"}}]}})",
                  provider_schema_limit));
}

grpc::Status LimitedUnaryCall(const std::shared_ptr<grpc::ChannelInterface>& channel,
                              grpc::ClientContext& context, const std::string& method,
                              const google::protobuf::MessageLite& request,
                              google::protobuf::MessageLite& response,
                              std::size_t max_receive_bytes) {
  using Traits = grpc::SerializationTraits<google::protobuf::MessageLite>;
  grpc::ByteBuffer request_bytes;
  bool own_buffer = false;
  if (grpc::Status s = Traits::Serialize(request, &request_bytes, &own_buffer); !s.ok()) return s;

  grpc::ByteBuffer response_bytes;
  // The callback refers to these locals, so the function must not return before it has run.
  std::mutex mu;
  std::condition_variable done;
  std::optional<grpc::Status> result;
  grpc::GenericStub stub(channel);
  stub.UnaryCall(&context, method, grpc::StubOptions(), &request_bytes, &response_bytes,
                 [&](grpc::Status s) {
                   // Notifying under the lock keeps the waiter from returning and destroying `mu`
                   // and `done` while the callback still uses them.
                   std::lock_guard lock(mu);
                   result = std::move(s);
                   done.notify_one();
                 });
  {
    std::unique_lock lock(mu);
    // The predicate also covers a callback that finished before the wait began.
    done.wait(lock, [&] { return result.has_value(); });
  }
  if (!result->ok()) return *result;

  // A response of exactly the maximum size is accepted.
  if (std::size_t size = response_bytes.Length(); size > max_receive_bytes) {
    // The framework's own words for a message over the channel's limit.
    return grpc::Status(
        grpc::StatusCode::RESOURCE_EXHAUSTED,
        fmt::format("Received message larger than max ({} vs. {})", size, max_receive_bytes));
  }
  return Traits::Deserialize(&response_bytes, &response);
}

}  // namespace zvk::zvcorerpc
