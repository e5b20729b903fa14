/*
 * Turns a plugin's standard error stream back into log records of the host. logStderr cuts the
 * stream into lines inside one fixed buffer, copies each to the raw writer, and then tries
 * parseJSON on it. An entry that parses is logged at its own level with its pairs and timestamp;
 * other text gets a level from its prefix or from an earlier panic line. Pair values stay as JSON
 * behind an opaque pointer until logEntryKV::Value converts them, so lines below the logger's
 * level skip that work.
 */
#include "lib/plugin/log_relay.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "lib/json/writer.h"

namespace zvk::plugin {
namespace {

using nlohmann::json;

// Parses "2006-01-02T15:04:05.000000Z07:00" (six fraction digits, "Z" or "+hh:mm").
bool ParseTimestamp(std::string_view s, LogTimestamp* t) {
  // Reads exactly n digits at a fixed position; signs, blanks and a string that ends too soon all
  // fail. It captures s by reference, which the zone part below makes use of.
  auto num = [&](size_t at, size_t n, int* out) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  auto ch = [&](size_t at, char c) { return at < s.size() && s[at] == c; };
  if (!num(0, 4, &t->year) || !ch(4, '-') || !num(5, 2, &t->month) || !ch(7, '-') ||
      !num(8, 2, &t->day) || !ch(10, 'T') || !num(11, 2, &t->hour) || !ch(13, ':') ||
      !num(14, 2, &t->minute) || !ch(16, ':') || !num(17, 2, &t->second) || !ch(19, '.') ||
      !num(20, 6, &t->micros)) {
    return false;
  }
  // The day is checked against 31 only, whatever the month, so February 31 passes. A leap second
  // (60) is refused.
  if (t->month < 1 || t->month > 12 || t->day < 1 || t->day > 31 || t->hour > 23 ||
      t->minute > 59 || t->second > 59) {
    return false;
  }
  // The six digits read at position 20 prove that s has at least 26 characters, so substr cannot
  // throw. An empty rest fails the length check below.
  std::string_view zone = s.substr(26);
  if (zone == "Z") {
    t->offset_minutes = 0;
    return true;
  }
  int hh = 0, mm = 0;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return false;
  // num reads through s, so from here its positions count from the start of the zone.
  s = zone;
  if (!num(1, 2, &hh) || !num(4, 2, &mm) || hh > 23 || mm > 59) return false;
  // The sign applies to the sum of hours and minutes: "-05:30" gives -(5 * 60 + 30) = -330.
  t->offset_minutes = (zone[0] == '-' ? -1 : 1) * (hh * 60 + mm);
  return true;
}

// A JSON object as a pair value: printed like a map of the plugin's log ("map[k:v]"), written
// back as JSON in JSON output.
struct JSONObject {
  std::shared_ptr<const json> v;
  std::string String() const;
  void WriteJSON(zvk::json::Writer& w) const;
};

// Appends v in the form Go prints maps and slices, recursing into containers: {"a":[1,true,null]}
// becomes map[a:[1 true <nil>]]. Strings go in without quotes, so a blank inside one looks like a
// separator.
void AppendGo(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::object: {
      out += "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {  // keys come sorted
        if (!first) out += ' ';
        first = false;
        out += it.key();
        out += ':';
        AppendGo(out, it.value());
      }
      out += ']';
      break;
    }
    case json::value_t::array: {
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ' ';
        AppendGo(out, v[i]);
      }
      out += ']';
      break;
    }
    case json::value_t::string:
      out += v.get_ref<const std::string&>();
      break;
    case json::value_t::null:
      out += "<nil>";
      break;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    default:
      // Integers pass through double as well, so those beyond 2^53 may lose their last digits.
      out += mvlog::Text(mvlog::Value(v.get<double>()));
  }
}

// Walks the tree in the same order as AppendGo but emits real JSON, so structure and string
// quoting survive in JSON output.
void WriteJSONValue(zvk::json::Writer& w, const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        WriteJSONValue(w, it.value());
      }
      w.EndObject();
      break;
    case json::value_t::array:
      w.BeginArray();
      for (const json& e : v) WriteJSONValue(w, e);
      w.EndArray();
      break;
    case json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      break;
    case json::value_t::null:
      w.Null();
      break;
    case json::value_t::boolean:
      w.Bool(v.get<bool>());
      break;
    default:
      w.Double(v.get<double>());
  }
}

std::string JSONObject::String() const {
  std::string out;
  AppendGo(out, *v);
  return out;
}

void JSONObject::WriteJSON(zvk::json::Writer& w) const { WriteJSONValue(w, *v); }

mvlog::Value ToValue(const std::shared_ptr<const json>& holder, const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return mvlog::Value(std::string(v.get_ref<const std::string&>()));
    case json::value_t::boolean:
      return mvlog::Value(v.get<bool>());
    case json::value_t::null:
      return mvlog::Value(nullptr);
    case json::value_t::array: {
      std::vector<mvlog::Value> items;
      // Elements are converted one by one and owned, so the list does not depend on the parsed
      // tree. An object inside an array becomes a JSONObject of its own.
      for (const json& e : v) items.push_back(ToValue(holder, e).Own());
      return mvlog::Value(std::move(items));
    }
    case json::value_t::object:
      // Copies the subtree, so the pair value keeps its data after the parsed line is gone.
      return mvlog::Value(JSONObject{std::make_shared<const json>(v)});
    default:
      // JSON numbers of a plugin's log decode as binary floating point.
      return mvlog::Value(v.get<double>());
  }
}

}  // namespace

std::string LogTimestamp::Format() const {
  // Milliseconds are cut off, not rounded: 123456 micros print as .123 and 999999 as .999.
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", year, month, day, hour,
                                minute, second, micros / 1000);
  if (offset_minutes == 0) {
    out += 'Z';
  } else {
    // Splitting the absolute value keeps the minus sign out of the minutes: -330 gives 5 and 30,
    // printed as "-0530".
    const int m = std::abs(offset_minutes);
    out += fmt::format("{}{:02}{:02}", offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
  }
  return out;
}

mvlog::Value logEntryKV::Value() const {
  // The cast back from void is valid only because parseJSON stores a const json here; whatever
  // else fills this field must store the same type.
  auto v = std::static_pointer_cast<const json>(value);
  return ToValue(v, *v).Own();
}

Result<logEntry> parseJSON(std::string_view line) {
  json obj;
  try {
    obj = json::parse(line);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  if (!obj.is_object()) return Fail("json: cannot unmarshal into a map");
  logEntry entry;
  // Each reserved key is erased once it is taken, so that what remains in obj is exactly the list
  // of pairs. An absent key leaves the entry's default in place.
  if (auto it = obj.find("@message"); it != obj.end()) {
    if (!it->is_string()) return Fail("@message is not a string");
    entry.Message = it->get<std::string>();
    obj.erase(it);
  }
  if (auto it = obj.find("@level"); it != obj.end()) {
    if (!it->is_string()) return Fail("@level is not a string");
    entry.Level = it->get<std::string>();
    obj.erase(it);
  }
  if (auto it = obj.find("@timestamp"); it != obj.end()) {
    if (!it->is_string()) return Fail("@timestamp is not a string");
    const std::string text = it->get<std::string>();
    // One bad timestamp rejects the whole entry, for example "2024-03-01T10:20:30Z", which has no
    // fraction. logStderr then treats the line as plain text.
    if (!ParseTimestamp(text, &entry.Timestamp)) {
      return Fail(Error(fmt::format("parsing time \"{}\": cannot parse", text)));
    }
    obj.erase(it);
  }
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // The pairs come out sorted by key, not in the order the plugin wrote them.
    entry.KVPairs.push_back(logEntryKV{it.key(), std::make_shared<const json>(it.value())});
  }
  return entry;
}

void logStderr(const std::string& name, runner::Reader& src, const mvlog::LoggerPtr& logger,
               mvlog::Writer& raw, size_t buffer_size) {
  // Only the last path element names the logger: "/usr/lib/agent/core" becomes "core".
  const size_t slash = name.rfind('/');
  mvlog::LoggerPtr l = logger->Named(slash == std::string::npos ? name : name.substr(slash + 1));
  const mvlog::Level own = l->GetLevel();
  const size_t cap = std::max<size_t>(buffer_size, 16);

  // Once set, this stays set for the rest of the stream, so the stack trace that follows a panic
  // is logged as errors too.
  bool panic = false;
  bool continuation = false;
  std::vector<char> buf(cap);
  size_t have = 0;
  bool eof = false;

  auto handle = [&](std::string_view line, bool incomplete) {
    (void)raw.Write(line);
    // A piece of a cut line is not parsed, as its JSON would be broken. The final piece arrives
    // with incomplete false but continuation still true; it alone gets the line break, which
    // leaves the raw copy in one line.
    if (incomplete || continuation) {
      l->Debug(line);
      if (!incomplete) (void)raw.Write("\n");
      continuation = incomplete;
      return;
    }
    (void)raw.Write("\n");
    // Comes after the raw writes, so that copy is complete even when logging is off.
    if (own == mvlog::Level::kOff) return;
    auto entry = parseJSON(line);
    if (!entry) {
      auto starts = [&](std::string_view p) { return line.starts_with(p); };
      mvlog::Level level = mvlog::Level::kDebug;
      if (starts("[TRACE]")) {
        level = mvlog::Level::kTrace;
      } else if (starts("[DEBUG]")) {
        level = mvlog::Level::kDebug;
      } else if (starts("[INFO]")) {
        level = mvlog::Level::kInfo;
      } else if (starts("[WARN]")) {
        level = mvlog::Level::kWarn;
      } else if (starts("[ERROR]")) {
        level = mvlog::Level::kError;
      } else if (starts("panic: ") || starts("fatal error: ")) {
        panic = true;
        // The order of the tests matters: a line with a level prefix keeps that level even after a
        // panic, and only unmarked text is raised to error.
        level = mvlog::Level::kError;
      } else if (panic) {
        level = mvlog::Level::kError;
      }
      switch (level) {
        case mvlog::Level::kTrace:
          l->Trace(line);
          break;
        case mvlog::Level::kInfo:
          l->Info(line);
          break;
        case mvlog::Level::kWarn:
          l->Warn(line);
          break;
        case mvlog::Level::kError:
          l->Error(line);
          break;
        default:
          l->Debug(line);
      }
      return;
    }
    const mvlog::Level level = mvlog::LevelFromString(entry->Level);
    // Drops the entry before its pairs are converted. A level name that is not recognised passes,
    // and the switch below then logs the whole line at debug.
    if (level != mvlog::Level::kNoLevel && level < own) return;
    std::vector<mvlog::Value> args;
    for (const logEntryKV& kv : entry->KVPairs) {
      args.push_back(mvlog::Value(std::string(kv.Key)).Own());
      args.push_back(kv.Value());
    }
    // Added last, and also for entries without a timestamp, which show 0001-01-01T00:00:00.000Z.
    args.push_back(mvlog::Value("timestamp"));
    args.push_back(mvlog::Value(entry->Timestamp.Format()).Own());
    const std::string& msg = entry->Message;
    switch (level) {
      case mvlog::Level::kTrace:
        l->Trace(msg, args);
        break;
      case mvlog::Level::kDebug:
        l->Debug(msg, args);
        break;
      case mvlog::Level::kInfo:
        l->Info(msg, args);
        break;
      case mvlog::Level::kWarn:
        l->Warn(msg, args);
        break;
      case mvlog::Level::kError:
        l->Error(msg, args);
        break;
      default:
        l->Debug(line);
    }
  };

  for (;;) {
    // Hand out every whole line in the buffer, and a full buffer as an incomplete piece.
    size_t start = 0;
    for (;;) {
      auto nl = std::find(buf.begin() + static_cast<long>(start),
                          buf.begin() + static_cast<long>(have), '\n');
      if (nl == buf.begin() + static_cast<long>(have)) break;
      size_t end = static_cast<size_t>(nl - buf.begin());
      size_t stop = end;
      // Removes the carriage return of a CRLF break. The check against start keeps an empty line
      // from looking at the byte before it.
      if (stop > start && buf[stop - 1] == '\r') --stop;
      handle(std::string_view(buf.data() + start, stop - start), false);
      start = end + 1;
    }
    if (start > 0) {
      // Moves the unfinished line to the front so the next read can append to it. The ranges may
      // overlap, which std::copy allows when the target begins before the source.
      std::copy(buf.begin() + static_cast<long>(start), buf.begin() + static_cast<long>(have),
                buf.begin());
      have -= start;
    }
    // The buffer must be emptied before the next read: a read into an empty span would return 0
    // and be taken for the end of the stream.
    if (have == cap) {
      handle(std::string_view(buf.data(), have), true);
      have = 0;
    }
    if (eof) {
      // A last line without a break is handed out as a whole line, so the raw copy gains a break
      // that the source did not have.
      if (have > 0) handle(std::string_view(buf.data(), have), false);
      return;
    }
    auto n = src.Read(std::span<char>(buf.data() + have, cap - have));
    if (!n) {
      l->Error("reading plugin stderr", "error", n.error());
      return;
    }
    if (*n == 0) {
      // The loop goes round once more with eof set, which flushes what is left in the buffer.
      eof = true;
    } else {
      have += *n;
    }
  }
}

}  // namespace zvk::plugin
