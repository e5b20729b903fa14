/*
 * Appends JSON text to a string owned by the caller. The free functions format one string or
 * number and know nothing of its surroundings; the Writer calls them and adds commas, colons and
 * line breaks. Its value methods first go through BeforeValue, which picks the separator from a
 * stack with one flag per open container and from a flag set by Key. Callers must therefore write
 * a key before each member's value and close containers in reverse order of opening.
 */
#include "lib/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace zvk::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Per byte: kStop for bytes that are always escaped or start a multi-byte sequence, kHtml for
// those escaped only with HTML escaping on. Plain bytes (0) are copied in runs.
constexpr std::uint8_t kStop = 1, kHtml = 2;
// The two classes are separate bits, so AppendString can choose with one mask whether HTML
// characters stop the scan. Byte 0x7f is plain.
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') t[c] = kStop;
    if (c == '<' || c == '>' || c == '&') t[c] = kHtml;
  }
  return t;
}();

// Expects a NaN or an infinity; it does not test for finite values.
std::string_view NonFiniteName(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// The peers' float form: 'f' formatting except for magnitudes below 1e-6 or from 1e21, which
// use exponent form with a two-digit negative exponent shortened ("1e-07" -> "1e-7").
template <class T>
Result<void> AppendFloating(std::string& out, T v) {
  if (!std::isfinite(v)) {
    return Fail("json: unsupported value: " + std::string(NonFiniteName(static_cast<double>(v))));
  }
  T a = std::fabs(v);
  // Zero is kept out of exponent form. The bounds are cast to T because the float nearest 1e-6 is
  // slightly below the double 1e-6 and would otherwise get an exponent.
  bool exp_form = a != 0 && (a < static_cast<T>(1e-6) || a >= static_cast<T>(1e21));
  // Fixed form is limited to magnitudes from 1e-6 to below 1e21, so no result comes near 64
  // characters; 1e300 in fixed form would need 301.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(res.ptr - buf);
  // For "1e-07" n is 5: the "7" moves over the "0" and n becomes 4. "1e-10" has a "1" there and
  // stays. Positive exponents start at 21, so they have no leading zero.
  if (exp_form && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return {};
}

}  // namespace

// Length of the valid UTF-8 sequence starting at s[i] (s[i] >= 0x80), or 0 when the bytes there
// do not form one (overlong forms, surrogates and code points above U+10FFFF are invalid).
size_t ValidUTF8Sequence(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  size_t n;
  // These bounds apply to the second byte only. E0 and F0 raise the lower one to exclude overlong
  // forms; ED lowers the upper one to exclude surrogates, and F4 to stay within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below, which would otherwise run past the end on a truncated
  // sequence.
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return n;
}

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  const std::uint8_t stop = escape_html ? (kStop | kHtml) : kStop;
  // Bytes from `start` up to `i` are scanned and go out unchanged. Each escape first flushes that
  // run, then moves `start` past the bytes it replaced.
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((kByteClass[c] & stop) == 0) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      start = ++i;
      continue;
    }
    size_t n = ValidUTF8Sequence(s, i);
    if (n == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      // Only one byte is skipped, so the next is judged afresh and may begin a valid sequence.
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.data() + start, i - start);
      out += "\\u202";
      // The low four bits of A8 and A9 are 8 and 9, the last digit of the escape.
      out.push_back(kHex[static_cast<unsigned char>(s[i + 2]) & 15]);
      i += n;
      start = i;
      continue;
    }
    // A valid sequence joins the pending run and is copied with it later.
    i += n;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

Result<void> AppendDouble(std::string& out, double v) { return AppendFloating(out, v); }
Result<void> AppendFloat(std::string& out, float v) { return AppendFloating(out, v); }

void AppendInt(std::string& out, int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void Writer::BeforeValue() {
  // Key has already written the comma and marked the member, so its value adds neither.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_->push_back(',');
    has_items_.back() = true;
    NewLine(has_items_.size());
  }
}

void Writer::NewLine(size_t depth) {
  if (indent_.empty()) return;
  out_->push_back('\n');
  for (size_t i = 0; i < depth; ++i) out_->append(indent_);
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_->push_back('{');
  // Pushed after BeforeValue, because the new object is itself an item of the enclosing container,
  // whose flag must be on top until then.
  has_items_.push_back(false);
  return *this;
}

Writer& Writer::EndObject() {
  // The bracket gets its own line, one level further out, only if something was written; an empty
  // object stays "{}". The checks for an empty stack keep back() and pop_back() off an empty
  // vector.
  if (!has_items_.empty() && has_items_.back()) NewLine(has_items_.size() - 1);
  out_->push_back('}');
  if (!has_items_.empty()) has_items_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_->push_back('[');
  has_items_.push_back(false);
  return *this;
}

Writer& Writer::EndArray() {
  if (!has_items_.empty() && has_items_.back()) NewLine(has_items_.size() - 1);
  out_->push_back(']');
  if (!has_items_.empty()) has_items_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view name) {
  BeforeValue();
  AppendString(*out_, name, html_);
  out_->push_back(':');
  if (!indent_.empty()) out_->push_back(' ');
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(*out_, s, html_);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  AppendInt(*out_, v);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  AppendUint(*out_, v);
  return *this;
}

Writer& Writer::Double(double v) {
  BeforeValue();
  if (auto r = AppendDouble(*out_, v); !r) {
    // This is the member Fail, which keeps the first error, not the function that builds a Result.
    Fail(r.error());
    out_->append("null");  // keeps the text well-formed; the error says it is unusable
  }
  return *this;
}

Writer& Writer::Float(float v) {
  BeforeValue();
  if (auto r = AppendFloat(*out_, v); !r) {
    Fail(r.error());
    out_->append("null");
  }
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_->append(v ? "true" : "false");
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_->append("null");
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  out_->append(json);
  return *this;
}

}  // namespace zvk::json
