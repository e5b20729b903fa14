/*
 * Checks how Call treats null, unknown, dynamic and marked arguments, and how it reports bad
 * counts, types and refusals. The flag tests build one function with the flag off and one with it
 * on, each from its own Probe, and then read what the callbacks recorded there. A call count of
 * zero proves that Call answered without the implementation.
 */
#include "lib/dynval/function.h"

#include <gtest/gtest.h>

namespace zvk::dynval {
namespace {

// A function of one number parameter (flags from the test) and an optional variadic string
// parameter; it records what its implementation saw and returns the number's length as text.
struct Probe {
  int calls = 0;
  std::vector<Value> seen;
  Type seen_type;

  // Both callbacks write through the captured this, so the Probe must outlive the Function and
  // stay at its address.
  Function Make(Parameter p, std::optional<Parameter> var = std::nullopt) {
    FunctionSpec s;
    s.params = {std::move(p)};
    s.var_param = std::move(var);
    s.type = [this](std::span<const Value> args) -> Result<Type> {
      // The one fixed parameter makes the count check demand at least one argument, so args[0]
      // exists.
      seen_type = args[0].Type();
      return Type::String();
    };
    s.refine_result = [](RefinementBuilder& b) { b.NotNull(); };
    s.impl = [this](std::span<const Value> args, const Type&) -> Result<Value> {
      ++calls;
      seen.assign(args.begin(), args.end());
      // Lets a test get an argument error out of the implementation: three arguments trigger it,
      // two do not.
      if (args.size() > 2) return Fail(NewArgError(2, "third argument refused"));
      return StringVal("ok");
    };
    return Function(std::move(s));
  }
};

// The bare bools at the call sites follow this order: null, unknown, dynamic, marked.
Parameter P(bool null, bool unknown, bool dynamic, bool marked) {
  Parameter p;
  p.name = "a";
  p.type = Type::Number();
  p.allow_null = null;
  p.allow_unknown = unknown;
  p.allow_dynamic_type = dynamic;
  p.allow_marked = marked;
  return p;
}

TEST(FunctionCall, NullArguments) {
  Probe refused;
  Function f = refused.Make(P(false, false, false, false));
  auto r = f.Call({NullVal(Type::Number())});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "argument must not be null");
  ASSERT_NE(r.error().As<ArgError>(), nullptr);
  EXPECT_EQ(r.error().As<ArgError>()->index, 0u);
  EXPECT_EQ(refused.calls, 0);

  Probe allowed;
  Function g = allowed.Make(P(true, false, false, false));
  ASSERT_TRUE(g.Call({NullVal(Type::Number())}).has_value());
  EXPECT_EQ(allowed.calls, 1);
  EXPECT_TRUE(allowed.seen[0].IsNull());
}

TEST(FunctionCall, UnknownArguments) {
  Value partly = UnknownVal(Type::Number());
  Probe refused;
  Function f = refused.Make(P(false, false, false, false));
  // The type callback still runs and gives string; Call then returns an unknown string, refined by
  // refine_result to not null, with the stripped mark put back on.
  auto r = f.Call({partly.WithMark(kSensitive)});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(refused.calls, 0);
  EXPECT_EQ(r->Type(), Type::String());
  EXPECT_FALSE(r->IsKnown());
  EXPECT_TRUE(r->Range().DefinitelyNotNull());
  EXPECT_TRUE(r->HasMark(kSensitive));

  Probe allowed;
  Function g = allowed.Make(P(false, true, false, false));
  ASSERT_TRUE(g.Call({partly}).has_value());
  EXPECT_EQ(allowed.calls, 1);
  EXPECT_FALSE(allowed.seen[0].IsKnown());
}

TEST(FunctionCall, DynamicTypedArguments) {
  Probe refused;
  Function f = refused.Make(P(false, false, false, false));
  auto r = f.Call({DynamicVal()});
  ASSERT_TRUE(r.has_value());
  // The return type callback is not asked; the result is the unknown of the dynamic type.
  EXPECT_TRUE(refused.seen_type.IsNone());
  // refine_result runs on this unknown as well, so the equality also needs NotNull to leave the
  // dynamic unknown as it was.
  EXPECT_TRUE(r->RawEquals(DynamicVal()));
  EXPECT_TRUE(f.ReturnTypeForValues(std::vector<Value>{DynamicVal()})->IsDynamic());

  Probe allowed;
  // DynamicVal is unknown as well as dynamic, so allow_unknown must be on too; otherwise Call
  // would stop at the unknown result with calls still 0.
  Function g = allowed.Make(P(false, true, true, false));
  auto r2 = g.Call({DynamicVal()});
  ASSERT_TRUE(r2.has_value());
  EXPECT_TRUE(allowed.seen_type.IsDynamic());
  EXPECT_EQ(allowed.calls, 1);
}

TEST(FunctionCall, MarkedArguments) {
  Probe refused;
  Function f = refused.Make(P(false, false, false, false),
                            Parameter{.name = "rest", .type = Type::Dynamic()});
  // The mark sits on the element, not on the list, so only a deep unmarking finds it; the result
  // then carries it at its top level.
  Value nested = ListVal({NumberIntVal(1).WithMark(kEphemeral)});
  auto r = f.Call({NumberIntVal(1).WithMark(kSensitive), nested});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(refused.seen[0].ContainsMarked());
  EXPECT_FALSE(refused.seen[1].ContainsMarked());
  EXPECT_TRUE(r->HasMark(kSensitive));
  EXPECT_TRUE(r->HasMark(kEphemeral));

  Probe allowed;
  Function g = allowed.Make(P(false, false, false, true));
  auto r2 = g.Call({NumberIntVal(1).WithMark(kSensitive)});
  ASSERT_TRUE(r2.has_value());
  EXPECT_TRUE(allowed.seen[0].HasMark(kSensitive));
  EXPECT_FALSE(r2->IsMarked());  // the implementation decides about marks it was given
}

TEST(FunctionCall, ArgumentCountsTypesAndErrors) {
  Probe p;
  Function fixed = p.Make(P(false, false, false, false));
  auto r = fixed.Call({NumberIntVal(1), NumberIntVal(2)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "wrong number of arguments (1 required; 2 given)");

  Function var =
      p.Make(P(false, false, false, false), Parameter{.name = "rest", .type = Type::String()});
  EXPECT_EQ(var.Call(std::vector<Value>{}).error().Message(),
            "wrong number of arguments (at least 1 required; 0 given)");
  // A variadic argument is checked against the variadic parameter, blamed by its overall index.
  auto bad = var.Call({NumberIntVal(1), StringVal("x"), NumberIntVal(3)});
  // Indexes 1 and 2 both use the variadic parameter; the string at 1 passes and the number at 2
  // fails, as Call checks types without converting.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "string required");
  EXPECT_EQ(bad.error().As<ArgError>()->index, 2u);
  auto null_var = var.Call({NumberIntVal(1), NullVal(Type::String())});
  EXPECT_EQ(null_var.error().As<ArgError>()->index, 1u);
  // An argument error from the implementation comes back unchanged.
  auto refused = var.Call({NumberIntVal(1), StringVal("x"), StringVal("y")});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "third argument refused");
  EXPECT_EQ(refused.error().As<ArgError>()->index, 2u);
  auto ok = var.Call({NumberIntVal(1), StringVal("x")});
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->RawEquals(StringVal("ok")));
  // Params lists the fixed parameters only; the variadic one is reached through VarParam.
  EXPECT_EQ(var.Params().size(), 1u);
  EXPECT_EQ(var.VarParam()->name, "rest");
}

}  // namespace
}  // namespace zvk::dynval
