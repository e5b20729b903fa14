// The logger that the core RPC client hands the plugin system: it feeds the panic recorder from
// the debug messages of the children's standard-error relays.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/mvlog/logger.h"

namespace zvk::zvcorerpc {

// A line recorder for one registration.
using PanicRecorderFunc = std::function<void(const std::string& line)>;

// Registers `name` with the process-wide recorder: empties its lines and returns the callback
// that appends to them, at most 101 lines for this registration.
PanicRecorderFunc registerPlugin(const std::string& name);

// Wraps a logger. Debug messages from the first one that begins with "panic: " or
// "fatal error: " on go to the recorder given (when one is); Named derives a wrapper registered
// under the sub-logger's name. Everything else is forwarded unchanged.
class logPanicWrapper : public mvlog::Logger {
 public:
  logPanicWrapper(mvlog::LoggerPtr wrapped, PanicRecorderFunc recorder)
      : wrapped_(std::move(wrapped)), panicRecorder_(std::move(recorder)) {}

  void Debug(mvlog::Message msg, mvlog::Args pairs) override;
  mvlog::LoggerPtr Named(std::string_view name) override;

  void Error(mvlog::Message msg, mvlog::Args pairs) override { wrapped_->Error(msg, pairs); }
  mvlog::Level GetLevel() override { return wrapped_->GetLevel(); }
  std::vector<mvlog::Value> ImpliedArgs() const override { return wrapped_->ImpliedArgs(); }
  void Info(mvlog::Message msg, mvlog::Args pairs) override { wrapped_->Info(msg, pairs); }
  bool IsDebug() override { return wrapped_->IsDebug(); }
  bool IsError() override { return wrapped_->IsError(); }
  bool IsInfo() override { return wrapped_->IsInfo(); }
  bool IsTrace() override { return wrapped_->IsTrace(); }
  bool IsWarn() override { return wrapped_->IsWarn(); }
  void Log(mvlog::Level level, mvlog::Message msg, mvlog::Args pairs) override {
    wrapped_->Log(level, msg, pairs);
  }
  std::string Name() const override { return wrapped_->Name(); }
  mvlog::LoggerPtr ResetNamed(std::string_view name) override { return wrapped_->ResetNamed(name); }
  void SetLevel(mvlog::Level level) override { wrapped_->SetLevel(level); }
  std::shared_ptr<mvlog::StdLineLogger> StandardLogger(
      const mvlog::StandardLoggerOptions* opts) override {
    return wrapped_->StandardLogger(opts);
  }
  std::shared_ptr<mvlog::Writer> StandardWriter(const mvlog::StandardLoggerOptions* opts) override {
    return wrapped_->StandardWriter(opts);
  }
  void Trace(mvlog::Message msg, mvlog::Args pairs) override { wrapped_->Trace(msg, pairs); }
  void Warn(mvlog::Message msg, mvlog::Args pairs) override { wrapped_->Warn(msg, pairs); }
  mvlog::LoggerPtr With(mvlog::Args pairs) override { return wrapped_->With(pairs); }

 private:
  mvlog::LoggerPtr wrapped_;
  PanicRecorderFunc panicRecorder_;
  bool inPanic_ = false;  // written only by the task calling Debug (the relay)
};

}  // namespace zvk::zvcorerpc
