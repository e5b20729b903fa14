#include "lib/vsk/vsksyntax/literal_check.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/json/writer.h"

namespace zvk::vsk::vsksyntax {
namespace {

// Containers nested deeper than this are left to the parser (it counts other levels too).
constexpr int kMaxDepth = 32;
// Number literals longer than this are left to the parser, which checks their range: digits with
// an optional fraction up to this length are always within the range of numbers.
constexpr size_t kMaxNumberBytes = 64;

// Bytes of a quoted string's text that need a closer look: the quote, a backslash, the first
// byte of a template sequence, control bytes other than tab and non-ASCII bytes.
constexpr std::array<bool, 256> kQuotedStops = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = c != '\t';
  for (int c = 0x7F; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = t['$'] = t['%'] = true;
  return t;
}();

// Reads src byte by byte, as the scanner would cut it into tokens, for the few kinds of token the
// shape has: spaces and tabs between them, line ends ("\n" or "\r\n"), the punctuation of tuples
// and objects, numbers, names and quoted strings. A number or a name must end at one of the bytes
// that can follow it here, so that it is the whole token the scanner would make.
class checker {
 public:
  explicit checker(std::string_view src) : p_(src.data()), end_(src.data() + src.size()) {}

  bool Whole() {
    skipSpace(true);
    if (!value(0, false)) return false;
    skipSpace(true);
    return p_ == end_;
  }

 private:
  // Skips spaces and tabs, and line ends ("\n", "\r\n") too when newlines is true.
  void skipSpace(bool newlines) {
    while (p_ < end_) {
      const char c = *p_;
      if (c == ' ' || c == '\t' || (newlines && c == '\n')) {
        ++p_;
      } else if (newlines && c == '\r' && end_ - p_ >= 2 && p_[1] == '\n') {
        p_ += 2;
      } else {
        return;
      }
    }
  }
  // Consumes a line end at p_, if there is one.
  bool lineEnd() {
    if (p_ < end_ && *p_ == '\n') {
      ++p_;
      return true;
    }
    if (end_ - p_ >= 2 && p_[0] == '\r' && p_[1] == '\n') {
      p_ += 2;
      return true;
    }
    return false;
  }
  // Whether the byte at p_ (or the end) can follow a number or a name that is a value.
  bool atValueEnd() const {
    if (p_ == end_) return true;
    switch (*p_) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
      case ',':
      case ']':
      case '}':
        return true;
      default:
        return false;
    }
  }
  static bool letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  // The name at p_ ([A-Za-z_][A-Za-z0-9_-]*), consumed; empty when none starts there.
  std::string_view name() {
    const char* start = p_;
    if (p_ == end_ || !letter(*p_)) return {};
    ++p_;
    while (p_ < end_ && (letter(*p_) || digit(*p_) || *p_ == '-')) ++p_;
    return std::string_view(start, static_cast<size_t>(p_ - start));
  }

  // One value at p_. newlines: whether newlines are significant where it stands (in an object),
  // so that one cannot come before the value.
  bool value(int depth, bool newlines) {
    skipSpace(!newlines);
    if (p_ == end_) return false;
    switch (*p_) {
      case '-':
        ++p_;
        return p_ < end_ && digit(*p_) && number();
      case '"':
        return quoted();
      case '[':
        return depth < kMaxDepth && tuple(depth + 1);
      case '{':
        return depth < kMaxDepth && object(depth + 1);
      default:
        break;
    }
    if (digit(*p_)) return number();
    const std::string_view word = name();
    return (word == "true" || word == "false" || word == "null") && atValueEnd();
  }

  // Digits with an optional fraction, ending where a value may end.
  bool number() {
    const char* start = p_;
    while (p_ < end_ && digit(*p_)) ++p_;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    return static_cast<size_t>(p_ - start) <= kMaxNumberBytes && atValueEnd();
  }

  // A quoted string without template sequences ("${" and "%{", escaped ones too), line ends or
  // other control bytes but tabs, with only the escapes that always decode (\n, \r, \t, \", \\)
  // and valid UTF-8.
  bool quoted() {
    const auto* p = reinterpret_cast<const unsigned char*>(p_ + 1);
    const auto* end = reinterpret_cast<const unsigned char*>(end_);
    for (;;) {
      while (p < end && !kQuotedStops[*p]) ++p;
      if (p == end) return false;
      const unsigned char c = *p;
      if (c == '"') {
        p_ = reinterpret_cast<const char*>(p + 1);
        return true;
      }
      if (c == '\\') {
        if (end - p < 2) return false;
        switch (p[1]) {
          case 'n':
          case 'r':
          case 't':
          case '"':
          case '\\':
            p += 2;
            continue;
          default:
            return false;
        }
      }
      if (c == '$' || c == '%') {
        if (end - p >= 2 && p[1] == '{') return false;
        ++p;
        continue;
      }
      if (c < 0x80) return false;  // a control byte
      const size_t n = json::ValidUTF8Sequence(
          std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p)), 0);
      if (n == 0) return false;
      p += n;
    }
  }

  // Inside brackets newlines do not count. ("for" first, which would make a for expression, is no
  // value here.)
  bool tuple(int depth) {
    ++p_;  // "["
    for (;;) {
      skipSpace(true);
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (!value(depth, false)) return false;
      skipSpace(true);
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  // Inside braces newlines count: an item ends with a comma or a newline, and none may stand
  // between a key and its "=" or ":", or between those and the value.
  bool object(int depth) {
    ++p_;  // "{"
    for (bool first = true;; first = false) {
      skipSpace(true);
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ == '"') {
        if (!quoted()) return false;
      } else {
        const std::string_view key = name();
        if (key.empty() || (first && key == "for")) return false;
      }
      skipSpace(false);
      if (p_ == end_ || (*p_ != '=' && *p_ != ':')) return false;
      ++p_;
      skipSpace(false);
      if (p_ == end_ || *p_ == '\n' || *p_ == '\r' || !value(depth, true)) return false;
      skipSpace(false);
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ == ',') {
        ++p_;
      } else if (!lineEnd()) {
        return false;
      }
    }
  }

  const char* p_;
  const char* end_;
};

}  // namespace

bool IsPlainLiteralExpression(std::string_view src) { return checker(src).Whole(); }

}  // namespace zvk::vsk::vsksyntax
