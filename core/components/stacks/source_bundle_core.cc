/*
 * Opens and closes source bundles and stack configurations in the core, one blocking gRPC call per
 * function. Opening a bundle yields a handle paired with the client it came from; that handle goes
 * into the request that opens a configuration, whose own handle is closed in the same way. The
 * handle structs have no destructors that release anything, so callers must call Close themselves.
 * A failed RPC status becomes an Error through plugin::StatusError.
 */
#include "core/components/stacks/source_bundle_core.h"

#include <grpcpp/client_context.h>

#include "core/components/stacks/diagnostics/kinds.h"
#include "core/components/stacks/framework.h"
#include "lib/plugin/grpc/grpc_conn.h"

namespace zvk::stacks {

namespace {

// A call context carrying the deadline of `ctx`.
void applyDeadline(const Context& ctx, grpc::ClientContext& call) {
  if (auto d = ctx.Deadline()) {
    // gRPC gets a wall-clock deadline while the context keeps a steady-clock one, so the time left
    // is moved across: 5 s left becomes system now plus 5 s. A deadline already past stays in the
    // past and the call expires. Without one, the call has no time limit.
    call.set_deadline(std::chrono::system_clock::now() + (*d - std::chrono::steady_clock::now()));
  }
}

}  // namespace

Result<sourceBundleInZVCore> openSourceBundleInZVCore(const Context& ctx,
                                                      const telemetry::Telemetry& tel,
                                                      const std::string& bundleDir,
                                                      zvcorerpc::DependenciesClient& svc) {
  // A ClientContext serves a single RPC, so every call here makes its own.
  grpc::ClientContext call;
  applyDeadline(ctx, call);
  ::zorvane1::dependencies::OpenSourceBundle::Request req;
  req.set_local_path(bundleDir);
  ::zorvane1::dependencies::OpenSourceBundle::Response resp;
  if (auto st = svc.OpenSourceBundle(&call, req, &resp); !st.ok()) {
    return Fail(plugin::StatusError(st));
  }
  // A zero handle is only logged and still returned as success.
  if (resp.source_bundle_handle() == 0) {
    tel.LogWarn("suspicious source bundle handle from Zorvane Core", "handle",
                resp.source_bundle_handle());
  }
  // The result borrows the client for Close, so `svc` must outlive it.
  return sourceBundleInZVCore{resp.source_bundle_handle(), &svc};
}

Result<void> sourceBundleInZVCore::Close(const Context& ctx, const telemetry::Telemetry&) const {
  grpc::ClientContext call;
  applyDeadline(ctx, call);
  ::zorvane1::dependencies::CloseSourceBundle::Request req;
  req.set_source_bundle_handle(hnd);
  ::zorvane1::dependencies::CloseSourceBundle::Response resp;
  if (auto st = svc->CloseSourceBundle(&call, req, &resp); !st.ok()) {
    return Fail(plugin::StatusError(st));
  }
  return {};
}

openedStackConfig openStackConfigInZVCore(const Context& ctx, const telemetry::Telemetry& tel,
                                          const fullyQualifiedSource& source,
                                          const sourceBundleInZVCore& bundle,
                                          zvcorerpc::StacksClient& svc) {
  openedStackConfig out;
  grpc::ClientContext call;
  applyDeadline(ctx, call);
  ::zorvane1::stacks::OpenStackConfiguration::Request req;
  req.set_source_bundle_handle(bundle.hnd);
  req.mutable_source_address()->set_source(sourceaddrs::String(source.sourceAddr));
  req.mutable_source_address()->set_versions(source.versionConstraintsStr);
  ::zorvane1::stacks::OpenStackConfiguration::Response resp;
  if (auto st = svc.OpenStackConfiguration(&call, req, &resp); !st.ok()) {
    out.err = plugin::StatusError(st);
    return out;
  }
  out.diags = diagnostics::zorvaneCoreRPCDiagnostics(resp.diagnostics());
  // Warnings pass through beside the configuration; an error returns before `config` is set.
  if (out.diags.HasErrors()) {
    out.err = errDiagnostics;
    return out;
  }
  if (resp.stack_config_handle() == 0) {
    tel.LogWarn("suspicious stack configuration handle from Zorvane Core", "handle",
                resp.stack_config_handle());
  }
  out.config = stackConfigInZVCore{resp.stack_config_handle(), &svc};
  return out;
}

Result<void> stackConfigInZVCore::Close(const Context& ctx, const telemetry::Telemetry&) const {
  grpc::ClientContext call;
  applyDeadline(ctx, call);
  ::zorvane1::stacks::CloseStackConfiguration::Request req;
  req.set_stack_config_handle(hnd);
  ::zorvane1::stacks::CloseStackConfiguration::Response resp;
  if (auto st = svc->CloseStackConfiguration(&call, req, &resp); !st.ok()) {
    return Fail(plugin::StatusError(st));
  }
  return {};
}

}  // namespace zvk::stacks
