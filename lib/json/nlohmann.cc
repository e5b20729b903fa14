/*
 * Carries values between nlohmann::json and this package's Writer and Value while keeping every
 * digit of a number. Encoding walks an nlohmann value through the recursive Write, and decoding
 * walks a Value through Convert. The two meet in the tagged binary that ExactNumber makes: Convert
 * falls back to it when no native number would write back the same, and Write knows the tag and
 * emits the stored text. ExceptionText stands apart and works on message text alone.
 */
#include "lib/json/nlohmann.h"

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zvk::json {
namespace {

// The outermost value is at depth 0, so one at depth 1000 is still written and one at 1001 fails.
// This bounds the recursion of Write.
constexpr int kMaxDepth = 1000;

// The binary subtype of an ExactNumber ("ZVKN").
constexpr std::uint64_t kExactNumberSubtype = 0x5a564b4e;

// Errors are recorded in `w`, not returned, and the loops over children run on after one, so a
// caller must check w.status() at the end.
void Write(Writer& w, const nlohmann::json& v, int depth) {
  if (depth > kMaxDepth) {
    w.Fail(Error("json: value nested too deeply"));
    return;
  }
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      w.Null();
      return;
    case T::boolean:
      w.Bool(v.get<bool>());
      return;
    case T::number_integer:
      w.Int(v.get<int64_t>());
      return;
    case T::number_unsigned:
      w.Uint(v.get<uint64_t>());
      return;
    case T::number_float:
      w.Double(v.get<double>());
      return;
    case T::string:
      w.String(v.get_ref<const std::string&>());
      return;
    case T::array:
      w.BeginArray();
      for (const auto& e : v) Write(w, e, depth + 1);
      w.EndArray();
      return;
    case T::object: {
      // nlohmann::json keeps members in a std::map, already in byte order; sorting keeps the
      // promise should the object type ever change.
      std::vector<std::pair<std::string_view, const nlohmann::json*>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
      WriteSortedMap(w, members,
                     [depth](Writer& ww, const nlohmann::json* m) { Write(ww, *m, depth + 1); });
      return;
    }
    case T::binary: {
      const auto& b = v.get_binary();
      // Only the subtype tells a stored number from ordinary binary data, which is refused below.
      if (b.has_subtype() && b.subtype() == kExactNumberSubtype) {
        w.Raw(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
        return;
      }
      w.Fail(Error("json: unsupported type: binary"));
      w.Null();
      return;
    }
  }
}

// A number as nlohmann::json holds it exactly, or as an ExactNumber.
nlohmann::json exactOrNative(std::string_view text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // An int64 has no negative zero, so "-0" would come back as "0"; it takes the double path
  // instead.
  if (text.find_first_of(".eE") == std::string_view::npos && text != "-0") {
    if (text.starts_with('-')) {
      int64_t i = 0;
      if (auto [p, ec] = std::from_chars(first, last, i); ec == std::errc() && p == last) return i;
    } else {
      uint64_t u = 0;
      if (auto [p, ec] = std::from_chars(first, last, u); ec == std::errc() && p == last) return u;
    }
    // 18446744073709551616 overflows the uint64 and lands here, keeping its digits where a double
    // might round them.
    return ExactNumber(text);
  }
  double d = 0;
  auto [p, ec] = std::from_chars(first, last, d);
  std::string shortest;
  // Parsing alone is not enough: "1.50" reads as 1.5, and if that is written back as "1.5" the
  // text differs and is kept exactly.
  if (ec == std::errc() && p == last && AppendDouble(shortest, d) && shortest == text) return d;
  return ExactNumber(text);
}

nlohmann::json Convert(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return nullptr;
    case Kind::kBool:
      return v.AsBool();
    case Kind::kNumber:
      return exactOrNative(v.NumberText());
    case Kind::kString:
      return std::string(v.AsString());
    case Kind::kArray: {
      nlohmann::json out = nlohmann::json::array();
      for (const Value& e : v.elements()) out.push_back(Convert(e));
      return out;
    }
    case Kind::kObject: {
      nlohmann::json out = nlohmann::json::object();
      // Assigning through operator[] lets a later duplicate key overwrite the earlier one; emplace
      // would keep the first.
      for (const auto& m : v.members()) out[std::string(m.key)] = Convert(m.value);
      return out;
    }
  }
  return nullptr;
}

}  // namespace

// The bytes are copied, so `text` need not outlive the call.
nlohmann::json ExactNumber(std::string_view text) {
  return nlohmann::json::binary(std::vector<std::uint8_t>(text.begin(), text.end()),
                                kExactNumberSubtype);
}

nlohmann::json ToNlohmann(const Value& v) { return Convert(v); }

Result<void> WriteValue(Writer& w, const nlohmann::json& v) {
  Write(w, v, 0);
  return w.status();
}

// On an error the partly written text is dropped and only the error is returned.
Result<std::string> Marshal(const nlohmann::json& v, bool escape_html) {
  std::string out;
  Writer w(out, escape_html);
  if (auto r = WriteValue(w, v); !r) return Fail(r.error());
  return out;
}

// The tag must go first, because the tests after it look at the start of the text.
std::string ExceptionText(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    const std::size_t end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  constexpr std::string_view kType = "type must be ", kBut = ", but is ";
  if (text.starts_with(kType)) {
    if (const std::size_t but = text.find(kBut); but != std::string_view::npos) {
      return "expected " + std::string(text.substr(kType.size(), but - kType.size())) + ", got " +
             std::string(text.substr(but + kBut.size()));
    }
  }
  for (const auto& [head, tail] :
       {std::pair<std::string_view, std::string_view>{"key '", "' not found"},
        {"unresolved reference token '", "'"}}) {
    // The strict size test demands a name of at least one character and keeps head and tail from
    // sharing a quote, which would make the length below wrap around.
    if (text.size() > head.size() + tail.size() && text.starts_with(head) && text.ends_with(tail)) {
      return "missing \"" +
             std::string(text.substr(head.size(), text.size() - head.size() - tail.size())) + "\"";
    }
  }
  // Searched for anywhere, as the library puts the parse position before this phrase.
  if (text.find("JSON pointer must be empty or begin with '/'") != std::string_view::npos) {
    return "a JSON pointer must be empty or begin with \"/\"";
  }
  if (text.find("escape character '~' must be followed with '0' or '1'") !=
      std::string_view::npos) {
    return "\"~\" in a JSON pointer must be followed by \"0\" or \"1\"";
  }
  return std::string(text);
}

}  // namespace zvk::json
