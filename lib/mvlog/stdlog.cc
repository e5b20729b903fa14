#include "lib/mvlog/stdlog.h"

#include <string_view>

namespace zvk::mvlog {
namespace {

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A leading timestamp: the longest run of white space, digits, ":", "/", ".", "Z" and the
// characters from "+" to "T".
size_t TimestampLength(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    bool ok = c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == 'Z' ||
              (c >= '+' && c <= 'T');
    if (!ok) break;
    ++i;
  }
  return i;
}

// The level named by a leading prefix and the rest without surrounding white space; without a
// known prefix, info and the whole text.
std::pair<Level, std::string_view> PickLevel(std::string_view s) {
  struct Prefix {
    std::string_view text;
    Level level;
  };
  static constexpr Prefix kPrefixes[] = {
      {"[DEBUG]", Level::kDebug}, {"[TRACE]", Level::kTrace}, {"[INFO]", Level::kInfo},
      {"[WARN]", Level::kWarn},   {"[ERROR]", Level::kError}, {"[ERR]", Level::kError},
  };
  for (const Prefix& p : kPrefixes) {
    if (s.starts_with(p.text)) return {p.level, TrimSpace(s.substr(p.text.size()))};
  }
  return {Level::kInfo, s};
}

class Adapter : public Writer {
 public:
  Adapter(LoggerPtr log, const StandardLoggerOptions* opts)
      : log_(std::move(log)), opts_(opts ? *opts : StandardLoggerOptions{}) {}

  Result<size_t> Write(std::string_view data) override {
    std::string_view s = data;
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) {
      s.remove_suffix(1);
    }
    Level level = Level::kInfo;
    std::string_view msg = s;
    if (opts_.ForceLevel != Level::kNoLevel) {
      level = opts_.ForceLevel;
      msg = PickLevel(s).second;
    } else if (opts_.InferLevels) {
      if (opts_.InferLevelsWithTimestamp) s.remove_prefix(TimestampLength(s));
      std::tie(level, msg) = PickLevel(s);
    }
    // The location of an adapted line is not known.
    Message m(msg, std::source_location());
    switch (level) {
      case Level::kTrace:
        log_->Trace(m);
        break;
      case Level::kDebug:
        log_->Debug(m);
        break;
      case Level::kWarn:
        log_->Warn(m);
        break;
      case Level::kError:
        log_->Error(m);
        break;
      default:
        log_->Info(m);
        break;
    }
    return data.size();
  }

 private:
  LoggerPtr log_;
  StandardLoggerOptions opts_;
};

}  // namespace

std::shared_ptr<Writer> NewStandardAdapter(LoggerPtr log, const StandardLoggerOptions* opts) {
  return std::make_shared<Adapter>(std::move(log), opts);
}

}  // namespace zvk::mvlog
