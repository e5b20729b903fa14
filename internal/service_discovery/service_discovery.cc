/*
 * Builds a Disco over a credentials source held in memory. The entries are stored in the source
 * before the Disco receives it, and the alias host then gets a fixed service list made from the
 * platform address.
 */
#include "internal/service_discovery/service_discovery.h"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "buildsettings/buildsettings.h"

namespace zvk::service_discovery {
namespace {

// Credentials kept in memory, by host exactly as stored.
class credentialsSource final : public auth::CredentialsSource {
 public:
  // A host without an entry is an error, not a null result. The lock is held through the
  // conversion because it reads the stored value in place, which a concurrent store or forget
  // could change.
  Result<auth::HostCredentialsPtr> ForHost(const svchost::Hostname& host) override {
    std::lock_guard lock(mu_);
    auto it = configured_.find(host);
    if (it == configured_.end()) {
      return Fail(fmt::format("credential not found for host {}", host.String()));
    }
    return auth::HostCredentialsFromObject(it->second);
  }
  Result<void> StoreForHost(const svchost::Hostname& host,
                            const auth::HostCredentialsWritable& creds) override {
    std::lock_guard lock(mu_);
    // Assignment replaces, so with two entries for one host the later one wins.
    configured_[host] = creds.ToStore();
    return {};
  }
  Result<void> ForgetForHost(const svchost::Hostname& host) override {
    std::lock_guard lock(mu_);
    // Forgetting an unknown host erases nothing and still succeeds.
    configured_.erase(host);
    return {};
  }

 private:
  std::mutex mu_;
  std::unordered_map<svchost::Hostname, dynval::Value> configured_;
};

}  // namespace

Result<std::shared_ptr<disco::Disco>> NewServiceDiscovery(std::string_view platformAddress,
                                                          const std::vector<CredEntry>& entries) {
  auto src = std::make_shared<credentialsSource>();
  for (const CredEntry& e : entries) {
    if (auto r = src->StoreForHost(e.host, e.token); !r) return Fail(r.error());
  }
  auto d = std::make_shared<disco::Disco>(src);
  const std::string base(platformAddress);
  d->ForceHostServices(svchost::Hostname(std::string(buildsettings::kCLIAliasHost)),
                       std::make_shared<const nlohmann::json>(nlohmann::json{
                           {"modules.v1", base + "/api/registry/v1/modules/"},
                           {"providers.v1", base + "/api/registry/v1/providers/"},
                       }));
  return d;
}

}  // namespace zvk::service_discovery
