// Opening a source bundle and a stack configuration in the Zorvane core, and closing them again,
// as thin calls on the core RPC clients. This header pulls in grpc++: include it only where the
// core is called.
#pragma once

#include <cstdint>
#include <utility>

#include "core/components/stacks/source_bundle.h"
#include "core/components/stacks/zvcorerpc/clients.h"
#include "internal/telemetry/telemetry.h"
#include "lib/slug/sourcebundle/sourcebundle.h"

namespace zvk::stacks {

// A source bundle opened in the core: its handle (0 for none) and the client that owns it.
struct sourceBundleInZVCore {
  int64_t hnd = 0;
  zvcorerpc::DependenciesClient* svc = nullptr;
  [[nodiscard]] Result<void> Close(const Context& ctx, const telemetry::Telemetry& tel) const;
};

// A stack configuration opened in the core.
struct stackConfigInZVCore {
  int64_t hnd = 0;
  zvcorerpc::StacksClient* svc = nullptr;
  [[nodiscard]] Result<void> Close(const Context& ctx, const telemetry::Telemetry& tel) const;
};

[[nodiscard]] Result<sourceBundleInZVCore> openSourceBundleInZVCore(
    const Context& ctx, const telemetry::Telemetry& tel, const std::string& bundleDir,
    zvcorerpc::DependenciesClient& svc);

// The configuration with the core's diagnostics; when they hold an error, errDiagnostics with the
// diagnostics and no configuration.
struct openedStackConfig {
  std::optional<stackConfigInZVCore> config;
  sourcebundle::Diagnostics diags;
  std::optional<Error> err;
};
openedStackConfig openStackConfigInZVCore(const Context& ctx, const telemetry::Telemetry& tel,
                                          const fullyQualifiedSource& source,
                                          const sourceBundleInZVCore& bundle,
                                          zvcorerpc::StacksClient& svc);

}  // namespace zvk::stacks
