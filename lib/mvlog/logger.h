// Structured logger of both programs: leveled entries with a fixed message and key/value pairs,
// written as plain text lines or as one JSON object per line. Loggers form families: With,
// Named and ResetNamed derive sub-loggers that share the family's output, lock, line buffer and
// (by default) level.
//
//   auto log = mvlog::New({.Name = "core"});
//   log->Info("Starting", {"version", "1.2.3"});
//   log->Info("Starting", "version", "1.2.3");  // the same, variadic
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/mvlog/value.h"

namespace zvk::mvlog {

enum class Level : int32_t {
  kNoLevel = 0,
  kTrace = 1,
  kDebug = 2,
  kInfo = 3,
  kWarn = 4,
  kError = 5,
  kOff = 6,
};

// "none", "trace", "debug", "info", "warn", "error", "off", or "unknown" for other values.
std::string_view LevelString(Level level);
// Trims surrounding white space, lower-cases the rest and maps "trace", "debug", "info", "warn",
// "error" and "off" to their levels; any other text gives kNoLevel.
Level LevelFromString(std::string_view s);

// Where entries go. Each entry reaches the output in one Write call.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<size_t> Write(std::string_view bytes) = 0;
};
// Optional capabilities an output may offer; the logger probes for them.
class Flushable {
 public:
  virtual ~Flushable() = default;
  virtual Result<void> Flush() = 0;
};
class LevelWriter {
 public:
  virtual ~LevelWriter() = default;
  virtual Result<size_t> LevelWrite(Level level, std::string_view bytes) = 0;
};
class ColorSupport {
 public:
  virtual ~ColorSupport() = default;
  virtual bool SupportsColor() const = 0;
};
// An output backed by an open file descriptor (tested for a terminal by automatic colour).
class FdBacked {
 public:
  virtual ~FdBacked() = default;
  virtual int Fd() const = 0;
};

// An output writing to a file descriptor it does not own.
class FdWriter : public Writer, public FdBacked {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<size_t> Write(std::string_view bytes) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
};
// The process's standard error and output (descriptors 2 and 1).
std::shared_ptr<Writer> Stderr();
std::shared_ptr<Writer> Stdout();

// The family lock.
class Locker {
 public:
  virtual ~Locker() = default;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
};

// A moment and the offset of the zone it is shown in (seconds east of UTC).
struct Time {
  std::chrono::system_clock::time_point when;
  std::chrono::seconds offset{0};
};
// The system clock in the local time zone.
Time Now();
// Formats `t` with a layout written as the reference time "2006-01-02T15:04:05.000Z07:00"
// (elements 2006 06 01 1 Jan January 02 2 _2 Mon Monday 15 03 3 04 4 05 5 PM pm, fractions
// .000 .999 ,000, zones Z07:00 Z0700 Z07 -07:00 -0700 -07 MST).
void AppendTime(std::string& out, const Time& t, std::string_view layout);
// The default layouts of plain and JSON entries.
inline constexpr std::string_view kPlainTimeFormat = "2006-01-02T15:04:05.000Z0700";
inline constexpr std::string_view kJSONTimeFormat = "2006-01-02T15:04:05.000000Z07:00";

enum class ColorOption : uint8_t {
  kColorOff = 0,
  kAutoColor = 1,  // colour only where the output passes the terminal test
  kForceColor = 2,
};

class Logger;
// One or more pair values given one by one, none of which is itself a pair list.
template <class... A>
concept PairValues = sizeof...(A) > 0 && (... && !std::is_convertible_v<A, Args>);
using LoggerPtr = std::shared_ptr<Logger>;

// A message and the source location of the logging call, captured implicitly.
struct Message {
  Message(const char* t,  // NOLINT(google-explicit-constructor)
          std::source_location loc = std::source_location::current())
      : text(t), location(loc) {}
  Message(std::string_view t,  // NOLINT
          std::source_location loc = std::source_location::current())
      : text(t), location(loc) {}
  Message(const std::string& t,  // NOLINT
          std::source_location loc = std::source_location::current())
      : text(t), location(loc) {}
  std::string_view text;
  std::source_location location;  // line 0: unknown
};

struct LoggerOptions {
  std::string Name = {};
  mvlog::Level Level = mvlog::Level::kNoLevel;  // kNoLevel: info
  std::shared_ptr<Writer> Output = nullptr;     // absent: standard error
  std::shared_ptr<Locker> Mutex = nullptr;      // absent: a new lock of the logger's own
  bool JSONFormat = false;
  // JSON output keeps "<", ">" and "&" instead of \u003c, \u003e, \u0026.
  bool JSONEscapeDisabled = false;
  // Entries name the source file and line of the logging call. The location is the one the
  // call's Message captured; callers that wrap the logger pass their caller's location on, so
  // AdditionalLocationOffset has nothing to step over.
  bool IncludeLocation = false;
  int AdditionalLocationOffset = 0;
  std::string TimeFormat = {};             // replaces both default layouts when not empty
  std::function<Time()> TimeFn = nullptr;  // absent: Now
  bool DisableTime = false;
  ColorOption Color = ColorOption::kColorOff;
  bool ColorHeaderOnly = false;
  bool ColorHeaderAndFields = false;
  // An entry for which it answers true is not written; given the call's own pairs.
  std::function<bool(mvlog::Level, std::string_view message, Args pairs)> Exclude = nullptr;
  bool IndependentLevels = false;
  bool SyncParentLevel = false;
  // Applied to every sub-logger that With, Named and ResetNamed create.
  std::function<LoggerPtr(LoggerPtr)> SubloggerHook = nullptr;
};

struct StandardLoggerOptions {
  bool InferLevels = false;
  bool InferLevelsWithTimestamp = false;
  Level ForceLevel = Level::kNoLevel;
};

// A plain line logger over the standard-log adapter: no prefix, no date. Each Print is one line
// (a newline is added when missing) and one write.
class StdLineLogger {
 public:
  explicit StdLineLogger(std::shared_ptr<mvlog::Writer> w) : w_(std::move(w)) {}
  void Print(std::string_view line);
  const std::shared_ptr<mvlog::Writer>& output() const { return w_; }

 private:
  std::shared_ptr<mvlog::Writer> w_;
};

class Logger {
 public:
  virtual ~Logger() = default;

  virtual void Debug(Message msg, Args pairs) = 0;
  virtual void Error(Message msg, Args pairs) = 0;
  // The effective level.
  virtual Level GetLevel() = 0;
  virtual std::vector<Value> ImpliedArgs() const = 0;
  virtual void Info(Message msg, Args pairs) = 0;
  virtual bool IsDebug() = 0;
  virtual bool IsError() = 0;
  virtual bool IsInfo() = 0;
  virtual bool IsTrace() = 0;
  virtual bool IsWarn() = 0;
  virtual void Log(Level level, Message msg, Args pairs) = 0;
  virtual std::string Name() const = 0;
  // Sub-logger named "<name>.<sub>" (or "<sub>" when unnamed).
  virtual LoggerPtr Named(std::string_view sub) = 0;
  virtual LoggerPtr ResetNamed(std::string_view name) = 0;
  virtual void SetLevel(Level level) = 0;
  virtual std::shared_ptr<StdLineLogger> StandardLogger(const StandardLoggerOptions* opts) = 0;
  virtual std::shared_ptr<mvlog::Writer> StandardWriter(const StandardLoggerOptions* opts) = 0;
  virtual void Trace(Message msg, Args pairs) = 0;
  virtual void Warn(Message msg, Args pairs) = 0;
  // Sub-logger with further implied pairs.
  virtual LoggerPtr With(Args pairs) = 0;

  // Entries without pairs.
  void Trace(Message msg) { Trace(msg, Args{}); }
  void Debug(Message msg) { Debug(msg, Args{}); }
  void Info(Message msg) { Info(msg, Args{}); }
  void Warn(Message msg) { Warn(msg, Args{}); }
  void Error(Message msg) { Error(msg, Args{}); }
  void Log(Level level, Message msg) { Log(level, msg, Args{}); }

  // Variadic forms: Info("msg", "key", value, "key2", value2).
  template <class... A>
  requires PairValues<A...>
  void Trace(Message msg, A&&... a) {
    const Value v[] = {Value(std::forward<A>(a))...};
    Trace(msg, Args(std::span<const Value>(v)));
  }
  template <class... A>
  requires PairValues<A...>
  void Debug(Message msg, A&&... a) {
    const Value v[] = {Value(std::forward<A>(a))...};
    Debug(msg, Args(std::span<const Value>(v)));
  }
  template <class... A>
  requires PairValues<A...>
  void Info(Message msg, A&&... a) {
    const Value v[] = {Value(std::forward<A>(a))...};
    Info(msg, Args(std::span<const Value>(v)));
  }
  template <class... A>
  requires PairValues<A...>
  void Warn(Message msg, A&&... a) {
    const Value v[] = {Value(std::forward<A>(a))...};
    Warn(msg, Args(std::span<const Value>(v)));
  }
  template <class... A>
  requires PairValues<A...>
  void Error(Message msg, A&&... a) {
    const Value v[] = {Value(std::forward<A>(a))...};
    Error(msg, Args(std::span<const Value>(v)));
  }
};

// Operations of the loggers made by New beyond the Logger interface.
class LoggerObject {
 public:
  virtual ~LoggerObject() = default;
  // An entry exactly like Log, but under `name` instead of the logger's name.
  virtual void Accept(std::string_view name, Level level, Message msg, Args pairs) = 0;
  // Points this logger (not its earlier sub-loggers) at opts.Output with a new line buffer.
  // Fails with "given output is nil" when opts.Output is absent.
  [[nodiscard]] virtual Result<void> ResetOutput(const LoggerOptions& opts) = 0;
  // The same after flushing `flushable`; a failing Flush is returned and nothing changes.
  [[nodiscard]] virtual Result<void> ResetOutputWithFlush(const LoggerOptions& opts,
                                                          Flushable* flushable) = 0;
};

// A root logger; absent options count as all zero. The result also implements LoggerObject.
LoggerPtr New(const LoggerOptions* opts);
inline LoggerPtr New(const LoggerOptions& opts) { return New(&opts); }
// The process-wide logger through which library code logs: built on first use from the default
// options (info, standard error) until a program points it at its own logger with SetDefault.
LoggerPtr Default();
// Makes `log` the process-wide logger for every later Default(); an absent logger changes nothing.
void SetDefault(LoggerPtr log);

}  // namespace zvk::mvlog
