/*
 * Pins down exact results of number arithmetic, of the operator functions, and of equality and
 * logic over unknown operands. Three layers are exercised: Number's own methods, the Function
 * objects reached through Call and CallError, and the plain value operations such as Equals and
 * Or. Expected values are compared with RawEquals, which gives a plain bool and can match one
 * unknown against another, where Equals would itself answer with an unknown. The larger tests walk
 * a table of named cases, so a new rule usually needs just one more row. Mark checks look at
 * HasMark first and then strip the marks with Unmark before comparing.
 */
#include "lib/dynval/operations.h"

#include <gtest/gtest.h>

namespace zvk::dynval {
namespace {

// Dereferences the parse result unchecked, so the text must be a valid number; a typo in a test
// literal shows up here and not as a failed expectation.
Number P(std::string_view s) { return *Number::Parse(s); }
Value N(std::string_view s) { return NumberVal(P(s)); }
Value I(std::int64_t n) { return NumberIntVal(n); }
// The exact form an undecided comparison or logic operation must take. RawEquals also looks at the
// refinement, so an operation that returned a bare unknown bool would not match it.
Value UnknownNotNullBool() { return UnknownVal(Type::Bool()).RefineNotNull(); }

TEST(NumberArithmetic, Results) {
  // Text of 10^100, the expected result of adding 1e-100 to 1e100: the small term lies far below
  // the last bit kept, so the sum rounds back to the large operand.
  const std::string googol = "1" + std::string(100, '0');
  // The table stores its expected texts as string_view, so this must view a named string that
  // lives until the loop ends; a view of a temporary would dangle.
  const std::string_view kGoogol = googol;
  using Op = Result<Number> (Number::*)(const Number&) const;
  // One call of a binary Number method, held as a member pointer so that a single loop can drive
  // all five operations. The order of a and b matters for Sub, Quo and Mod.
  struct Case {
    const char* name;
    Op op;
    Number a, b;
    std::string_view want;  // text of the result, or the error
    bool fails = false;
  };
  // The argument is the sign: true gives negative infinity.
  Number inf = Number::Infinity(false), ninf = Number::Infinity(true);
  // The rows cover both rounding and the edge cases. Parsed 0.1 and 0.2 add up to 0.3, while the
  // same numbers taken from doubles show the error of 53 bits. A third has about twenty digits
  // when both operands come from int64 and far more when they are parsed. Dividing a nonzero
  // number by zero gives a signed infinity, while 0/0 is an error, and a remainder takes the sign
  // of the left operand, so -7 mod 3 is -1.
  for (const Case& c : std::initializer_list<Case>{
           {"add", &Number::Add, P("0.1"), P("0.2"), "0.3"},
           {"add doubles", &Number::Add, Number::FromDouble(0.1), Number::FromDouble(0.2),
            "0.30000000000000004"},
           {"add ints", &Number::Add, Number::FromInt64(INT64_MAX), Number::FromInt64(1),
            "9223372036854775808"},
           {"add cancels", &Number::Add, P("5"), P("-5"), "0"},
           {"add tiny", &Number::Add, P("1e100"), P("1e-100"), kGoogol},
           {"add inf", &Number::Add, inf, P("1"), "+Inf"},
           {"add opposing inf", &Number::Add, inf, ninf, "can't compute sum of opposing infinities",
            true},
           {"sub", &Number::Sub, P("1"), P("3"), "-2"},
           {"sub inf", &Number::Sub, inf, inf, "can't subtract infinity from itself", true},
           {"sub opposite inf", &Number::Sub, inf, ninf, "+Inf"},
           {"mul", &Number::Mul, P("-1.5"), P("4"), "-6"},
           {"mul zero inf", &Number::Mul, P("0"), ninf, "can't multiply zero by infinity", true},
           {"mul inf", &Number::Mul, P("-2"), inf, "-Inf"},
           {"quo", &Number::Quo, P("1"), P("8"), "0.125"},
           {"quo third", &Number::Quo, P("1"), P("3"),
            "0.33333333333333333333333333333333333333333333333333333333333333333333333333333333333"
            "333333333333333333333333333333333333333333333333333333333333333333333335"},
           {"quo int precision", &Number::Quo, Number::FromInt64(1), Number::FromInt64(3),
            "0.33333333333333333334"},
           {"quo by zero", &Number::Quo, P("1"), P("0"), "+Inf"},
           {"quo negative by zero", &Number::Quo, P("-1"), P("0"), "-Inf"},
           {"quo zero by zero", &Number::Quo, P("0"), P("0"),
            "can't divide zero by zero or infinity by infinity", true},
           {"quo inf by inf", &Number::Quo, inf, ninf,
            "can't divide zero by zero or infinity by infinity", true},
           {"quo by inf", &Number::Quo, P("5"), inf, "0"},
           {"mod", &Number::Mod, P("7"), P("3"), "1"},
           {"mod negative", &Number::Mod, P("-7"), P("3"), "-1"},
           {"mod fraction", &Number::Mod, P("5.5"), P("2"), "1.5"},
           {"mod small", &Number::Mod, P("2"), P("5"), "2"},
           // 1e300 at 512 bits is not exactly 10^300; the remainder is that of the binary value.
           {"mod huge", &Number::Mod, P("1e300"), P("7"), "3"},
           {"mod by zero", &Number::Mod, P("5"), P("0"), "5"},
           {"mod by inf", &Number::Mod, P("5"), inf, "5"},
           {"mod inf", &Number::Mod, ninf, P("3"), "-Inf"},
           {"mod zero inf", &Number::Mod, P("0"), inf, "can't use modulo with zero and infinity",
            true},
           {"mod inf zero", &Number::Mod, inf, P("0"), "can't use modulo with zero and infinity",
            true},
       }) {
    SCOPED_TRACE(c.name);
    // Calls the method on a with b as argument, so a "sub" row with 1 and 3 computes 1 - 3 = -2.
    auto r = (c.a.*c.op)(c.b);
    if (c.fails) {
      // The streamed text is evaluated only when the assertion fails, which is exactly when r
      // holds a value; reading it at other times would be invalid. The success branch below relies
      // on the same rule for the error.
      ASSERT_FALSE(r.has_value()) << r->String();
      EXPECT_EQ(r.error().Message(), c.want);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->String(), c.want);
    }
  }
}

// The result takes the larger precision of the two operands: FromDouble gives 53 bits, FromInt64
// gives 64. The same left operand is therefore used with both kinds of right operand.
TEST(NumberArithmetic, RoundsToTheLargerPrecision) {
  // 2^53 + 1 is not a double; at 64 bits it is exact, at 53 bits it rounds to even.
  Number big = Number::FromDouble(9007199254740992.0);
  // 2^53 + 1 lies halfway between the neighbouring doubles ending in 992 and 994, and the tie goes
  // to the even one, so the added 1 disappears.
  EXPECT_EQ(big.Add(Number::FromDouble(1))->String(), "9007199254740992");
  EXPECT_EQ(big.Add(Number::FromInt64(1))->String(), "9007199254740993");
  EXPECT_EQ(big.Add(Number::FromInt64(1))->Precision(), 64u);
  // 1/3 at 53 bits is the double nearest to a third.
  EXPECT_EQ(Number::FromDouble(1).Quo(Number::FromDouble(3))->ToDouble(), 1.0 / 3.0);
  // Overflow goes to infinity.
  EXPECT_TRUE(P("1e78000").Mul(P("1e78000"))->IsInf());
}

// Runs a function that is expected to succeed. On failure it records the message and returns a
// default Value, so the caller's own check still runs and the test goes on instead of
// dereferencing an error.
Value Call(const Function& f, std::vector<Value> args) {
  auto r = f.Call(args);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.has_value() ? *r : Value();
}

// Counterpart of Call for calls that must fail. An unexpected success is recorded and yields an
// empty text, which then also fails the caller's comparison with the message.
std::string CallError(const Function& f, std::vector<Value> args) {
  auto r = f.Call(args);
  EXPECT_FALSE(r.has_value());
  return r.has_value() ? "" : r.error().Message();
}

TEST(OperatorFunctions, ResultsAndErrors) {
  EXPECT_TRUE(Call(AddFunc(), {I(5), I(1)}).RawEquals(I(6)));
  // Division by zero is an error only when the dividend is zero too; 1/0 is a regular result.
  EXPECT_TRUE(Call(DivideFunc(), {I(1), I(0)}).RawEquals(PositiveInfinity()));
  EXPECT_EQ(CallError(DivideFunc(), {I(0), I(0)}),
            "can't divide zero by zero or infinity by infinity");
  // This text is about the argument and not about arithmetic: the parameters of AddFunc do not
  // admit null. The errors checked next are Number's own texts, passed through the function
  // unchanged.
  EXPECT_EQ(CallError(AddFunc(), {I(1), NullVal(Type::Number())}), "argument must not be null");
  EXPECT_EQ(CallError(AddFunc(), {PositiveInfinity(), NegativeInfinity()}),
            "can't compute sum of opposing infinities");
  EXPECT_EQ(CallError(SubtractFunc(), {PositiveInfinity(), PositiveInfinity()}),
            "can't subtract infinity from itself");
  EXPECT_EQ(CallError(MultiplyFunc(), {I(0), PositiveInfinity()}),
            "can't multiply zero by infinity");
  EXPECT_EQ(CallError(ModuloFunc(), {I(0), PositiveInfinity()}),
            "can't use modulo with zero and infinity");
  EXPECT_TRUE(Call(ModuloFunc(), {I(7), I(4)}).RawEquals(I(3)));
  EXPECT_TRUE(Call(NegateFunc(), {I(4)}).RawEquals(I(-4)));
  EXPECT_TRUE(Call(NotFunc(), {True()}).RawEquals(False()));
  // Logic functions refuse nulls (null || true is decided before the call by the language).
  EXPECT_EQ(CallError(OrFunc(), {NullVal(Type::Bool()), False()}), "argument must not be null");
  EXPECT_TRUE(Call(OrFunc(), {False(), True()}).RawEquals(True()));
  EXPECT_TRUE(Call(AndFunc(), {True(), False()}).RawEquals(False()));
  // Equality admits nulls.
  EXPECT_TRUE(
      Call(EqualFunc(), {NullVal(Type::Dynamic()), NullVal(Type::Dynamic())}).RawEquals(True()));
  // A null operand gives a known answer here, not an error: null differs from any value that is
  // not null.
  EXPECT_TRUE(Call(EqualFunc(), {I(1), NullVal(Type::Dynamic())}).RawEquals(False()));
  // There is no conversion between types, so the number 1 and the string "1" are unequal.
  EXPECT_TRUE(Call(NotEqualFunc(), {I(1), StringVal("1")}).RawEquals(True()));
  EXPECT_TRUE(Call(LessThanFunc(), {I(1), N("1.5")}).RawEquals(True()));
  EXPECT_TRUE(Call(GreaterThanOrEqualToFunc(), {I(2), N("2")}).RawEquals(True()));
  // Taking addresses works because each accessor returns a reference to a function object that
  // outlives the call.
  for (const Function* f : {&AddFunc(), &OrFunc(), &EqualFunc(), &NegateFunc()}) {
    EXPECT_EQ(f->Params()[0].name == "a" || f->Params()[0].name == "num", true);
  }
}

TEST(OperatorFunctions, UnknownsAndMarks) {
  Value u = UnknownVal(Type::Number());
  // Arithmetic does not admit unknowns: the result is the unknown number, not null.
  EXPECT_TRUE(Call(AddFunc(), {u, I(1)}).RawEquals(UnknownVal(Type::Number()).RefineNotNull()));
  EXPECT_TRUE(
      Call(AddFunc(), {DynamicVal(), I(1)}).RawEquals(UnknownVal(Type::Number()).RefineNotNull()));
  // Comparisons decide from ranges where they can.
  Value small =
      UnknownVal(Type::Number()).Refine().NumberRangeInclusive(P("0"), P("10")).NewValue();
  // The range is 0 to 10 with both ends included, so every possible value is below 11 and the
  // answer is known although the number is not.
  EXPECT_TRUE(Call(LessThanFunc(), {small, I(11)}).RawEquals(True()));
  // The largest possible value is 10, and 10 > 10 is false, so the inclusive bound is just enough
  // to decide.
  EXPECT_TRUE(Call(GreaterThanFunc(), {small, I(10)}).RawEquals(False()));
  // Here the same bound does not decide: 10 >= 10 holds but 0 >= 10 does not, so both answers
  // remain possible.
  EXPECT_TRUE(Call(GreaterThanOrEqualToFunc(), {small, I(10)}).RawEquals(UnknownNotNullBool()));
  EXPECT_TRUE(Call(LessThanOrEqualToFunc(), {u, I(1)}).RawEquals(UnknownNotNullBool()));
  // Marks: the sum carries the mark (taken off and put back), the negation keeps it.
  Value a = I(2).WithMark(kSensitive);
  Value sum = Call(AddFunc(), {a, I(3)});
  EXPECT_TRUE(sum.HasMark(kSensitive));
  // The mark has to come off first, since the marked sum is not raw-equal to a plain 5.
  EXPECT_TRUE(sum.Unmark().first.RawEquals(I(5)));
  EXPECT_TRUE(Call(NegateFunc(), {a}).HasMark(kSensitive));
  EXPECT_TRUE(Call(GreaterThanFunc(), {a, I(1)}).HasMark(kSensitive));
  // Marks nested in equality operands move to the result.
  Value eq = Call(EqualFunc(), {ListVal({I(1).WithMark(kEphemeral)}), ListVal({I(1)})});
  // The mark sat on a list element, yet the bool result has no elements to hold it, so it must
  // appear on the result itself.
  EXPECT_TRUE(eq.HasMark(kEphemeral));
  EXPECT_TRUE(eq.Unmark().first.RawEquals(True()));
}

TEST(Equality, OverUnknownsAndTypes) {
  // u may still turn out to be null, while unn may not. That is why comparing u with a null stays
  // open and comparing unn with a null is already False.
  Value u = UnknownVal(Type::Number());
  Value unn = UnknownVal(Type::Number()).RefineNotNull();
  struct Case {
    const char* name;
    Value a, b, want;
  };
  // The rule behind the rows with unknown parts is that one certain difference settles the answer,
  // while agreement needs every part known. {unknown, 1} against {unknown, 2} is False because 1
  // differs from 2, but {unknown, 1} against {3, 1} stays unknown. Differing lengths, map keys or
  // attribute names also settle it. Sets are the exception: one holding an unknown element stays
  // undecided even against a set of another size.
  for (const Case& c : std::initializer_list<Case>{
           {"numbers by value", I(1), NumberFloatVal(1.0), True()},
           {"strings", StringVal("a"), StringVal("b"), False()},
           {"different types", I(1), StringVal("1"), False()},
           {"nulls of different types", NullVal(Type::String()), NullVal(Type::Number()), True()},
           {"null and value", NullVal(Type::String()), StringVal(""), False()},
           {"two unknowns", u, u, UnknownNotNullBool()},
           {"unknown and value", u, I(1), UnknownNotNullBool()},
           {"unknown and other type", u, StringVal("1"), False()},
           {"unknown and null", u, NullVal(Type::Number()), UnknownNotNullBool()},
           {"not-null unknown and null", unn, NullVal(Type::Number()), False()},
           {"dynamic and value", DynamicVal(), StringVal("x"), UnknownNotNullBool()},
           {"lists differ despite unknown", ListVal({u, I(1)}), ListVal({u, I(2)}), False()},
           {"lists with unknown", ListVal({u, I(1)}), ListVal({I(3), I(1)}), UnknownNotNullBool()},
           {"list lengths", ListVal({I(1)}), ListVal({I(1), I(2)}), False()},
           {"maps", MapVal({{"a", I(1)}}), MapVal({{"a", I(1)}}), True()},
           {"map keys", MapVal({{"a", I(1)}}), MapVal({{"b", I(1)}}), False()},
           {"objects", ObjectVal({{"a", True()}}), ObjectVal({{"a", True()}}), True()},
           {"sets", SetVal({I(1), I(2)}), SetVal({I(2), I(1)}), True()},
           {"sets with unknown", SetVal({u}), SetVal({I(1)}), UnknownNotNullBool()},
           {"tuple with dynamic", TupleVal({DynamicVal()}), TupleVal({I(1)}), UnknownNotNullBool()},
           {"tuple with dynamic, other shape", TupleVal({DynamicVal()}), TupleVal({I(1), I(2)}),
            False()},
           {"tuples differ beside dynamic", TupleVal({DynamicVal(), I(1)}),
            TupleVal({DynamicVal(), I(2)}), False()},
           {"tuples alike beside dynamic", TupleVal({DynamicVal(), I(1)}),
            TupleVal({DynamicVal(), I(1)}), UnknownNotNullBool()},
           {"dynamic on both sides", TupleVal({DynamicVal(), I(1)}), TupleVal({I(1), DynamicVal()}),
            UnknownNotNullBool()},
           {"dynamic beside a null", TupleVal({DynamicVal(), I(1)}),
            TupleVal({I(1), NullVal(Type::Dynamic())}), False()},
           {"known dynamic nulls", TupleVal({NullVal(Type::Dynamic()), I(1)}),
            TupleVal({NullVal(Type::String()), I(1)}), True()},
           {"objects differ beside dynamic", ObjectVal({{"a", DynamicVal()}, {"b", I(1)}}),
            ObjectVal({{"a", StringVal("x")}, {"b", I(2)}}), False()},
           {"objects alike beside dynamic", ObjectVal({{"a", DynamicVal()}, {"b", I(1)}}),
            ObjectVal({{"a", StringVal("x")}, {"b", I(1)}}), UnknownNotNullBool()},
           {"object attributes differ", ObjectVal({{"a", DynamicVal()}}),
            ObjectVal({{"b", DynamicVal()}}), False()},
           {"nested dynamic decides deep", TupleVal({TupleVal({DynamicVal(), StringVal("a")})}),
            TupleVal({TupleVal({I(1), StringVal("b")})}), False()},
           {"list lengths beside dynamic", ListVal({DynamicVal(), DynamicVal()}), ListVal({I(1)}),
            False()},
           {"lists of unknowns", ListVal({DynamicVal(), DynamicVal()}),
            ListVal({NullVal(Type::Number()), I(2)}), UnknownNotNullBool()},
           {"map values differ beside dynamic", MapVal({{"a", DynamicVal()}, {"b", DynamicVal()}}),
            MapVal({{"a", I(1)}, {"c", I(2)}}), False()},
           {"set with dynamic", SetVal({DynamicVal()}), SetVal({I(1), I(2)}), UnknownNotNullBool()},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Equals(c.a, c.b).RawEquals(c.want)) << Equals(c.a, c.b).GoString();
    // Each case is run again with its operands swapped, since equality must not depend on which
    // side holds the unknown, the null or the dynamic value.
    EXPECT_TRUE(Equals(c.b, c.a).RawEquals(c.want));
  }
  // Negating an undecided answer leaves it undecided, and still refined as not null.
  EXPECT_TRUE(NotEqual(u, I(1)).RawEquals(UnknownNotNullBool()));
  // A decision reached beside an unknown part keeps the marks of both operands.
  Value marked = Call(EqualFunc(), {TupleVal({DynamicVal().WithMark(kSensitive), I(1)}),
                                    TupleVal({DynamicVal(), I(2).WithMark(kEphemeral)})});
  // The False is decided by 1 against 2, but the sensitive mark sits on the unknown part, which
  // had no say in it. It must be kept all the same.
  EXPECT_TRUE(marked.HasMark(kSensitive));
  EXPECT_TRUE(marked.HasMark(kEphemeral));
  EXPECT_TRUE(marked.Unmark().first.RawEquals(False()));
}

TEST(Logic, UnknownOperands) {
  Value u = UnknownVal(Type::Bool());
  // One true operand settles an "or" whatever the other becomes; with False the result equals the
  // unknown operand and stays open. "And" mirrors this with False as the deciding operand.
  EXPECT_TRUE(Or(u, True()).RawEquals(True()));
  EXPECT_TRUE(Or(u, False()).RawEquals(UnknownNotNullBool()));
  EXPECT_TRUE(And(u, False()).RawEquals(False()));
  EXPECT_TRUE(And(u, True()).RawEquals(UnknownNotNullBool()));
  // The mark must survive even though the result is still unknown; otherwise it would be lost
  // before the value is settled.
  EXPECT_TRUE(Not(u.WithMark(kSensitive)).HasMark(kSensitive));
}

}  // namespace
}  // namespace zvk::dynval
