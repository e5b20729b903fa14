#include "core/components/stacks/lang/lang.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/vsk/eval_context.h"
#include "lib/vsk/vsksyntax/public.h"

namespace zvk::lang {
namespace {

TEST(Functions, HoldsTheFiftyFiveNames) {
  EXPECT_EQ(Functions().size(), 55u);
  for (const char* name : {"abs", "can", "try", "yamldecode", "zipmap", "setproduct"}) {
    EXPECT_TRUE(Functions().contains(name)) << name;
  }
}

TEST(Functions, SharedByThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 25; ++i) {
        auto [expr, diags] = vsk::vsksyntax::ParseExpression(
            R"(try(upper(join("-", sort(["b", "a"]))), "x"))", "t.vsk", vsk::InitialPos);
        ASSERT_TRUE(diags.empty());
        auto ctx = std::make_shared<vsk::EvalContext>();
        ctx->Functions = Functions();
        auto [v, d] = expr->Value(ctx);
        EXPECT_TRUE(d.empty()) << d.Error();
        EXPECT_EQ(v.GoString(), R"(dynval.StringVal("A-B"))");
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace zvk::lang
