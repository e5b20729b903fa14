// The per-job data-key manager.
#include "internal/hyok/manager.h"

#include <fmt/format.h>

#include "internal/hyok/kms.h"
#include "lib/record/decode.h"
#include "lib/url/url.h"
#include "version/version.h"

namespace zvk::hyok {
namespace {
// Covers the whole unwrap, login to the key service included, because one context is passed
// through both.
constexpr auto kUnwrapTimeout = std::chrono::seconds(30);
// 1,048,576 bytes. The size is tested after each read of up to 16 KiB, so the buffer may pass the
// limit by less than one read before the answer is refused.
constexpr size_t kMaxConfigAnswer = 1 << 20;
}  // namespace

std::shared_ptr<Manager> InitManager(telemetry::Telemetry telemetry, bool enabled) {
  return std::make_shared<Manager>(std::move(telemetry), enabled);
}

Result<std::shared_ptr<Manager>> InitManagerWithEncryptionDataKey(telemetry::Telemetry telemetry,
                                                                  bool enabled, const Config& cfg) {
  // Starts as not enabled and is switched on only once the key is unwrapped. A failed unwrap
  // returns an error, so a caller never gets an enabled manager without its key.
  auto m = std::make_shared<Manager>(std::move(telemetry), false);
  if (!enabled || cfg.IdentityToken.empty()) return m;
  auto key = m->decryptDataKey(cfg);
  if (!key) return Fail(key.error());
  m->enabled = true;
  m->encryptionDataKeyId = cfg.EncryptedDataKey.Id;
  // No lock is needed, as no other task can hold this manager yet.
  m->decryptedDataKeys[cfg.EncryptedDataKey.Id] = std::move(*key);
  return m;
}

Manager& Manager::WithDataKeyFetching(std::string base_url, std::string token,
                                      std::shared_ptr<retryhttp::Client> client) {
  pellamURL = std::move(base_url);
  authToken = std::move(token);
  http = std::move(client);
  return *this;
}

// Returns a copy, so the caller can go on using the key after the lock is released.
std::optional<std::string> Manager::cached(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = decryptedDataKeys.find(id);
  if (it == decryptedDataKeys.end()) return std::nullopt;
  return it->second;
}

std::string Manager::EncryptionDataKey() const { return cached(encryptionDataKeyId).value_or(""); }

// Logs the cause itself; callers only pass the error on, which keeps it to one log entry.
Result<std::string> Manager::decryptDataKey(const Config& cfg) {
  auto [ctx, cancel] = WithTimeout(Background(), kUnwrapTimeout);
  auto key = DataEncryptionKeyFromConfig(ctx, cfg);
  cancel();
  if (!key) {
    telemetry.LogError("error occurred while attempting to fetch data encryption key", key.error());
    return Fail(Errorf("failed to fetch HYOK data encryption key: {}", key.error()));
  }
  return key;
}

Result<std::string> Manager::DataKeyFromConfig(const Config& cfg) {
  const std::string& id = cfg.EncryptedDataKey.Id;
  // Two tasks that miss together both unwrap the key, and the later store replaces the earlier
  // one. That costs an extra call but keeps the lock free during network traffic.
  if (auto hit = cached(id)) return *hit;
  auto key = decryptDataKey(cfg);
  if (!key) return Fail(key.error());
  std::lock_guard lock(mu_);
  decryptedDataKeys[id] = *key;
  return key;
}

Result<std::string> Manager::DataKeyFromId(const std::string& id) {
  if (auto hit = cached(id)) return *hit;
  telemetry.LogInfo("fetching HYOK config for unknown encrypted data key", "encryptedDataKeyId",
                    id);
  // Counts attempts, so it goes up before the request is built and whatever the outcome.
  telemetry.IncrementCounter("hyok.fetch_dek_config", 1);

  // The identifier is one path segment, whatever it holds.
  auto req =
      retryhttp::NewRequestWithContext(Background(), "GET",
                                       fmt::format("{}/api/hyok-encrypted-data-keys/{}/hyok-config",
                                                   pellamURL, url::PathEscape(id)));
  if (!req || !http) {
    Error err = req ? Error("no service client to fetch HYOK config with") : req.error();
    telemetry.LogError("error creating request to fetch HYOK config", err);
    return Fail(Errorf("failed to create request to fetch HYOK config: {}", err));
  }
  retryhttp::Header& h = req->http().Header;
  h.Add("Accept", "application/json");
  h.Add("User-Agent", "zvk-agent/" + agentversion::Version().String());
  h.Set("Authorization", "Bearer " + authToken);

  auto resp = http->Do(*req);
  if (!resp) {
    telemetry.LogError("failed to fetch HYOK DEK config", resp.error());
    telemetry.IncrementCounter("hyok.fetch_dek_config.error", 1);
    return Fail(Errorf("failed to fetch HYOK config: {}", resp.error()));
  }
  // Closes the body on each return below, the early ones for a bad status or an oversized answer
  // included.
  struct CloseBody {
    retryhttp::HttpResponse& r;
    ~CloseBody() {
      if (r.Body) (void)r.Body->Close();
    }
  } close_body{**resp};

  if ((*resp)->StatusCode != 200) {
    Error err(fmt::format("unexpected status code fetching HYOK config: {}", (*resp)->StatusCode));
    telemetry.LogError(err.Message());
    telemetry.IncrementCounter("hyok.fetch_dek_config.error", 1);
    return Fail(err);
  }
  Config cfg;
  // Wrapped in a lambda so that a read error, an oversized answer and malformed text share one
  // path for logging and counting.
  Result<void> decoded = [&]() -> Result<void> {
    std::string body;
    std::string buf(16 * 1024, '\0');
    for (;;) {
      auto n = (*resp)->Body->Read(std::span<char>(buf));
      if (!n) return Fail(n.error());
      // A read of zero bytes marks the end of the body.
      if (*n == 0) break;
      body.append(buf.data(), *n);
      if (body.size() > kMaxConfigAnswer) return Fail("HYOK config response is too large");
    }
    return record::DecodeText(body, cfg);
  }();
  if (!decoded) {
    telemetry.LogError("failed to deserialize HYOK config response", decoded.error());
    telemetry.IncrementCounter("hyok.fetch_dek_config.error", 1);
    return Fail(Errorf("failed to deserialize HYOK config response: {}", decoded.error()));
  }
  // Success means that a configuration arrived and was decoded; unwrapping its key can still fail
  // after this.
  telemetry.IncrementCounter("hyok.fetch_dek_config.success", 1);
  // The key is cached under the identifier inside the answer, not the one asked for. If they
  // differ, the next request for the asked one goes to the service again.
  return DataKeyFromConfig(cfg);
}

}  // namespace zvk::hyok
