/*
 * Turns a Config filled in by its caller into a checked one and builds loggers from it. Eval
 * writes defaults first, then validates field by field and stops at the first failure. Logger
 * reads LogLevel when called, so it belongs after Eval, which has then turned away unknown level
 * names. The writer it uses is shared by the whole process behind a mutex, while PluginLogger adds
 * a wrapper with its own count of crash report lines.
 */
#include "internal/config/config.h"

#include <mutex>
#include <vector>

#include "buildsettings/buildsettings.h"
#include "internal/roamix/roamix.h"
#include "lib/base/gofmt.h"
#include "lib/pathx/pathx.h"
#include "lib/url/url.h"

namespace zvk::config {
namespace {

constexpr std::string_view kDefaultAddress = buildsettings::kDefaultAddress;

// The agent name pattern: 1 to 64 ASCII letters, digits, "-", "." or "_".
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    // Explicit ranges ignore the locale and turn away each byte of a multibyte UTF-8 character.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Matches whole names, case included. "none" is not in the list because Eval deals with it before
// calling here.
bool ValidJobType(std::string_view t) {
  for (std::string_view v :
       {"plan", "apply", "policy", "assessment", "query", "test", "test_cleanup", "stack_prepare",
        "stack_plan", "stack_apply", "stack_aggregate_outputs", "source_bundle", "task", "ingress",
        "stack_output_aggregation"}) {
    if (t == v) return true;
  }
  return false;
}

// Keeps empty pieces, so "plan," gives "plan" and "", and the empty one then fails as a job type.
// The views point into the caller's text, which must outlive them.
std::vector<std::string_view> SplitComma(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(',');
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// `mu` guards the pointer, not the writes made through it. LogOutput hands out a copy, so a
// replaced writer lives while someone still holds it.
struct OutputState {
  std::mutex mu;
  std::shared_ptr<mvlog::Writer> out = mvlog::Stdout();
};
OutputState& output() {
  static OutputState s;
  return s;
}

}  // namespace

std::shared_ptr<mvlog::Writer> LogOutput() {
  std::lock_guard lock(output().mu);
  return output().out;
}

void SetLogOutput(std::shared_ptr<mvlog::Writer> w) {
  std::lock_guard lock(output().mu);
  output().out = std::move(w);
}

// Changes the record even when it fails: defaults already filled in stay, and host_ may be set.
Result<void> Config::Eval() {
  if (Address.empty()) Address = kDefaultAddress;
  if (LogLevel.empty()) LogLevel = "info";
  if (AutoUpdate.empty()) AutoUpdate = "minor";
  if (Accept.empty()) Accept = kDefaultAccept;

  if (Token.empty()) return Fail("token is required");

  auto u = url::Parse(Address);
  if (!u) return Fail(Errorf("address must be a url: {}", u.error()));
  // Without a scheme or a host every request to the service would fail later; say so now.
  if (u->Scheme.empty() || u->Host.empty()) {
    return Fail(Errorf("address must be a url: {}",
                       Error(fmt::format("missing scheme or host in {}", Quote(Address)))));
  }
  host_ = u->Host;

  if (mvlog::LevelFromString(LogLevel) == mvlog::Level::kNoLevel) {
    return Fail(fmt::format("invalid log level {}", Quote(LogLevel)));
  }
  if (!Name.empty() && !ValidName(Name)) {
    return Fail(fmt::format("invalid agent name {}", Quote(Name)));
  }
  if (DataDir.empty()) return Fail("data dir is required");
  // Must follow the DataDir check, as the default is built from it: "/var/lib/agent" gives
  // "/var/lib/agent/cache".
  if (CacheDir.empty()) CacheDir = pathx::Join({DataDir, "cache"});
  if (AutoUpdate != "patch" && AutoUpdate != "minor" && AutoUpdate != "disabled") {
    return Fail(fmt::format("invalid update behavior {}", Quote(AutoUpdate)));
  }

  const std::vector<std::string_view> types = SplitComma(Accept);
  for (std::string_view t : types) {
    if (t == "none") {
      if (types.size() == 1) {
        if (!RequestForwarding && !HYOK) {
          return Fail(
              "when accepting \"none\" as a job type, request forwarding or HYOK must also be "
              "enabled");
        }
        continue;
      }
      return Fail(fmt::format("job type {} conflicts with all other types", Quote(t)));
    }
    if (!ValidJobType(t)) return Fail(fmt::format("invalid job type {}", Quote(t)));
  }
  return {};
}

mvlog::LoggerPtr Config::Logger(std::string_view name) const {
  mvlog::LoggerOptions opts;
  opts.Name = std::string(name);
  opts.Level = mvlog::LevelFromString(LogLevel);
  opts.Output = LogOutput();
  opts.JSONFormat = LogJSON;
  mvlog::LoggerPtr log = mvlog::New(opts);
  if (!LogJSON) return log;
  for (const auto& [key, value] : roamix::Attributes()) {
    log = log->With({key, value});
  }
  return log;
}

mvlog::LoggerPtr Config::PluginLogger(std::string_view name) const {
  return std::make_shared<PanicLogRemapper>(Logger(name));
}

// A new setting must be added here by hand, or two records differing in it compare equal.
bool Config::operator==(const Config& o) const {
  return Name == o.Name && Address == o.Address && RequestForwarding == o.RequestForwarding &&
         HYOK == o.HYOK && BrokerAllowPlaintext == o.BrokerAllowPlaintext && Token == o.Token &&
         LogLevel == o.LogLevel && LogJSON == o.LogJSON && DataDir == o.DataDir &&
         CacheDir == o.CacheDir && AutoUpdate == o.AutoUpdate && Single == o.Single &&
         OpenTelemetry == o.OpenTelemetry && Accept == o.Accept && Hooks == o.Hooks;
}

void PanicLogRemapper::Debug(mvlog::Message msg, mvlog::Args pairs) {
  const bool starts_report =
      msg.text.starts_with("panic: ") || msg.text.starts_with("fatal error: ");
  // Tested before this line is counted: the opening line and 100 more bring the count to 101, and
  // the next ordinary line goes back to debug level. The count is not reset, so a report that
  // opens after that has just its opening line raised.
  if (in_panic_ && panic_lines_ > 100) in_panic_ = false;
  if (starts_report) in_panic_ = true;
  if (in_panic_) {
    inner_->Error(msg, pairs);
    ++panic_lines_;
    return;
  }
  inner_->Debug(msg, pairs);
}

mvlog::LoggerPtr PanicLogRemapper::Named(std::string_view sub) {
  // The child starts with a zero count and no open report, whatever state this one is in.
  return std::make_shared<PanicLogRemapper>(inner_->Named(sub));
}

}  // namespace zvk::config
