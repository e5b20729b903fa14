/*
 * Builds, copies and prints the tagged values of log pairs. Output takes one of three routes: a
 * plain default text, a printf-style formatter that adds flags, width and precision and falls back
 * on the default text, or a JSON writer that reports what it cannot represent through a status.
 * The routes switch on the kind, read the matching field and handle lists by recursion. The
 * constructors here and Own put data into shared storage; the raw pointer or view inside the value
 * then refers to that storage, which copies of the value share.
 */
#include "lib/mvlog/value.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "lib/base/gofmt.h"

namespace zvk::mvlog {
namespace {

using Kind = Value::Kind;

void AppendU64(std::string& out, uint64_t v, int base) {
  // Base 2 needs up to 64 digits, so the conversion cannot run out of room and its error code is
  // not checked.
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  out.append(buf, r.ptr);
}

void AppendI64(std::string& out, int64_t v) {
  // The longest output is 20 characters, for the lowest int64_t.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Shortest round-trip form with exponent form for exponents below -4 or from 6 ("1e+06",
// "1.5e-05", "123456", "0.0001"), the default text form of floating-point numbers.
template <class T>
void AppendShortestG(std::string& out, T v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // The scientific form is written first to learn the decimal exponent: 123456 gives
  // "1.23456e+05", so exponent 5 selects the fixed form, while 1000000 gives "1e+06" and is kept.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  int exp = 0;
  size_t e = sci.rfind('e');
  // from_chars accepts a minus but no plus sign, so a "+" has to be skipped.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    out.append(sci);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void AppendComplex(std::string& out, std::complex<double> c) {
  out.push_back('(');
  AppendShortestG(out, c.real());
  double im = c.imag();
  if (std::isnan(im)) {
    out += "+NaN";
  } else {
    // signbit instead of a comparison with 0: -0 prints its own minus, and a comparison would give
    // "+-0".
    if (!std::signbit(im) && !std::isinf(im)) out.push_back('+');
    AppendShortestG(out, im);  // "+Inf" carries its sign
  }
  out += "i)";
}

void AppendPointer(std::string& out, const void* p) {
  if (p == nullptr) {
    out += "<nil>";
    return;
  }
  out += "0x";
  AppendU64(out, reinterpret_cast<uintptr_t>(p), 16);
}

// These names appear in %T output and in the notes Sprintf writes for unfit or extra arguments.
// Without a default case, a compiler can warn when a new kind has no name.
std::string_view TypeName(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint";
    case Kind::kFloat64:
      return "float64";
    case Kind::kFloat32:
      return "float32";
    case Kind::kComplex:
      return "complex128";
    case Kind::kText:
      return "string";
    case Kind::kError:
      return "error";
    case Kind::kDuration:
      return "duration";
    case Kind::kList:
      return "list";
    case Kind::kHex:
      return "mvlog.Hex";
    case Kind::kOctal:
      return "mvlog.Octal";
    case Kind::kBinary:
      return "mvlog.Binary";
    case Kind::kQuote:
      return "mvlog.Quote";
    case Kind::kFormat:
      return "mvlog.Format";
    case Kind::kStacktrace:
      return "mvlog.CapturedStacktrace";
    case Kind::kObject:
      return "object";
    case Kind::kFunc:
      return "func";
  }
  return "unknown";
}

// The kinds whose number is stored in the signed field. A duration counts as one, in nanoseconds.
bool IsSigned(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt:
    case Kind::kDuration:
    case Kind::kHex:
    case Kind::kOctal:
    case Kind::kBinary:
      return true;
    default:
      return false;
  }
}

bool IsInteger(const Value& v) { return IsSigned(v) || v.kind() == Kind::kUint; }
bool IsFloat(const Value& v) { return v.kind() == Kind::kFloat64 || v.kind() == Kind::kFloat32; }
// Meant for the two float kinds only. Widening a float to double is exact.
double FloatOf(const Value& v) {
  return v.kind() == Kind::kFloat32 ? static_cast<double>(v.float32()) : v.float64();
}

// A text that can stand for the value under %s and %q: texts, errors, objects.
bool TextOf(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Kind::kText:
    case Kind::kQuote:
    case Kind::kStacktrace:
      out.append(v.text());
      return true;
    case Kind::kError:
    case Kind::kObject:
    // A duration passes IsInteger as well, so the order of the tests in FormatOne decides: %x
    // takes it as a number, %q as text.
    case Kind::kDuration:
      AppendText(out, v);
      return true;
    // Nothing has been appended in this case, so %s can go on with the same string.
    default:
      return false;
  }
}

void AppendRune(std::string& out, uint32_t r) {
  // Surrogates and numbers beyond the Unicode range have no valid UTF-8 form and become the
  // replacement character.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // 0xE9 splits into 3 and 0x29, which gives the bytes C3 A9.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// The parsed options of one verb. -1 marks an absent width or precision, because a precision of 0
// has its own meaning.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
};

// Pads `s` to the verb's width; zero padding goes after a sign.
void Pad(std::string& out, std::string_view s, const Spec& sp, bool numeric) {
  size_t w = sp.width < 0 ? 0 : static_cast<size_t>(sp.width);
  if (s.size() >= w) {
    out.append(s);
    return;
  }
  size_t fill = w - s.size();
  // Left alignment wins over zero padding, since zeros after the digits would change the number.
  if (sp.minus) {
    out.append(s);
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // "-42" with width 6 becomes "-00042".
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
      out.push_back(s[0]);
      s.remove_prefix(1);
    }
    out.append(fill, '0');
    out.append(s);
  } else {
    out.append(fill, ' ');
    out.append(s);
  }
}

// Marks a verb that does not fit its argument while still showing the value: %d with the text hi
// gives "%!d(string=hi)".
void BadVerb(std::string& out, char verb, const Value& v) {
  out += "%!";
  out.push_back(verb);
  out.push_back('(');
  if (v.kind() == Kind::kNull) {
    out += "<nil>";
  } else {
    out.append(TypeName(v));
    out.push_back('=');
    AppendText(out, v);
  }
  out.push_back(')');
}

void FormatInteger(std::string& out, const Value& v, char verb, const Spec& sp) {
  bool neg = IsSigned(v) && v.int_value() < 0;
  // Negating as unsigned also gives the right magnitude for the lowest int64_t, where a signed
  // negation would overflow.
  uint64_t mag = IsSigned(v) ? (neg ? 0 - static_cast<uint64_t>(v.int_value())
                                    : static_cast<uint64_t>(v.int_value()))
                             : v.uint_value();
  std::string s;
  if (neg) {
    s.push_back('-');
  } else if (sp.plus) {
    s.push_back('+');
  } else if (sp.space) {
    s.push_back(' ');
  }
  switch (verb) {
    case 'x':
    case 'X': {
      if (sp.sharp) s += verb == 'x' ? "0x" : "0X";
      // Remembers where the digits start, so that upper-casing leaves the sign and prefix alone.
      size_t at = s.size();
      AppendU64(s, mag, 16);
      if (verb == 'X') {
        for (size_t i = at; i < s.size(); ++i) {
          if (s[i] >= 'a' && s[i] <= 'f') s[i] = static_cast<char>(s[i] - 'a' + 'A');
        }
      }
      break;
    }
    case 'o':
      if (sp.sharp) s.push_back('0');
      AppendU64(s, mag, 8);
      break;
    case 'b':
      AppendU64(s, mag, 2);
      break;
    default:
      AppendU64(s, mag, 10);
  }
  Pad(out, s, sp, true);
}

void FormatFloat(std::string& out, double d, char verb, const Spec& sp, bool is32) {
  std::string s;
  // Negative numbers, -0 included, bring their own minus.
  if (!std::isnan(d) && !std::signbit(d)) {
    if (sp.plus)
      s.push_back('+');
    else if (sp.space)
      s.push_back(' ');
  }
  if (!std::isfinite(d)) {
    if (std::isnan(d)) {
      s += "NaN";
    } else {
      // With the plus flag the sign is already in s.
      s += d > 0 ? (sp.plus ? "Inf" : "+Inf") : "-Inf";
    }
    // Infinities and NaN are padded with spaces, even when the zero flag is set.
    Spec nz = sp;
    nz.zero = false;
    Pad(out, s, nz, false);
    return;
  }
  int prec = sp.prec;
  switch (verb) {
    case 'f':
    case 'F':
      s += fmt::format("{:.{}f}", d, prec < 0 ? 6 : prec);
      break;
    case 'e':
      s += fmt::format("{:.{}e}", d, prec < 0 ? 6 : prec);
      break;
    case 'E':
      s += fmt::format("{:.{}E}", d, prec < 0 ? 6 : prec);
      break;
    default:  // g, G, v
      if (prec < 0) {
        // The shortest form depends on the type: a float 0.1 prints as "0.1", but widened to
        // double it would print as "0.10000000149011612".
        if (is32) {
          AppendShortestG(s, static_cast<float>(d));
        } else {
          AppendShortestG(s, d);
        }
      } else {
        // Precision counts significant digits here, so 0 is raised to 1.
        s += fmt::format("{:.{}g}", d, prec == 0 ? 1 : prec);
      }
      if (verb == 'G') {
        // d is finite at this point, so an "e" can only be the exponent mark.
        for (char& c : s) {
          if (c == 'e') c = 'E';
        }
      }
  }
  Pad(out, s, sp, true);
}

void FormatOne(std::string& out, const Value& v, char verb, const Spec& sp) {
  if (verb == 'T') {
    Pad(out, TypeName(v), sp, false);
    return;
  }
  // A case that can print the value returns; break leads to the bad-verb note at the end.
  switch (verb) {
    case 'v':
      if (IsFloat(v)) {
        FormatFloat(out, FloatOf(v), 'g', sp, v.kind() == Kind::kFloat32);
        return;
      }
      // Markers such as Hex print in decimal under %v. Durations are left out so that they reach
      // the text form below.
      if (IsInteger(v) && v.kind() != Kind::kDuration) {
        FormatInteger(out, v, 'd', sp);
        return;
      }
      [[fallthrough]];
    case 's': {
      std::string s;
      // On success TextOf has filled s. Otherwise numbers and booleans are a verb error, while
      // null, lists, formats, complex numbers and functions use their default text.
      if (verb == 's' && !TextOf(v, s)) {
        if (IsInteger(v) || IsFloat(v) || v.kind() == Kind::kBool) {
          BadVerb(out, verb, v);
          return;
        }
        AppendText(s, v);
      } else if (verb == 'v') {
        AppendText(s, v);
      }
      if (sp.prec >= 0) {
        // Precision limits the number of characters.
        size_t i = 0;
        int n = 0;
        // Each round takes one lead byte and the continuation bytes after it, so no character is
        // split: "héllo" with precision 2 keeps the 3 bytes of "hé".
        while (i < s.size() && n < sp.prec) {
          ++i;
          while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
          ++n;
        }
        s.resize(i);
      }
      Pad(out, s, sp, false);
      return;
    }
    case 'd':
    case 'o':
    case 'b':
      if (IsInteger(v)) {
        FormatInteger(out, v, verb, sp);
        return;
      }
      break;
    case 'x':
    case 'X':
      if (IsInteger(v)) {
        FormatInteger(out, v, verb, sp);
        return;
      }
      // Text is dumped byte by byte with two digits each: "hi" gives "6869".
      if (std::string t; TextOf(v, t)) {
        std::string s;
        const char* digits = verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
        for (unsigned char c : t) {
          s.push_back(digits[c >> 4]);
          s.push_back(digits[c & 15]);
        }
        Pad(out, s, sp, false);
        return;
      }
      break;
    case 'c':
      if (IsInteger(v)) {
        std::string s;
        AppendRune(s, static_cast<uint32_t>(v.int_value()));
        Pad(out, s, sp, false);
        return;
      }
      break;
    case 'q':
      // Text is tried before integers, so a duration comes out as quoted text and not as a
      // character.
      if (std::string t; TextOf(v, t)) {
        Pad(out, zvk::Quote(t), sp, false);
        return;
      }
      if (IsInteger(v)) {
        std::string s = "'";
        AppendRune(s, static_cast<uint32_t>(v.int_value()));
        s.push_back('\'');
        Pad(out, s, sp, false);
        return;
      }
      break;
    case 't':
      if (v.kind() == Kind::kBool) {
        Pad(out, v.boolean() ? "true" : "false", sp, false);
        return;
      }
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      if (IsFloat(v)) {
        FormatFloat(out, FloatOf(v), verb, sp, v.kind() == Kind::kFloat32);
        return;
      }
      break;
    default:
      break;
  }
  BadVerb(out, verb, v);
}

void AppendListText(std::string& out, std::span<const Value> items) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    AppendText(out, items[i]);
  }
  out.push_back(']');
}

// top is true only for the value handed to WriteJSON. A Format there becomes its formatted text,
// while one inside a list is written as an array of its items.
JSONStatus WriteJSONValue(json::Writer& w, const Value& v, bool top) {
  switch (v.kind()) {
    case Kind::kNull:
      w.Null();
      return JSONStatus::kOk;
    case Kind::kBool:
      w.Bool(v.boolean());
      return JSONStatus::kOk;
    case Kind::kInt:
    case Kind::kDuration:
    case Kind::kHex:
    case Kind::kOctal:
    case Kind::kBinary:
      w.Int(v.int_value());
      return JSONStatus::kOk;
    case Kind::kUint:
      w.Uint(v.uint_value());
      return JSONStatus::kOk;
    case Kind::kFloat64:
    case Kind::kFloat32:
      // Tested before the write, so an unsupported number adds nothing to w.
      if (!std::isfinite(FloatOf(v))) return JSONStatus::kUnsupportedValue;
      if (v.kind() == Kind::kFloat32) {
        w.Float(v.float32());
      } else {
        w.Double(v.float64());
      }
      return JSONStatus::kOk;
    case Kind::kText:
    case Kind::kQuote:
    case Kind::kStacktrace:
      w.String(v.text());
      return JSONStatus::kOk;
    case Kind::kError:
      w.String(v.error()->Message());
      return JSONStatus::kOk;
    case Kind::kFormat:
      if (top) {
        auto items = v.list();
        // The first item is the format text and the rest are its arguments; without items the
        // result is an empty string.
        w.String(items.empty() ? std::string() : Sprintf(Text(items[0]), items.subspan(1)));
        return JSONStatus::kOk;
      }
      [[fallthrough]];
    case Kind::kList: {
      w.BeginArray();
      for (const Value& e : v.list()) {
        JSONStatus s = WriteJSONValue(w, e, false);
        // Stops at the first failing element with the array still open, so the content of w is
        // incomplete after this return.
        if (s != JSONStatus::kOk) return s;
      }
      w.EndArray();
      return JSONStatus::kOk;
    }
    case Kind::kObject:
      // write_json is null for types without a WriteJSON method; those are written as a JSON
      // string of their text.
      if (v.object_ops()->write_json) {
        v.object_ops()->write_json(v.pointer(), w);
        return w.ok() ? JSONStatus::kOk : JSONStatus::kUnsupportedValue;
      } else {
        std::string s;
        v.object_ops()->append_text(v.pointer(), s);
        w.String(s);
      }
      return JSONStatus::kOk;
    case Kind::kComplex:
    case Kind::kFunc:
      return JSONStatus::kUnsupportedType;
  }
  return JSONStatus::kUnsupportedType;
}

}  // namespace

// The list's elements end with the caller's expression, so each is copied with Own. The finished
// vector is const, which lets copies of the Format share it.
Format::Format(std::initializer_list<Value> items) {
  std::vector<Value> owned;
  owned.reserve(items.size());
  for (const Value& v : items) owned.push_back(v.Own());
  items_ = std::make_shared<const std::vector<Value>>(std::move(owned));
}

Value::Value(std::string&& s) : kind_(Kind::kText) {
  auto p = std::make_shared<const std::string>(std::move(s));
  // The view must be taken from the stored string and not from s, because a short text can live
  // inside the string object itself. Moving p into keep_ leaves the stored string where it is, so
  // the view stays valid.
  view_ = *p;
  keep_ = std::move(p);
}

Value::Value(zvk::Error&& e) : kind_(Kind::kError) {
  auto p = std::make_shared<const zvk::Error>(std::move(e));
  n_.p = p.get();
  keep_ = std::move(p);
}

// Shares the items without copying them: keep_ keeps them alive and n_.p is what list() reads.
Value::Value(const Format& f) : kind_(Kind::kFormat), keep_(f.items()) { n_.p = f.items().get(); }

Value::Value(std::vector<Value> list) : kind_(Kind::kList) {
  // Elements may still borrow from the caller, so each is replaced by an owning copy before the
  // list is stored.
  for (Value& v : list) v = v.Own();
  auto p = std::make_shared<const std::vector<Value>>(std::move(list));
  n_.p = p.get();
  keep_ = std::move(p);
}

Value Value::Own() const {
  Value v = *this;
  // With keep_ set the value already owns its data, and the copy shares it. Lists and formats
  // leave here, as their constructors set keep_.
  if (keep_) return v;
  switch (kind_) {
    case Kind::kText:
    case Kind::kQuote:
    case Kind::kStacktrace: {
      auto p = std::make_shared<const std::string>(view_);
      // Until this line v still views the borrowed text; it must point at the copy before it is
      // returned.
      v.view_ = *p;
      v.keep_ = std::move(p);
      break;
    }
    case Kind::kError: {
      auto p = std::make_shared<const zvk::Error>(*error());
      v.n_.p = p.get();
      v.keep_ = std::move(p);
      break;
    }
    case Kind::kObject: {
      // Only the clone function knows the real type behind the untyped pointer, so the copy has to
      // go through it.
      auto copy = ops_->clone(n_.p);
      v.n_.p = copy.get();
      v.keep_ = std::move(copy);
      break;
    }
    // Numbers and booleans sit inside the value itself, and a function is held only as an address.
    default:
      break;
  }
  return v;
}

void AppendText(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      out += "<nil>";
      return;
    case Kind::kBool:
      out += v.boolean() ? "true" : "false";
      return;
    // The integer markers print as plain decimal numbers here, without a prefix.
    case Kind::kInt:
    case Kind::kHex:
    case Kind::kOctal:
    case Kind::kBinary:
      AppendI64(out, v.int_value());
      return;
    case Kind::kUint:
      AppendU64(out, v.uint_value(), 10);
      return;
    case Kind::kFloat64:
      AppendShortestG(out, v.float64());
      return;
    case Kind::kFloat32:
      AppendShortestG(out, v.float32());
      return;
    case Kind::kComplex:
      AppendComplex(out, v.complex());
      return;
    case Kind::kText:
    // A quote is appended without quotation marks or escapes.
    case Kind::kQuote:
    case Kind::kStacktrace:
      out.append(v.text());
      return;
    case Kind::kError:
      out.append(v.error()->Message());
      return;
    case Kind::kDuration:
      out.append(FormatDuration(v.duration()));
      return;
    case Kind::kList:
    // A format is not applied here but shown as its items: "%d items" with 3 gives "[%d items 3]".
    case Kind::kFormat:
      AppendListText(out, v.list());
      return;
    case Kind::kObject:
      v.object_ops()->append_text(v.pointer(), out);
      return;
    case Kind::kFunc:
      AppendPointer(out, v.pointer());
      return;
  }
}

std::string Text(const Value& v) {
  std::string s;
  AppendText(s, v);
  return s;
}

// Handles one verb and one argument at a time and reports mistakes inside the output instead of
// failing. "%06.2f" with -3.14159 reads the zero flag, width 6 and precision 2, formats "-3.14"
// and pads it to "-03.14".
std::string Sprintf(std::string_view f, std::span<const Value> args) {
  std::string out;
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags may repeat and come in any order. In "%010d" the first 0 is a flag and the 10 is the
    // width.
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '-')
        sp.minus = true;
      else if (c == '+')
        sp.plus = true;
      else if (c == '#')
        sp.sharp = true;
      else if (c == ' ')
        sp.space = true;
      else if (c == '0')
        sp.zero = true;
      else
        break;
    }
    // The bound on v keeps the int from overflowing: 999999 may take one more digit, so the result
    // is at most 9999999. Without digits n keeps its value.
    auto number = [&](int& n) {
      size_t start = i;
      int v = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9' && v < 1000000) {
        v = v * 10 + (f[i] - '0');
        ++i;
      }
      if (i > start) n = v;
    };
    number(sp.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A point without digits, as in "%.f", means precision 0.
      sp.prec = 0;
      number(sp.prec);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i++];
    // "%%" uses up no argument, and options read before the second sign are dropped.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // A missing argument is noted and the scan goes on, so the rest of the text still appears.
    if (argi >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    FormatOne(out, args[argi++], verb, sp);
  }
  // Arguments left over are listed with type and value, as in "%!(EXTRA string=a, int=3)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out.append(TypeName(args[k]));
      out.push_back('=');
      AppendText(out, args[k]);
    }
    out.push_back(')');
  }
  return out;
}

JSONStatus WriteJSON(json::Writer& w, const Value& v) { return WriteJSONValue(w, v, true); }

}  // namespace zvk::mvlog
