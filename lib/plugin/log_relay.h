// The host's relay of a plugin's real standard error: each line is copied to a writer and
// re-logged through the host's logger at the level the plugin gave it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/mvlog/logger.h"
#include "lib/plugin/runner/runner.h"

namespace zvk::plugin {

// A moment as a plugin wrote it: civil fields and the zone offset. All zero (year 1 once
// formatted) when the line had none.
struct LogTimestamp {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0, micros = 0;
  int offset_minutes = 0;
  // "2006-01-02T15:04:05.000Z0700": "Z" for a zero offset, else "+hhmm"/"-hhmm".
  std::string Format() const;
};

struct logEntryKV {
  std::string Key = {};
  std::shared_ptr<const void> value;  // the decoded JSON value (opaque here)
  // The value as a log pair value (owned).
  mvlog::Value Value() const;
};

struct logEntry {
  std::string Message = {};
  std::string Level = {};
  LogTimestamp Timestamp = {};
  std::vector<logEntryKV> KVPairs = {};
};

// One line as a JSON log entry; an error when it is not a JSON object or a reserved key
// ("@message", "@level", "@timestamp") is malformed.
Result<logEntry> parseJSON(std::string_view line);

// Relays `src` until it ends: every line to `raw` (with a line break), and through
// `logger->Named(<last path element of name>)` into the host's log. Lines longer than
// `buffer_size` (at least 16) arrive in pieces that are logged at debug as they are.
void logStderr(const std::string& name, runner::Reader& src, const mvlog::LoggerPtr& logger,
               mvlog::Writer& raw, size_t buffer_size);

}  // namespace zvk::plugin
