// The local API proxy's handlers: the table of storage URLs recorded per state version, the
// state-version calls that add the data-key relationship and swap storage URLs for the proxy's
// own blob routes, and the blob routes that encrypt uploads and decrypt downloads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/components/zorvane/pellamproxy/proxyutil/proxyutil.h"
#include "internal/hyok/crypto/stowkeep.h"
#include "internal/hyok/manager.h"
#include "internal/telemetry/telemetry.h"
#include "lib/base/error.h"
#include "lib/retryhttp/client.h"
#include "lib/url/url.h"

namespace zvk::pellamproxy::handlers {

using proxyutil::Request;
using proxyutil::Response;

struct StateVersionURLs {
  std::string EncryptedUrl;
  std::string EncryptedJsonUrl;
  std::string SanitizedUrl;
};

// Storage URLs and data key ids by state version id, for the life of one proxy.
class Database {
 public:
  void SetStateVersionURLs(const std::string& id, std::string encrypted, std::string encrypted_json,
                           std::string sanitized);
  [[nodiscard]] Result<StateVersionURLs> GetStateVersionURLs(const std::string& id) const;
  void SetStateVersionDekId(const std::string& id, std::string dek_id);
  std::string GetStateVersionDekId(const std::string& id) const;

 private:
  mutable std::mutex stateVersionsLock;
  std::map<std::string, StateVersionURLs> stateVersionURLs;
  std::map<std::string, std::string> stateVersionDataKeyIds;
};

// What the proxy's handlers share.
struct HandlerConcerns {
  telemetry::Telemetry telemetry;
  std::shared_ptr<proxyutil::StreamWriter> stream;
  std::shared_ptr<retryhttp::Client> client;
  std::shared_ptr<Database> db;
  std::shared_ptr<hyok::Manager> hyokManager;
  proxyutil::BodyLimits limits{};
};

// The query parameter of the proxy's upload URLs that carries the per-proxy secret.
inline constexpr std::string_view kUploadSecretParam = "proxy_secret";

// Answers the two state-version calls of the CLI's remote backend.
class StateVersions {
 public:
  // `proxyAddress` is "host:port" of the listener; `uploadSecret` is appended to the upload URLs
  // handed to the CLI.
  StateVersions(HandlerConcerns c, std::string proxyAddress, url::URL pellamURL,
                hyok::crypto::StowkeepReaderWriter arw, std::string uploadSecret);

  // POST /api/v2/workspaces/{workspaceName}/state-versions.
  void Post(Request& req, Response& res);
  // Modifier of the current-state-version answer.
  [[nodiscard]] Result<void> Get(proxyutil::Answer& answer);

 private:
  void error(Response& res, std::string_view explanation, const Error& err);

  HandlerConcerns c_;
  std::string proxyAddress_;
  url::URL pellamURL_;
  hyok::crypto::StowkeepReaderWriter arw_;
  std::string uploadSecret_;
};

// The blob routes behind the URLs the state-version handlers hand out.
class StowkeepProxy {
 public:
  StowkeepProxy(HandlerConcerns c, hyok::crypto::StowkeepReaderWriter arw)
      : c_(std::move(c)), arw_(std::move(arw)) {}

  // Looks the route's state version up in the table and hands its URLs and data key id on.
  proxyutil::Handler StowkeepProxyCtx(proxyutil::Handler next) const;
  // The 404 answer for a route whose state version (the "stateVersionId" parameter) is not in
  // the table; none when it is. Decided from the head, before the body is read.
  std::optional<Response> UnknownStateVersion(
      const std::map<std::string, std::string>& params) const;

  void GetStateVersion(Request& req, Response& res);
  void GetJsonStateVersion(Request& req, Response& res);
  void PutStateVersion(Request& req, Response& res);
  void PutJsonStateVersion(Request& req, Response& res);

 private:
  void download(Request& req, Response& res, bool json);
  void upload(Request& req, Response& res, bool json);
  void error(Response& res, std::string_view explanation, const Error& err);

  HandlerConcerns c_;
  hyok::crypto::StowkeepReaderWriter arw_;
};

// Puts a sanitized plain copy of the JSON state in `json_state` to `dest` (nothing when `dest` is
// empty); returns the bytes uploaded.
[[nodiscard]] Result<int64_t> uploadSanitizedState(const HandlerConcerns& c,
                                                   const hyok::crypto::StowkeepReaderWriter& arw,
                                                   const std::string& dest,
                                                   std::string_view json_state);

// The proxy's URL of a blob route for a state version, the id escaped as one path segment.
std::string ProxyURL(std::string_view proxyAddress, std::string_view route, std::string_view id,
                     std::string_view secret = {});

}  // namespace zvk::pellamproxy::handlers
