/*
 * Renders strings, lists and durations in Go's notation and parses durations back. Quote decodes
 * one character at a time with utf8proc and lets IsPrint choose between copying and escaping.
 * FormatDuration fills its buffer from the end towards the front, so the digit helpers take a
 * start index and return a lower one. ParseDuration adds up number and unit groups in unsigned
 * nanoseconds and reports bad input as an Error quoting the whole original text.
 */
#include "lib/base/gofmt.h"

#include <utf8proc.h>

#include <cstdint>
#include <limits>

namespace zvk {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 character; returns its length, or 0 for an invalid byte.
size_t DecodeRune(std::string_view s, char32_t* out) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                            static_cast<utf8proc_ssize_t>(s.size()), &cp);
  // utf8proc reports invalid input as a negative result; `*out` is then left as it was.
  if (n <= 0) return 0;
  *out = static_cast<char32_t>(cp);
  return static_cast<size_t>(n);
}

}  // namespace

// Letters, marks, numbers, punctuation and symbols count as printable. The ASCII space is the only
// separator accepted, so U+00A0 gets escaped, as do control, format and unassigned characters.
bool IsPrint(char32_t r) {
  if (r == U' ') return true;
  if (r > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t r = c;
    size_t n = 1;
    if (c >= 0x80) {
      n = DecodeRune(s.substr(i), &r);
      // Only the one bad byte is escaped and decoding resumes at the next, so valid text after it
      // survives.
      if (n == 0) {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
        ++i;
        continue;
      }
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      // Copies the original bytes, so a multi-byte character stays as it was.
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7f) {
            out += "\\x";
            out.push_back(kHex[(r >> 4) & 15]);
            out.push_back(kHex[r & 15]);
          } else if (r < 0x10000) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 15]);
          } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 15]);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

// Items are joined as they are, so one containing a space cannot be told from two. An empty list
// gives "[]".
std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

std::string QuoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += Quote(items[i]);
  }
  out.push_back(']');
  return out;
}

namespace {

// Writes the fraction of v/10^prec into the tail of buf, omitting trailing zeros (and the
// decimal point when the fraction is zero). Returns the new start and v / 10^prec.
size_t FmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t* nv) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Stays true from the first nonzero digit on, counted from the right. For 1500 with prec 3,
    // the two zeros are skipped, 5 and the point are written, and 1 is left as the whole part.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>(digit + '0');
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *nv = v;
  return w;
}

// Writes v in decimal so that it ends just before index w and returns the index of its first
// digit. Zero needs its own branch because the loop would write nothing.
size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>(v % 10 + '0');
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The longest result, "-2562047h47m16.854775808s", takes 25 characters.
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude does not fit in
  // int64_t.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // Below one second a single smaller unit is used; from one second on, the value is split into
  // hours, minutes and seconds.
  if (u < 1000000000ull) {
    int prec;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ull) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ull) {
      prec = 3;
      // "µs" is two bytes in UTF-8.
      buf[--w] = '\xb5';
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec, &u);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9, &u);
    // u now holds whole seconds. For 2h that is 7200: 0s is written, then 120 minutes give 0m,
    // then 2h.
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Fail("time: invalid duration " + Quote(orig)); };
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; the sign is already removed, so "-0" passes
  // too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  // The magnitude of the most negative int64_t, one more than the largest positive value. The sign
  // is applied last, so the sum may reach this limit.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    // Only the first group can fail here, because a unit ends only at a dot, a digit or the end of
    // the text.
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before multiplying, as the product could wrap; the flag stays set whatever v
      // becomes afterwards.
      if (v > kMax / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) overflow = true;
      ++i;
    }
    if (overflow) return invalid();
    bool pre = i != 0;
    s.remove_prefix(i);
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      i = 0;
      bool fover = false;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (!fover) {
          // Keeps f * 10 + 9 within int64_t. scale stops growing together with f, so f / scale
          // stays the fraction read so far.
          if (f > (std::numeric_limits<int64_t>::max() - 9) / 10) {
            fover = true;  // further digits cannot change the result in a meaningful way
          } else {
            f = f * 10 + static_cast<uint64_t>(s[i] - '0');
            scale *= 10;
          }
        }
        ++i;
      }
      post = i != 0;
      s.remove_prefix(i);
    }
    // Rejects a lone point, as in ".s"; digits on either side of it are enough.
    if (!pre && !post) return invalid();
    i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Fail("time: missing unit in duration " + Quote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") unit = 1000;
    else if (u == "ms") unit = 1000000;
    else if (u == "s") unit = 1000000000;
    else if (u == "m") unit = 60ull * 1000000000;
    else if (u == "h") unit = 3600ull * 1000000000;
    else return Fail("time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
    // Dividing the limit avoids an overflowing product: for hours, v may be at most 2562047.
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5s", f is 5 and scale is 10, which adds 500000000 to the 1000000000 already in v.
      // The cast drops anything below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    d += v;
    if (d > kMax) return invalid();
  }
  // Subtracting 1 before the cast and again after negating lets d = 2^63 become INT64_MIN without
  // signed overflow.
  if (neg) return std::chrono::nanoseconds(-static_cast<int64_t>(d - 1) - 1);
  // A positive result has one value less of room, so exactly 2^63 is rejected here.
  if (d > kMax - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

}  // namespace zvk
