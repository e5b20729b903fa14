/*
 * Wraps a structured logger and replaces marked values before an entry reaches it. The settings
 * live as plain fields, and Rebuild turns them into a fresh structured logger that carries over
 * the attributes of the one it replaces. A child copies its parent's settings under the parent's
 * lock and then builds its own. A log call takes the current logger pointer once, strips the
 * markers from its pairs, and writes with no lock of this class held.
 */
#include "internal/telemetry/logger/logger.h"

#include <mutex>

namespace zvk::logger {
namespace {

// The marker a pair value stands for: set `*marker` (null for an absent reference) and return
// true when `v` is one.
bool AsMarker(const mvlog::Value& v, const Redactor** marker) {
  if (v.kind() != mvlog::Value::Kind::kObject) return false;
  // The address of the operations table tells the type behind the pointer, so the cast below is
  // valid only after this match.
  if (v.object_ops() != &mvlog::internal::kObjectOps<Redactor> &&
      v.object_ops() != &mvlog::internal::kObjectOps<const Redactor>) {
    return false;
  }
  *marker = static_cast<const Redactor*>(v.pointer());
  return true;
}

}  // namespace

mvlog::Value Redactor::redact(const mvlog::Value& value) const {
  mvlog::Value v = value.Own();
  for (const RedactFunc& fn : fns_) {
    // Calling an empty std::function would throw, so it is skipped. Each function gets the result
    // of the one before.
    if (fn) v = fn(v).Own();
  }
  return v;
}

std::shared_ptr<Redactor> MakeRedactor(std::vector<RedactFunc> fns) {
  return std::make_shared<Redactor>(std::move(fns));
}

std::vector<mvlog::Value> Redact(mvlog::Args pairs) {
  std::vector<mvlog::Value> out;
  out.reserve(pairs.size());
  bool pending = false;
  const Redactor* marker = nullptr;
  for (const mvlog::Value& v : pairs) {
    const Redactor* m = nullptr;
    if (AsMarker(v, &m)) {
      pending = true;
      marker = m;
      continue;
    }
    if (pending && marker) {
      out.push_back(marker->redact(v));
    } else {
      out.push_back(v);
    }
    pending = false;
    marker = nullptr;
  }
  return out;
}

Option WithName(std::string name) {
  return [name = std::move(name)](Logger& l) { l.name_ = name; };
}
Option WithLevel(std::string level) {
  return [level = std::move(level)](Logger& l) { l.level_ = level; };
}
Option WithJSONFormat(bool json) {
  return [json](Logger& l) { l.json_ = json; };
}

LoggerPtr Logger::New(std::initializer_list<Option> options) {
  return New(std::vector<Option>(options));
}

LoggerPtr Logger::New(const std::vector<Option>& options) {
  auto l = std::make_shared<Logger>();
  for (const Option& o : options) {
    if (o) o(*l);
  }
  // The options must have run by now, since Rebuild reads the fields they set. No lock is needed
  // while l is not yet shared.
  l->Rebuild();
  return l;
}

void Logger::Rebuild() {
  std::vector<mvlog::Value> implied;
  // Read before logger_ is replaced below; on the first build there is none and the attributes
  // start empty.
  if (logger_) implied = logger_->ImpliedArgs();
  mvlog::LoggerOptions o;
  o.Name = name_;
  o.Level = mvlog::LevelFromString(level_);
  o.Output = output_;
  o.JSONFormat = json_;
  mvlog::LoggerPtr root = mvlog::New(o);
  logger_ = implied.empty() ? root : root->With(implied);
}

LoggerPtr Logger::NewChild(std::string_view name) const {
  auto c = std::make_shared<Logger>();
  {
    std::shared_lock lock(l_);
    c->name_ = std::string(name);
    c->level_ = level_;
    c->json_ = json_;
    c->output_ = output_;
    // Only a source of attributes: Rebuild reads them from the parent's logger, then puts the
    // child's own in its place.
    c->logger_ = logger_;
  }
  c->Rebuild();
  return c;
}

LoggerPtr NewChild(const LoggerPtr& l, std::string_view name) {
  return l ? l->NewChild(name) : nullptr;
}

void Logger::SetAttribute(std::string_view key, const mvlog::Value& value) {
  std::unique_lock lock(l_);
  // With plain lines the pair is dropped, not kept for later.
  if (!json_) return;
  logger_ = logger_->With({mvlog::Value(std::string(key)), value.Own()});
}

void Logger::SetOutput(std::shared_ptr<mvlog::Writer> w) {
  std::unique_lock lock(l_);
  output_ = std::move(w);
  Rebuild();
}

mvlog::LoggerPtr Logger::mvlog() const {
  std::shared_lock lock(l_);
  return logger_;
}

void Logger::Log(mvlog::Level level, mvlog::Message msg, mvlog::Args pairs) {
  mvlog::LoggerPtr l = mvlog();
  // Declared outside the loop because args views it until the entry is written.
  std::vector<mvlog::Value> redacted;
  mvlog::Args args = pairs;
  const Redactor* unused = nullptr;
  for (const mvlog::Value& v : pairs) {
    // One marker is enough to rebuild the whole list, so the first hit ends the scan; entries with
    // none use the caller's pairs directly.
    if (AsMarker(v, &unused)) {
      redacted = Redact(pairs);
      args = mvlog::Args(redacted);
      break;
    }
  }
  switch (level) {
    case mvlog::Level::kError:
      l->Error(msg, args);
      break;
    case mvlog::Level::kWarn:
      l->Warn(msg, args);
      break;
    case mvlog::Level::kInfo:
      l->Info(msg, args);
      break;
    case mvlog::Level::kDebug:
      l->Debug(msg, args);
      break;
    case mvlog::Level::kTrace:
      l->Trace(msg, args);
      break;
    default:
      l->Log(level, msg, args);
      break;
  }
}

}  // namespace zvk::logger
