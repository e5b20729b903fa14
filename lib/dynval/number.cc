#include "lib/dynval/number.h"

#include <boost/multiprecision/cpp_int.hpp>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include "lib/base/gofmt.h"
#include "lib/base/number_text.h"

namespace zvk::dynval {
namespace {

namespace mp = boost::multiprecision;
using BigInt = mp::cpp_int;

constexpr unsigned kBits = Number::kMaxPrecision;

BigInt LimbsToInt(const Number::Limbs& limbs) {
  BigInt out;
  mp::import_bits(out, limbs.rbegin(), limbs.rend(), 64, true);
  return out;
}

Number::Limbs IntToLimbs(const BigInt& v) {
  Number::Limbs limbs{};
  std::vector<std::uint64_t> words;
  mp::export_bits(v, std::back_inserter(words), 64, true);
  // `words` is most significant first; align it to the low end of the array.
  std::size_t n = std::min(words.size(), limbs.size());
  for (std::size_t i = 0; i < n; ++i) limbs[i] = words[words.size() - 1 - i];
  return limbs;
}

unsigned BitLen(const BigInt& v) { return v == 0 ? 0 : static_cast<unsigned>(mp::msb(v)) + 1; }

// Rounds m × 2^e (m > 0) to at most `prec` significant bits, ties to even. `sticky` says the true
// value lies strictly above m × 2^e, by less than the weight of m's lowest bit; callers supply at
// least prec + 2 bits when it is set.
void RoundBits(BigInt& m, std::int64_t& e, unsigned prec, bool sticky) {
  unsigned len = BitLen(m);
  if (len <= prec) return;
  unsigned shift = len - prec;
  BigInt rem = m & ((BigInt(1) << shift) - 1);
  m >>= shift;
  e += shift;
  BigInt half = BigInt(1) << (shift - 1);
  bool up = rem > half || (rem == half && (sticky || mp::bit_test(m, 0)));
  if (up) {
    m += 1;
    if (BitLen(m) > prec) {
      m >>= 1;
      e += 1;
    }
  }
}

unsigned ClampPrecision(unsigned prec) {
  if (prec == 0) return 1;
  return prec > kBits ? kBits : prec;
}

BigInt Pow10(std::uint64_t n) {
  static const BigInt small[] = {1,
                                 10,
                                 100,
                                 1000,
                                 10000,
                                 100000,
                                 1000000,
                                 10000000,
                                 100000000,
                                 1000000000,
                                 10000000000ULL,
                                 100000000000ULL,
                                 1000000000000ULL,
                                 10000000000000ULL,
                                 100000000000000ULL,
                                 1000000000000000ULL,
                                 10000000000000000ULL,
                                 100000000000000000ULL,
                                 1000000000000000000ULL,
                                 10000000000000000000ULL};
  if (n < std::size(small)) return small[n];
  return mp::pow(BigInt(10), static_cast<unsigned>(n));
}

BigInt Pow5(std::uint64_t n) { return mp::pow(BigInt(5), static_cast<unsigned>(n)); }

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

// Builds a number from m × 2^e, rounding to `prec` bits; `sticky` as for RoundBits.
struct NumberAccess {
  static Number Make(bool neg, BigInt m, std::int64_t e, unsigned prec, bool sticky) {
    Number n;
    n.prec_ = static_cast<std::uint16_t>(ClampPrecision(prec));
    if (m == 0) return n;
    RoundBits(m, e, n.prec_, sticky);
    unsigned len = BitLen(m);
    std::int64_t top = e + static_cast<std::int64_t>(len);
    if (top > Number::kMaxExponent) return Inf(neg, n.prec_);
    if (top < Number::kMinExponent) return n;
    n.form_ = Number::Form::kFinite;
    n.neg_ = neg;
    n.exp_ = static_cast<std::int32_t>(top);
    n.mant_ = IntToLimbs(m << (kBits - len));
    return n;
  }
  // An exact 64-bit magnitude at 64 bits of precision, without big-integer arithmetic.
  static Number Small(bool neg, std::uint64_t mag) {
    Number n;
    if (mag == 0) return n;
    int len = 64 - __builtin_clzll(mag);
    n.form_ = Number::Form::kFinite;
    n.neg_ = neg;
    n.exp_ = len;
    n.mant_.back() = mag << (64 - len);
    return n;
  }
  static Number Inf(bool neg, unsigned prec) {
    Number n;
    n.prec_ = static_cast<std::uint16_t>(ClampPrecision(prec));
    n.form_ = Number::Form::kInf;
    n.neg_ = neg;
    return n;
  }
  // The significant bits m (exactly Precision() bits, maybe with low zero bits) and the weight e
  // of m's lowest bit: value = m × 2^e.
  static BigInt Bits(const Number& n, std::int64_t& e) {
    e = static_cast<std::int64_t>(n.exp_) - n.prec_;
    return LimbsToInt(n.mant_) >> (kBits - n.prec_);
  }
};

Number Number::FromInt64(std::int64_t v) {
  if (v < 0) {
    // Two's complement negation through unsigned avoids overflow on INT64_MIN.
    std::uint64_t mag = ~static_cast<std::uint64_t>(v) + 1;
    return NumberAccess::Small(true, mag);
  }
  return NumberAccess::Small(false, static_cast<std::uint64_t>(v));
}

Number Number::FromUint64(std::uint64_t v) { return NumberAccess::Small(false, v); }

Number Number::FromDouble(double v) {
  if (std::isnan(v)) {
    std::fputs("dynval: NaN is not a number value\n", stderr);
    std::abort();
  }
  if (std::isinf(v)) return NumberAccess::Inf(v < 0, 53);
  if (v == 0) {
    Number n;
    n.prec_ = 53;
    return n;
  }
  int ex = 0;
  double frac = std::frexp(std::fabs(v), &ex);
  auto m = static_cast<std::uint64_t>(std::ldexp(frac, 53));
  return NumberAccess::Make(v < 0, BigInt(m), static_cast<std::int64_t>(ex) - 53, 53, false);
}

Number Number::Infinity(bool negative) { return NumberAccess::Inf(negative, kBits); }

Result<Number> Number::Parse(std::string_view text, unsigned precision) {
  precision = ClampPrecision(precision);
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (EqualFoldAscii(s, "inf") || EqualFoldAscii(s, "infinity")) {
    return NumberAccess::Inf(neg, precision);
  }
  std::string digits;
  std::int64_t exp10 = 0;
  bool any_digit = false, seen_point = false, sticky = false;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      any_digit = true;
      if (digits.empty() && c == '0') {
        if (seen_point) --exp10;
        continue;
      }
      if (digits.size() < kMaxParseDigits) {
        digits.push_back(c);
        if (seen_point) --exp10;
      } else {
        if (c != '0') sticky = true;
        if (!seen_point) ++exp10;
      }
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  if (!any_digit) return Fail(fmt::format("invalid number syntax {}", Quote(text)));
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      eneg = s[i] == '-';
      ++i;
    }
    std::size_t start = i;
    std::int64_t ev = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (ev < 1'000'000'000) ev = ev * 10 + (s[i] - '0');
    }
    if (i == start) return Fail(fmt::format("invalid number syntax {}", Quote(text)));
    exp10 += eneg ? -ev : ev;
  }
  if (i != s.size()) return Fail(fmt::format("invalid number syntax {}", Quote(text)));

  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++exp10;
  }
  if (digits.empty()) {
    Number z;
    z.prec_ = static_cast<std::uint16_t>(precision);
    return z;
  }
  if (sticky) {
    digits.push_back('1');
    --exp10;
  }
  auto n = static_cast<std::int64_t>(digits.size());
  // The value lies in [10^(n+exp10-1), 10^(n+exp10)); 2^±262144 is about 10^±78913.
  if (n + exp10 > 79000) return NumberAccess::Inf(neg, precision);
  if (n + exp10 < -79100) {
    Number z;
    z.prec_ = static_cast<std::uint16_t>(precision);
    return z;
  }
  // An integer of up to 64 bits (most literals) is exact without big-integer arithmetic.
  if (exp10 >= 0 && digits.size() <= 19 && precision >= 64) {
    std::uint64_t v = 0;
    for (char c : digits) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    bool fits = true;
    for (std::int64_t k = 0; fits && k < exp10; ++k) fits = !__builtin_mul_overflow(v, 10u, &v);
    if (fits) {
      Number r = NumberAccess::Small(neg, v);
      r.prec_ = static_cast<std::uint16_t>(precision);
      return r;
    }
  }
  BigInt d;
  if (digits.size() <= 19) {
    std::uint64_t v = 0;
    for (char c : digits) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    d = v;
  } else {
    d = BigInt(digits);
  }
  if (exp10 >= 0) {
    return NumberAccess::Make(neg, d * Pow10(static_cast<std::uint64_t>(exp10)), 0, precision,
                              false);
  }
  BigInt den = Pow10(static_cast<std::uint64_t>(-exp10));
  std::int64_t k = static_cast<std::int64_t>(precision) + 3 + BitLen(den) - BitLen(d);
  if (k < 0) k = 0;
  BigInt q, r;
  mp::divide_qr(BigInt(d << static_cast<unsigned>(k)), den, q, r);
  return NumberAccess::Make(neg, std::move(q), -k, precision, r != 0);
}

bool Number::IsInt() const {
  if (form_ == Form::kZero) return true;
  if (form_ == Form::kInf) return false;
  if (exp_ >= static_cast<std::int32_t>(kBits)) return true;
  if (exp_ <= 0) return false;
  unsigned frac_bits = kBits - static_cast<unsigned>(exp_);
  // Low `frac_bits` bits of the mantissa must be zero.
  for (unsigned limb = 0; limb < mant_.size(); ++limb) {
    unsigned lo = limb * 64;
    if (lo >= frac_bits) break;
    unsigned take = std::min(64u, frac_bits - lo);
    std::uint64_t mask = take == 64 ? ~0ULL : ((1ULL << take) - 1);
    if (mant_[limb] & mask) return false;
  }
  return true;
}

std::optional<std::int64_t> Number::ToInt64() const {
  if (!IsInt()) return std::nullopt;
  if (IsZero()) return 0;
  if (exp_ > 64) return std::nullopt;
  std::uint64_t mag = exp_ == 64 ? mant_.back() : mant_.back() >> (64 - exp_);
  if (neg_) {
    if (mag > (1ULL << 63)) return std::nullopt;
    return static_cast<std::int64_t>(~mag + 1);
  }
  if (mag >= (1ULL << 63)) return std::nullopt;
  return static_cast<std::int64_t>(mag);
}

std::optional<std::uint64_t> Number::ToUint64() const {
  if (!IsInt()) return std::nullopt;
  if (IsZero()) return 0;
  if (neg_ || exp_ > 64) return std::nullopt;
  return exp_ == 64 ? mant_.back() : mant_.back() >> (64 - exp_);
}

double Number::ToDouble() const {
  if (form_ == Form::kZero) return 0.0;
  if (form_ == Form::kInf) return neg_ ? -HUGE_VAL : HUGE_VAL;
  if (exp_ > 1024) return neg_ ? -HUGE_VAL : HUGE_VAL;
  std::int64_t e = 0;
  BigInt m = NumberAccess::Bits(*this, e);
  // Weight of the lowest bit a double can keep here: 53 bits below the top, never below 2^-1074.
  std::int64_t t = std::max<std::int64_t>(static_cast<std::int64_t>(exp_) - 53, -1074);
  if (t > e) {
    auto shift = static_cast<unsigned>(t - e);
    if (shift > BitLen(m) + 1) return neg_ ? -0.0 : 0.0;
    BigInt rem = m & ((BigInt(1) << shift) - 1);
    m >>= shift;
    BigInt half = BigInt(1) << (shift - 1);
    if (rem > half || (rem == half && mp::bit_test(m, 0))) m += 1;
    e = t;
  }
  double r = std::ldexp(static_cast<double>(static_cast<std::uint64_t>(m)), static_cast<int>(e));
  return neg_ ? -r : r;
}

bool Number::IsExactDouble() const {
  if (form_ != Form::kFinite) return true;
  double d = ToDouble();
  if (std::isinf(d)) return false;
  return FromDouble(d) == *this;
}

std::strong_ordering Number::Compare(const Number& o) const {
  int sa = form_ == Form::kZero ? 0 : (neg_ ? -1 : 1);
  int sb = o.form_ == Form::kZero ? 0 : (o.neg_ ? -1 : 1);
  if (sa != sb) return sa <=> sb;
  if (sa == 0) return std::strong_ordering::equal;
  // Same sign: compare magnitudes, then flip for negatives.
  auto mag = [&]() -> std::strong_ordering {
    bool ia = form_ == Form::kInf, ib = o.form_ == Form::kInf;
    if (ia || ib)
      return ia == ib ? std::strong_ordering::equal
                      : (ia ? std::strong_ordering::greater : std::strong_ordering::less);
    if (exp_ != o.exp_) return exp_ <=> o.exp_;
    for (std::size_t i = mant_.size(); i-- > 0;) {
      if (mant_[i] != o.mant_[i]) return mant_[i] <=> o.mant_[i];
    }
    return std::strong_ordering::equal;
  }();
  if (sa > 0) return mag;
  return 0 <=> mag;
}

Number Number::Neg() const {
  Number n = *this;
  if (form_ != Form::kZero) n.neg_ = !neg_;
  return n;
}

Number Number::Abs() const {
  Number n = *this;
  n.neg_ = false;
  return n;
}

Number Number::WithPrecision(unsigned precision) const {
  if (form_ != Form::kFinite) {
    Number n = *this;
    n.prec_ = static_cast<std::uint16_t>(ClampPrecision(precision));
    return n;
  }
  std::int64_t e = 0;
  BigInt m = NumberAccess::Bits(*this, e);
  return NumberAccess::Make(neg_, std::move(m), e, precision, false);
}

namespace {

unsigned MaxPrec(const Number& a, const Number& b) {
  return std::max(a.Precision(), b.Precision());
}

}  // namespace

Result<Number> Number::Add(const Number& o) const {
  unsigned p = MaxPrec(*this, o);
  if (IsInf() || o.IsInf()) {
    if (IsInf() && o.IsInf() && neg_ != o.neg_) {
      return Fail("can't compute sum of opposing infinities");
    }
    return NumberAccess::Inf(IsInf() ? neg_ : o.neg_, p);
  }
  if (IsZero()) return o.WithPrecision(p);
  if (o.IsZero()) return WithPrecision(p);
  // An operand lying entirely below half a unit in the last place of the other cannot change the
  // rounded sum: the result is the larger operand.
  if (static_cast<std::int64_t>(o.exp_) < static_cast<std::int64_t>(exp_) - p - 3) {
    return WithPrecision(p);
  }
  if (static_cast<std::int64_t>(exp_) < static_cast<std::int64_t>(o.exp_) - p - 3) {
    return o.WithPrecision(p);
  }
  std::int64_t ea = 0, eb = 0;
  BigInt ma = NumberAccess::Bits(*this, ea);
  BigInt mb = NumberAccess::Bits(o, eb);
  std::int64_t e = std::min(ea, eb);
  ma <<= static_cast<unsigned>(ea - e);
  mb <<= static_cast<unsigned>(eb - e);
  bool neg = neg_;
  BigInt m;
  if (neg_ == o.neg_) {
    m = ma + mb;
  } else if (ma >= mb) {
    m = ma - mb;
  } else {
    m = mb - ma;
    neg = o.neg_;
  }
  return NumberAccess::Make(neg, std::move(m), e, p, false);
}

Result<Number> Number::Sub(const Number& o) const {
  if (IsInf() && o.IsInf() && neg_ == o.neg_) return Fail("can't subtract infinity from itself");
  return Add(o.Neg());
}

Result<Number> Number::Mul(const Number& o) const {
  unsigned p = MaxPrec(*this, o);
  bool neg = neg_ != o.neg_;
  if (IsInf() || o.IsInf()) {
    if (IsZero() || o.IsZero()) return Fail("can't multiply zero by infinity");
    return NumberAccess::Inf(neg, p);
  }
  if (IsZero() || o.IsZero()) return Number().WithPrecision(p);
  std::int64_t ea = 0, eb = 0;
  BigInt ma = NumberAccess::Bits(*this, ea);
  BigInt mb = NumberAccess::Bits(o, eb);
  return NumberAccess::Make(neg, ma * mb, ea + eb, p, false);
}

Result<Number> Number::Quo(const Number& o) const {
  unsigned p = MaxPrec(*this, o);
  bool neg = neg_ != o.neg_;
  if ((IsZero() && o.IsZero()) || (IsInf() && o.IsInf())) {
    return Fail("can't divide zero by zero or infinity by infinity");
  }
  if (IsInf() || o.IsZero()) return NumberAccess::Inf(neg, p);
  if (IsZero() || o.IsInf()) return Number().WithPrecision(p);
  std::int64_t ea = 0, eb = 0;
  BigInt ma = NumberAccess::Bits(*this, ea);
  BigInt mb = NumberAccess::Bits(o, eb);
  // Enough quotient bits for the precision plus a guard and a round bit; the remainder is sticky.
  std::int64_t shift = static_cast<std::int64_t>(p) + 3 + BitLen(mb) - BitLen(ma);
  if (shift < 0) shift = 0;
  ma <<= static_cast<unsigned>(shift);
  BigInt r;
  BigInt q;
  mp::divide_qr(ma, mb, q, r);
  return NumberAccess::Make(neg, std::move(q), ea - eb - shift, p, r != 0);
}

Result<Number> Number::Mod(const Number& o) const {
  unsigned p = MaxPrec(*this, o);
  if ((IsZero() && o.IsInf()) || (IsInf() && o.IsZero())) {
    return Fail("can't use modulo with zero and infinity");
  }
  if (IsInf()) return NumberAccess::Inf(neg_ != o.neg_, p);
  if (o.IsInf() || o.IsZero() || IsZero()) return WithPrecision(p);
  if (Abs() < o.Abs()) return WithPrecision(p);
  std::int64_t ea = 0, eb = 0;
  BigInt ma = NumberAccess::Bits(*this, ea);
  BigInt mb = NumberAccess::Bits(o, eb);
  std::int64_t e = std::min(ea, eb);
  BigInt b = mb << static_cast<unsigned>(eb - e);
  // a mod b with a = ma × 2^(ea-e): reduce the power of two modulo b first, so that a huge
  // exponent difference costs no huge integer.
  BigInt pow = mp::powm(BigInt(2), BigInt(ea - e), b);
  BigInt r = (ma * pow) % b;
  return NumberAccess::Make(neg_, std::move(r), e, p, false);
}

Number Number::FromParts(bool negative, const Limbs& mantissa, std::int64_t exponent,
                         unsigned precision) {
  BigInt m = LimbsToInt(mantissa);
  return NumberAccess::Make(negative, std::move(m), exponent - static_cast<std::int64_t>(kBits),
                            precision, false);
}

namespace {

// Adds one to the decimal digit string at its last position, carrying; may grow by one digit.
void IncrementDigits(std::string& d) {
  for (std::size_t i = d.size(); i-- > 0;) {
    if (d[i] != '9') {
      ++d[i];
      return;
    }
    d[i] = '0';
  }
  d.insert(d.begin(), '1');
}

// Writes digits × 10^scale as plain decimal text without exponent.
std::string PlainDecimal(bool neg, std::string digits, std::int64_t scale) {
  std::size_t nz = digits.find_first_not_of('0');
  if (nz == std::string::npos) return "0";
  digits.erase(0, nz);
  std::string out;
  if (neg) out.push_back('-');
  if (scale >= 0) {
    out += digits;
    out.append(static_cast<std::size_t>(scale), '0');
    return out;
  }
  auto frac = static_cast<std::size_t>(-scale);
  if (digits.size() <= frac) {
    out += "0.";
    out.append(frac - digits.size(), '0');
    out += digits;
  } else {
    out.append(digits, 0, digits.size() - frac);
    out.push_back('.');
    out.append(digits, digits.size() - frac, std::string::npos);
  }
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

// The leading decimal digits of x × 2^f for each x, all cut at the same place, and whether each
// cut-off tail held a non-zero digit: value of x × 2^f ≈ digits × 10^scale.
struct ScaledDigits {
  std::array<std::string, 3> digits;
  std::array<bool, 3> tail_nonzero{};
  std::int64_t scale = 0;
};

// Digits kept of the largest input. The shortest text of a 512-bit number is settled within about
// 160 leading digits (2^-512 is about 10^-154); of the rest, only whether it is zero counts.
constexpr std::int64_t kKeptDigits = 240;

// Works without the exact expansion of x × 2^f, whose tens of thousands of digits would cost time
// quadratic in their number for numbers far from 1. With t the count of digits cut off:
//   f ≥ 0: x × 2^f / 10^t = (x × 2^(f−t)) / 5^t, the remainder telling whether the tail is zero;
//   f < 0: x × 2^f = (x × 5^−f) × 10^f, and x × 5^−f / 10^t = (x × 5^(−f−t)) / 2^t, whose tail is
//          zero exactly when the product has at least t trailing zero bits.
// The one power needed has about 2.3 bits per unit of the decimal exponent, and t stays below |f|
// because the inputs have far fewer than kKeptDigits digits of their own.
ScaledDigits ScaleToDecimal(const std::array<BigInt, 3>& xs, std::int64_t f) {
  ScaledDigits out;
  unsigned top = 0;
  for (const BigInt& x : xs) top = std::max(top, BitLen(x));
  double magnitude =
      top * std::log10(2.0) + static_cast<double>(f >= 0 ? f : -f) * std::log10(f >= 0 ? 2.0 : 5.0);
  std::int64_t cut = std::max<std::int64_t>(0, static_cast<std::int64_t>(magnitude) - kKeptDigits);
  cut = std::min<std::int64_t>(cut, f >= 0 ? f : -f);
  if (f >= 0) {
    BigInt den = Pow5(static_cast<std::uint64_t>(cut));
    for (std::size_t i = 0; i < xs.size(); ++i) {
      BigInt q, r;
      mp::divide_qr(BigInt(xs[i] << static_cast<unsigned>(f - cut)), den, q, r);
      out.digits[i] = q.str();
      out.tail_nonzero[i] = r != 0;
    }
    out.scale = cut;
  } else {
    BigInt p = Pow5(static_cast<std::uint64_t>(-f - cut));
    for (std::size_t i = 0; i < xs.size(); ++i) {
      BigInt y = xs[i] * p;
      out.tail_nonzero[i] = y != 0 && static_cast<std::int64_t>(mp::lsb(y)) < cut;
      y >>= static_cast<unsigned>(cut);
      out.digits[i] = y.str();
    }
    out.scale = f + cut;
  }
  return out;
}

}  // namespace

std::string Number::String() const {
  if (form_ == Form::kZero) return "0";
  if (form_ == Form::kInf) return neg_ ? "-Inf" : "+Inf";
  // An integer whose lowest kept bit weighs at most 1: its exact digits are the shortest.
  if (exp_ <= prec_) {
    if (auto i = ToInt64()) return std::to_string(*i);
  }
  // Doubles below 2^53 in the normal range: the standard shortest round-trip formatting in fixed
  // notation has the fewest significant digits there.
  if (prec_ == 53 && exp_ > -1021 && exp_ <= 53) {
    double d = ToDouble();
    char buf[1100];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    if (res.ec == std::errc()) return std::string(buf, res.ptr);
  }
  std::int64_t e = 0;
  BigInt m = NumberAccess::Bits(*this, e);
  if (e == 0) {
    return (neg_ ? "-" : "") + m.str();
  } else if (e < 0 && IsInt()) {
    // An integer whose lowest kept bit is a fraction: the exact digits are the shortest.
    BigInt v = m >> static_cast<unsigned>(-e);
    return (neg_ ? "-" : "") + v.str();
  }
  // Rounding interval at this precision, in units of 2^(e-2).
  bool inclusive = !mp::bit_test(m, 0);
  bool power_of_two = BitLen(m) == prec_ && m == (BigInt(1) << (prec_ - 1));
  BigInt v4 = m << 2;
  BigInt hi = v4 + 2;
  BigInt lo = power_of_two ? v4 - 1 : v4 - 2;
  ScaledDigits d = ScaleToDecimal({lo, v4, hi}, e - 2);
  std::string& ls = d.digits[0];
  std::string& vs = d.digits[1];
  const std::string& hs = d.digits[2];
  vs.insert(0, hs.size() - vs.size(), '0');
  ls.insert(0, hs.size() - ls.size(), '0');
  // A bound whose cut-off tail is not all zeros has its last non-zero digit beyond the kept ones.
  std::size_t n = hs.size();
  std::size_t lo_last = d.tail_nonzero[0] ? n : ls.find_last_not_of('0');
  std::size_t hi_last = d.tail_nonzero[2] ? n : hs.find_last_not_of('0');
  for (std::size_t i = 0; i < n; ++i) {
    char l = ls[i], c = vs[i], u = hs[i];
    bool okdown = l != c || (inclusive && i >= lo_last);
    bool okup = c != u && (inclusive || c + 1 < u || i < hi_last);
    if (!okdown && !okup) continue;
    std::string out = vs.substr(0, i + 1);
    bool up;
    if (okdown && okup) {
      // Nearest; an exact half rounds to an even last digit.
      bool rest = d.tail_nonzero[1] || vs.find_first_not_of('0', i + 2) != std::string::npos;
      char next = i + 1 < n ? vs[i + 1] : '0';
      if (next > '5') {
        up = true;
      } else if (next < '5') {
        up = false;
      } else {
        up = rest || ((c - '0') & 1);
      }
    } else {
      up = okup;
    }
    if (up) IncrementDigits(out);
    return PlainDecimal(neg_, std::move(out), d.scale + static_cast<std::int64_t>(n - (i + 1)));
  }
  return PlainDecimal(neg_, vs, d.scale);  // not reached: lo < v always differs somewhere
}

bool UnderflowedToZero(std::string_view text, const Number& parsed) {
  return parsed.IsZero() && DecimalTextNamesNonZero(text);
}

std::optional<std::string> NumberRangeError(std::string_view text, const Number& parsed) {
  if (UnderflowedToZero(text, parsed)) return NumberOutOfRangeText(text, false, "3.1e-78914");
  if (!parsed.IsInf()) return std::nullopt;
  // An infinity that the text spells ("inf", "-Infinity") is the number it names.
  std::string_view s = text;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (EqualFoldAscii(s, "inf") || EqualFoldAscii(s, "infinity")) return std::nullopt;
  return NumberOutOfRangeText(text, true, "1.6e78913");
}

Result<Number> ParseNumberInRange(std::string_view text) {
  auto n = Number::Parse(text);
  if (!n) return n;
  if (auto err = NumberRangeError(text, *n)) return Fail(*err);
  return n;
}

}  // namespace zvk::dynval
