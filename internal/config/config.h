// The agent configuration: one record carrying every setting of both programs, with its defaults
// and validation, and the structured loggers the programs make from it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/mvlog/logger.h"

namespace zvk::config {

// The job types the agent accepts when none are configured.
inline constexpr std::string_view kDefaultAccept =
    "plan,apply,policy,assessment,query,test,test_cleanup,stack_prepare,stack_plan,stack_apply,"
    "stack_aggregate_outputs,source_bundle,task";

// Telemetry export settings.
struct OpenTelemetryConfig {
  std::string Address;   // the collector's address
  std::string CertFile;  // a CA certificate file for the collector's TLS
  bool operator==(const OpenTelemetryConfig&) const = default;
};

// A run hook's settings.
struct Hook {
  int64_t Timeout = 0;  // seconds
  bool operator==(const Hook&) const = default;
};

class Config {
 public:
  std::string Name;     // sent at registration; optional
  std::string Address;  // the hosted service's base URL
  bool RequestForwarding = false;
  bool HYOK = false;
  // Allows a plain "tcp" broker address for a host that is not a loopback address: the agent
  // token then travels unencrypted. Off unless the operator sets it.
  bool BrokerAllowPlaintext = false;
  std::string Token;  // the agent token: a secret, never logged
  std::string LogLevel;
  bool LogJSON = false;
  std::string DataDir;
  std::string CacheDir;
  std::string AutoUpdate;
  bool Single = false;
  std::optional<OpenTelemetryConfig> OpenTelemetry;
  std::string Accept;  // job type names separated by commas
  std::map<std::string, Hook> Hooks;

  // Fills the defaults, sets the host and validates, in place; the first failure is returned.
  // Running it twice gives the same record.
  [[nodiscard]] Result<void> Eval();

  // The host (and port) of Address as Eval found it; empty before Eval.
  const std::string& Host() const { return host_; }

  // A structured logger named `name` at LogLevel, writing to the package's log output, as JSON
  // lines when LogJSON is set; JSON loggers carry the scheduler's attributes as implied pairs.
  mvlog::LoggerPtr Logger(std::string_view name) const;
  // Logger(name) wrapped so that a relayed crash report is raised to error level.
  mvlog::LoggerPtr PluginLogger(std::string_view name) const;

  // Every member but the host.
  bool operator==(const Config& o) const;

 private:
  std::string host_;
};

// Where every logger of this package writes: standard output unless replaced (tests replace it).
std::shared_ptr<mvlog::Writer> LogOutput();
void SetLogOutput(std::shared_ptr<mvlog::Writer> w);

// Wraps a logger and raises the debug lines of a crash report ("panic: " or "fatal error: " and
// the 100 lines after it) to error level. Every other operation goes straight to the inner
// logger; With and ResetNamed return the inner logger's result, which no longer remaps.
class PanicLogRemapper final : public mvlog::Logger {
 public:
  explicit PanicLogRemapper(mvlog::LoggerPtr inner) : inner_(std::move(inner)) {}

  void Debug(mvlog::Message msg, mvlog::Args pairs) override;
  void Error(mvlog::Message msg, mvlog::Args pairs) override { inner_->Error(msg, pairs); }
  mvlog::Level GetLevel() override { return inner_->GetLevel(); }
  std::vector<mvlog::Value> ImpliedArgs() const override { return inner_->ImpliedArgs(); }
  void Info(mvlog::Message msg, mvlog::Args pairs) override { inner_->Info(msg, pairs); }
  bool IsDebug() override { return inner_->IsDebug(); }
  bool IsError() override { return inner_->IsError(); }
  bool IsInfo() override { return inner_->IsInfo(); }
  bool IsTrace() override { return inner_->IsTrace(); }
  bool IsWarn() override { return inner_->IsWarn(); }
  void Log(mvlog::Level level, mvlog::Message msg, mvlog::Args pairs) override {
    inner_->Log(level, msg, pairs);
  }
  std::string Name() const override { return inner_->Name(); }
  mvlog::LoggerPtr Named(std::string_view sub) override;
  mvlog::LoggerPtr ResetNamed(std::string_view name) override { return inner_->ResetNamed(name); }
  void SetLevel(mvlog::Level level) override { inner_->SetLevel(level); }
  std::shared_ptr<mvlog::StdLineLogger> StandardLogger(
      const mvlog::StandardLoggerOptions* opts) override {
    return inner_->StandardLogger(opts);
  }
  std::shared_ptr<mvlog::Writer> StandardWriter(const mvlog::StandardLoggerOptions* opts) override {
    return inner_->StandardWriter(opts);
  }
  void Trace(mvlog::Message msg, mvlog::Args pairs) override { inner_->Trace(msg, pairs); }
  void Warn(mvlog::Message msg, mvlog::Args pairs) override { inner_->Warn(msg, pairs); }
  mvlog::LoggerPtr With(mvlog::Args pairs) override { return inner_->With(pairs); }

  using mvlog::Logger::Debug;
  using mvlog::Logger::Error;
  using mvlog::Logger::Info;
  using mvlog::Logger::Log;
  using mvlog::Logger::Trace;
  using mvlog::Logger::Warn;

 private:
  mvlog::LoggerPtr inner_;
  bool in_panic_ = false;
  int64_t panic_lines_ = 0;
};

}  // namespace zvk::config
