// String formats of API documents: the date-time type with the text forms an API reply may use,
// and the format registry that validation checks texts against.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/json/value.h"

namespace zvk::openapi {

// A time point with nanoseconds and the zone offset it was given in. The zero value is
// 0001-01-01T00:00:00Z.
class DateTime {
 public:
  DateTime() = default;
  // `unix_seconds` since 1970-01-01T00:00:00Z, `nanos` within that second (0..999999999), and the
  // offset east of UTC the text form uses.
  DateTime(int64_t unix_seconds, int32_t nanos, int32_t offset_seconds = 0)
      : sec_(unix_seconds), nsec_(nanos), offset_(offset_seconds) {}

  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  int32_t OffsetSeconds() const { return offset_; }
  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  // RFC 3339 with exactly three fractional digits, in the value's own offset ("Z" for UTC):
  // "2024-05-01T10:00:00.000Z", "0001-01-01T00:00:00.000Z".
  std::string String() const;

  // Reads a JSON string in one of the accepted forms (see ParseDateTime); null leaves the value.
  [[nodiscard]] Result<void> DecodeJSON(json::Value v);

  bool operator==(const DateTime&) const = default;

  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// Parses the forms API replies use: RFC 3339 with any number of fractional digits (zone "Z" or an
// offset with a colon); exactly six or exactly three fractional digits with an offset without a
// colon; date and time without zone to the second or to the minute (taken as UTC); date and time
// to the minute followed by "Z"; date and time to the second with a blank instead of "T"; a date
// alone.
[[nodiscard]] Result<DateTime> ParseDateTime(std::string_view text);

// True when `text` is an RFC 3339 date-time.
bool IsDateTime(std::string_view text);

// Checks texts against named formats.
class Registry {
 public:
  virtual ~Registry() = default;
  // Whether the registry knows `format`.
  virtual bool ContainsName(std::string_view format) const = 0;
  // Whether `text` is valid in `format`; unknown formats accept every text.
  virtual bool Validates(std::string_view format, std::string_view text) const = 0;
};

// The registry used when none is given: it knows "date-time".
const Registry& DefaultRegistry();

}  // namespace zvk::openapi
