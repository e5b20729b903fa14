/*
 * Builds parameters and functions for the standard library and turns argument values into whole
 * numbers, rounded numbers and grapheme clusters, with failures returned as errors for the caller
 * to pass on.
 */
#include "lib/dynval/stdlib/util.h"

#include <fmt/format.h>

#include <algorithm>

#include "lib/dynval/json.h"
#include "lib/vsk/grapheme.h"

namespace zvk::dynval::stdlib::internal {

Parameter Param(std::string name, Type type, Flags flags) {
  Parameter p;
  p.name = std::move(name);
  p.type = std::move(type);
  p.allow_null = flags.null;
  p.allow_unknown = flags.unknown;
  p.allow_dynamic_type = flags.dynamic;
  p.allow_marked = flags.marked;
  return p;
}

Function MakeFunction(std::vector<Parameter> params, std::optional<Parameter> var_param,
                      ReturnTypeFunc type, ImplFunc impl) {
  FunctionSpec spec;
  spec.params = std::move(params);
  spec.var_param = std::move(var_param);
  spec.type = std::move(type);
  spec.impl = std::move(impl);
  spec.refine_result = [](RefinementBuilder& b) { b.NotNull(); };
  return Function(std::move(spec));
}

// v must be a known, non-null number, because AsNumber aborts on others.
Result<std::int64_t> WholeNumber(const Value& v, std::size_t index, std::string_view what) {
  std::optional<std::int64_t> n = v.AsNumber().ToInt64();
  // ToInt64 gives nothing for fractions and for integers too big for 64 bits; IsInt separates
  // them, so 1.5 gets the other message.
  if (!n && v.AsNumber().IsInt()) return ArgFail(index, fmt::format("{} is out of range", what));
  if (!n) return ArgFail(index, fmt::format("{} must be a whole number", what));
  return *n;
}

Result<Number> RoundToInt(const Number& n, bool up) {
  const Number one = Number::FromInt64(1);
  if (!n.IsFinite() || n.IsInt()) return n;
  auto frac = n.Mod(one);  // exact, with n's sign
  if (!frac) return std::unexpected(frac.error());
  auto t = n.Sub(*frac);  // truncated toward zero
  if (!t) return t;
  // Truncation has already rounded one sign the right way: 2.5 up needs 2 + 1, while -2.5 up is
  // already -2.
  if (up && !n.IsNegative()) t = t->Add(one);
  if (!up && n.IsNegative()) t = t->Sub(one);
  if (!t) return t;
  return t->WithPrecision(std::max(n.Precision(), 64u));
}

// The result holds views, not copies, so the bytes behind them must outlive it.
std::vector<std::string_view> Graphemes(std::string_view s) {
  std::vector<std::string_view> out;
  vsk::ForEachGrapheme(s, [&](std::string_view g) { out.push_back(g); });
  return out;
}

}  // namespace zvk::dynval::stdlib::internal
