#include "core/components/stacks/descriptions/descriptions.h"

#include <fmt/format.h>

#include <algorithm>

#include "lib/dynval/json.h"
#include "lib/dynval/msgpack.h"
#include "lib/json/rules.h"

namespace zvk::stacks::descriptions {
namespace {

using dynval::Type;

bool IsSequence(const Type& t) { return t.IsList() || t.IsSet() || t.IsTuple(); }
bool IsMapping(const Type& t) { return t.IsMap() || t.IsObject(); }

// The key of an element as an object attribute name.
std::string KeyName(const dynval::Value& key) {
  const auto [k, marks] = key.UnmarkDeep();
  return k.AsString();
}

// The result of `fn` for every element of a known, non-null sequence, as a tuple.
template <class F>
dynval::Value MapSequence(const dynval::Value& v, F&& fn) {
  std::vector<dynval::Value> out;
  v.ForEachElement([&](const dynval::Value&, const dynval::Value& elem) {
    out.push_back(fn(elem));
    return true;
  });
  return out.empty() ? dynval::EmptyTupleVal() : dynval::TupleVal(std::move(out));
}

// The results of `fn` for the entries of a known, non-null map or object that `keep` accepts.
template <class F, class K>
dynval::Value MapMapping(const dynval::Value& v, F&& fn, K&& keep) {
  std::vector<std::pair<std::string, dynval::Value>> out;
  v.ForEachElement([&](const dynval::Value& key, const dynval::Value& elem) {
    dynval::Value r = fn(elem);
    if (keep(r)) out.emplace_back(KeyName(key), std::move(r));
    return true;
  });
  return out.empty() ? dynval::EmptyObjectVal() : dynval::ObjectVal(std::move(out));
}

// Whether SensitiveAsBool gives exactly false for a value that carries no mark anywhere: nulls
// and every type other than sequences and mappings.
bool UnmarkedIsFalse(const dynval::Value& v) {
  const Type& t = v.Type();
  return (v.IsKnown() && v.IsNull()) || !(IsSequence(t) || IsMapping(t));
}

// SensitiveAsBool's JSON for a value that carries no mark anywhere, written straight from the
// value's shape: false for nulls and leaves, an array of the elements' results for sequences, an
// object of the entries whose result is not false for mappings.
void AppendUnmarkedSensitivity(std::string& out, const dynval::Value& v) {
  if (UnmarkedIsFalse(v)) {
    out += "false";
    return;
  }
  const bool sequence = IsSequence(v.Type());
  out.push_back(sequence ? '[' : '{');
  if (v.IsKnown()) {
    bool first = true;
    v.ForEachElement([&](const dynval::Value& key, const dynval::Value& elem) {
      if (!sequence && UnmarkedIsFalse(elem)) return true;
      if (!first) out.push_back(',');
      first = false;
      if (!sequence) {
        dynval::AppendJSONString(out, KeyName(key));
        out.push_back(':');
      }
      AppendUnmarkedSensitivity(out, elem);
      return true;
    });
  }
  out.push_back(sequence ? ']' : '}');
}

bool NotExactlyFalse(const dynval::Value& r) {
  return !(r.Type().IsBool() && r.IsKnown() && !r.IsNull() && !r.AsBool());
}

}  // namespace

std::string GetResourceModeStringFrom(int mode) {
  switch (mode) {
    case ::zorvane1::stacks::MANAGED:
      return "managed";
    case ::zorvane1::stacks::DATA:
      return "data";
    default:
      return "unknown";
  }
}

dynval::Value Value::Marked() const {
  if (SensitivePaths.empty() || Value.IsAbsent()) return Value;
  return Value.MarkWithPaths(SensitivePaths);
}

Result<dynval::Path> PathFromProto(const ::zorvane1::stacks::AttributePath& msg) {
  dynval::Path path;
  for (const auto& step : msg.steps()) {
    switch (step.selector_case()) {
      case ::zorvane1::stacks::AttributePath::Step::kAttributeName:
        path.push_back(dynval::PathStep::Attr(step.attribute_name()));
        break;
      case ::zorvane1::stacks::AttributePath::Step::kElementKeyString:
        path.push_back(dynval::PathStep::Index(dynval::StringVal(step.element_key_string())));
        break;
      case ::zorvane1::stacks::AttributePath::Step::kElementKeyInt:
        path.push_back(dynval::PathStep::Index(dynval::NumberIntVal(step.element_key_int())));
        break;
      default:
        return Fail("unsupported path step %!t(<nil>)");
    }
  }
  return path;
}

Result<descriptions::Value> ValueFromProto(const ::zorvane1::stacks::DynamicValue* msg,
                                           const dynval::Type& type) {
  if (msg == nullptr) return descriptions::Value{};
  auto v = dynval::UnmarshalMsgpack(msg->msgpack(), type);
  if (!v) return Fail(v.error());
  descriptions::Value out{std::move(*v), {}};
  for (const auto& p : msg->sensitive()) {
    auto path = PathFromProto(p);
    if (!path) return Fail(path.error());
    out.SensitivePaths.push_back({std::move(*path), dynval::MarkSet{dynval::kSensitive}});
  }
  return out;
}

size_t NestingDepth(const dynval::Value& v) {
  if (v.IsAbsent() || !v.IsKnown() || v.IsNull()) return 0;
  const Type& t = v.Type();
  if (!IsSequence(t) && !IsMapping(t)) return 0;
  // Values are bounded to the JSON rules' depth when they are read, so this recursion is too.
  size_t deepest = 0;
  v.ForEachElement([&](const dynval::Value&, const dynval::Value& elem) {
    deepest = std::max(deepest, NestingDepth(elem));
    return true;
  });
  return deepest + 1;
}

Result<void> CheckNesting(const dynval::Value& v, size_t outer_levels) {
  const size_t depth = NestingDepth(v);
  if (depth + outer_levels <= json::kMaxNestingDepth) return {};
  const size_t room = json::kMaxNestingDepth - std::min(outer_levels, json::kMaxNestingDepth);
  return Fail(fmt::format(
      "it nests {} levels of arrays and objects, more than the {} that fit at its place in the "
      "document within the JSON depth limit of {}",
      depth, room, json::kMaxNestingDepth));
}

dynval::Value SensitiveAsBool(const dynval::Value& v) {
  if (v.HasMark(dynval::kSensitive)) return dynval::True();
  const Type& t = v.Type();
  if (v.IsAbsent() || (v.IsKnown() && v.IsNull()) || t.IsPrimitive() || t.IsDynamic()) {
    return dynval::False();
  }
  if (IsSequence(t)) {
    if (!v.IsKnown()) return dynval::EmptyTupleVal();
    return MapSequence(v, SensitiveAsBool);
  }
  if (IsMapping(t)) {
    if (!v.IsKnown()) return dynval::EmptyObjectVal();
    return MapMapping(v, SensitiveAsBool, NotExactlyFalse);
  }
  return dynval::False();
}

Result<std::string> SensitiveAsBoolJSON(const dynval::Value& v) {
  if (!v.IsAbsent() && !v.ContainsMarked()) {
    std::string out;
    AppendUnmarkedSensitivity(out, v);
    return out;
  }
  const dynval::Value s = SensitiveAsBool(v);
  return dynval::MarshalPlainJSON(s);
}

Result<std::string> SensitiveAsBoolJSON(const descriptions::Value& v) {
  // A decoded value is itself unmarked: without sensitive paths it carries no mark at all.
  if (v.SensitivePaths.empty() && !v.Value.IsAbsent()) {
    std::string out;
    AppendUnmarkedSensitivity(out, v.Value);
    return out;
  }
  return SensitiveAsBoolJSON(v.Marked());
}

dynval::Value UnknownAsBool(const dynval::Value& v) {
  if (v.IsAbsent()) return dynval::False();
  if (!v.IsKnown()) return dynval::True();
  if (v.IsNull()) return dynval::False();
  const Type& t = v.Type();
  if (IsSequence(t)) return MapSequence(v, UnknownAsBool);
  if (IsMapping(t)) return MapMapping(v, UnknownAsBool, NotExactlyFalse);
  return dynval::False();
}

dynval::Value OmitUnknowns(const dynval::Value& v) {
  if (v.IsAbsent()) return v;
  if (!v.IsKnown()) return dynval::Value();
  if (v.IsNull()) return v;
  const Type& t = v.Type();
  if (IsSequence(t)) {
    return MapSequence(v, [](const dynval::Value& elem) {
      dynval::Value r = OmitUnknowns(elem);
      return r.IsAbsent() ? dynval::NullVal(elem.Type()) : r;
    });
  }
  if (IsMapping(t)) {
    return MapMapping(v, OmitUnknowns, [](const dynval::Value& r) { return !r.IsAbsent(); });
  }
  return v;
}

}  // namespace zvk::stacks::descriptions
