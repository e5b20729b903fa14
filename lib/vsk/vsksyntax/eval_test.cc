// Evaluation of operators, conditionals, function calls, for expressions and splats.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/dynval/function.h"
#include "lib/vsk/closure.h"
#include "lib/vsk/vsksyntax/expr_test_util.h"
#include "lib/vsk/vsksyntax/expression.h"

namespace zvk::vsk::vsksyntax {
namespace {

using namespace testing;  // NOLINT(build/namespaces)
using ::testing::ElementsAre;

// What an undecided logical operator gives when no operand is null, as in u || false. The failing
// rows expect a plain unknown bool, so the not-null refinement tells "undecided" apart from
// "failed".
const DV kUnknownBoolNN = dv::UnknownVal(dv::Type::Bool()).RefineNotNull();

// u is unknown and so leaves a logical operator undecided, while s carries a mark that has to
// survive arithmetic: s + 1 gives a marked 4 and -s a marked -3.
std::shared_ptr<EvalContext> OpCtx() {
  return Ctx({{"u", dv::UnknownVal(dv::Type::Bool())},
              {"s", dv::NumberIntVal(3).WithMark(dv::kSensitive)},
              {"n", dv::NullVal(dv::Type::Number())}});
}

// Table-driven: a row passes only if both the value and the complete, ordered list of diagnostic
// details match, so an empty list also proves that nothing was reported.
TEST(Operators, Arithmetic) {
  auto ctx = OpCtx();
  struct Case {
    std::string name;
    ExprPtr expr;
    DV want;
    std::vector<std::string> details;
  };
  // Expected from the failing number rows: a failed operation still yields its result type, so the
  // value is an unknown number rather than a wholly dynamic one.
  const DV unum = dv::UnknownVal(dv::Type::Number());
  // Null and zero need care here. Equality accepts null (null == null is true, 1 == null is
  // false), while addition reports it. 1 / 0 is infinity without an error, but 0 / 0 has no answer
  // and is one. In the last row (10 - 3) - 2 gives 5; grouping to the right would give 9.
  for (const Case& c : std::vector<Case>{
           {"string converts", Bin(Str("5"), OpAdd(), Num(1)), dv::NumberIntVal(6), {}},
           {"bad left",
            Bin(Str("abc"), OpAdd(), Num(1)),
            unum,
            {"Unsuitable value for left operand: a number is required."}},
           {"null operand",
            Bin(Num(1), OpAdd(), Lit(dv::NullVal(dv::Type::Dynamic()))),
            unum,
            {"Error during operation: argument must not be null."}},
           {"null equality",
            Bin(Lit(dv::NullVal(dv::Type::Dynamic())), OpEqual(),
                Lit(dv::NullVal(dv::Type::Dynamic()))),
            dv::True(),
            {}},
           {"value vs null",
            Bin(Num(1), OpEqual(), Lit(dv::NullVal(dv::Type::Dynamic()))),
            dv::False(),
            {}},
           {"div by zero", Bin(Num(1), OpDivide(), Num(0)), dv::PositiveInfinity(), {}},
           {"zero by zero",
            Bin(Num(0), OpDivide(), Num(0)),
            unum,
            {"Error during operation: can't divide zero by zero or infinity by infinity."}},
           {"marked",
            Bin(Ref("s"), OpAdd(), Num(1)),
            dv::NumberIntVal(4).WithMark(dv::kSensitive),
            {}},
           {"negate marked",
            newNode<UnaryOpExpr>(OpNegate(), Ref("s"), Rg(0, 2), Rg(0, 1)),
            dv::NumberIntVal(-3).WithMark(dv::kSensitive),
            {}},
           {"not string",
            newNode<UnaryOpExpr>(OpLogicalNot(), Str("x"), Rg(0, 2), Rg(0, 1)),
            dv::UnknownVal(dv::Type::Bool()),
            {"Unsuitable value for unary operand: a bool is required."}},
           {"left-assoc",
            Bin(Bin(Num(10), OpSubtract(), Num(3)), OpSubtract(), Num(2)),
            dv::NumberIntVal(5),
            {}},
       }) {
    SCOPED_TRACE(c.name);
    auto [v, diags] = c.expr->Value(ctx);
    EXPECT_VAL(v, c.want);
    EXPECT_EQ(Details(diags), c.details);
  }
  // The operands and the whole expression get different ranges, because the builders' default of 0
  // to 1 would let a diagnostic that points at the wrong operand pass unnoticed.
  auto bad = Bin(Str("abc", Rg(0, 5)), OpAdd(), Num(1, Rg(8, 9)), Rg(0, 9));
  auto [bv, bd] = bad->Value(ctx);
  // A fatal assertion, since the lines after it index bd[0].
  ASSERT_EQ(bd.size(), 1u);
  EXPECT_EQ(bd[0]->Summary, "Invalid operand");
  EXPECT_EQ(bd[0]->Subject, Rg(0, 5));
  EXPECT_EQ(bd[0]->Context, Rg(0, 9));
  // Both operands are valid numbers here, so the operation itself fails. No single operand is to
  // blame: the diagnostic names the whole binary node as its Expression and has no wider Context.
  auto fail = Bin(Num(0), OpDivide(), Num(0), Rg(0, 5));
  auto [fv, fd] = fail->Value(ctx);
  ASSERT_EQ(fd.size(), 1u);
  EXPECT_EQ(fd[0]->Summary, "Operation failed");
  EXPECT_EQ(fd[0]->Expression, fail);
  EXPECT_FALSE(fd[0]->Context.has_value());
}

// Either operand may decide the result, also the right one when the left is unknown or failed.
// Once an operand decides, the evaluation errors of the other are dropped.
TEST(Operators, ShortCircuit) {
  auto ctx = OpCtx();
  const DV null = dv::NullVal(dv::Type::Dynamic());
  struct Case {
    std::string name;
    ExprPtr expr;
    DV want;
    // Only a count; the texts of two of the failing rows are checked after the loop.
    size_t diags;
  };
  // A deciding operand hides an evaluation error but not a wrong type: true || undefined is true
  // with no diagnostics, yet true || "abc" is unknown with one, as "abc" cannot become a bool.
  // Null counts as an error only when the other side leaves the result open, as in null || false.
  // If both sides fail, both diagnostics are kept.
  for (const Case& c : std::vector<Case>{
           {"true || failed", Bin(Lit(dv::True()), OpLogicalOr(), Ref("undefined")), dv::True(), 0},
           {"failed || true", Bin(Ref("undefined"), OpLogicalOr(), Lit(dv::True())), dv::True(), 0},
           {"false && failed", Bin(Lit(dv::False()), OpLogicalAnd(), Ref("undefined")), dv::False(),
            0},
           {"u && false", Bin(Ref("u"), OpLogicalAnd(), Lit(dv::False())), dv::False(), 0},
           {"u || false", Bin(Ref("u"), OpLogicalOr(), Lit(dv::False())), kUnknownBoolNN, 0},
           {"u || true", Bin(Ref("u"), OpLogicalOr(), Lit(dv::True())), dv::True(), 0},
           {"u || u", Bin(Ref("u"), OpLogicalOr(), Ref("u")), kUnknownBoolNN, 0},
           {"null && true", Bin(Lit(null), OpLogicalAnd(), Lit(dv::True())), dv::False(), 0},
           {"null || true", Bin(Lit(null), OpLogicalOr(), Lit(dv::True())), dv::True(), 0},
           {"null || false", Bin(Lit(null), OpLogicalOr(), Lit(dv::False())),
            dv::UnknownVal(dv::Type::Bool()), 1},
           {"true || string", Bin(Lit(dv::True()), OpLogicalOr(), Str("abc")),
            dv::UnknownVal(dv::Type::Bool()), 1},
           {"both failed", Bin(Ref("undefined"), OpLogicalOr(), Ref("undefined")),
            dv::UnknownVal(dv::Type::Bool()), 2},
       }) {
    SCOPED_TRACE(c.name);
    auto [v, diags] = c.expr->Value(ctx);
    EXPECT_VAL(v, c.want);
    EXPECT_EQ(diags.size(), c.diags) << diags.Error();
  }
  // The table would accept any single error for these two rows, so the exact texts are pinned
  // here: the null is reported by the operation, the string by the conversion of the right
  // operand.
  EXPECT_THAT(Details(Bin(Lit(null), OpLogicalOr(), Lit(dv::False()))->Value(ctx).second),
              ElementsAre("Error during operation: argument must not be null."));
  EXPECT_THAT(Details(Bin(Lit(dv::True()), OpLogicalOr(), Str("abc"))->Value(ctx).second),
              ElementsAre("Unsuitable value for right operand: a bool is required."));
}

// The position in the returned list is the precedence level, loosest first: || sits at 0, != at 2
// and % at 5. Adding or reordering a level moves these indexes.
TEST(Operators, PrecedenceTable) {
  const auto& levels = binaryOps();
  // Fatal, because the checks below index up to level 5.
  ASSERT_EQ(levels.size(), 6u);
  EXPECT_EQ(levels[0].at(TokenOr), OpLogicalOr());
  EXPECT_EQ(levels[2].at(TokenNotEqual), OpNotEqual());
  EXPECT_EQ(levels[5].at(TokenPercent), OpModulo());
  EXPECT_EQ(OpNegate()->Type, dv::Type::Number());
}

// --- Conditionals ---

ExprPtr Cond(ExprPtr c, ExprPtr t, ExprPtr f) {
  // The arguments are in source order, c ? t : f. The range 0 to 20 is wider than the 0 to 1 that
  // leaves get by default, which keeps the whole apart from its parts.
  auto e = newNode<ConditionalExpr>();
  e->Condition = std::move(c);
  e->TrueResult = std::move(t);
  e->FalseResult = std::move(f);
  e->SrcRange = Rg(0, 20);
  return e;
}

// Both results take part in settling the type, even when the condition is known and only one of
// them is returned. The variables cover known, unknown and marked inputs, and lists of different
// lengths for the range checks.
TEST(Conditional, TypeSettling) {
  auto ctx =
      Ctx({{"t", dv::True()},
           {"f", dv::False()},
           {"c", dv::UnknownVal(dv::Type::Bool())},
           {"cs", dv::True().WithMark(dv::kSensitive)},
           {"bs", dv::NumberIntVal(2).WithMark(dv::kSensitive)},
           {"x", dv::UnknownVal(dv::Type::Number())},
           {"l2", dv::ListVal({dv::StringVal("a"), dv::StringVal("b")})},
           {"l3", dv::ListVal({dv::StringVal("a"), dv::StringVal("b"), dv::StringVal("c")})}});
  // This null has no type of its own, so it must take on the type of the other result.
  const DV null = dv::NullVal(dv::Type::Dynamic());

  // The condition fails as well, but only the type mismatch is reported: without a common type
  // there is no result, whatever the condition would be.
  auto [mv, md] = Cond(Ref("undefined"), Tuple({Num(1)}), Str("x"))->Value(ctx);
  EXPECT_VAL(mv, dv::DynamicVal());
  EXPECT_THAT(Details(md), ElementsAre("The true and false result expressions must have "
                                       "consistent types. The 'true' value is tuple, but the "
                                       "'false' value is string."));

  // The chosen null comes back as a null number, having taken its type from the 5 that was not
  // chosen.
  EXPECT_VAL(Cond(Ref("t"), Lit(null), Num(5))->Value(ctx).first, dv::NullVal(dv::Type::Number()));
  EXPECT_VAL(Cond(Ref("f"), Lit(null), Num(5))->Value(ctx).first, dv::NumberIntVal(5));

  // With an unknown condition the result is one of two known numbers, so it is unknown but
  // bounded: not null, and between 1 and 5 inclusive.
  auto [uv, ud] = Cond(Ref("c"), Num(1), Num(5))->Value(ctx);
  EXPECT_TRUE(ud.empty());
  EXPECT_VAL(uv, dv::UnknownVal(dv::Type::Number())
                     .Refine()
                     .NotNull()
                     .NumberRangeInclusive(dv::Number::FromInt64(1), dv::Number::FromInt64(5))
                     .NewValue());
  // x may itself be null, so the not-null refinement must not be claimed as soon as one result
  // lacks it.
  EXPECT_TRUE(Cond(Ref("c"), Num(1), Ref("x"))->Value(ctx).first.Range().CouldBeNull());
  // Both results are the same null, so the answer is known although the condition is not.
  EXPECT_VAL(Cond(Ref("c"), Lit(null), Lit(null))->Value(ctx).first,
             dv::NullVal(dv::Type::Dynamic()));
  // Lists of 2 and 3 elements give an unknown list whose length lies between 2 and 3.
  auto [lv, ld] = Cond(Ref("c"), Ref("l2"), Ref("l3"))->Value(ctx);
  EXPECT_EQ(lv.Range().LengthLowerBound(), 2);
  EXPECT_EQ(lv.Range().LengthUpperBound(), 3);
  EXPECT_TRUE(lv.Range().DefinitelyNotNull());

  // The result reveals which way the condition went, so the condition's mark moves onto it.
  EXPECT_VAL(Cond(Ref("cs"), Num(1), Num(2))->Value(ctx).first,
             dv::NumberIntVal(1).WithMark(dv::kSensitive));
  // bs is not chosen, yet its mark still ends up on the result: an unmarked 1 comes back marked.
  EXPECT_VAL(Cond(Ref("t"), Num(1), Ref("bs"))->Value(ctx).first,
             dv::NumberIntVal(1).WithMark(dv::kSensitive));

  EXPECT_THAT(Details(Cond(Str("yes"), Num(1), Num(2))->Value(ctx).second),
              ElementsAre("The condition expression must be of type bool."));
  // The string "true" converts to a bool, unlike "yes" above, so conversion is tried before the
  // condition is rejected.
  EXPECT_VAL(Cond(Str("true"), Num(1), Num(2))->Value(ctx).first, dv::NumberIntVal(1));
  EXPECT_THAT(Details(Cond(Lit(dv::NullVal(dv::Type::Bool())), Num(1), Num(2))->Value(ctx).second),
              ElementsAre("The condition value is null. Conditions must either be true or false."));
  // Errors from the result that was not chosen are dropped, which lets an expression guard a
  // reference that would fail.
  auto [sv, sd] = Cond(Ref("t"), Num(1), Ref("undefined_ref"))->Value(ctx);
  EXPECT_VAL(sv, dv::NumberIntVal(1));
  EXPECT_TRUE(sd.empty());
}

// Calls the describing function directly with types, so no expression is evaluated. It walks both
// types together and puts the path to the difference in front of the innermost message.
TEST(Conditional, MismatchDescriptions) {
  using T = dv::Type;
  // Each of the two types has an attribute that the other lacks. The message names b and not a, so
  // attributes missing from the 'false' value are looked for first.
  const T obj_bc = T::Object({{"b", T::String()}, {"c", T::Bool()}});
  const T obj_ac = T::Object({{"a", T::String()}, {"c", T::Bool()}});
  EXPECT_EQ(describeConditionalTypeMismatch(obj_bc, obj_ac),
            "The 'true' value includes object attribute \"b\", which is absent in the 'false' "
            "value");
  // Here the 'true' type has nothing extra, so the search turns round and reports a as missing
  // from it.
  EXPECT_EQ(describeConditionalTypeMismatch(T::Object({{"c", T::Bool()}}), obj_ac),
            "The 'false' value includes object attribute \"a\", which is absent in the 'true' "
            "value");
  // Two levels of nesting: the text goes from attribute "a" to tuple element 0 and ends with the
  // pair that differs, bool and string.
  EXPECT_EQ(describeConditionalTypeMismatch(T::Object({{"a", T::Tuple({T::Bool()})}}),
                                            T::Object({{"a", T::Tuple({T::String()})}})),
            "Type mismatch for object attribute \"a\": Type mismatch for tuple element 0: The "
            "'true' value is bool, but the 'false' value is string");
  // Tuples of different length are described by their lengths, 1 and 0, without comparing
  // elements.
  EXPECT_EQ(describeConditionalTypeMismatch(T::Tuple({T::Bool()}), T::EmptyTuple()),
            "The 'true' tuple has length 1, but the 'false' tuple has length 0");
  EXPECT_EQ(describeConditionalTypeMismatch(T::List(T::Object({{"a", T::Bool()}})),
                                            T::List(T::EmptyObject())),
            "Mismatched list element types: The 'true' value includes object attribute \"a\", "
            "which is absent in the 'false' value");
  // The element types here are a list and a bool, which share no structure to descend into, so the
  // complete types are named instead of the "Mismatched list element types" wording used for lists
  // of objects.
  EXPECT_EQ(describeConditionalTypeMismatch(T::List(T::List(T::Bool())), T::List(T::Bool())),
            "The 'true' value is list of list of bool, but the 'false' value is list of bool");
  // Both types go by the same name, so printing them would show no difference; the general wording
  // is expected instead.
  EXPECT_EQ(describeConditionalTypeMismatch(T::Capsule("c"), T::Capsule("c")),
            "At least one deeply-nested attribute or element is not compatible across both the "
            "'true' and the 'false' value");
}

// --- Function calls ---

dv::Function NumFunc(std::vector<std::string> params, bool variadic = false) {
  // Builds a function that adds up its arguments, which makes it easy to see which ones arrived.
  // Two argument values are reserved to provoke failures: 13 and 99.
  dv::FunctionSpec spec;
  for (auto& p : params) spec.params.push_back({.name = p, .type = dv::Type::Number()});
  // The variadic parameter is kept apart from params, so the fixed ones remain the minimum: with
  // two of them the error text says "at least 2".
  if (variadic) spec.var_param = dv::Parameter{.name = "rest", .type = dv::Type::Number()};
  spec.type = dv::StaticReturnType(dv::Type::Number());
  spec.impl = [](std::span<const DV> args, const dv::Type&) -> Result<DV> {
    dv::Number sum;
    for (const DV& a : args) {
      // The blamed index is always 1, counted from zero, wherever the 13 stands. Tests must
      // therefore pass 13 as the second argument for the blame to fit.
      if (a.AsNumber() == dv::Number::FromInt64(13))
        return std::unexpected(dv::NewArgError(1, "unlucky"));
      // This error names no argument, so the caller can only report that the call as a whole
      // failed.
      if (a.AsNumber() == dv::Number::FromInt64(99)) return Fail("too big");
      sum = *sum.Add(a.AsNumber());
    }
    return dv::NumberVal(sum);
  };
  return dv::Function(std::move(spec));
}

std::shared_ptr<FunctionCallExpr> Call(std::string name, std::vector<ExprPtr> args,
                                       bool expand = false) {
  // The name and the two parentheses get separate ranges, so a test can tell which part of the
  // call a diagnostic points at. With expand set, the elements of the last argument are passed one
  // by one, as in f(xs...).
  auto c = newNode<FunctionCallExpr>();
  c->Name = std::move(name);
  c->Args = std::move(args);
  c->ExpandFinal = expand;
  c->NameRange = Rg(0, 2);
  c->OpenParenRange = Rg(2, 3);
  c->CloseParenRange = Rg(19, 20);
  return c;
}

TEST(FunctionCall, LookupAndHints) {
  // A null context offers no function table at all, which gets its own message, different from
  // that of an unknown name.
  auto [v0, d0] = Call("f", {})->Value(nullptr);
  EXPECT_VAL(v0, dv::DynamicVal());
  EXPECT_THAT(Details(d0), ElementsAre("Functions may not be called here."));

  auto parent = std::make_shared<EvalContext>();
  parent->Functions = std::map<std::string, dv::Function>{{"upper", NumFunc({"a"})},
                                                          {"ns::sub::fun", NumFunc({"a"})}};
  auto child = parent->NewChild();
  // An empty table must not hide the parent's: the lookup of "upper" goes on outwards and finds it
  // there.
  child->Functions.emplace();  // present but empty
  EXPECT_VAL(Call("upper", {Num(2)})->Value(child).first, dv::NumberIntVal(2));
  // A suggestion is made only for a close name: "uper" is one letter away from "upper", while
  // "uppppper" below is three away and gets no hint.
  EXPECT_THAT(Details(Call("uper", {})->Value(child).second),
              ElementsAre("There is no function named \"uper\". Did you mean \"upper\"?"));
  EXPECT_THAT(Details(Call("uppppper", {})->Value(child).second),
              ElementsAre("There is no function named \"uppppper\"."));
  // Nothing is registered under other::, so the message is about the namespace rather than the
  // function.
  EXPECT_THAT(Details(Call("other::fn", {})->Value(child).second),
              ElementsAre("There are no functions in namespace \"other::\"."));
  // The namespace exists and only the last part is wrong, so the hint comes from the same
  // namespace and is written with its full name.
  auto [nv, nd] = Call("ns::sub::fn", {})->Value(child);
  ASSERT_EQ(nd.size(), 1u);
  EXPECT_EQ(nd[0]->Detail,
            "There is no function named \"fn\" in namespace ns::sub::. Did you mean ns::sub::fun?");
  EXPECT_EQ(nd[0]->Subject, Rg(0, 2));
  // The pointer form of any_cast gives null unless Extra holds exactly this type, so the assertion
  // below checks the type as well.
  const auto* unk = std::any_cast<functionCallUnknown>(&nd[0]->Extra);
  ASSERT_NE(unk, nullptr);
  // The called name is split in two: the bare function name, and the namespace with its trailing
  // colons.
  EXPECT_EQ(unk->CalledFunctionName(), "fn");
  EXPECT_EQ(unk->CalledFunctionNamespace(), "ns::sub::");
}

// Covers a call from argument count through expansion and conversion to failure inside the
// function. The three functions differ in how many arguments they take: exactly two, two or more,
// and exactly one.
TEST(FunctionCall, ArgumentsAndErrors) {
  auto ctx = Ctx({{"xs", dv::TupleVal({dv::NumberIntVal(1), dv::NumberIntVal(2)})},
                  {"ul", dv::UnknownVal(dv::Type::List(dv::Type::Number()))},
                  {"nl", dv::NullVal(dv::Type::List(dv::Type::Number()))}});
  ctx->Functions = std::map<std::string, dv::Function>{
      {"f", NumFunc({"a", "b"})}, {"g", NumFunc({"a", "b"}, true)}, {"one", NumFunc({"a"})}};

  EXPECT_THAT(Details(Call("f", {})->Value(ctx).second),
              ElementsAre("Function \"f\" expects 2 argument(s). Missing value for \"a\"."));
  EXPECT_THAT(
      Details(Call("g", {})->Value(ctx).second),
      ElementsAre("Function \"g\" expects at least 2 argument(s). Missing value for \"a\"."));
  // The surplus argument has a range of its own because it, and not the function name, must be the
  // subject of the error.
  auto [tv, td] = Call("one", {Num(1), Num(2, Rg(7, 8))})->Value(ctx);
  EXPECT_THAT(Details(td), ElementsAre("Function \"one\" expects only 1 argument(s)."));
  EXPECT_EQ(td[0]->Subject, Rg(7, 8));

  // xs expands to 1 and 2, filling a and b, and the sum is 3.
  EXPECT_VAL(Call("f", {Ref("xs")}, true)->Value(ctx).first, dv::NumberIntVal(3));
  // Expanded elements fill the remaining fixed parameters first: a is 1, b takes the 1 from xs,
  // and its 2 goes to the variadic rest, giving 4.
  EXPECT_VAL(Call("g", {Num(1), Ref("xs")}, true)->Value(ctx).first, dv::NumberIntVal(4));
  // The length of an unknown list is unknown, so the arguments cannot be matched to parameters.
  // The result is dynamic, without an error, since the call may turn out valid.
  auto [uv, ud] = Call("f", {Ref("ul")}, true)->Value(ctx);
  EXPECT_VAL(uv, dv::DynamicVal());
  EXPECT_TRUE(ud.empty());
  EXPECT_THAT(Details(Call("f", {Ref("nl")}, true)->Value(ctx).second),
              ElementsAre("The expanding argument (indicated by ...) must not be null."));
  EXPECT_THAT(Details(Call("f", {Str("s")}, true)->Value(ctx).second),
              ElementsAre("The expanding argument (indicated by ...) must be of a tuple, list, or "
                          "set type."));

  // A conversion error does not stop the next argument from being evaluated.
  auto [cv, cd] = Call("f", {Str("abc", Rg(3, 8)), Ref("undefined")})->Value(ctx);
  EXPECT_THAT(Details(cd), ElementsAre("Invalid value for \"a\" parameter: a number is required.",
                                       "There is no variable named \"undefined\"."));
  EXPECT_EQ(cd[0]->Subject, Rg(3, 8));
  // The any must hold a shared pointer to the const type; any_cast does not convert between
  // pointer types.
  ASSERT_NE(std::any_cast<std::shared_ptr<const functionCallDiagExtra>>(&cd[0]->Extra), nullptr);

  // The function blames argument 1.
  auto [av, ad] = Call("f", {Num(1), Num(13, Rg(9, 11))})->Value(ctx);
  ASSERT_EQ(ad.size(), 1u);
  // Index 1 from the function is turned back into the parameter name "b" and the range of that
  // argument's expression.
  EXPECT_EQ(ad[0]->Detail, "Invalid value for \"b\" parameter: unlucky.");
  EXPECT_EQ(ad[0]->Subject, Rg(9, 11));
  const auto* extra = std::any_cast<std::shared_ptr<const functionCallDiagExtra>>(&ad[0]->Extra);
  ASSERT_NE(extra, nullptr);
  // The function's own error is reachable through the extra, without the wording that the
  // diagnostic adds around it.
  ASSERT_NE((*extra)->FunctionCallError(), nullptr);
  EXPECT_EQ((*extra)->FunctionCallError()->Message(), "unlucky");
  EXPECT_EQ((*extra)->CalledFunctionName(), "f");

  EXPECT_THAT(Details(Call("f", {Num(1), Num(99)})->Value(ctx).second),
              ElementsAre("Call to function \"f\" failed: too big."));
}

TEST(FunctionCall, ExpressionClosureParameters) {
  // A function that reports whether its argument evaluates without errors.
  dv::FunctionSpec spec;
  // For a parameter of this type the call passes the expression itself, with the context to
  // evaluate it in, instead of a computed value.
  spec.params.push_back({.name = "expr", .type = vsk::ExpressionClosureType()});
  spec.type = dv::StaticReturnType(dv::Type::Bool());
  spec.impl = [](std::span<const DV> args, const dv::Type&) -> Result<DV> {
    // The argument is evaluated here, inside the function, so its errors are seen by the function
    // and need not reach the caller.
    auto closure = vsk::ExpressionClosureFromVal(args[0]);
    return dv::BoolVal(!closure->Value().second.HasErrors());
  };
  auto ctx = Ctx({{"a", dv::True()}});
  ctx->Functions = std::map<std::string, dv::Function>{{"can", dv::Function(std::move(spec))}};
  auto [ok, okd] = Call("can", {Ref("a")})->Value(ctx);
  EXPECT_VAL(ok, dv::True());
  // nope is undefined, but that only makes the function return false; the call itself must stay
  // free of diagnostics.
  auto [bad, badd] = Call("can", {Ref("nope")})->Value(ctx);
  EXPECT_VAL(bad, dv::False());
  EXPECT_TRUE(badd.empty());
}

// --- For expressions ---

ExprPtr For(std::string key_var, std::string val_var, ExprPtr coll, ExprPtr key, ExprPtr val,
            ExprPtr cond = nullptr, bool group = false) {
  // Optional parts are left out by an empty name or a null pointer: without key_var no key
  // variable is named, and without a key expression the result is a tuple rather than an object.
  auto f = newNode<ForExpr>();
  f->KeyVar = std::move(key_var);
  f->ValVar = std::move(val_var);
  f->CollExpr = std::move(coll);
  f->KeyExpr = std::move(key);
  f->ValExpr = std::move(val);
  f->CondExpr = std::move(cond);
  f->Group = group;
  f->SrcRange = Rg(0, 30);
  return f;
}

TEST(ForExpr, Collections) {
  auto ctx =
      Ctx({{"l", dv::ListVal({dv::StringVal("a"), dv::StringVal("b")})},
           {"el", dv::ListValEmpty(dv::Type::String())},
           {"em", dv::MapValEmpty(dv::Type::String())},
           {"s", dv::SetVal({dv::StringVal("x")})},
           {"nl", dv::NullVal(dv::Type::List(dv::Type::String()))},
           {"ul", dv::UnknownVal(dv::Type::List(dv::Type::String()))},
           {"uls", dv::UnknownVal(dv::Type::List(dv::Type::String())).WithMark(dv::kSensitive)},
           {"ls", dv::ListVal({dv::StringVal("a")}).WithMark(dv::kSensitive)}});
  // With no elements, the presence of a key expression alone decides between an empty tuple and,
  // in the next check, an empty object.
  EXPECT_VAL(For("", "v", Ref("el"), nullptr, Ref("v"))->Value(ctx).first, dv::EmptyTupleVal());
  EXPECT_VAL(For("k", "v", Ref("em"), Ref("k"), Ref("v"))->Value(ctx).first, dv::EmptyObjectVal());
  EXPECT_VAL(For("", "v", Ref("l"), nullptr, Ref("v"), Lit(dv::False()))->Value(ctx).first,
             dv::EmptyTupleVal());
  // For a list the key variable is the zero-based index.
  EXPECT_VAL(For("i", "v", Ref("l"), nullptr, Ref("i"))->Value(ctx).first,
             dv::TupleVal({dv::NumberIntVal(0), dv::NumberIntVal(1)}));
  // Set elements have no index, so the key variable holds the element itself and both variables
  // are "x".
  EXPECT_VAL(For("k", "v", Ref("s"), nullptr, Tuple({Ref("k"), Ref("v")}))->Value(ctx).first,
             dv::TupleVal({dv::TupleVal({dv::StringVal("x"), dv::StringVal("x")})}));
  // When both variables share a name the value wins; otherwise this would give the indexes 0 and
  // 1.
  EXPECT_VAL(For("v", "v", Ref("l"), nullptr, Ref("v"))->Value(ctx).first,
             dv::TupleVal({dv::StringVal("a"), dv::StringVal("b")}));

  EXPECT_THAT(Details(For("", "v", Ref("nl"), nullptr, Ref("v"))->Value(ctx).second),
              ElementsAre("A null value cannot be used as the collection in a 'for' expression."));
  EXPECT_THAT(Details(For("", "v", Num(1), nullptr, Ref("v"))->Value(ctx).second),
              ElementsAre("A value of type number cannot be used as the collection in a 'for' "
                          "expression."));
  auto [dv0, dd0] = For("", "v", Ref("undefined"), nullptr, Ref("v"))->Value(ctx);
  EXPECT_VAL(dv0, dv::DynamicVal());
  EXPECT_EQ(dd0.size(), 1u);
  // An unknown collection leaves the number of elements open, and with it the tuple type, so the
  // result is dynamic. The next check shows that a mark is kept even then.
  EXPECT_VAL(For("", "v", Ref("ul"), nullptr, Ref("v"))->Value(ctx).first, dv::DynamicVal());
  EXPECT_VAL(For("", "v", Ref("uls"), nullptr, Ref("v"))->Value(ctx).first,
             dv::DynamicVal().WithMark(dv::kSensitive));
  // The collection's mark marks the result, not the element variables.
  EXPECT_VAL(For("", "v", Ref("ls"), nullptr, newNode<TemplateWrapExpr>(Ref("v"), Rg(0, 1)))
                 ->Value(ctx)
                 .first,
             dv::TupleVal({dv::StringVal("a")}).WithMark(dv::kSensitive));
}

TEST(ForExpr, ConditionsKeysAndGrouping) {
  // "a" occurs twice on purpose: it produces the duplicate key and the two-element group below.
  auto ctx = Ctx({{"l", dv::ListVal({dv::StringVal("a"), dv::StringVal("b"), dv::StringVal("a")})},
                  {"u", dv::UnknownVal(dv::Type::Bool())},
                  {"ms", dv::False().WithMark(dv::kSensitive)}});
  // A condition that can never work fails the pre-check once.
  auto [cv, cd] = For("", "v", Ref("l"), nullptr, Ref("v"), Tuple({}))->Value(ctx);
  EXPECT_VAL(cv, dv::DynamicVal());
  // The list has three elements, but the faulty condition is reported once and not per element.
  ASSERT_EQ(cd.size(), 1u);
  EXPECT_EQ(cd[0]->Summary, "Invalid 'for' condition");
  EXPECT_THAT(cd[0]->Detail, ::testing::StartsWith("The 'if' clause value is invalid: "));

  // Unknown for one element: unknown result, later sub-expression diagnostics still gathered.
  auto cond = Bin(Bin(Ref("v"), OpNotEqual(), Str("a")), OpLogicalOr(), Ref("u"));
  // For "a" the condition is false || u, which is unknown and makes the whole result unknown. For
  // "b" it is true whatever u is, so its value expression runs and reports the undefined name.
  auto [uv, ud] = For("", "v", Ref("l"), nullptr, Ref("undefined"), cond)->Value(ctx);
  EXPECT_VAL(uv, dv::DynamicVal());
  EXPECT_EQ(ud.size(), 1u);  // the value expression of "b" is still evaluated

  // Null keys are reported once.
  auto [nv, nd] =
      For("", "v", Ref("l"), Lit(dv::NullVal(dv::Type::String())), Ref("v"))->Value(ctx);
  EXPECT_THAT(Details(nd), ElementsAre("Key expression in 'for' expression must not produce a "
                                       "null value."));

  // Duplicate keys: reported, first value kept; grouped with "...".
  auto dup = For("i", "v", Ref("l"), Ref("v"), Ref("i"));
  // The elements yield keys a, b, a with the indexes 0, 1, 2. The third clashes with the first, so
  // a stays 0 and the 2 is dropped.
  auto [dv1, dd1] = dup->Value(ctx);
  EXPECT_VAL(dv1, dv::ObjectVal({{"a", dv::NumberIntVal(0)}, {"b", dv::NumberIntVal(1)}}));
  ASSERT_EQ(dd1.size(), 1u);
  EXPECT_EQ(dd1[0]->Summary, "Duplicate object key");
  EXPECT_EQ(dd1[0]->Detail,
            "Two different items produced the key \"a\" in this 'for' expression. If duplicates "
            "are expected, use the ellipsis (...) after the value expression to enable grouping "
            "by key.");
  EXPECT_EQ(dd1[0]->Context, Rg(0, 30));
  // With grouping, the same input gives a the tuple [0, 2]. A key that occurs once still gets a
  // tuple, so the shape does not depend on the data.
  auto [gv, gd] = For("i", "v", Ref("l"), Ref("v"), Ref("i"), nullptr, true)->Value(ctx);
  EXPECT_TRUE(gd.empty());
  EXPECT_VAL(gv, dv::ObjectVal({{"a", dv::TupleVal({dv::NumberIntVal(0), dv::NumberIntVal(2)})},
                                {"b", dv::TupleVal({dv::NumberIntVal(1)})}}));

  // A marked condition marks the result even where it is false.
  EXPECT_VAL(For("", "v", Ref("l"), nullptr, Ref("v"), Ref("ms"))->Value(ctx).first,
             dv::EmptyTupleVal().WithMark(dv::kSensitive));
}

// --- Splats ---

std::shared_ptr<SplatExpr> Splat(ExprPtr source, std::vector<std::string> attrs) {
  auto s = newNode<SplatExpr>();
  s->Source = std::move(source);
  // This node stands for the current element. Item and Each must share the same node, because the
  // splat binds the element to Item and Each reads it from there.
  auto item = newNode<AnonSymbolExpr>(Rg(3, 4));
  s->Item = item;
  vsk::Traversal t;
  for (auto& a : attrs) t.push_back(vsk::TraverseAttr{a, Rg(5, 7)});
  // Without attributes the element itself is the result, as in a bare [*].
  s->Each = t.empty() ? ExprPtr(item) : newNode<RelativeTraversalExpr>(item, t, Rg(3, 7));
  s->SrcRange = Rg(0, 7);
  s->MarkerRange = Rg(1, 4);
  return s;
}

TEST(Splat, Sources) {
  // Null, empty and unknown lists hold no elements to learn from, so their element type has to be
  // stated.
  const dv::Type obj_t = dv::Type::Object({{"id", dv::Type::String()}});
  auto o = [](std::string id) { return dv::ObjectVal({{"id", dv::StringVal(id)}}); };
  auto ctx = Ctx({{"obj", o("a")},
                  {"ns", dv::NullVal(dv::Type::String())},
                  {"nl", dv::NullVal(dv::Type::List(obj_t))},
                  {"lo", dv::ListVal({o("a"), o("b")})},
                  {"so", dv::SetVal({o("a"), o("b")})},
                  {"to", dv::TupleVal({o("a"), dv::ObjectVal({{"id", dv::True()}})})},
                  {"el", dv::ListValEmpty(obj_t)},
                  {"ul", dv::UnknownVal(dv::Type::List(obj_t))
                             .Refine()
                             .CollectionLengthLowerBound(1)
                             .CollectionLengthUpperBound(4)
                             .NewValue()},
                  {"uo", dv::UnknownVal(obj_t)},
                  {"los", dv::ListVal({o("a")}).WithMark(dv::kSensitive)},
                  {"tup", dv::TupleVal({dv::StringVal("s"), dv::True()})}});

  // A value that is not a list, set or tuple is treated as a single element, giving a tuple of
  // one.
  EXPECT_VAL(Splat(Ref("obj"), {"id"})->Value(ctx).first, dv::TupleVal({dv::StringVal("a")}));
  // A null single value means no elements and gives an empty tuple, whereas the null list below is
  // an error.
  auto [nv, nd] = Splat(Ref("ns"), {"id"})->Value(ctx);
  EXPECT_VAL(nv, dv::EmptyTupleVal());
  EXPECT_TRUE(nd.empty());
  auto [lv, ld] = Splat(Ref("nl", Rg(0, 2)), {"id"})->Value(ctx);
  ASSERT_EQ(ld.size(), 1u);
  EXPECT_EQ(ld[0]->Summary, "Splat of null value");
  // The context runs from the start of the source at 0 to the end of the marker at 4, leaving out
  // the attribute part that reaches to 7.
  EXPECT_EQ(ld[0]->Context, Rg(0, 4));
  // Lists and sets both give a list. A tuple source gives a tuple, since its results may differ in
  // type, such as a string and a bool.
  EXPECT_VAL(Splat(Ref("lo"), {"id"})->Value(ctx).first,
             dv::ListVal({dv::StringVal("a"), dv::StringVal("b")}));
  EXPECT_VAL(Splat(Ref("so"), {"id"})->Value(ctx).first,
             dv::ListVal({dv::StringVal("a"), dv::StringVal("b")}));
  EXPECT_VAL(Splat(Ref("to"), {"id"})->Value(ctx).first,
             dv::TupleVal({dv::StringVal("a"), dv::True()}));

  // An empty list: the type comes from a trial evaluation, whose diagnostics are reported.
  EXPECT_VAL(Splat(Ref("el"), {"id"})->Value(ctx).first, dv::ListValEmpty(dv::Type::String()));
  auto [ev, ed] = Splat(Ref("el"), {"nope"})->Value(ctx);
  EXPECT_EQ(ed.size(), 1u);

  // Each element gives exactly one result, so the length bounds 1 and 4 of the unknown source also
  // hold for the result.
  auto [uv, ud] = Splat(Ref("ul"), {"id"})->Value(ctx);
  EXPECT_TRUE(ud.empty());
  EXPECT_FALSE(uv.IsKnown());
  EXPECT_EQ(uv.Type(), dv::Type::List(dv::Type::String()));
  EXPECT_TRUE(uv.Range().DefinitelyNotNull());
  EXPECT_EQ(uv.Range().LengthLowerBound(), 1);
  EXPECT_EQ(uv.Range().LengthUpperBound(), 4);

  // The object is unknown but its type is not, so a missing attribute can already be reported.
  auto [ov, od] = Splat(Ref("uo"), {"nope"})->Value(ctx);
  EXPECT_VAL(ov, dv::DynamicVal());
  EXPECT_EQ(od.size(), 1u);

  EXPECT_VAL(Splat(Ref("los"), {"id"})->Value(ctx).first,
             dv::ListVal({dv::StringVal("a")}).WithMark(dv::kSensitive));

  // An error for one element: unknown of the result type, all diagnostics kept.
  auto [fv, fd] = Splat(Ref("to"), {"id", "x"})->Value(ctx);
  // Neither the string nor the bool has an attribute x, so both elements fail and the two
  // diagnostics are kept.
  EXPECT_FALSE(fv.IsKnown());
  EXPECT_EQ(fd.size(), 2u);

  // Results that differ in type cannot form a list: tup[*] over [0, 1].
  auto outer = Splat(Lit(dv::ListVal({dv::Zero(), dv::NumberIntVal(1)})), {});
  // Indexes tup with the current element: tup[0] is a string and tup[1] a bool. A list source
  // needs results of one type, so this cannot succeed.
  auto idx = newNode<IndexExpr>();
  idx->Collection = Ref("tup");
  // The key is the outer splat's own Item; a separate symbol node would never receive the element.
  idx->Key = outer->Item;
  idx->SrcRange = Rg(3, 7);
  idx->BracketRange = Rg(3, 7);
  outer->Each = idx;
  auto [nsv, nsd] = outer->Value(ctx);
  EXPECT_VAL(nsv, dv::DynamicVal());
  ASSERT_EQ(nsd.size(), 1u);
  EXPECT_EQ(nsd[0]->Summary, "Invalid nested splat expressions");

  // No binding is left behind, and no context still walks the elements.
  auto s = Splat(Ref("lo"), {"id"});
  (void)s->Value(ctx);
  // The same context is used as for the evaluation above, so a leftover binding would show up here
  // as the last element.
  EXPECT_VAL(s->Item->Value(ctx).first, dv::DynamicVal());
  auto lit = Splat(Lit(dv::ListVal({o("z")})), {"id"});
  // A splat over a literal needs no variables and so also works with a null context.
  EXPECT_VAL(lit->Value(nullptr).first, dv::ListVal({dv::StringVal("z")}));
  // Bindings are stored per context, so setting one without a context is a programming error that
  // ends the process.
  EXPECT_DEATH(s->Item->setValue(nullptr, dv::True()), "can't setValue for a nil EvalContext");
}

// One expression tree is evaluated by four threads, each with its own context. The element
// bindings live in the shared Item node, so they must neither mix between contexts nor race.
TEST(Splat, ConcurrentEvaluationInDifferentContexts) {
  auto splat = Splat(Ref("l"), {"id"});
  std::vector<std::thread> threads;
  // Threads only count mismatches in this atomic, and the check is made once after they have
  // finished.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The other
    // captures are references, which stay valid because the threads are joined before the test
    // returns.
    threads.emplace_back([&, t] {
      // The text differs per thread, so an element taken from another thread's context changes the
      // result.
      const std::string id = "id" + std::to_string(t);
      auto ctx = Ctx({{"l", dv::ListVal({dv::ObjectVal({{"id", dv::StringVal(id)}}),
                                         dv::ObjectVal({{"id", dv::StringVal(id)}})})}});
      const DV want = dv::ListVal({dv::StringVal(id), dv::StringVal(id)});
      for (int i = 0; i < 200; ++i) {
        if (!splat->Value(ctx).first.RawEquals(want)) ++wrong;
      }
    });
  }
  // Joining comes before wrong is read; a std::thread destroyed while still joinable would also
  // terminate the process.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zvk::vsk::vsksyntax
