/*
 * Pins down the function table from two sides: which names it holds, and that threads can evaluate
 * expressions with it at the same time. The first test walks the map and compares names and order,
 * and the second parses and evaluates one nested expression repeatedly in several threads.
 */
#include "core/components/stacks/lang/lang.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/vsk/eval_context.h"
#include "lib/vsk/vsksyntax/public.h"

namespace zvk::lang {
namespace {

TEST(Functions, HoldsExactlyTheTableNames) {
  // Listed in sorted order, because iterating a std::map yields its keys sorted. A new function's
  // name has to go in its sorted place here, not at the end, and the count below has to grow with
  // it.
  const std::vector<std::string> want = {"abs",        "can",
                                         "ceil",       "chomp",
                                         "chunklist",  "coalescelist",
                                         "compact",    "concat",
                                         "contains",   "csvdecode",
                                         "distinct",   "element",
                                         "flatten",    "floor",
                                         "format",     "formatdate",
                                         "formatlist", "indent",
                                         "join",       "jsondecode",
                                         "jsonencode", "keys",
                                         "log",        "lower",
                                         "max",        "merge",
                                         "min",        "parseint",
                                         "pow",        "range",
                                         "regex",      "regexall",
                                         "reverse",    "setintersection",
                                         "setproduct", "setsubtract",
                                         "setunion",   "signum",
                                         "slice",      "sort",
                                         "split",      "strrev",
                                         "substr",     "timeadd",
                                         "title",      "trim",
                                         "trimprefix", "trimspace",
                                         "trimsuffix", "try",
                                         "upper",      "values",
                                         "yamldecode", "yamlencode",
                                         "zipmap"};
  std::vector<std::string> got;
  for (const auto& [name, fn] : Functions()) {
    got.push_back(name);
    EXPECT_TRUE(fn.IsValid()) << name;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), 55u);
}

TEST(Functions, SharedByThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 25; ++i) {
        // sort gives ["a", "b"], join gives "a-b" and upper gives "A-B". try falls back to "x" if
        // its first argument fails, so a broken lookup or call would show up as a wrong value
        // below.
        auto [expr, diags] = vsk::vsksyntax::ParseExpression(
            R"(try(upper(join("-", sort(["b", "a"]))), "x"))", "t.vsk", vsk::InitialPos);
        // A failed ASSERT returns from the lambda, so it ends this thread's loop and leaves the
        // other threads running.
        ASSERT_TRUE(diags.empty());
        auto ctx = std::make_shared<vsk::EvalContext>();
        ctx->Functions = Functions();
        auto [v, d] = expr->Value(ctx);
        EXPECT_TRUE(d.empty()) << d.Error();
        EXPECT_EQ(v.GoString(), R"(dynval.StringVal("A-B"))");
      }
    });
  }
  // Destroying a std::thread that is still joinable terminates the process, so each one is joined
  // before the vector goes away.
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace zvk::lang
