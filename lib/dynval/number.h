// Numbers of dynamic values: binary floating point with up to 512 bits of mantissa and a wide
// exponent. Every number keeps the precision it was made with (64 bits from an int64, 53 from a
// double, 512 from decimal text); that precision decides the shortest decimal text that identifies
// it. Parsing is correctly rounded (ties to even) and printing never uses an exponent.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace zvk::dynval {

class Number {
 public:
  static constexpr unsigned kMaxPrecision = 512;
  // Binary exponent range (value = 0.mantissa × 2^exponent). Beyond it a result overflows to an
  // infinity or underflows to zero; the range spans about 10^±78900.
  static constexpr std::int32_t kMaxExponent = 1 << 18;
  static constexpr std::int32_t kMinExponent = -(1 << 18);
  // Decimal texts with more significant digits than this are rounded from their first
  // kMaxParseDigits digits plus a sticky digit (keeps parsing of hostile input cheap).
  static constexpr std::size_t kMaxParseDigits = 5000;

  using Limbs = std::array<std::uint64_t, kMaxPrecision / 64>;

  // Zero, with 64 bits of precision.
  Number() = default;

  static Number FromInt64(std::int64_t v);    // 64 bits of precision
  static Number FromUint64(std::uint64_t v);  // 64 bits of precision
  // 53 bits of precision; NaN is a programming error (aborts).
  static Number FromDouble(double v);
  static Number Infinity(bool negative);

  // Parses decimal text ("-12.5e+3", "1e400", "+7", ".5", "5."), correctly rounded to `precision`
  // bits with ties to even; also "inf", "+Inf", "-infinity" (any case).
  static Result<Number> Parse(std::string_view text, unsigned precision = kMaxPrecision);

  // The shortest plain decimal text that reads back to this number at its precision: "0.1",
  // "-5", "1000000000000000000000"; infinities are "+Inf" and "-Inf".
  std::string String() const;

  unsigned Precision() const { return prec_; }
  bool IsZero() const { return form_ == Form::kZero; }
  bool IsInf() const { return form_ == Form::kInf; }
  bool IsFinite() const { return form_ != Form::kInf; }
  bool IsNegative() const { return neg_; }
  int Sign() const { return IsZero() ? 0 : (neg_ ? -1 : 1); }
  // True for finite numbers without a fractional part.
  bool IsInt() const;

  // The exact int64 value; none when not an integer or out of range.
  std::optional<std::int64_t> ToInt64() const;
  std::optional<std::uint64_t> ToUint64() const;
  // The nearest double (ties to even); out of range gives an infinity.
  double ToDouble() const;
  // True when ToDouble() is exact.
  bool IsExactDouble() const;

  // Numeric comparison; precision plays no part.
  std::strong_ordering Compare(const Number& o) const;
  bool operator==(const Number& o) const { return Compare(o) == 0; }
  std::strong_ordering operator<=>(const Number& o) const { return Compare(o); }

  Number Neg() const;
  Number Abs() const;

  // Arithmetic. Each result is correctly rounded (ties to even) to the larger of the two operands'
  // precisions, so numbers read from text keep 512 bits and numbers made from int64 or double
  // values keep 64 or 53; an exponent beyond the range overflows to an infinity. Operations without
  // a numeric answer fail with the texts the language reports to users.
  // inf + -inf: "can't compute sum of opposing infinities".
  Result<Number> Add(const Number& o) const;
  // inf - inf: "can't subtract infinity from itself".
  Result<Number> Sub(const Number& o) const;
  // 0 × inf: "can't multiply zero by infinity".
  Result<Number> Mul(const Number& o) const;
  // 0 / 0 and inf / inf: "can't divide zero by zero or infinity by infinity"; another number
  // divided by zero is an infinity of its sign.
  Result<Number> Quo(const Number& o) const;
  // The remainder of truncated division, exact and with the sign of this number (-7 % 3 is -1).
  // x % 0 is x; a finite x % ±inf is x; ±inf % y is an infinity with the sign of the product;
  // zero with an infinity on either side: "can't use modulo with zero and infinity".
  Result<Number> Mod(const Number& o) const;
  // The same value rounded (ties to even) to `precision` bits.
  Number WithPrecision(unsigned precision) const;

  // Raw parts, for arithmetic built on top: value = (Mantissa / 2^512) × 2^Exponent, the
  // mantissa's top bit set for finite non-zero numbers.
  const Limbs& Mantissa() const { return mant_; }
  std::int32_t Exponent() const { return exp_; }
  // Builds a number from raw parts; the mantissa is normalised and rounded to `precision`.
  static Number FromParts(bool negative, const Limbs& mantissa, std::int64_t exponent,
                          unsigned precision);

 private:
  enum class Form : std::uint8_t { kZero, kFinite, kInf };
  friend struct NumberAccess;

  Limbs mant_{};
  std::int32_t exp_ = 0;
  std::uint16_t prec_ = 64;
  Form form_ = Form::kZero;
  bool neg_ = false;
};

// True when `text`, the decimal text that `parsed` was read from, names a number other than zero
// that lies below the exponent range and so read as zero ("1e-999999999"): its digits before the
// exponent are not all zero.
bool UnderflowedToZero(std::string_view text, const Number& parsed);

// The range check of every reader of number texts: what is wrong when `text`, the decimal text
// that `parsed` was read from, names a number beyond the exponent range (it read as an infinity
// without spelling one) or a number other than zero below it (it read as zero): "1e79000 is too
// large: numbers are at most about 1.6e78913 in size"; none when `parsed` is the number `text`
// names. Literals give it as a diagnostic, conversions and decoders as an error.
std::optional<std::string> NumberRangeError(std::string_view text, const Number& parsed);

// Number::Parse followed by NumberRangeError: the number `text` names, or the range error.
// Malformed text fails with Parse's error.
Result<Number> ParseNumberInRange(std::string_view text);

}  // namespace zvk::dynval
