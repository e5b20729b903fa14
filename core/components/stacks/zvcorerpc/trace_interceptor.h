// grpc++ client interceptors that carry the caller's trace context and baggage to the core RPC
// server in the metadata of every call.
#pragma once

#include "lib/plugin/grpc_plugin.h"

namespace zvk::zvcorerpc {

// The dial option adding the interceptor for unary calls.
plugin::GRPCDialOption UnaryTraceInterceptor();
// The dial option adding the interceptor for streaming calls (client, server and both ways).
plugin::GRPCDialOption StreamTraceInterceptor();

}  // namespace zvk::zvcorerpc
