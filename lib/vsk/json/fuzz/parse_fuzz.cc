// libFuzzer target: parses the input as a JSON-syntax configuration, then decodes the body every
// way a consumer may, evaluates every attribute with and without a context and takes every static
// view. Any crash, sanitizer report or stack overflow is a finding.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "lib/vsk/json/public.h"

namespace {

namespace vsk = zvk::vsk;

void Exercise(const vsk::ExpressionPtr& e, const vsk::EvalContextPtr& ctx) {
  (void)e->Value(nullptr);
  (void)e->Value(ctx);
  (void)e->Variables();
  (void)e->Range().String();
  (void)e->StartRange();
  (void)vsk::ExprList(e);
  (void)vsk::ExprMap(e);
  (void)vsk::ExprCall(e);
  (void)vsk::AbsTraversalForExpr(e);
}

void ExerciseBody(const vsk::Body& body, const vsk::EvalContextPtr& ctx, int depth) {
  static const vsk::BodySchema kSchema{
      {{"a", false}, {"b", true}},
      {{"blk", {}}, {"lab", {"name"}}, {"two", {"x", "y"}}},
  };
  auto [attrs, diags] = body.JustAttributes();
  for (const auto& [name, attr] : attrs) Exercise(attr->Expr, ctx);
  auto [content, rest, partial_diags] = body.PartialContent(kSchema);
  (void)rest->Content(kSchema);
  (void)body.MissingItemRange();
  if (depth > 4) return;
  for (const auto& blk : content.Blocks) ExerciseBody(*blk->Body, ctx, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view src(reinterpret_cast<const char*>(data), size);
  auto [file, diags] = zvk::vsk::json::Parse(src, "fuzz.json");
  for (const auto& d : diags) (void)d->Error();
  auto ctx = std::make_shared<vsk::EvalContext>();
  ExerciseBody(*file->Body, ctx, 0);
  for (size_t off = 0; off < size; off += 1 + size / 8) {
    (void)file->Nav->ContextString(static_cast<int64_t>(off));
  }
  return 0;
}
