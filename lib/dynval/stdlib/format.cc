// format and formatlist: printf-style verbs with flags ("-", "+", " ", "0", "#"), width,
// precision and explicit argument indexes ("%[2]d").
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "lib/base/gofmt.h"
#include "lib/dynval/convert.h"
#include "lib/dynval/json.h"
#include "lib/dynval/stdlib/stdlib.h"
#include "lib/dynval/stdlib/util.h"
#include "lib/vsk/grapheme.h"

namespace zvk::dynval::stdlib {
namespace {

using internal::ArgFail;
using internal::MakeFunction;
using internal::Param;

struct Verb {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  std::int64_t width = -1, precision = -1;
  char verb = 0;
  std::string_view text;  // the whole verb, for messages
};

// The text of v for %v: strings as they are, numbers in their shortest form, other values as
// jsonencode writes them. Capsule values are refused as jsonencode refuses them: they are not
// text, whatever JSON their type writes for other uses.
Result<std::string> DefaultText(const Value& v, bool json) {
  const Type& t = v.Type();
  if (!json && t.IsString()) return v.AsString();
  if (!json && t.IsNumber()) return v.AsNumber().String();
  if (!json && t.IsBool()) return std::string(v.AsBool() ? "true" : "false");
  std::string out;
  if (auto r = AppendPlainJSON(out, v); !r) return std::unexpected(r.error());
  return out;
}

std::string Pad(std::string body, const Verb& vb, bool numeric) {
  const auto len = static_cast<std::int64_t>(vsk::GraphemeCount(body));
  if (vb.width <= len) return body;
  const auto fill = static_cast<std::size_t>(vb.width - len);
  if (vb.minus) return body + std::string(fill, ' ');
  if (vb.zero && numeric) {
    std::size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' '));
    return body.substr(0, sign) + std::string(fill, '0') + body.substr(sign);
  }
  return std::string(fill, ' ') + body;
}

std::string SignPrefix(bool negative, const Verb& vb) {
  if (negative) return "-";
  if (vb.plus) return "+";
  if (vb.space) return " ";
  return "";
}

Result<std::string> FormatInteger(const Number& n, const Verb& vb) {
  if (!n.IsInt()) return Fail("a whole number is required");
  // Digits by repeated division keep every digit of numbers beyond 64 bits.
  int base = vb.verb == 'b' ? 2 : vb.verb == 'o' ? 8 : (vb.verb == 'x' || vb.verb == 'X') ? 16 : 10;
  const char* digits = vb.verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  if (auto u = n.Abs().ToUint64()) {
    std::uint64_t x = *u;
    do {
      out.insert(out.begin(), digits[x % static_cast<std::uint64_t>(base)]);
      x /= static_cast<std::uint64_t>(base);
    } while (x != 0);
  } else if (base == 10) {
    out = n.Abs().String();
  } else {
    // Bases 2, 8 and 16 are exact from the binary mantissa: its top Exponent() bits, then zeros.
    const int bits_per_digit = base == 2 ? 1 : base == 8 ? 3 : 4;
    const Number::Limbs& m = n.Mantissa();
    const std::int64_t e = n.Exponent();
    const std::int64_t total = e + (bits_per_digit - e % bits_per_digit) % bits_per_digit;
    auto bit = [&](std::int64_t k) -> unsigned {  // k-th bit from the most significant end
      k -= total - e;                             // leading padding bits are zero
      if (k < 0 || k >= static_cast<std::int64_t>(Number::kMaxPrecision)) return 0;
      const auto limb = m.size() - 1 - static_cast<std::size_t>(k / 64);
      return static_cast<unsigned>((m[limb] >> (63 - k % 64)) & 1);
    };
    for (std::int64_t k = 0; k < total; k += bits_per_digit) {
      unsigned d = 0;
      for (int b = 0; b < bits_per_digit; ++b) d = d * 2 + bit(k + b);
      out += digits[d];
    }
    out.erase(0, std::min(out.find_first_not_of('0'), out.size() - 1));
  }
  if (vb.precision >= 0 && static_cast<std::int64_t>(out.size()) < vb.precision) {
    out.insert(0, static_cast<std::size_t>(vb.precision) - out.size(), '0');
  }
  if (vb.sharp) {
    if (base == 2) out = "0b" + out;
    if (base == 8) out = "0" + out;
    if (base == 16) out = (vb.verb == 'X' ? "0X" : "0x") + out;
  }
  return SignPrefix(n.IsNegative(), vb) + out;
}

// The decimal digits of a finite number for the float verbs: |n| = 0.<digits> × 10^dp, without
// leading or trailing zeros ("" for zero). They start from the shortest decimal that identifies
// the number, the digits the integer verbs write too, so that 1e400 is a one and 400 zeros
// whichever verb writes it.
struct DecimalDigits {
  std::string digits;
  std::int64_t dp = 0;

  explicit DecimalDigits(const Number& n) {
    const std::string plain = n.Abs().String();
    const std::size_t point = plain.find('.');
    const std::string int_part = plain.substr(0, point);
    digits = int_part + (point == std::string::npos ? "" : plain.substr(point + 1));
    dp = static_cast<std::int64_t>(int_part.size());
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) {
      digits.clear();
      dp = 0;
      return;
    }
    digits.erase(0, first);
    dp -= static_cast<std::int64_t>(first);
    digits.erase(digits.find_last_not_of('0') + 1);
  }

  // Keeps the first `keep` digits, rounding what is dropped to the nearest (ties to even); a
  // carry moves the point.
  void Round(std::int64_t keep) {
    const auto size = static_cast<std::int64_t>(digits.size());
    if (keep >= size) return;
    if (keep < 0) {
      digits.clear();
      return;
    }
    const auto k = static_cast<std::size_t>(keep);
    bool up = digits[k] > '5';
    if (digits[k] == '5') {
      const bool more = digits.find_first_not_of('0', k + 1) != std::string::npos;
      up = more || (k > 0 && (digits[k - 1] - '0') % 2 == 1);
    }
    digits.resize(k);
    if (up) {
      std::size_t i = digits.size();
      while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
      if (i == 0) {
        digits.insert(digits.begin(), '1');
        ++dp;
      } else {
        ++digits[i - 1];
      }
    }
    const std::size_t last = digits.find_last_not_of('0');
    digits.erase(last == std::string::npos ? 0 : last + 1);
  }
};

// Digits `d` (no leading zeros unless zero) with the decimal exponent `x` of the first, written
// with `decimals` digits after the point and an exponent of at least two digits: "1.500000e+03".
std::string WriteExp(std::string d, std::int64_t x, std::int64_t decimals, char e) {
  d.resize(static_cast<std::size_t>(decimals + 1), '0');
  std::string out(1, d[0]);
  if (decimals > 0) out += "." + d.substr(1);
  out += e;
  out += x < 0 ? '-' : '+';
  const std::string xs = std::to_string(x < 0 ? -x : x);
  if (xs.size() < 2) out += '0';
  return out + xs;
}

// Digits `d` with the decimal point `dp` places after the first (value 0.d × 10^dp), written
// with `decimals` digits after the point.
std::string WriteFixed(const std::string& d, std::int64_t dp, std::int64_t decimals) {
  auto digit = [&](std::int64_t i) {
    return i >= 0 && i < static_cast<std::int64_t>(d.size()) ? d[static_cast<std::size_t>(i)] : '0';
  };
  std::string out;
  if (dp <= 0) out = "0";
  for (std::int64_t i = 0; i < dp; ++i) out += digit(i);
  if (decimals > 0) out += '.';
  for (std::int64_t i = 0; i < decimals; ++i) out += digit(dp + i);
  return out;
}

// The float verbs write the number's decimal digits, rounded to the precision asked (ties to
// even), never through a double: %e and %f with 6 digits by default, %g with every digit unless a
// precision is given, switching to an exponent below 1e-4 and from 1e+06 (or from the precision
// when one is given); trailing zeros of %g are dropped.
Result<std::string> FormatFloat(const Number& n, const Verb& vb) {
  if (n.IsInf()) return SignPrefix(n.IsNegative(), vb) + "Inf";
  DecimalDigits x(n);
  std::string body;
  switch (vb.verb) {
    case 'e':
    case 'E': {
      const std::int64_t prec = vb.precision >= 0 ? vb.precision : 6;
      x.Round(prec + 1);
      const std::int64_t exp = x.digits.empty() ? 0 : x.dp - 1;
      body = WriteExp(x.digits.empty() ? "0" : x.digits, exp, prec, vb.verb);
      break;
    }
    case 'f': {
      const std::int64_t prec = vb.precision >= 0 ? vb.precision : 6;
      x.Round(x.dp + prec);
      body = WriteFixed(x.digits, x.dp, prec);
      break;
    }
    default: {  // g, G
      std::int64_t eprec = 6;
      if (vb.precision >= 0) {
        eprec = std::max<std::int64_t>(vb.precision, 1);
        x.Round(eprec);
      }
      if (x.digits.empty()) {
        x.digits = "0";
        x.dp = 1;
      }
      const auto nd = static_cast<std::int64_t>(x.digits.size());
      const std::int64_t exp = x.dp - 1;
      if (exp < -4 || exp >= eprec) {
        body = WriteExp(x.digits, exp, nd - 1, vb.verb == 'G' ? 'E' : 'e');
      } else {
        body = WriteFixed(x.digits, x.dp, std::max<std::int64_t>(nd - x.dp, 0));
      }
      break;
    }
  }
  return SignPrefix(n.IsNegative(), vb) + body;
}

// Formats one argument for one verb.
Result<std::string> FormatOne(const Value& arg, const Verb& vb) {
  if (arg.IsNull()) {
    if (vb.verb == 'v') return std::string("null");
    return Fail("null value cannot be formatted");
  }
  auto as = [&](const Type& t) { return Convert(arg, t); };
  switch (vb.verb) {
    case 'v': {
      auto s = DefaultText(arg, vb.sharp);
      if (!s) return s;
      return Pad(*s, vb, false);
    }
    case 't': {
      auto b = as(Type::Bool());
      if (!b) return Fail(b.error().Message());
      return Pad(b->AsBool() ? "true" : "false", vb, false);
    }
    case 'b':
    case 'd':
    case 'o':
    case 'x':
    case 'X': {
      if ((vb.verb == 'x' || vb.verb == 'X') && arg.Type().IsString()) {
        std::string out;
        for (unsigned char c : arg.AsString()) {
          out += fmt::format(fmt::runtime(vb.verb == 'x' ? "{:02x}" : "{:02X}"), c);
        }
        return Pad(out, vb, false);
      }
      auto n = as(Type::Number());
      if (!n) return Fail(n.error().Message());
      auto s = FormatInteger(n->AsNumber(), vb);
      if (!s) return s;
      return Pad(*s, vb, true);
    }
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G': {
      auto n = as(Type::Number());
      if (!n) return Fail(n.error().Message());
      auto s = FormatFloat(n->AsNumber(), vb);
      if (!s) return s;
      return Pad(*s, vb, true);
    }
    case 's':
    case 'q': {
      auto s = as(Type::String());
      if (!s) return Fail(s.error().Message());
      std::string body = s->AsString();
      if (vb.precision >= 0) {
        std::string cut;
        std::int64_t k = 0;
        vsk::ForEachGrapheme(body, [&](std::string_view g) {
          if (k++ < vb.precision) cut.append(g);
        });
        body = std::move(cut);
      }
      if (vb.verb == 'q') {
        std::string q;
        AppendJSONString(q, body);
        body = std::move(q);
      }
      return Pad(body, vb, false);
    }
    default:
      return Fail(fmt::format("unrecognized format character {} at offset", vb.verb));
  }
}

// Reads a decimal number for a width, precision or index; -1 when there is none.
Result<std::int64_t> ReadNumber(std::string_view& s) {
  std::int64_t n = -1;
  while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
    n = (n < 0 ? 0 : n) * 10 + (s[0] - '0');
    if (n > kMaxFormatOutput)
      return Fail(fmt::format("width or precision larger than {}", kMaxFormatOutput));
    s.remove_prefix(1);
  }
  return n;
}

// Formats `args` (argument k being function argument k + arg_offset) by `fmt_text`.
Result<std::string> Format(std::string_view fmt_text, std::span<const Value> args,
                           std::size_t arg_offset) {
  std::string out;
  std::size_t next = 0;
  bool used_explicit = false;
  std::string_view s = fmt_text;
  while (!s.empty()) {
    std::size_t pct = s.find('%');
    out.append(s.substr(0, pct));
    if (pct == std::string_view::npos) break;
    const std::size_t offset = fmt_text.size() - s.size() + pct;
    s.remove_prefix(pct + 1);
    if (!s.empty() && s[0] == '%') {
      out += '%';
      s.remove_prefix(1);
      continue;
    }
    Verb vb;
    const std::string_view verb_start = s;
    for (bool more = true; more && !s.empty();) {
      switch (s[0]) {
        case '-':
          vb.minus = true;
          break;
        case '+':
          vb.plus = true;
          break;
        case ' ':
          vb.space = true;
          break;
        case '0':
          vb.zero = true;
          break;
        case '#':
          vb.sharp = true;
          break;
        default:
          more = false;
          continue;
      }
      s.remove_prefix(1);
    }
    auto explicit_index = [&]() -> Result<void> {
      if (s.empty() || s[0] != '[') return {};
      s.remove_prefix(1);
      auto n = ReadNumber(s);
      if (!n) return std::unexpected(n.error());
      if (*n < 1 || s.empty() || s[0] != ']') {
        return Fail(fmt::format("invalid argument index at offset {}", offset));
      }
      s.remove_prefix(1);
      next = static_cast<std::size_t>(*n - 1);
      used_explicit = true;
      return {};
    };
    if (auto r = explicit_index(); !r) return std::unexpected(r.error());
    auto w = ReadNumber(s);
    if (!w) return std::unexpected(w.error());
    vb.width = *w;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      auto p = ReadNumber(s);
      if (!p) return std::unexpected(p.error());
      vb.precision = *p < 0 ? 0 : *p;
    }
    if (auto r = explicit_index(); !r) return std::unexpected(r.error());
    if (s.empty()) return Fail(fmt::format("unterminated format verb at offset {}", offset));
    std::size_t vlen = vsk::GraphemeLen(s);
    vb.verb = vlen == 1 ? s[0] : '?';
    vb.text = std::string_view(fmt_text.data() + offset, verb_start.size() - s.size() + vlen + 1);
    s.remove_prefix(vlen);
    if (std::string_view("vtbdoxXeEfgGsq").find(vb.verb) == std::string_view::npos) {
      return Fail(fmt::format("unrecognized format character {} at offset {}",
                              Quote(vb.text.substr(vb.text.size() - vlen)),
                              offset + vb.text.size() - vlen));
    }
    if (next >= args.size()) {
      return Fail(fmt::format("not enough arguments for {} at {}", Quote(vb.text), offset));
    }
    auto one = FormatOne(args[next], vb);
    if (!one) {
      return ArgFail(next + arg_offset, fmt::format("unsupported value for {} at {}: {}",
                                                    Quote(vb.text), offset, one.error().Message()));
    }
    ++next;
    out += *one;
    if (static_cast<std::int64_t>(out.size()) > kMaxFormatOutput) {
      return Fail(fmt::format("the result would be longer than {} bytes", kMaxFormatOutput));
    }
  }
  if (!used_explicit && next < args.size()) {
    return Fail(fmt::format("too many arguments; only {} used by format string", next));
  }
  return out;
}

// The text before the first verb of a format: a prefix of every result.
std::string LiteralPrefix(std::string_view f) {
  std::string out;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out += f[i];
    } else if (i + 1 < f.size() && f[i + 1] == '%') {
      out += '%';
      ++i;
    } else {
      break;
    }
  }
  return out;
}

Result<Value> FormatList(std::span<const Value> args) {
  std::optional<std::int64_t> n;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const Type& t = args[i].Type();
    if (!t.IsList() && !t.IsTuple()) continue;
    std::int64_t len = args[i].LengthInt();
    if (n && *n != len) {
      return ArgFail(i, fmt::format("argument {} has length {}, which is inconsistent with "
                                    "argument {} of length {}",
                                    i, len, i - 1, *n));
    }
    n = len;
  }
  const std::int64_t rows = n.value_or(1);
  std::vector<Value> out;
  for (std::int64_t r = 0; r < rows; ++r) {
    std::vector<Value> row;
    for (std::size_t i = 1; i < args.size(); ++i) {
      const Type& t = args[i].Type();
      row.push_back(t.IsList() || t.IsTuple() ? args[i].AsValueSlice()[static_cast<std::size_t>(r)]
                                              : args[i]);
    }
    auto s = Format(args[0].AsString(), row, 1);
    if (!s) return std::unexpected(s.error());
    out.push_back(StringVal(*s));
  }
  if (out.empty()) return ListValEmpty(Type::String());
  return ListVal(std::move(out));
}

}  // namespace

const Function& FormatFunc() {
  static const Function f =
      MakeFunction({Param("format", Type::String())},
                   Param("args", Type::Dynamic(), {.null = true, .unknown = true}),
                   StaticReturnType(Type::String()),
                   [](std::span<const Value> args, const Type&) -> Result<Value> {
                     for (const Value& a : args.subspan(1)) {
                       // The text before the first verb is known even when an argument is not.
                       if (!a.IsWhollyKnown()) {
                         return UnknownVal(Type::String())
                             .Refine()
                             .StringPrefix(LiteralPrefix(args[0].AsString()))
                             .NewValue();
                       }
                     }
                     auto s = Format(args[0].AsString(), args.subspan(1), 1);
                     if (!s) return std::unexpected(s.error());
                     return StringVal(*s);
                   });
  return f;
}

const Function& FormatListFunc() {
  static const Function f = MakeFunction(
      {Param("format", Type::String())}, Param("args", Type::Dynamic(), {.null = true}),
      StaticReturnType(Type::List(Type::String())),
      [](std::span<const Value> args, const Type&) { return FormatList(args); });
  return f;
}

}  // namespace zvk::dynval::stdlib
