/*
 * Turns the text of string and number literals into values and supplies the UTF-8 decoding and
 * character classes behind that. Both unquote entry points share DoUnquote, which checks the outer
 * quotes, returns plain text at once, and otherwise walks the content, passing characters and
 * escapes to UnquoteChar and copying legacy interpolations itself. ParseInt builds the number
 * digit by digit and checks underscores at the end; ParseFloat relies on the standard library. Bad
 * literals come back as failed results.
 */
#include "lib/vsklegacy/strconv/strconv.h"

#include <unicode/uchar.h>
#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "lib/base/gofmt.h"

namespace zvk::vsklegacy::strconv {

int HexVal(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

const Error ErrSyntax("invalid syntax");

// Reads s[0] unchecked, so s must not be empty. A failed decode still has size 1, which lets loops
// that advance by size make progress through invalid bytes.
Rune DecodeRune(std::string_view s) {
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  utf8proc_int32_t r = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                            static_cast<utf8proc_ssize_t>(std::min<size_t>(s.size(), 4)), &r);
  if (n <= 0 || r < 0) return {kRuneError, 1};
  return {static_cast<char32_t>(r), static_cast<int>(n)};
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values above 10FFFF have no UTF-8 form, so U+FFFD is written in their place.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(r), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool IsLetter(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  // Combining marks are in none of these categories: an accent written as its own code point, such
  // as U+0301, is not a letter.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_ND;
}

bool IsSpace(char32_t r) {
  if ((r >= '\t' && r <= '\r') || r == ' ' || r == 0x85) return true;
  if (r < 0xA0) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a == b) return true;
  while (!a.empty() && !b.empty()) {
    // Each side advances by its own size, since characters that fold alike can differ in length: k
    // is one byte, the Kelvin sign U+212A three.
    Rune ra = DecodeRune(a), rb = DecodeRune(b);
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
    if (ra.r == rb.r) continue;
    if (u_foldCase(static_cast<UChar32>(ra.r), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(rb.r), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  return a.empty() && b.empty();
}

namespace {

// Decodes one character or escape of a double-quoted literal at the start of s, appending it to
// out and returning the bytes consumed, or 0 when it is not allowed.
size_t UnquoteChar(std::string_view s, bool legacy, std::string& out) {
  char c = s[0];
  if (c == '"') return 0;
  if (static_cast<unsigned char>(c) >= 0x80) {
    Rune r = DecodeRune(s);
    // An invalid byte is replaced, not copied: one byte is consumed and the three bytes of U+FFFD
    // are appended.
    AppendRune(out, r.r);
    return static_cast<size_t>(r.size);
  }
  if (c != '\\') {
    out.push_back(c);
    return 1;
  }
  if (s.size() < 2) return 0;
  char e = s[1];
  switch (e) {
    case 'a':
      out.push_back('\a');
      return 2;
    case 'b':
      out.push_back('\b');
      return 2;
    case 'f':
      out.push_back('\f');
      return 2;
    case 'n':
      out.push_back('\n');
      return 2;
    case 'r':
      out.push_back('\r');
      return 2;
    case 't':
      out.push_back('\t');
      return 2;
    case 'v':
      out.push_back('\v');
      return 2;
    case '\\':
      out.push_back('\\');
      return 2;
    case '"':
      out.push_back('"');
      return 2;
    case 'x':
    case 'u':
    case 'U': {
      size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < 2 + n) return 0;
      std::uint32_t v = 0;
      for (size_t i = 0; i < n; ++i) {
        int d = HexVal(static_cast<unsigned char>(s[2 + i]));
        if (d < 0) return 0;
        v = v << 4 | static_cast<std::uint32_t>(d);
      }
      if (e == 'x') {
        out.push_back(static_cast<char>(v));
      } else {
        if (v > 0x10FFFF) return 0;
        // In legacy mode a surrogate escape is accepted and AppendRune turns it into U+FFFD; the
        // standard rules refuse it.
        if (!legacy && v >= 0xD800 && v <= 0xDFFF) return 0;
        AppendRune(out, v);
      }
      return 2 + n;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      if (s.size() < 4) return 0;
      unsigned v = 0;
      for (size_t i = 1; i < 4; ++i) {
        if (s[i] < '0' || s[i] > '7') return 0;
        v = v * 8 + static_cast<unsigned>(s[i] - '0');
      }
      // Three octal digits reach 511, but one byte holds at most 255, which is \377.
      if (v > 255) return 0;
      out.push_back(static_cast<char>(v));
      return 4;
    }
    default:
      return 0;
  }
}

// Guards the shortcut for literals without escapes: text with invalid bytes has to take the slow
// path, where they become U+FFFD.
bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.r == kRuneError && r.size == 1 && s.substr(0, 3) != "\xEF\xBF\xBD") return false;
    s.remove_prefix(static_cast<size_t>(r.size));
  }
  return true;
}

Result<std::string> DoUnquote(std::string_view s, bool legacy) {
  size_t n = s.size();
  // The length test stops a lone quote from counting as both the opening and the closing one.
  if (n < 2 || s[0] != '"' || s[n - 1] != '"') return Fail(ErrSyntax);
  std::string_view in = s.substr(1, n - 2);
  bool has_nl = in.find('\n') != std::string_view::npos;
  bool has_bs = in.find('\\') != std::string_view::npos;
  bool has_q = in.find('"') != std::string_view::npos;
  if (legacy) {
    bool has_dollar = in.find('$') != std::string_view::npos;
    // An early exit for plain text. When a '$' is present the loop below decides, because a line
    // feed inside ${...} is kept and one outside fails.
    if (!has_dollar && in.find('{') == std::string_view::npos && has_nl) return Fail(ErrSyntax);
    if (!has_bs && !has_q && !has_dollar) return std::string(in);
  } else {
    if (has_nl) return Fail(ErrSyntax);
    if (!has_bs && !has_q && ValidUTF8(in)) return std::string(in);
  }
  std::string out;
  out.reserve(3 * in.size() / 2);
  size_t i = 0;
  while (i < in.size()) {
    if (legacy && in.compare(i, 2, "${") == 0) {
      // An interpolation is copied verbatim up to its matching closing brace.
      out += "${";
      i += 2;
      // Counts open braces: ${a{b}} goes 1, 2, 1, 0 and ends at the last brace. Quotes, escapes
      // and line feeds on the way are copied unchanged.
      int depth = 1;
      while (i < in.size()) {
        Rune r = DecodeRune(in.substr(i));
        if (r.r == kRuneError) return Fail(ErrSyntax);
        out.append(in.substr(i, static_cast<size_t>(r.size)));
        i += static_cast<size_t>(r.size);
        if (r.r == '{') ++depth;
        if (r.r == '}' && --depth == 0) break;
      }
      if (depth != 0) return Fail(ErrSyntax);
      continue;
    }
    if (in[i] == '\n') return Fail(ErrSyntax);
    size_t used = UnquoteChar(in.substr(i), legacy, out);
    if (used == 0) return Fail(ErrSyntax);
    i += used;
  }
  return out;
}

Error NumError(std::string_view s, std::string_view why) {
  return Error(fmt::format("parsing {}: {}", Quote(s), why));
}

// saw holds the kind of the last character: '^' at the start, '0' for a digit or base prefix, '_'
// for an underscore, '!' for anything else. An underscore needs '0' before it and a digit after
// it, so 1_000 and 0x_1F pass, while _1, 1__0 and 1_ fail.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

Result<std::string> Unquote(std::string_view s) { return DoUnquote(s, true); }
Result<std::string> UnquoteStandard(std::string_view s) { return DoUnquote(s, false); }

Result<std::int64_t> ParseInt(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) return Fail(NumError(text, "invalid syntax"));
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Fail(NumError(text, "invalid syntax"));
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character behind it. A bare "0x" is therefore read as octal,
    // where the x fails as a digit.
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
      if (s.empty()) return 0;
    }
  }
  std::uint64_t n = 0;
  bool underscores = false;
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d = HexVal(static_cast<unsigned char>(c));
    if (d < 0 || static_cast<unsigned>(d) >= base) return Fail(NumError(text, "invalid syntax"));
    // Tests before multiplying, so n * base + d cannot overflow. Near the positive limit
    // 9223372036854775807, n = 922337203685477580 may take the digit 7, but for 8 the quotient is
    // 922337203685477579 and the text is out of range.
    if (n > (limit - static_cast<std::uint64_t>(d)) / base) {
      return Fail(NumError(text, "value out of range"));
    }
    n = n * base + static_cast<std::uint64_t>(d);
  }
  // Takes the full text, not s, because the stripped prefix counts as a digit before an
  // underscore.
  if (underscores && !UnderscoreOK(text)) return Fail(NumError(text, "invalid syntax"));
  // The magnitude 2^63 does not fit a positive int64, so it is mapped to the minimum instead of
  // being negated.
  if (neg)
    return n == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(n);
  return static_cast<std::int64_t>(n);
}

Result<double> ParseFloat(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars also accepts words such as inf and nan; the character set keeps them out. Text left
  // over, as in "1e", fails the end test.
  bool digits_only = s.find_first_not_of("+-.0123456789eE") == std::string_view::npos;
  if (end != s.data() + s.size() || !digits_only ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Fail(NumError(s, "invalid syntax"));
  }
  // from_chars reports overflow and underflow alike and leaves v unset, so strtod tells them
  // apart: 1e400 becomes infinity and fails, 1e-400 becomes 0.
  if (ec == std::errc::result_out_of_range) {
    // Overflow fails; underflow rounds towards zero as the nearest double does.
    std::string text(s);
    v = std::strtod(text.c_str(), nullptr);
    if (std::isinf(v)) return Fail(NumError(s, "value out of range"));
  }
  return v;
}

}  // namespace zvk::vsklegacy::strconv
