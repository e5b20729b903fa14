/*
 * Checks Number in both directions, from text to binary value and back to the shortest text, along
 * with conversions, comparison and division at extreme exponents. Most cases parse a literal or
 * convert a native value, then compare String() or a conversion with an expected result written
 * out in the test. Quotients are printed, compared digit by digit and parsed again at their own
 * precision. The last test hands random literals, raw mantissas and printed texts to a Python
 * script, which recomputes them with exact fractions. That test needs python3 and is skipped
 * without it; the tests share no state.
 */
#include "lib/dynval/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "test/fakes/scoped_env.h"

namespace zvk::dynval {
namespace {

// A failed parse becomes ordinary text starting with "error: ", so one table can hold both
// accepted and rejected inputs.
std::string Print(std::string_view text, unsigned prec = 512) {
  auto n = Number::Parse(text, prec);
  if (!n) return "error: " + n.error().Message();
  return n->String();
}

// Printing drops what does not change the value: a plus sign, trailing zeros, the sign of a zero,
// the exponent. Parse alone does not treat an exponent out of range as an error: 1e999999999
// becomes an infinity and 1e-999999999 a zero.
TEST(Number, ParseAndPrintTable) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The list type is spelled out because nested braces alone give a range-for no element type to
  // deduce.
  for (const Case& c : std::initializer_list<Case>{
           {"0", "0"},
           {"-0", "0"},
           {"0.000", "0"},
           {"1", "1"},
           {"+7", "7"},
           {"-5", "-5"},
           {"0.1", "0.1"},
           {"0.5", "0.5"},
           {".5", "0.5"},
           {"5.", "5"},
           {"1.50", "1.5"},
           {"-12.5e+3", "-12500"},
           {"1e21", "1000000000000000000000"},
           {"1e-7", "0.0000001"},
           {"123456789012345678901234567890", "123456789012345678901234567890"},
           {"3.14159265358979323846264338327950288419716939937510",
            "3.1415926535897932384626433832795028841971693993751"},
           {"9223372036854775807", "9223372036854775807"},
           {"-9223372036854775808", "-9223372036854775808"},
           {"18446744073709551616", "18446744073709551616"},
           {"inf", "+Inf"},
           {"-Infinity", "-Inf"},
           {"1e999999999", "+Inf"},
           {"1e-999999999", "0"},
           {"", "error: invalid number syntax \"\""},
           {"1e", "error: invalid number syntax \"1e\""},
           {"1.2.3", "error: invalid number syntax \"1.2.3\""},
           {"0x10", "error: invalid number syntax \"0x10\""},
           {"abc", "error: invalid number syntax \"abc\""},
           {" 1", "error: invalid number syntax \" 1\""},
       }) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace names the input that failed.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Print(c.in), c.out);
  }
  // "1e400" is a finite number, written out in full.
  EXPECT_EQ(Print("1e400"), "1" + std::string(400, '0'));
  // 10^-n has n - 1 zeros between the point and the 1, as in 1e-3 = 0.001, hence 399 here.
  EXPECT_EQ(Print("1e-400"), "0." + std::string(399, '0') + "1");
}

// Integer literals up to 64 bits take a shorter route than other text: the same value at the
// precision asked for, whatever the route.
TEST(Number, ParsesIntegersExactlyAtAnyPrecision) {
  struct Case {
    std::string_view in;
    // Magnitude only, unsigned so that UINT64_MAX fits; the sign is taken from the first character
    // of the text.
    std::uint64_t want;
  };
  // 9007199254740993 is 2^53 + 1, which a detour through double would turn into 9007199254740992.
  // 1844674407370955161e1 still fits 64 bits after scaling, five below UINT64_MAX, and 1.5e1 is an
  // integer despite its point.
  for (const Case& c : std::initializer_list<Case>{{"1", 1},
                                                   {"-42", 42},
                                                   {"100", 100},
                                                   {"9007199254740993", 9007199254740993u},
                                                   {"18446744073709551615", UINT64_MAX},
                                                   {"1844674407370955161e1", 18446744073709551610u},
                                                   {"1.5e1", 15}}) {
    // No precision below 64 is used, since UINT64_MAX needs all 64 bits and would be rounded.
    for (unsigned prec : {64u, 200u, 512u}) {
      SCOPED_TRACE(std::string(c.in) + " at " + std::to_string(prec));
      auto n = Number::Parse(c.in, prec);
      ASSERT_TRUE(n);
      EXPECT_EQ(n->Precision(), prec);
      EXPECT_EQ(n->IsNegative(), c.in[0] == '-');
      if (c.in[0] == '-') {
        // The cast comes before the minus: negating the unsigned 42 would wrap to 2^64 - 42.
        EXPECT_EQ(n->ToInt64(), -static_cast<std::int64_t>(c.want));
      } else {
        EXPECT_EQ(n->ToUint64(), c.want);
      }
      EXPECT_EQ(n->String(), (c.in[0] == '-' ? "-" : "") + std::to_string(c.want));
    }
  }
  // One past 64 bits goes the long way and stays exact.
  EXPECT_EQ(Print("18446744073709551616e2"), "1844674407370955161600");
}

TEST(Number, PrecisionDecidesShortestText) {
  // 0.1 at 53 bits is the double 0.1; at 512 bits the double's exact value needs many digits.
  Number d = Number::FromDouble(0.1);
  EXPECT_EQ(d.Precision(), 53u);
  EXPECT_EQ(d.String(), "0.1");
  // Widening keeps the value but brings its neighbours much closer, so telling it apart from them
  // now takes the whole decimal expansion of the double.
  EXPECT_EQ(d.WithPrecision(512).String(),
            "0.1000000000000000055511151231257827021181583404541015625");
  // Comparison ignores precision, so this inequality shows that the values differ: one is 0.1
  // rounded to 53 bits, the other 0.1 rounded to 512.
  EXPECT_NE(d, *Number::Parse("0.1"));
  // No double equals 10^23; the nearest is 99999999999999991611392. The text is still a 1 with 23
  // zeros, because that reads back to the same number at 53 bits.
  EXPECT_EQ(Number::FromDouble(1e23).String(), "100000000000000000000000");
  EXPECT_EQ(Number::FromDouble(1e21).String(), "1000000000000000000000");
  EXPECT_EQ(Number::FromDouble(-2.5).String(), "-2.5");
  // The smallest double keeps 53 bits of precision as a number.
  EXPECT_EQ(Number::FromDouble(5e-324).String(),
            "0." + std::string(323, '0') + "49406564584124654");
  Number i = Number::FromInt64(5);
  EXPECT_EQ(i.Precision(), 64u);
  EXPECT_EQ(i.String(), "5");
  // The magnitude 2^63 is one more than an int64 can hold, so a conversion that negated in int64
  // would overflow here.
  EXPECT_EQ(Number::FromInt64(INT64_MIN).String(), "-9223372036854775808");
  EXPECT_EQ(Number::FromUint64(UINT64_MAX).String(), "18446744073709551615");
  // Rounded to a few bits, the shortest identifying text is short too.
  EXPECT_EQ(Number::Parse("0.1", 4)->String(), "0.1");
  // At 8 bits the values near a million are 4096 apart, so 1000001 becomes 244 × 4096 = 999424.
  // Texts less than 2048 away read back to it, and 1000000 is the one with the fewest significant
  // digits.
  EXPECT_EQ(Number::Parse("1000001", 8)->String(), "1000000");
}

TEST(Number, ParseRoundsTiesToEven) {
  // At 4 bits, 17 lies halfway between 16 and 18: ties go to the even mantissa (16).
  EXPECT_EQ(Number::Parse("17", 4)->String(), "16");
  // 19 lies halfway between 18 = 9 × 2 and 20 = 10 × 2. The even mantissa 10 wins, so this tie
  // goes up where the one at 17 went down.
  EXPECT_EQ(Number::Parse("19", 4)->String(), "20");
  // A digit far past the 4 bits kept still breaks the tie, so the parser may not drop the tail of
  // the text before rounding.
  EXPECT_EQ(Number::Parse("17.0000000000000000000001", 4)->String(), "18");
  // The double halfway between 1 and its successor reads as 1; a hair above reads as the successor.
  EXPECT_EQ(
      Number::Parse("1.00000000000000011102230246251565404236316680908203125", 53)->ToDouble(),
      1.0);
  EXPECT_EQ(
      Number::Parse("1.00000000000000011102230246251565404236316680908203126", 53)->ToDouble(),
      std::nextafter(1.0, 2.0));
}

TEST(Number, ConversionsAndComparison) {
  EXPECT_EQ(Number::Parse("42")->ToInt64(), 42);
  EXPECT_EQ(Number::Parse("-42")->ToInt64(), -42);
  EXPECT_EQ(Number::Parse("4.5")->ToInt64(), std::nullopt);
  // 2^63 is one past the int64 maximum, while -2^63 on the next line is its minimum: the two
  // limits are not symmetric.
  EXPECT_EQ(Number::Parse("9223372036854775808")->ToInt64(), std::nullopt);
  EXPECT_EQ(Number::Parse("-9223372036854775808")->ToInt64(), INT64_MIN);
  EXPECT_EQ(Number::Parse("18446744073709551615")->ToUint64(), UINT64_MAX);
  EXPECT_EQ(Number::Parse("0.1")->ToDouble(), 0.1);
  // Finite as a Number, but past the largest double, about 1.8e308.
  EXPECT_EQ(Number::Parse("1e400")->ToDouble(), HUGE_VAL);
  // 0.0 and -0.0 compare equal, so this does not tell which of them came back.
  EXPECT_EQ(Number::Parse("-1e-400")->ToDouble(), 0.0);
  // Half the smallest double is about 2.47032822920623272e-324. This text lies just above it and
  // rounds up to 5e-324; the next one lies just below and rounds to zero.
  EXPECT_EQ(Number::Parse("2.4703282292062328e-324")->ToDouble(), 5e-324);
  EXPECT_EQ(Number::Parse("2.4703282292062327e-324")->ToDouble(), 0.0);
  EXPECT_TRUE(Number::Parse("0.5")->IsExactDouble());
  EXPECT_FALSE(Number::Parse("0.1")->IsExactDouble());
  EXPECT_TRUE(Number::Parse("1e30")->IsInt());
  EXPECT_FALSE(Number::Parse("1.5")->IsInt());
  EXPECT_LT(*Number::Parse("-1"), *Number::Parse("0.5"));
  EXPECT_LT(Number::Infinity(true), *Number::Parse("-1e400"));
  EXPECT_GT(Number::Infinity(false), *Number::Parse("1e400"));
  // The operands have 64 and 512 bits of precision, which must not affect equality.
  EXPECT_EQ(Number::FromInt64(3), *Number::Parse("3"));
  EXPECT_EQ(Number::FromDouble(0.5), *Number::Parse("0.5"));
  EXPECT_EQ(Number::Parse("2")->Neg().String(), "-2");
}

// Quotients far from 1 need the full 512 bits in their shortest text, which the printer finds
// without expanding all the digits of the number (tens of thousands here).
TEST(Number, PrintsShortestTextFarFromOne) {
  struct Case {
    std::string_view a, b;
    unsigned prec;
    // Zeros after "0." before the digits, or (negative) zeros after the digits of an integer.
    int zeros;
    // These digits identify the quotient after binary rounding, so the last ones may differ from
    // the true decimal expansion: 1e5000 / 3 ends in a 4 at 512 bits.
    std::string_view digits;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"1e-78000", "3", 512, 78000,
            "33333333333333333333333333333333333333333333333333333333333333333333333333333333333333"
            "333333333333333333333333333333333333333333333333333333333333333333333"},
           {"2e78000", "3", 512, -77846,
            "66666666666666666666666666666666666666666666666666666666666666666666666666666666666666"
            "66666666666666666666666666666666666666666666666666666666666666666666"},
           {"1e-78000", "3", 53, 78000, "33333333333333335"},
           {"-1.2345e-10000", "7", 512, 10000,
            "17635714285714285714285714285714285714285714285714285714285714285714285714285714285714"
            "285714285714285714285714285714285714285714285714285714285714285714286"},
           {"1e78900", "7", 64, -78880, "14285714285714285715"},
           {"1e-78900", "-9", 512, 78900,
            "11111111111111111111111111111111111111111111111111111111111111111111111111111111111111"
            "111111111111111111111111111111111111111111111111111111111111111111112"},
           {"1e5000", "3", 512, -4845,
            "33333333333333333333333333333333333333333333333333333333333333333333333333333333333333"
            "333333333333333333333333333333333333333333333333333333333333333333334"},
       }) {
    SCOPED_TRACE(std::string(c.a) + "/" + std::string(c.b));
    // A quotient takes the larger precision of its operands, so both are parsed at c.prec; leaving
    // either at the default would make every row a 512-bit one.
    Number q = *Number::Parse(c.a, c.prec)->Quo(*Number::Parse(c.b, c.prec));
    std::string want = q.IsNegative() ? "-" : "";
    if (c.zeros >= 0) {
      want += "0." + std::string(static_cast<std::size_t>(c.zeros), '0') + std::string(c.digits);
    } else {
      // Digits and zeros together make up the integer: 2e78000 / 3 has 78000 digits, 154 from the
      // table and 77846 zeros.
      want += std::string(c.digits) + std::string(static_cast<std::size_t>(-c.zeros), '0');
    }
    std::string got = q.String();
    EXPECT_EQ(got, want);
    // The text is only promised to identify the number at its own precision; read at 512 bits, the
    // 17 digits of the 53-bit row would give another value.
    EXPECT_EQ(*Number::Parse(got, c.prec), q);
  }
}

// Checks correct rounding at 512 bits and shortest printing against Python's exact fractions and
// decimal arithmetic, on a few thousand random literals made with a fixed seed.
TEST(Number, AgreesWithIndependentOracle) {
  // A missing interpreter gives a non-zero status here and skips the test instead of failing it.
  if (std::system("python3 -c 'import fractions, decimal' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 not available";
  }
  std::mt19937_64 rng(20240611);
  std::ostringstream in;
  for (int i = 0; i < 3000; ++i) {
    std::string lit;
    if (rng() % 2) lit += '-';
    int int_digits = static_cast<int>(rng() % 25);
    int frac_digits = static_cast<int>(rng() % 40);
    // Without this, a draw of zero for both counts would give a literal with no digits, which
    // Parse rejects.
    if (int_digits == 0 && frac_digits == 0) int_digits = 1;
    for (int d = 0; d < int_digits; ++d) lit += static_cast<char>('0' + rng() % 10);
    if (frac_digits) {
      lit += '.';
      for (int d = 0; d < frac_digits; ++d) lit += static_cast<char>('0' + rng() % 10);
    }
    // Puts a zero before a leading point: "-.25" becomes "-0.25", as the search stops at the point
    // and so passes over the sign.
    if (int_digits == 0) lit.insert(lit.find_first_of("0123456789."), "0");
    if (rng() % 3 == 0) lit += "e" + std::to_string(static_cast<int>(rng() % 800) - 400);
    // Every tenth literal is replaced by a small integer times a power of ten. The largest,
    // 999e59, needs fewer than 512 bits, so these must be held exactly.
    if (i % 10 == 0) lit = std::to_string(rng() % 1000) + "e" + std::to_string(rng() % 60);
    auto n = Number::Parse(lit);
    ASSERT_TRUE(n.has_value()) << lit;
    std::int64_t e = n->Exponent();
    // Mantissa limbs as one hex integer, most significant first.
    std::string hex;
    for (std::size_t l = n->Mantissa().size(); l-- > 0;) {
      char buf[17];
      // Each limb takes exactly 16 hex digits; dropping a limb's leading zeros would shift all the
      // limbs written before it. The 17th byte of the buffer is the terminator.
      std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(n->Mantissa()[l]));
      hex += buf;
    }
    in << lit << ' ' << (n->IsNegative() ? '-' : '+') << ' ' << hex << ' ' << e << ' '
       << n->String() << '\n';
  }
  // The oracle's files live in the test's own folder, so that runs side by side cannot meet.
  const fakes::TempDir tmp;
  const std::string& dir = tmp.path();
  std::string in_path = dir + "/dynval_oracle_in.txt";
  std::string script_path = dir + "/dynval_oracle.py";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(in_path) << in.str();
  // For each line the script rounds the literal itself, compares that with mantissa / 2^512 ×
  // 2^exponent, then checks that the printed text reads back and has no digit to spare. For 0.125
  // the last check tries 0.12 and 0.13, and neither may round to the same value. The raised
  // decimal precision lets normalize and quantize handle long texts, which the default of 28
  // digits would round or refuse. Mismatches go to stderr, their count to stdout.
  std::ofstream(script_path) << R"PY(
import sys
from fractions import Fraction
from decimal import Decimal, getcontext
getcontext().prec = 200000

P = 512

def round_to_prec(x):
    # Nearest value with P significant bits, ties to even; returns (mantissa, exponent).
    if x == 0:
        return 0, 0
    e = x.numerator.bit_length() - x.denominator.bit_length()
    while Fraction(2) ** e > x: e -= 1
    while Fraction(2) ** (e + 1) <= x: e += 1
    scale = Fraction(2) ** (P - 1 - e)
    y = x * scale
    m = y.numerator // y.denominator
    rem = y - m
    if rem > Fraction(1, 2) or (rem == Fraction(1, 2) and m % 2 == 1):
        m += 1
    return m, e - (P - 1)

bad = 0
for line in open(sys.argv[1]):
    lit, sign, hexm, exp, printed = line.split()
    x = Fraction(Decimal(lit))
    ax = abs(x)
    got = Fraction(int(hexm, 16), 2 ** P) * Fraction(2) ** int(exp)
    if int(hexm, 16) == 0: got = Fraction(0)
    m, e = round_to_prec(ax)
    want = Fraction(m) * Fraction(2) ** e
    if got != want:
        print("ROUNDING", lit, file=sys.stderr); bad += 1; continue
    # The printed text must read back to the same value at P bits...
    p = Fraction(Decimal(printed))
    m2, e2 = round_to_prec(abs(p))
    if Fraction(m2) * Fraction(2) ** e2 != want or (p < 0) != (x < 0 and want != 0):
        print("ROUNDTRIP", lit, printed, file=sys.stderr); bad += 1; continue
    # ...with no shorter text doing so: dropping the last significant digit (and rounding that
    # position either way) must fail.
    if 'e' in printed or 'E' in printed:
        print("EXPONENT", lit, printed, file=sys.stderr); bad += 1; continue
    d = Decimal(printed).normalize()
    digits = len(d.as_tuple().digits)
    if digits > 1 and want != 0:
        q = Decimal(1).scaleb(d.adjusted() - digits + 2)
        for rounding in ("ROUND_FLOOR", "ROUND_CEILING"):
            s = abs(d).quantize(q, rounding=rounding)
            m3, e3 = round_to_prec(Fraction(s))
            if Fraction(m3) * Fraction(2) ** e3 == want:
                print("NOTSHORTEST", lit, printed, s, file=sys.stderr); bad += 1; break
print(bad)
)PY";
  std::string out_path = dir + "/dynval_oracle_out.txt";
  std::string cmd = "python3 " + script_path + " " + in_path + " >" + out_path;
  // The script exits with zero even when it finds mismatches, so this catches only a script that
  // could not run to its end; the count is checked below.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string result;
  std::ifstream(out_path) >> result;
  // An empty output file leaves the string empty, which also fails the comparison.
  EXPECT_EQ(result, "0");
}

}  // namespace
}  // namespace zvk::dynval
