// Cloners fetch one repository's contents into a local directory. The clone type picks the
// cloner: "git" (in-process git), "gitbinary" (the git executable) or "http" (a slug archive
// downloaded over HTTP). Each cloner reads its settings from one string-keyed map.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/components/ingress/cloner/download.h"
#include "internal/telemetry/telemetry.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/json/writer.h"
#include "lib/record/decode.h"
#include "lib/retryhttp/client.h"
#include "lib/retryhttp/progress.h"

namespace zvk::cloner {

// The clone settings as the job gave them: every value kept as its JSON text.
using Settings = std::map<std::string, record::RawJSON>;

class Cloner {
 public:
  virtual ~Cloner() = default;
  // The one deadline of the clone's downloads (see Deadline): every attempt, wait and fallback
  // of Clone shares it.
  std::chrono::nanoseconds DownloadDeadline = kDownloadDeadline;

  // Fills the existing, empty directory `dir` with the repository's tree. Stops with an error
  // when `ctx` ends. Failures caused by the job's own input wrap an errors::UserError.
  [[nodiscard]] virtual Result<void> Clone(const Context& ctx, const std::string& dir) = 0;

  // The bound on each network wait of a clone (the wait for an answer, a stalled transfer, an ssh
  // connection and its handshake), set where the cloner is made; tests shorten it.
  std::chrono::milliseconds NetworkBound = retryhttp::kDefaultResponseHeaderTimeout;

  // The window and floor rate of the progress rule by which the git cloners judge what arrives
  // (DownloadDeadline is its deadline): the agent's one rule, retryhttp::kDownloadProgress;
  // tests scale them down.
  std::chrono::milliseconds ProgressWindow = retryhttp::kDownloadProgress.Window;
  int64_t FloorBytesPerSecond = retryhttp::kDownloadProgress.FloorBytesPerSecond;
};

// Builds the cloner of `clone_type` from `settings`: a child scope of `telemetry` named after
// the type is the cloner's own. Unknown types fail with "unhandled clone type: <type>"; every
// failure counts "setup_failed" in `telemetry`.
[[nodiscard]] Result<std::unique_ptr<Cloner>> GetCloner(const telemetry::Telemetry& telemetry,
                                                        std::string_view clone_type,
                                                        const Settings& settings);

// Decodes the settings into a cloner's record: keys matched by tag, exactly first and then in
// any letter case; keys the record does not define are ignored; a value of the wrong kind fails.
template <class T>
[[nodiscard]] Result<void> DecodeSettings(const Settings& settings, T& out) {
  std::string text;
  json::Writer w(text);
  w.BeginObject();
  for (const auto& [key, value] : settings) w.Key(key).Raw(value.text);
  w.EndObject();
  if (auto st = w.status(); !st) return Fail(st.error());
  return record::DecodeText(text, out);
}

}  // namespace zvk::cloner
