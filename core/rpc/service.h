// The agent's side of the broker protocol: the gRPC service the broker calls on the link. It
// answers the authorization challenge, turns status events into redial actions and performs
// forwarded HTTP requests inside the organisation's network. Included only where gRPC is used.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/v1/service.grpc.pb.h"
#include "core/rpc/net/net.h"
#include "internal/config/config.h"
#include "internal/telemetry/telemetry.h"
#include "lib/base/error.h"
#include "lib/mvlog/value.h"
#include "lib/retryhttp/http.h"

namespace zvk::rpc {

// The largest forwarded response body, in decoded bytes; a body of exactly this size is accepted.
inline constexpr int64_t kMaxForwardedBody = 10485760;

class rpcServer final : public agent::v1::AgentService::Service {
 public:
  // `client` forwards a request that has no deadline of its own, so its transport bounds the wait
  // for a response head and a stalled body; `deadline_client` (when given) forwards one whose
  // call or options carry a deadline, which alone bounds it: a slow target is given the time the
  // broker asked for.
  rpcServer(config::Config config, telemetry::Telemetry telemetry, std::string agentId,
            std::shared_ptr<retryhttp::HTTPClient> client,
            std::shared_ptr<retryhttp::HTTPClient> deadline_client = nullptr);

  grpc::Status GetInfo(grpc::ServerContext* ctx, const agent::v1::GetInfoRequest* req,
                       agent::v1::GetInfoResponse* resp) override;
  grpc::Status SendStatusEvent(grpc::ServerContext* ctx,
                               const agent::v1::SendStatusEventRequest* req,
                               google::protobuf::Empty* resp) override;
  grpc::Status Forward(grpc::ServerContext* ctx, const agent::v1::ForwardRequest* req,
                       agent::v1::ForwardResponse* resp) override;
  // The data-key operations: every outcome is in the reply, the call succeeds.
  grpc::Status GenerateDek(grpc::ServerContext* ctx, const agent::v1::GenerateDekRequest* req,
                           agent::v1::GenerateDekResponse* resp) override;
  grpc::Status ReEncryptDek(grpc::ServerContext* ctx, const agent::v1::ReEncryptDekRequest* req,
                            agent::v1::ReEncryptDekResponse* resp) override;
  grpc::Status DecryptDek(grpc::ServerContext* ctx, const agent::v1::DecryptDekRequest* req,
                          agent::v1::DecryptDekResponse* resp) override;
  grpc::Status TestHyokConfiguration(grpc::ServerContext* ctx,
                                     const agent::v1::TestHyokConfigurationRequest* req,
                                     agent::v1::TestHyokConfigurationResponse* resp) override;

  // Where status events go: OnNextDisconnect of the link's redial loop. Set before serving.
  std::function<void(net::ReconnecterAction)> actionFn;

 private:
  // Forward under the call's context; an error becomes the call's status.
  Result<void> forward(const Context& ctx, const agent::v1::ForwardRequest& req,
                       agent::v1::ForwardResponse& resp);

  config::Config config_;
  telemetry::Telemetry telemetry_;
  std::shared_ptr<retryhttp::HTTPClient> client_;
  std::shared_ptr<retryhttp::HTTPClient> deadlineClient_;
  std::string agentId_;
};

// A URL as the forwarding log lines show it: scheme and host only, the rest replaced by
// "/___REDACTED___" (user information, path, query and fragment never reach the log). A value
// that is not a URL with a host is shown unchanged.
mvlog::Value forwardingUrlRedactor(const mvlog::Value& value);

// The gRPC status of an operation's error: a status error keeps its code, a context deadline or
// cancellation becomes DEADLINE_EXCEEDED or CANCELLED, anything else UNKNOWN with its text.
grpc::Status ToStatus(const Error& err);

}  // namespace zvk::rpc
