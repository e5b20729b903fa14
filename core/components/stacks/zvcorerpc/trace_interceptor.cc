#include "core/components/stacks/zvcorerpc/trace_interceptor.h"

#include "internal/telemetry/otel/propagation.h"
#include "lib/plugin/grpc/grpc_conn.h"

namespace zvk::zvcorerpc {
namespace {

using grpc::experimental::ClientRpcInfo;
using grpc::experimental::InterceptionHookPoints;

// Puts the W3C trace context and baggage of the calling thread's current context into the
// call's initial metadata. A synchronous call and the start of an asynchronous one both send
// their initial metadata on the caller's thread.
class TraceInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit TraceInterceptor(Context ctx) : ctx_(std::move(ctx)) {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      auto* md = methods->GetSendInitialMetadata();
      otel::InjectW3C(ctx_, [md](std::string_view key, std::string_view value) {
        md->emplace(std::string(key), std::string(value));
      });
    }
    methods->Proceed();
  }

 private:
  Context ctx_;
};

class TraceInterceptorFactory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit TraceInterceptorFactory(bool unary) : unary_(unary) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(ClientRpcInfo* info) override {
    const bool is_unary = info->type() == ClientRpcInfo::Type::UNARY;
    if (is_unary != unary_) return nullptr;
    // Made when the call is created, on the caller's thread.
    return new TraceInterceptor(otel::CurrentContext());
  }

 private:
  bool unary_;
};

plugin::GRPCDialOption Option(bool unary) {
  return [unary](plugin::GRPCDialSettings& s) {
    s.Interceptors.push_back(std::make_unique<TraceInterceptorFactory>(unary));
  };
}

}  // namespace

plugin::GRPCDialOption UnaryTraceInterceptor() { return Option(true); }
plugin::GRPCDialOption StreamTraceInterceptor() { return Option(false); }

}  // namespace zvk::zvcorerpc
