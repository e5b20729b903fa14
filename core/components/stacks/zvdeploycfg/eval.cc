// Evaluation of deployment input and publish_output expressions: the context holds exactly the
// values that the expression's references name, fetched from the job's scope.
#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/components/stacks/lang/lang.h"
#include "core/components/stacks/zvdeploycfg/zvdeploycfg.h"
#include "lib/base/gofmt.h"
#include "lib/dynval/convert.h"

namespace zvk::zvdeploycfg {
namespace {

// Output values nest no deeper than this; deeper ones are refused rather than risk the stack.
constexpr int kMaxOutputDepth = 512;

// Stands in for a secret in diagnostic texts.
constexpr const char* kRedacted = "(sensitive value)";

using Attrs = std::map<std::string, dynval::Value>;

dynval::Value objectOf(const Attrs& attrs) {
  return dynval::ObjectVal({attrs.begin(), attrs.end()});
}

// Deployment inputs may name tokens, stores, locals and upstream inputs; publish_output values
// only deployments. Any other well-formed reference has no value there.
vsk::Diagnostic unsupportedReference(const char* where, const char* allowed,
                                     const vsk::Range& rng) {
  return externalError("Invalid reference",
                       fmt::format("{} can only reference {}.", where, allowed), rng);
}

// One store's fetched keys: plain keys, and those fetched through the stable form.
struct StoreValues {
  Attrs plain, stable;
};

// The store's object. A plain key named "stable" that holds an object merges with the keys of
// the stable form into one "stable" object (the stable form wins a clash); any other value of
// that key gives way to the stable form.
dynval::Value storeObject(const StoreValues& s) {
  Attrs attrs = s.plain;
  if (!s.stable.empty()) {
    Attrs stable;
    if (auto plain = attrs.find("stable"); plain != attrs.end()) {
      const dynval::Value& v = plain->second;
      if (v.Type().IsObject() && v.IsKnown() && !v.IsNull()) {
        for (auto& [k, e] : v.AsValueMap()) stable.insert_or_assign(k, e);
      }
    }
    for (const auto& [k, e] : s.stable) stable.insert_or_assign(k, e);
    attrs.insert_or_assign("stable", objectOf(stable));
  }
  return objectOf(attrs);
}

// `path` is where `v` sits in the value being converted; its length is the nesting depth.
Result<dynval::Value> convert(const nlohmann::json& v, dynval::Path& path);

Result<dynval::Value> convertObject(const nlohmann::json& m, dynval::Path& path) {
  if (!m.is_object()) return Fail(fmt::format("expected an object, got {}", m.type_name()));
  std::vector<std::pair<std::string, dynval::Value>> attrs;
  for (const auto& [key, elem] : m.items()) {
    path.push_back(dynval::PathStep::Attr(key));
    auto v = convert(elem, path);
    path.pop_back();
    if (!v) return Fail(Errorf("error converting key {}: {}", key, v.error()));
    attrs.emplace_back(key, std::move(*v));
  }
  return dynval::ObjectVal(std::move(attrs));
}

// A list needs one element type: nulls and empty lists take the type their siblings have at
// the same place, as lists of objects with optional members come out of JSON. Elements whose
// types differ elsewhere ([1, "x"], objects with different attributes) make a tuple of them, as
// jsondecode reads the same JSON: an output of any shape converts.
Result<dynval::Value> convertList(const nlohmann::json& a, dynval::Path& path) {
  std::vector<dynval::Value> elems;
  elems.reserve(a.size());
  for (const auto& e : a) {
    path.push_back(dynval::PathStep::Index(dynval::NumberIntVal(std::ssize(elems))));
    auto v = convert(e, path);
    path.pop_back();
    if (!v) return Fail(v.error());
    elems.push_back(std::move(*v));
  }
  if (auto list = dynval::ListValUnifyingUntyped(elems, path)) return list;
  return dynval::TupleVal(std::move(elems));
}

Result<dynval::Value> convert(const nlohmann::json& v, dynval::Path& path) {
  if (std::ssize(path) > kMaxOutputDepth) return Fail("value nests too deeply");
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return dynval::NullVal(dynval::Type::Dynamic());
    case nlohmann::json::value_t::boolean:
      return dynval::BoolVal(v.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return dynval::NumberIntVal(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return dynval::NumberUIntVal(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) return Fail("unsupported number");
      return dynval::NumberFloatVal(d);
    }
    case nlohmann::json::value_t::string:
      return dynval::StringVal(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::object:
      return convertObject(v, path);
    case nlohmann::json::value_t::array:
      return convertList(v, path);
    default:
      return Fail(fmt::format("unsupported type {}", v.type_name()));
  }
}

}  // namespace

Result<dynval::Value> convertToDynamicValue(const nlohmann::json& v) {
  dynval::Path path;
  return convert(v, path);
}

Result<dynval::Value> convertMapToObjectValue(const nlohmann::json& m) {
  if (!m.is_object()) return Fail(fmt::format("expected an object, got {}", m.type_name()));
  // Each member nests as deep as the JSON rules let a value nest, as the outputs were read: the
  // object around them is no level of theirs.
  std::vector<std::pair<std::string, dynval::Value>> attrs;
  for (const auto& [key, elem] : m.items()) {
    dynval::Path path;
    auto v = convert(elem, path);
    if (!v) return Fail(Errorf("error converting key {}: {}", key, v.error()));
    attrs.emplace_back(key, std::move(*v));
  }
  return dynval::ObjectVal(std::move(attrs));
}

std::pair<vsk::EvalContextPtr, vsk::Diagnostics> vskEvalContextForDeploymentExpr(
    const vsk::ExpressionPtr& expr, const DeploymentExpressionScope& scope,
    const feature::Flags& features) {
  auto [refs, diags] = ReferencesInExpression(expr, features);
  if (diags.HasErrors()) return {nullptr, diags};

  std::map<std::string, std::string> tokens;
  std::map<std::string, std::map<std::string, StoreValues>> stores;  // type -> name ->
  Attrs locals;
  std::map<std::string, Attrs> upstreams;
  bool unsupported = false;
  for (const auto& ref : refs) {
    const vsk::Range& rng = ref.SourceRange;
    if (const auto* t = std::get_if<IdentityTokenRef>(&ref.Target)) {
      // Only "jwt" has a value; evaluation reports any other attribute itself.
      if (t->Attr != "jwt") continue;
      auto [text, d] = scope.IdentityToken(*t, rng);
      diags.Extend(d);
      if (!d.HasErrors()) tokens.insert_or_assign(t->Name, std::move(text));
    } else if (const auto* l = std::get_if<LocalRef>(&ref.Target)) {
      auto [v, d] = scope.LocalVariable(*l, rng);
      diags.Extend(d);
      if (!d.HasErrors()) locals.insert_or_assign(l->Name, std::move(v));
    } else if (const auto* s = std::get_if<StoreRef>(&ref.Target)) {
      auto [v, d] = scope.StoreValue(*s, rng);
      diags.Extend(d);
      if (d.HasErrors()) continue;
      StoreValues& sv = stores[s->Addr.Type][s->Addr.Name];
      (s->Stable ? sv.stable : sv.plain).insert_or_assign(s->Key, std::move(v));
    } else if (const auto* u = std::get_if<UpstreamInputRef>(&ref.Target)) {
      auto [v, d] = scope.UpstreamValue(*u, rng);
      diags.Extend(d);
      if (!d.HasErrors()) upstreams[u->Name].insert_or_assign(u->Key, std::move(v));
    } else {
      diags.Append(unsupportedReference(
          "Deployment inputs", "identity tokens, stores, local values and upstream inputs", rng));
      unsupported = true;
    }
  }
  if (unsupported) return {nullptr, diags};

  dynval::Value tokenVar;
  if (tokens.empty()) {
    tokenVar = dynval::MapValEmpty(dynval::Type::Object(
        {{"jwt", dynval::Type::String()}, {"jwt_filename", dynval::Type::String()}}));
  } else {
    std::vector<std::pair<std::string, dynval::Value>> entries;
    for (const auto& [name, text] : tokens) {
      dynval::Value jwt = text.empty() ? dynval::NullVal(dynval::Type::String())
                                       : dynval::StringVal(text).WithMark(dynval::kEphemeral);
      entries.emplace_back(name, dynval::ObjectVal({{"jwt", std::move(jwt)}}));
    }
    tokenVar = dynval::MapVal(std::move(entries));
  }
  Attrs storeTypes;
  for (const auto& [type, byName] : stores) {
    Attrs named;
    for (const auto& [name, values] : byName) named.emplace(name, storeObject(values));
    storeTypes.emplace(type, objectOf(named));
  }
  Attrs upstreamVar;
  for (const auto& [name, keys] : upstreams) upstreamVar.emplace(name, objectOf(keys));

  auto ctx = std::make_shared<vsk::EvalContext>();
  ctx->Variables = Attrs{{"identity_token", std::move(tokenVar)},
                         {"store", objectOf(storeTypes)},
                         {"local", objectOf(locals)},
                         {"upstream_input", objectOf(upstreamVar)}};
  ctx->Functions = lang::Functions();
  return {std::move(ctx), diags};
}

std::pair<vsk::EvalContextPtr, vsk::Diagnostics> vskEvalContextForPublishedOutputExpr(
    const vsk::ExpressionPtr& expr, const PublishedOutputExpressionScope& scope,
    const feature::Flags& features) {
  auto [refs, diags] = ReferencesInExpression(expr, features);
  if (diags.HasErrors()) return {nullptr, diags};
  Attrs deployments;
  for (const auto& ref : refs) {
    const auto* dep = std::get_if<DeploymentRef>(&ref.Target);
    if (!dep) {
      diags.Append(
          unsupportedReference("Published outputs", "deployment outputs", ref.SourceRange));
      return {nullptr, diags};
    }
    nlohmann::json outputs;
    auto d = scope.DeploymentOutputs(*dep, ref.SourceRange, outputs);
    diags.Extend(d);
    if (d.HasErrors()) return {nullptr, diags};
    auto obj = convertMapToObjectValue(outputs);
    if (!obj) {
      diags.Append(externalError(
          "Failed to convert deployment outputs",
          fmt::format("The output values of deployment {} cannot be converted to an object value: "
                      "{}.",
                      Quote(dep->Name), obj.error().Message()),
          ref.SourceRange));
      return {nullptr, diags};
    }
    deployments.insert_or_assign(dep->Name, std::move(*obj));
  }
  auto ctx = std::make_shared<vsk::EvalContext>();
  ctx->Variables = Attrs{{"deployment", objectOf(deployments)}};
  return {std::move(ctx), diags};
}

namespace {

template <class Scope, class Build>
std::pair<ExpressionResult, vsk::Diagnostics> evaluate(const vsk::ExpressionPtr& expr,
                                                       const Scope& scope,
                                                       const feature::Flags& features,
                                                       Build build) {
  ExpressionResult out{dynval::Value{}, expr, nullptr};
  if (!expr) return {std::move(out), {}};
  auto [ctx, diags] = build(expr, scope, features);
  out.EvalContext = ctx;
  if (diags.HasErrors()) return {std::move(out), diags};
  auto [v, d] = expr->Value(ctx);
  diags.Extend(d);
  out.Value = std::move(v);
  return {std::move(out), diags};
}

}  // namespace

std::pair<ExpressionResult, vsk::Diagnostics> EvaluateDeploymentExpr(
    const vsk::ExpressionPtr& expr, const DeploymentExpressionScope& scope,
    const feature::Flags& features) {
  auto out = evaluate(expr, scope, features, vskEvalContextForDeploymentExpr);
  const auto& [result, diags] = out;
  if (diags.empty() || !result.EvalContext) return out;
  // Some functions quote a bad argument in their error; an identity token is a secret and must
  // not travel in a diagnostic's text.
  const dynval::Value& tokens = result.EvalContext->Variables->at("identity_token");
  for (const auto& [name, token] : tokens.AsValueMap()) {
    const dynval::Value jwt = token.GetAttr("jwt");
    if (jwt.IsNull() || jwt.AsString().empty()) continue;
    for (const auto& d : diags) {
      for (std::string* text : {&d->Summary, &d->Detail}) {
        for (size_t at = text->find(jwt.AsString()); at != std::string::npos;
             at = text->find(jwt.AsString(), at)) {
          text->replace(at, jwt.AsString().size(), kRedacted);
          at += std::string_view(kRedacted).size();
        }
      }
    }
  }
  return out;
}

std::pair<ExpressionResult, vsk::Diagnostics> EvaluatePublishedOutputExpr(
    const vsk::ExpressionPtr& expr, const PublishedOutputExpressionScope& scope,
    const feature::Flags& features) {
  return evaluate(expr, scope, features, vskEvalContextForPublishedOutputExpr);
}

MaybeMarkedValue GetMaybeMarkedValue(const dynval::Value& v) {
  auto [plain, marks] = v.UnmarkDeep();
  MaybeMarkedValue out;
  out.Ephemeral = marks.Has(dynval::kEphemeral);
  out.Sensitive = marks.Has(dynval::kSensitive);
  marks.Remove(dynval::kEphemeral);
  marks.Remove(dynval::kSensitive);
  out.Value = marks.empty() ? std::move(plain) : plain.WithMarks(marks);
  return out;
}

}  // namespace zvk::zvdeploycfg
