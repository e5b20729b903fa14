// libFuzzer target: runs every native-syntax entry point over the input, then evaluates and walks
// what was parsed. Any crash, sanitizer report or stack overflow is a finding.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/dynval/value.h"
#include "lib/vsk/eval_context.h"
#include "lib/vsk/vsksyntax/public.h"
#include "lib/vsk/vsksyntax/walk.h"

namespace {

namespace vsksyntax = zvk::vsk::vsksyntax;
using namespace zvk::vsk::vsksyntax;  // NOLINT

// A context with a few variables, so that traversals rooted at them apply their steps.
const zvk::vsk::EvalContextPtr& Context() {
  static const zvk::vsk::EvalContextPtr ctx = [] {
    namespace dv = zvk::dynval;
    auto c = std::make_shared<zvk::vsk::EvalContext>();
    c->Variables = std::map<std::string, dv::Value>{
        {"a", dv::DynamicVal()},
        {"b", dv::ObjectVal({{"c", dv::TupleVal({dv::StringVal("x"), dv::True()})},
                             {"d", dv::MapVal({{"k", dv::NumberIntVal(1)}})}})}};
    return c;
  }();
  return ctx;
}

void Exercise(const ExprPtr& e) {
  if (!e) return;
  (void)e->Value(nullptr);
  (void)e->Value(Context());
  (void)e->Variables();
  (void)e->Range().String();
  (void)e->StartRange();
}

void ExerciseBody(const vsksyntax::Body& body) {
  for (const auto& [name, attr] : body.Attributes) Exercise(attr->Expr);
  for (const auto& blk : body.Blocks) ExerciseBody(*blk->Body);
  (void)body.Content(zvk::vsk::BodySchema{});
  (void)body.JustAttributes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view src(reinterpret_cast<const char*>(data), size);
  {
    auto [file, diags] = ParseConfig(src, "fuzz.vsk", zvk::vsk::InitialPos);
    ExerciseBody(static_cast<const vsksyntax::Body&>(*file->Body));
    for (const auto& d : diags) (void)d->Subject;
  }
  {
    auto [expr, diags] = ParseExpression(src, "fuzz.vsk", zvk::vsk::InitialPos);
    Exercise(expr);
  }
  {
    auto [expr, diags] = ParseTemplate(src, "fuzz.vsk", zvk::vsk::InitialPos);
    Exercise(expr);
  }
  (void)ParseTraversalAbs(src, "fuzz.vsk", zvk::vsk::InitialPos);
  (void)ValidIdentifier(src);
  return 0;
}
