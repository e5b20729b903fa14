/*
 * Checks how the local variables of a deployment configuration are evaluated. Source text goes
 * through ParseFileSource and then EvaluateLocalVariables, which yields an object of values and a
 * list of diagnostics. The first test renders both as text and compares it whole, while the second
 * looks at the ends of a very long reference chain directly.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "core/components/stacks/zvdeploycfg/zvdeploycfg.h"

namespace zvk::zvdeploycfg {
namespace {

constexpr const char* kLocalsFile = "https://h.test/s.tgz//l.zvdeploy.vsk";

// Each local as name=value (or name=absent), then the errors.
std::string Locals(const std::string& src) {
  auto file = ParseFileSource(src, *sourceaddrs::ParseFinalSource(kLocalsFile), feature::Flags{});
  EXPECT_TRUE(file.value) << src;
  if (!file.value) return "";
  auto [obj, diags] = file.value->EvaluateLocalVariables();
  std::ostringstream out;
  // Walks the declared locals, not the resulting object, so a local that failed still gets its
  // line and shows as absent.
  for (const auto& [name, local] : file.value->Locals) {
    auto v = obj.GetAttr(name);
    out << name << "=" << (v.IsAbsent() ? "absent" : v.GoString()) << "\n";
  }
  for (const auto& d : diags) {
    out << "E " << (d->Subject ? d->Subject->String() : "-") << " | " << d->Summary << " | "
        << d->Detail << "\n";
  }
  return out.str();
}

TEST(EvaluateLocalVariables, DependencyOrderCyclesAndFailures) {
  const std::string f = kLocalsFile;
  struct Case {
    std::string src, want;
  };
  // An error is reported once, where it arises: in the second case d only refers into the cycle
  // between a and b, so it is absent without a diagnostic of its own, while the unrelated c still
  // evaluates to 1.
  const std::vector<Case> cases = {
      {"locals {\n a = \"${local.b}!\"\n b = upper(local.c)\n c = \"x\"\n}\n",
       "a=dynval.StringVal(\"X!\")\nb=dynval.StringVal(\"X\")\nc=dynval.StringVal(\"x\")\n"},
      {"locals {\n a = local.b\n b = local.a\n c = 1\n d = local.a\n}\n",
       "a=absent\nb=absent\nc=dynval.NumberIntVal(1)\nd=absent\nE " + f +
           ":2,2-13 | Cycle detected in local variable references | A cycle was detected in the "
           "references between local variables: a -> b -> a\n"},
      {"locals {\n a = local.nope\n b = local.a\n c = deployment.x.y\n}\n",
       "a=absent\nb=absent\nc=absent\nE " + f +
           ":2,6-16 | Invalid reference in local variable | Local variable \"nope\" does "
           "not exist.\n"
           "E " +
           f +
           ":4,6-20 | Invalid reference in local variable | Local variables can only "
           "reference other local variables.\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Locals(c.src), c.want) << c.src;
  }
}

TEST(EvaluateLocalVariables, LongChainGivesADiagnosticNotAStackOverflow) {
  std::string src = "locals {\n";
  // Each local refers to the next, so l0 needs 2000 nested lookups before it reaches the literal
  // in l2000.
  for (int i = 0; i < 2000; ++i)
    src += " l" + std::to_string(i) + " = local.l" + std::to_string(i + 1) + "\n";
  src += " l2000 = 1\n}\n";
  auto file = ParseFileSource(src, *sourceaddrs::ParseFinalSource(kLocalsFile), feature::Flags{});
  ASSERT_TRUE(file.value);
  auto [obj, diags] = file.value->EvaluateLocalVariables();
  ASSERT_GT(diags.size(), 0u);
  // No other kind of error may come out of the chain, whichever locals give up.
  for (const auto& d : diags) EXPECT_EQ(d->Summary, "Local variable references nest too deeply");
  EXPECT_TRUE(obj.GetAttr("l0").IsAbsent());
  EXPECT_FALSE(obj.GetAttr("l2000").IsAbsent());
}

}  // namespace
}  // namespace zvk::zvdeploycfg
