/*
 * Assembles the root telemetry value from its logger, metrics node and span stack, derives child
 * scopes, and stores the value in contexts. Construction runs in a fixed order: logger first, then
 * the optional collector connection, then the scope attributes. A failed connection ends
 * construction with an error.
 */
#include "internal/telemetry/telemetry.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "version/version.h"

namespace zvk::telemetry {
namespace {

const ContextKey<Telemetry> kTelemetryKey("telemetry");

// The allocation attributes of the workload scheduler that may run the agent: each variable that
// is set and not empty, under its lower-cased name.
std::map<std::string, std::string> SchedulerAttributes() {
  std::map<std::string, std::string> out;
  for (const char* name :
       {"ROAMIX_ALLOC_ID", "ROAMIX_ALLOC_INDEX", "ROAMIX_JOB_ID", "ROAMIX_DC", "ROAMIX_REGION"}) {
    const char* v = std::getenv(name);
    if (!v || !*v) continue;
    std::string key(name);
    // The unsigned char parameter matters: tolower is undefined for negative char values.
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    out[key] = v;
  }
  return out;
}

}  // namespace

std::string Telemetry::FixKey(std::string_view key) {
  std::string k(key);
  std::replace(k.begin(), k.end(), '-', '_');
  return k;
}

// shutdown_fn_ is left empty, so only the root can close the export that its children share.
Telemetry Telemetry::NewChild(std::string_view name) const {
  Telemetry c;
  c.metrics_ = metrics::NewChild(metrics_, std::string(name));
  c.tracer_ = tracing::NewChild(tracer_, name);
  c.logger_ = logger::NewChild(logger_, name);
  return c;
}

Result<Telemetry> NewWithClients(const Settings& config, std::string_view name,
                                 tracing::StackPtr stack, metrics::MetricsPtr metrics,
                                 const ExportOptions& options, Telemetry* partial) {
  Telemetry t;
  t.tracer_ = std::move(stack);
  t.metrics_ = std::move(metrics);
  t.logger_ =
      logger::Logger::New({logger::WithName(std::string(name)), logger::WithLevel(config.LogLevel),
                           logger::WithJSONFormat(config.LogJSON)});
  if (config.OpenTelemetry && !config.OpenTelemetry->Address.empty()) {
    if (auto ok = t.connectOtel(config, name, options); !ok) {
      // The copy is taken before any scope attribute is set, but it already holds a working
      // logger.
      if (partial) *partial = t;
      return Fail(Errorf("failed initializing otel: {}", ok.error()));
    }
  }
  // Set only after connectOtel, which replaces the metrics node and span stack; attributes put on
  // the earlier ones would be lost with them. Parts that are absent are skipped by SetAttribute.
  std::map<std::string, std::string> attrs;
  attrs["agent_version"] = agentversion::Version().String();
  if (!config.Name.empty()) attrs["agent_name"] = config.Name;
  for (auto& [k, v] : SchedulerAttributes()) attrs[k] = v;
  for (const auto& [k, v] : attrs) t.SetAttribute(k, v);
  return t;
}

Result<Telemetry> New(const Settings& config, std::string_view name) {
  return NewWithClients(config, name, nullptr, nullptr);
}

Context WithContext(const Context& ctx, const Telemetry& t) {
  return WithValue(ctx, kTelemetryKey, t);
}

std::optional<Telemetry> FromContext(const Context& ctx) {
  auto p = ctx.Value(kTelemetryKey);
  if (!p) return std::nullopt;
  return *p;
}

}  // namespace zvk::telemetry
