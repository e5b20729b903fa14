// Number functions: abs, ceil, floor, log, max, min, parseint, pow, signum.
#include <fmt/format.h>

#include <cmath>
#include <numbers>

#include "lib/base/gofmt.h"
#include "lib/dynval/stdlib/stdlib.h"
#include "lib/dynval/stdlib/util.h"

namespace zvk::dynval::stdlib {
namespace {

using internal::ArgFail;
using internal::MakeFunction;
using internal::Param;

// Wraps a one-number function as a callable with a fixed parameter and no variadic one. An error
// from fn comes back as a fault of argument 0, so fn needs to supply just the message and not the
// position.
Function UnaryNumber(std::function<Result<Number>(const Number&)> fn) {
  return MakeFunction(
      {Param("num", Type::Number())}, std::nullopt, StaticReturnType(Type::Number()),
      [fn = std::move(fn)](std::span<const Value> args, const Type&) -> Result<Value> {
        auto n = fn(args[0].AsNumber());
        if (!n) return ArgFail(0, n.error().Message());
        return NumberVal(*n);
      });
}

// Builds both max and min, with want_max choosing the comparison. The numbers arrive through the
// variadic parameter, so an empty call gets as far as the callback and has to be refused there
// before args[0] is read.
Function Extreme(bool want_max) {
  return MakeFunction({}, Param("numbers", Type::Number()), StaticReturnType(Type::Number()),
                      [want_max](std::span<const Value> args, const Type&) -> Result<Value> {
                        if (args.empty()) return Fail("must pass at least one number");
                        // The best number so far is tracked by pointer into args, which outlives
                        // the loop. The comparison is strict, so of two equal numbers the earlier
                        // one is kept.
                        const Number* best = &args[0].AsNumber();
                        for (const Value& v : args.subspan(1)) {
                          const Number& n = v.AsNumber();
                          if (want_max ? n > *best : n < *best) best = &n;
                        }
                        return NumberVal(*best);
                      });
}

// The value of digit c in bases up to 62: 0-9, then a-z, then A-Z (letters are case-insensitive
// in bases up to 36).
int DigitValue(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  // Upper case shares the values 10 to 35 up to base 36 and takes 36 to 61 above it: 'A' is 10 in
  // base 16 but 36 in base 62.
  if (c >= 'A' && c <= 'Z') return base <= 36 ? c - 'A' + 10 : c - 'A' + 36;
  // Larger than the highest base, 62, so the caller's d >= base test rejects a character that is
  // no digit without a separate check.
  return 99;
}

Result<Value> ParseInt(std::span<const Value> args) {
  // The parameter is declared dynamic, so the type has to be tested here before AsString is
  // called.
  if (!args[0].Type().IsString()) {
    return ArgFail(
        0, fmt::format("first argument must be a string, not {}", args[0].Type().FriendlyName()));
  }
  auto base_n = args[1].AsNumber().ToInt64();
  // The range is tested on the 64-bit value, before the narrowing to int below. A base with no
  // whole 64-bit value fails the same way.
  if (!base_n || *base_n < 2 || *base_n > 62) {
    return ArgFail(1, "base must be a whole number between 2 and 62 inclusive");
  }
  const int base = static_cast<int>(*base_n);
  const std::string& text = args[0].AsString();
  std::string_view digits = text;
  bool neg = false;
  // One leading sign is taken off. A second one stays among the digits and is refused by
  // DigitValue, and a sign with nothing after it leaves digits empty, which fails below.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto fail = [&] {
    return ArgFail(0, fmt::format("cannot parse {} as a base {} integer", Quote(text), base));
  };
  if (digits.empty()) return fail();
  Number acc;
  const Number nb = Number::FromInt64(base);
  // Reads from the most significant digit, multiplying by the base and adding: "ff" in base 16
  // gives 15, then 15 × 16 + 15 = 255. The sign is applied after the loop, so the accumulation
  // works on magnitudes.
  for (char c : digits) {
    int d = DigitValue(c, base);
    if (d >= base) return fail();
    auto m = acc.Mul(nb);
    if (!m) return fail();
    auto a = m->Add(Number::FromInt64(d));
    if (!a) return fail();
    acc = a->WithPrecision(Number::kMaxPrecision);
  }
  return NumberVal(neg ? acc.Neg() : acc);
}

// Whether a double holds `n`'s magnitude: an infinity or zero stays one, a finite number neither
// overflows nor underflows.
bool InDoubleRange(const Number& n) {
  if (!n.IsFinite() || n.IsZero()) return true;
  // The nonzero finite n has already been established, so an infinite d means overflow and a zero
  // d means underflow.
  const double d = n.ToDouble();
  return std::isfinite(d) && d != 0;
}

// ln |n| for a finite number other than zero, to a long double's precision, whatever its
// magnitude: n = m × 2^e with m in [0.5, 1).
long double LnWide(const Number& n) {
  // Rebuilds the mantissa with exponent 0 and a positive sign, so the conversion to double stays
  // in range however large or small n is. For 8 = 0.5 × 2^4 the sum is ln 0.5 + 4 ln 2 = 3 ln 2.
  const double m = Number::FromParts(false, n.Mantissa(), 0, 64).ToDouble();
  return std::log(static_cast<long double>(m)) +
         static_cast<long double>(n.Exponent()) * std::numbers::ln2_v<long double>;
}

Result<Value> Pow(std::span<const Value> args) {
  const Number& x = args[0].AsNumber();
  const Number& p = args[1].AsNumber();
  auto ip = p.ToInt64();
  // The bounds keep the loop below to at most 13 rounds and make the negation of *ip safe from
  // overflow. Other powers go through doubles or logarithms.
  if (x.IsFinite() && ip && *ip >= -4096 && *ip <= 4096) {
    // Whole powers by repeated squaring keep the base's precision.
    Number result = Number::FromInt64(1).WithPrecision(x.Precision());
    Number sq = x;
    std::int64_t e = *ip < 0 ? -*ip : *ip;
    // Takes the bits of e from the lowest up, with sq holding x to the matching power of two. For
    // e = 5, binary 101, result becomes x, then sq goes from x^2 to x^4, and result ends as x^5.
    while (e > 0) {
      if (e & 1) result = *result.Mul(sq);
      e >>= 1;
      // Squares just while bits remain, since the last square would go unused and could be far
      // larger than the answer.
      if (e > 0) sq = *sq.Mul(sq);
    }
    // A negative power is the reciprocal of the positive one, so it costs one division at the end.
    if (*ip < 0) {
      auto q = Number::FromInt64(1).Quo(result);
      if (!q) return Fail(q.error().Message());
      result = *q;
    }
    return NumberVal(result);
  }
  double r = std::pow(x.ToDouble(), p.ToDouble());
  if (std::isnan(r)) return Fail("the result is not a number");
  // A double holds the operands and the result: its answer stands. Otherwise the magnitude is
  // found from logarithms, wherever it lies in the range of numbers.
  if (InDoubleRange(x) && InDoubleRange(p) &&
      (std::isfinite(r) || !x.IsFinite() || !p.IsFinite()) && (r != 0 || x.IsZero())) {
    return NumberVal(Number::FromDouble(r));
  }
  // std::pow gives NaN for a finite negative base and a fractional power, but a base beyond a
  // double's range becomes a negative infinity or zero there, for which pow gives no NaN. This
  // test catches those bases.
  if (x.IsNegative() && !p.IsInt()) return Fail("the result is not a number");
  // A negative base to a whole power beyond 64 bits: such powers are even.
  const bool negative = x.IsNegative() && p.ToInt64() && (*p.ToInt64() % 2 != 0);
  // Computes p × ln|x| / ln 2, the binary logarithm of the result's magnitude; the sign is carried
  // separately in negative.
  const long double log2 = static_cast<long double>(p.ToDouble()) * LnWide(x) /
                           std::numbers::ln2_v<long double>;
  // Has to come before the cast to an integer below, which is undefined for a value that does not
  // fit. The sign of log2 tells which end of the range was passed.
  if (!std::isfinite(log2) || log2 > Number::kMaxExponent || log2 < Number::kMinExponent) {
    return Fail(log2 > 0 ? "the result is too large for a number"
                         : "the result is too close to zero for a number");
  }
  // 2^log2 = 2^k × f, with f in [0.5, 1).
  const auto k = static_cast<std::int64_t>(std::floor(log2)) + 1;
  // A log2 of 1000.5 gives k = 1001 and f = 2^-0.5, about 0.707.
  const Number f = Number::FromDouble(static_cast<double>(std::exp2(log2 - static_cast<long double>(k))));
  // f's own exponent is added to k because rounding can bring f up to 1, which is 0.5 × 2^1.
  return NumberVal(Number::FromParts(negative, f.Mantissa(), f.Exponent() + k, 53));
}

Result<Value> Log(std::span<const Value> args) {
  const Number& xn = args[0].AsNumber();
  const Number& bn = args[1].AsNumber();
  double x = xn.ToDouble();
  double b = bn.ToDouble();
  double r = std::log(x) / std::log(b);
  // A positive operand beyond a double's range has its logarithm all the same.
  if ((!InDoubleRange(xn) || !InDoubleRange(bn)) && !xn.IsNegative() && !bn.IsNegative() &&
      !xn.IsZero() && !bn.IsZero() && xn.IsFinite() && bn.IsFinite()) {
    r = static_cast<double>(LnWide(xn) / LnWide(bn));
  }
  // Catches a negative operand, and also 0 / 0 when number and base are both 1.
  if (std::isnan(r)) return Fail("the result is not a number");
  return NumberVal(Number::FromDouble(r));
}

}  // namespace

// The function-local static is built on the first call, once even with several threads, and the
// reference stays valid until the program's static objects are destroyed. The other accessors
// below follow the same pattern.
const Function& AbsFunc() {
  static const Function f = UnaryNumber([](const Number& n) -> Result<Number> { return n.Abs(); });
  return f;
}

// Shares RoundToInt with FloorFunc; the flag is true here and false there.
const Function& CeilFunc() {
  static const Function f =
      UnaryNumber([](const Number& n) { return internal::RoundToInt(n, true); });
  return f;
}

const Function& FloorFunc() {
  static const Function f =
      UnaryNumber([](const Number& n) { return internal::RoundToInt(n, false); });
  return f;
}

const Function& SignumFunc() {
  static const Function f =
      UnaryNumber([](const Number& n) -> Result<Number> { return Number::FromInt64(n.Sign()); });
  return f;
}

const Function& LogFunc() {
  static const Function f =
      MakeFunction({Param("num", Type::Number()), Param("base", Type::Number())}, std::nullopt,
                   StaticReturnType(Type::Number()),
                   [](std::span<const Value> args, const Type&) { return Log(args); });
  return f;
}

const Function& PowFunc() {
  static const Function f =
      MakeFunction({Param("num", Type::Number()), Param("power", Type::Number())}, std::nullopt,
                   StaticReturnType(Type::Number()),
                   [](std::span<const Value> args, const Type&) { return Pow(args); });
  return f;
}

const Function& MaxFunc() {
  static const Function f = Extreme(true);
  return f;
}

const Function& MinFunc() {
  static const Function f = Extreme(false);
  return f;
}

// The first parameter is dynamic so that a value of another type reaches ParseInt, which words its
// own error for it.
const Function& ParseIntFunc() {
  static const Function f =
      MakeFunction({Param("number", Type::Dynamic()), Param("base", Type::Number())}, std::nullopt,
                   StaticReturnType(Type::Number()),
                   [](std::span<const Value> args, const Type&) { return ParseInt(args); });
  return f;
}

}  // namespace zvk::dynval::stdlib
