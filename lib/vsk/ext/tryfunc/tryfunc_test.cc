/*
 * Tests try and can by parsing and evaluating small source strings, so that calls pass through the
 * language's own call handling. Eval puts both functions in scope with one known and one unknown
 * string variable; other names, such as missing, a or b, are undefined and supply the failing
 * arguments.
 */
#include "lib/vsk/ext/tryfunc/tryfunc.h"

#include <gtest/gtest.h>

#include "lib/vsk/eval_context.h"
#include "lib/vsk/vsksyntax/public.h"

namespace zvk::vsk::tryfunc {
namespace {

namespace dv = zvk::dynval;

std::pair<dv::Value, Diagnostics> Eval(std::string_view src) {
  auto [expr, diags] = vsksyntax::ParseExpression(src, "t.vsk", InitialPos);
  // A syntax error in a test's source is reported here, apart from the evaluation diagnostics that
  // the tests examine.
  EXPECT_TRUE(diags.empty()) << diags.Error();
  auto ctx = std::make_shared<EvalContext>();
  ctx->Variables = std::map<std::string, dv::Value>{
      {"known", dv::StringVal("k")}, {"unknown", dv::UnknownVal(dv::Type::String())}};
  ctx->Functions = std::map<std::string, dv::Function>{{"try", TryFunc()}, {"can", CanFunc()}};
  return expr->Value(ctx);
}

TEST(Try, FirstSuccessWins) {
  auto [v, diags] = Eval("try(missing, 5)");
  EXPECT_TRUE(diags.empty()) << diags.Error();
  EXPECT_TRUE(v.RawEquals(dv::NumberIntVal(5))) << v.GoString();

  // The variable evaluates without errors, so it wins over 5, and its string type gives way to the
  // dynamic type.
  auto [u, d2] = Eval("try(unknown, 5)");
  EXPECT_TRUE(d2.empty());
  EXPECT_FALSE(u.IsKnown());
  EXPECT_EQ(u.Type(), dv::Type::Dynamic());
}

TEST(Try, AllFailing) {
  auto [v, diags] = Eval("try(a, b)");
  ASSERT_EQ(diags.size(), 1u);
  const std::string& msg = diags[0]->Detail;
  // In try(a, b) the names stand at columns 5 and 8, hence the ranges 5-6 and 8-9.
  EXPECT_NE(msg.find("no expression succeeded:\n- Unknown variable (at t.vsk:1,5-6)\n  "),
            std::string::npos)
      << msg;
  EXPECT_NE(msg.find("\n- Unknown variable (at t.vsk:1,8-9)\n  "), std::string::npos) << msg;
  EXPECT_NE(msg.find("\n\nAt least one expression must produce a successful result"),
            std::string::npos)
      << msg;

  auto [v2, d2] = Eval("try()");
  ASSERT_EQ(d2.size(), 1u);
  EXPECT_NE(d2[0]->Detail.find("at least one argument is required"), std::string::npos)
      << d2[0]->Detail;
}

TEST(Can, Results) {
  struct Case {
    std::string_view src;
    dv::Value want;
  };
  // An undefined name gives false, while a defined but unknown one gives the unknown bool.
  for (const Case& c : std::initializer_list<Case>{
           {"can(missing)", dv::False()},
           {"can(1)", dv::True()},
           {"can(known)", dv::True()},
           {"can(unknown)", dv::UnknownVal(dv::Type::Bool())},
       }) {
    SCOPED_TRACE(c.src);
    auto [v, diags] = Eval(c.src);
    EXPECT_TRUE(diags.empty()) << diags.Error();
    EXPECT_TRUE(v.RawEquals(c.want)) << v.GoString();
  }
}

}  // namespace
}  // namespace zvk::vsk::tryfunc
