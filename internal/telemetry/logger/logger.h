// The agent's logger: the logging part of every telemetry scope. It keeps one scope's settings
// (name, level, JSON or plain lines, output) as plain values, builds a structured logger from them,
// adds the scope's attributes to JSON entries, and hides the values that redactor markers point
// at, at every level.
//
//   auto log = logger::Logger::New({logger::WithName("core"), logger::WithLevel("debug")});
//   log->Info("Fetching job", "url", redactor, url);   // url's value goes through the redactor
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/mvlog/logger.h"
#include "lib/mvlog/value.h"

namespace zvk::logger {

// Turns a logged value into what may be shown instead.
using RedactFunc = std::function<mvlog::Value(const mvlog::Value&)>;

// A marker placed among the pairs of an entry: the element right after it is replaced by the
// result of passing it through every function, in order. Pass it as a std::shared_ptr<Redactor>
// (what MakeRedactor gives) or as a Redactor that outlives the call.
class Redactor {
 public:
  explicit Redactor(std::vector<RedactFunc> fns) : fns_(std::move(fns)) {}
  mvlog::Value redact(const mvlog::Value& value) const;
  // What a marker would print as, were it ever logged itself (it never is).
  std::string String() const { return "<redactor>"; }

 private:
  std::vector<RedactFunc> fns_;
};
std::shared_ptr<Redactor> MakeRedactor(std::vector<RedactFunc> fns);

// The pairs with every marker removed and the element after each marker redacted. A marker at
// the end hides nothing; of two markers in a row the second applies.
std::vector<mvlog::Value> Redact(mvlog::Args pairs);

class Logger;
using LoggerPtr = std::shared_ptr<Logger>;
using Option = std::function<void(Logger&)>;

Option WithName(std::string name);
Option WithLevel(std::string level);
Option WithJSONFormat(bool json);

class Logger {
 public:
  // Name "unnamed", level "info", plain lines on standard output, then the options in order.
  static LoggerPtr New(std::initializer_list<Option> options = {});
  static LoggerPtr New(const std::vector<Option>& options);

  // A logger named `name` alone, with this one's level, format, output and attributes so far.
  LoggerPtr NewChild(std::string_view name) const;
  // With JSON entries, every later entry (and every child made later) carries the pair; plain
  // lines never show attributes.
  void SetAttribute(std::string_view key, const mvlog::Value& value);
  // Later entries go to `w`; attributes and level stay. Children made earlier keep the old output.
  void SetOutput(std::shared_ptr<mvlog::Writer> w);

  void Error(mvlog::Message msg, mvlog::Args pairs) { Log(mvlog::Level::kError, msg, pairs); }
  void Warn(mvlog::Message msg, mvlog::Args pairs) { Log(mvlog::Level::kWarn, msg, pairs); }
  void Info(mvlog::Message msg, mvlog::Args pairs) { Log(mvlog::Level::kInfo, msg, pairs); }
  void Debug(mvlog::Message msg, mvlog::Args pairs) { Log(mvlog::Level::kDebug, msg, pairs); }
  void Trace(mvlog::Message msg, mvlog::Args pairs) { Log(mvlog::Level::kTrace, msg, pairs); }
  void Error(mvlog::Message msg) { Log(mvlog::Level::kError, msg, {}); }
  void Warn(mvlog::Message msg) { Log(mvlog::Level::kWarn, msg, {}); }
  void Info(mvlog::Message msg) { Log(mvlog::Level::kInfo, msg, {}); }
  void Debug(mvlog::Message msg) { Log(mvlog::Level::kDebug, msg, {}); }
  void Trace(mvlog::Message msg) { Log(mvlog::Level::kTrace, msg, {}); }
  template <class... A>
  requires mvlog::PairValues<A...>
  void Error(mvlog::Message msg, A&&... a) {
    LogV(mvlog::Level::kError, msg, std::forward<A>(a)...);
  }
  template <class... A>
  requires mvlog::PairValues<A...>
  void Warn(mvlog::Message msg, A&&... a) { LogV(mvlog::Level::kWarn, msg, std::forward<A>(a)...); }
  template <class... A>
  requires mvlog::PairValues<A...>
  void Info(mvlog::Message msg, A&&... a) { LogV(mvlog::Level::kInfo, msg, std::forward<A>(a)...); }
  template <class... A>
  requires mvlog::PairValues<A...>
  void Debug(mvlog::Message msg, A&&... a) {
    LogV(mvlog::Level::kDebug, msg, std::forward<A>(a)...);
  }
  template <class... A>
  requires mvlog::PairValues<A...>
  void Trace(mvlog::Message msg, A&&... a) {
    LogV(mvlog::Level::kTrace, msg, std::forward<A>(a)...);
  }

  // One entry at `level`, after redaction.
  void Log(mvlog::Level level, mvlog::Message msg, mvlog::Args pairs);

  // The current structured logger.
  mvlog::LoggerPtr mvlog() const;

 private:
  friend Option WithName(std::string);
  friend Option WithLevel(std::string);
  friend Option WithJSONFormat(bool);

  template <class... A>
  void LogV(mvlog::Level level, mvlog::Message msg, A&&... a) {
    const mvlog::Value v[] = {mvlog::Value(std::forward<A>(a))...};
    Log(level, msg, mvlog::Args(std::span<const mvlog::Value>(v)));
  }
  // Builds a new structured logger from the settings, keeping the attributes (lock held).
  void Rebuild();

  std::string name_ = "unnamed";
  std::string level_ = "info";
  bool json_ = false;
  std::shared_ptr<mvlog::Writer> output_ = mvlog::Stdout();
  mvlog::LoggerPtr logger_;
  mutable std::shared_mutex l_;
};

// Null-safe child: none for an absent logger.
LoggerPtr NewChild(const LoggerPtr& l, std::string_view name);

}  // namespace zvk::logger
