// The service discovery every job of the agent uses: the job's token is the credential for the
// agent's service host, and the local service alias host (the name by which the CLI means the
// service of the current run) has its registry services pinned to the service address.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/svchost/auth/auth.h"
#include "lib/svchost/disco/disco.h"
#include "lib/svchost/svchost.h"

namespace zvk::service_discovery {

struct CredEntry {
  svchost::Hostname host;
  auth::HostCredentialsToken token;
};

// A Disco whose credentials come from `entries` (stored under each host exactly as given) and
// whose local alias host serves "modules.v1" and "providers.v1" under `platformAddress`.
[[nodiscard]] Result<std::shared_ptr<disco::Disco>> NewServiceDiscovery(
    std::string_view platformAddress, const std::vector<CredEntry>& entries);

}  // namespace zvk::service_discovery
