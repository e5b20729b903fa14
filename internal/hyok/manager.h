// The data keys of one job: the workspace key unwrapped once, and the keys of older state fetched
// from the service by identifier and unwrapped on demand. Plaintext keys stay in memory only.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/hyok/config.h"
#include "internal/telemetry/telemetry.h"
#include "lib/base/error.h"
#include "lib/retryhttp/client.h"

namespace zvk::hyok {

// Safe for use by several tasks at once; the cache lock is never held while a key is fetched or
// unwrapped.
class Manager {
 public:
  Manager(telemetry::Telemetry telemetry, bool enabled)
      : enabled(enabled), telemetry(std::move(telemetry)) {}

  // Stores where unknown keys' configurations are fetched from; returns the same manager.
  // Call before the manager is shared between tasks.
  Manager& WithDataKeyFetching(std::string base_url, std::string token,
                               std::shared_ptr<retryhttp::Client> client);

  bool Enabled() const { return enabled; }
  const std::string& EncryptionDataKeyId() const { return encryptionDataKeyId; }
  // The key the job writes under, or empty.
  std::string EncryptionDataKey() const;

  // The key of the configuration's encrypted_data_key.id: cached, or unwrapped and cached.
  [[nodiscard]] Result<std::string> DataKeyFromConfig(const Config& cfg);
  // The key of an identifier: cached, or its configuration fetched from the service and unwrapped.
  [[nodiscard]] Result<std::string> DataKeyFromId(const std::string& id);

 private:
  friend Result<std::shared_ptr<Manager>> InitManagerWithEncryptionDataKey(telemetry::Telemetry,
                                                                           bool, const Config&);
  [[nodiscard]] Result<std::string> decryptDataKey(const Config& cfg);
  std::optional<std::string> cached(const std::string& id) const;

  bool enabled = false;
  mutable std::mutex mu_;  // guards decryptedDataKeys
  std::map<std::string, std::string> decryptedDataKeys;
  std::string encryptionDataKeyId;
  telemetry::Telemetry telemetry;
  std::string pellamURL;
  std::string authToken;
  std::shared_ptr<retryhttp::Client> http;
};

std::shared_ptr<Manager> InitManager(telemetry::Telemetry telemetry, bool enabled);
// With the flag on and an identity token present, unwraps the configuration's key and keeps it as
// the key the job writes under; otherwise a manager that is not enabled.
[[nodiscard]] Result<std::shared_ptr<Manager>> InitManagerWithEncryptionDataKey(
    telemetry::Telemetry telemetry, bool enabled, const Config& cfg);

}  // namespace zvk::hyok
