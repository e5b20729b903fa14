/*
 * Obtains the stack summary from the core over gRPC and runs the whole analysis of one stack
 * source. The source is opened to get a configuration handle, the core validates it and then
 * describes it, the description is turned into the local summary, and the deployments
 * configuration is checked against that summary. The handle is used by each of these calls and is
 * closed last, whether or not they succeeded.
 */
#include "core/components/stacks/stack_config_core.h"

#include <grpcpp/client_context.h>

#include "core/components/stacks/correlator/correlator.h"
#include "core/components/stacks/diagnostics/kinds.h"
#include "core/components/stacks/framework.h"
#include "core/components/stacks/zvcorerpc/enum_name.h"
#include "lib/plugin/grpc/grpc_conn.h"

namespace zvk::stacks {

namespace {

using rpcStackConfig = ::zorvane1::stacks::FindStackConfigurationComponents;

// Components, removed entries and removed blocks all go through here with the same kind text, so
// equal component addresses give equal correlators wherever they occur.
std::string componentCorrelator(const std::string& component_addr) {
  return correlator::calculateCorrelator("component", component_addr);
}

// A call context carrying the deadline of `ctx`.
void stackConfigCallDeadline(const Context& ctx, grpc::ClientContext& call) {
  if (auto d = ctx.Deadline()) {
    // The context counts on the steady clock while gRPC is given a system clock time, so the
    // remaining time is carried over: 5 seconds left becomes now plus 5 seconds. A deadline
    // already past gives a time in the past, and the call then fails as expired. Without a
    // deadline the call has no time limit.
    call.set_deadline(std::chrono::system_clock::now() + (*d - std::chrono::steady_clock::now()));
  }
}

}  // namespace

// Copies everything, so the result does not depend on the message's lifetime. Protobuf maps have
// no fixed order; putting the entries into std::map gives them one.
stackConfig rpcToStackConfig(const rpcStackConfig::StackConfig& config) {
  stackConfig out;
  for (const auto& [name, c] : config.components()) {
    out.Components[name] = stackConfigComponent{c.source_addr(), zvcorerpc::EnumName(c.instances()),
                                                componentCorrelator(c.component_addr())};
  }
  for (const auto& [name, r] : config.removed()) {
    // The entry's own fields are deprecated in favour of its blocks, yet older cores send only
    // them, and an entry without blocks is summarised from them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    stackConfigRemoved removed{r.source_addr(),
                               zvcorerpc::EnumName(r.instances()),
                               componentCorrelator(r.component_addr()),
                               r.destroy(),
                               {}};
#pragma GCC diagnostic pop
    for (const auto& b : r.blocks()) {
      removed.Blocks.push_back({b.source_addr(), zvcorerpc::EnumName(b.instances()),
                                componentCorrelator(b.component_addr()), b.destroy()});
    }
    // Ensures that each removed entry has at least one block, so readers of the summary can go by
    // the blocks alone. An old entry for "./old" with destroy set gets one block with those same
    // values. This must come before the entry is moved into the map.
    if (removed.Blocks.empty()) {
      removed.Blocks.push_back(
          {removed.SourceAddr, removed.Instances, removed.Correlator, removed.Destroy});
    }
    out.Removed[name] = std::move(removed);
  }
  for (const auto& [name, s] : config.embedded_stacks()) {
    // An unset config field reads as an empty message, so `Config` is never null here, and such a
    // stack is written with an empty "config" object.
    out.EmbeddedStacks[name] =
        stackConfigEmbeddedStack{s.source_addr(), zvcorerpc::EnumName(s.instances()),
                                 std::make_shared<const stackConfig>(rpcToStackConfig(s.config()))};
  }
  for (const auto& [name, v] : config.input_variables()) {
    // The core sends `optional` and the summary holds its opposite, so an input without the flag
    // counts as required.
    out.InputVariables[name] =
        stackConfigInputVariable{!v.optional(), v.ephemeral(), v.sensitive()};
  }
  for (const auto& [name, v] : config.output_values()) {
    out.OutputValues[name] = stackConfigOutputValue{v.ephemeral(), v.sensitive()};
  }
  return out;
}

// Only asks for the description; the handle stays open and belongs to the caller.
Result<stackConfigAnalysis> analyzeStackConfig(const Context& ctx, const telemetry::Telemetry&,
                                               const stackConfigInZVCore& config,
                                               zvcorerpc::StacksClient& svc) {
  grpc::ClientContext call;
  stackConfigCallDeadline(ctx, call);
  rpcStackConfig::Request req;
  req.set_stack_config_handle(config.hnd);
  rpcStackConfig::Response resp;
  if (auto st = svc.FindStackConfigurationComponents(&call, req, &resp); !st.ok()) {
    return Fail(Errorf("analyzing stack configuration: {}", plugin::StatusError(st)));
  }
  return stackConfigAnalysis{rpcToStackConfig(resp.config())};
}

// Diagnostics from opening, validating and cross-checking accumulate in that order and are
// returned even when a later step fails.
analysisOutcome<stackConfigAnalysis> analyzeStackConfigSource(
    const Context& ctx, const telemetry::Telemetry& tel, const fullyQualifiedSource& source,
    const sourceBundleInZVCore& bundle, const zvdeploycfg::DeploymentsConfig& deployConfig,
    const dependencyLocksInZVCore& locks, const providerCacheInZVCore& cache,
    zvcorerpc::StacksClient& svc) {
  analysisOutcome<stackConfigAnalysis> out;
  openedStackConfig opened = openStackConfigInZVCore(ctx, tel, source, bundle, svc);
  // Taken over before the test for failure, so that the early return still carries them.
  out.diags = opened.diags;
  if (opened.err || !opened.config) {
    out.err = Errorf("opening stack configuration: {}",
                     opened.err.value_or(Error("no stack configuration handle")));
    return out;
  }
  const stackConfigInZVCore config = *opened.config;

  // The steps run in a lambda called at once, so a `return` after a failure leaves only the steps
  // and still reaches Close below.
  [&] {
    // A gRPC client context serves a single call, so validation and analysis each make their own.
    grpc::ClientContext call;
    stackConfigCallDeadline(ctx, call);
    ::zorvane1::stacks::ValidateStackConfiguration::Request req;
    req.set_stack_config_handle(config.hnd);
    req.set_dependency_locks_handle(locks.hnd);
    req.set_provider_cache_handle(cache.hnd);
    ::zorvane1::stacks::ValidateStackConfiguration::Response resp;
    if (auto st = svc.ValidateStackConfiguration(&call, req, &resp); !st.ok()) {
      out.err = Errorf("validating stack configuration: {}", plugin::StatusError(st));
      return;
    }
    // Errors the core reports about the configuration arrive as diagnostics and do not end the
    // analysis; only a failed call does.
    for (auto& d : diagnostics::zorvaneCoreRPCDiagnostics(resp.diagnostics())) {
      out.diags.push_back(std::move(d));
    }
    auto analysis = analyzeStackConfig(ctx, tel, config, svc);
    if (!analysis) {
      out.err = analysis.error();
      return;
    }
    for (auto& d : validateDeploymentConfigs(*analysis, deployConfig)) {
      out.diags.push_back(std::move(d));
    }
    // Moved last, because the cross-check above still reads the analysis.
    out.value = std::move(*analysis);
  }();

  // A failure to close is joined to any earlier error rather than replacing it. If closing is all
  // that failed, the result holds both a value and an error.
  if (auto closed = config.Close(ctx, tel); !closed)
    out.err = combineErrors({out.err, closed.error()});
  return out;
}

}  // namespace zvk::stacks
