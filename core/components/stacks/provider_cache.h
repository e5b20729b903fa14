// The stack jobs' provider work in the Zorvane core: the dependency lock file (or locks made
// again from recorded providers), the provider plugin cache built by the core with its progress
// turned into user-interface events and diagnostics, the opened cache, and every provider's
// schema gathered from it.
//
// This header includes the core RPC bindings (grpc++); include it only where these calls are made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/components/stacks/events.h"
#include "core/components/stacks/jsonprovider/jsonprovider.h"
#include "core/components/stacks/zvcorerpc/clients.h"
#include "internal/telemetry/telemetry.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/slug/sourceaddrs/sourceaddrs.h"
#include "lib/slug/sourcebundle/sourcebundle.h"

namespace zvk::stacks {

using ProviderPackage = ::zorvane1::ProviderPackage;

// Dependency locks held by the core; `hnd` 0 means none. Close releases them in the core.
struct dependencyLocksInZVCore {
  int64_t hnd = 0;
  std::shared_ptr<zvcorerpc::DependenciesClient> svc;
  [[nodiscard]] Result<void> Close(const Context& ctx) const;
};

// A provider plugin cache opened in the core; `hnd` 0 means none. Close releases it in the core.
struct providerCacheInZVCore {
  int64_t hnd = 0;
  std::shared_ptr<zvcorerpc::DependenciesClient> svc;
  [[nodiscard]] Result<void> Close(const Context& ctx) const;
};

// What a lock or cache operation gives: the handle (when it succeeded), the core's diagnostics
// and the error.
template <class T>
struct withDiagnostics {
  T value;
  sourcebundle::Diagnostics diags;
  std::optional<Error> err;
};

// Opens ".zorvane.lock.vsk" beside the deployments configuration at `deployConfig` (whose
// package versions are selected by `versionConstraints`) in the source bundle that the core has
// open under `bundleHandle`. Error diagnostics give no handle and errDiagnostics.
withDiagnostics<dependencyLocksInZVCore> openDependencyLockFile(
    const Context& ctx, const telemetry::Telemetry& tel, const sourceaddrs::Source& deployConfig,
    const std::string& versionConstraints, int64_t bundleHandle,
    std::shared_ptr<zvcorerpc::DependenciesClient> svc);

// The providers that the locks select, in the core's order.
[[nodiscard]] Result<std::vector<ProviderPackage>> getSelectedProviderPlugins(
    const Context& ctx, const telemetry::Telemetry& tel, const dependencyLocksInZVCore& locks);

// Locks made again from providers that a prepare job selected.
[[nodiscard]] Result<dependencyLocksInZVCore> reopenDependendencyLocks(
    const Context& ctx, const telemetry::Telemetry& tel,
    std::shared_ptr<zvcorerpc::DependenciesClient> svc,
    const std::vector<ProviderPackage>& providers);

// Has the core install the locked providers into `targetDir`, sending its progress to `events`.
// Diagnostics of the stream come back in arrival order, also when the stream fails; error
// diagnostics do not fail the build.
withDiagnostics<std::monostate> buildProviderCacheDir(const Context& ctx,
                                                      const telemetry::Telemetry& tel,
                                                      const std::string& targetDir,
                                                      const dependencyLocksInZVCore& locks,
                                                      Sender& events);

// reopenDependendencyLocks, then buildProviderCacheDir with the new locks.
withDiagnostics<dependencyLocksInZVCore> rebuildProviderCacheDir(
    const Context& ctx, const telemetry::Telemetry& tel, const std::string& targetDir,
    std::shared_ptr<zvcorerpc::DependenciesClient> svc,
    const std::vector<ProviderPackage>& providers, Sender& events);

[[nodiscard]] Result<providerCacheInZVCore> openProviderCacheInZVCore(
    const Context& ctx, const telemetry::Telemetry& tel, const std::string& cacheDir,
    std::shared_ptr<zvcorerpc::DependenciesClient> svc);

// The schemas that gatherZorvaneProviderSchemas collected, and the joined error of the fetches
// that failed (one line each); both may be present.
struct gatheredProviderSchemas {
  jsonprovider::ProviderSchemas schemas;
  std::optional<Error> err;
};

// Every cached and built-in provider's schema, documentation removed, fetched by two workers
// over `channel` (each reply at most 64 MiB); a null channel fails before any call.
gatheredProviderSchemas gatherZorvaneProviderSchemas(
    const Context& ctx, const telemetry::Telemetry& tel, const std::string& pluginCacheDir,
    std::shared_ptr<zvcorerpc::DependenciesClient> svc,
    const std::shared_ptr<grpc::ChannelInterface>& channel);

// Clears the descriptions of the provider configuration's and every resource type's blocks and
// their direct attributes, recursively through nested block types.
void stripProviderSchemaDocStrings(::zorvane1::dependencies::ProviderSchema& schema);

}  // namespace zvk::stacks
