/*
 * Turns a parsed configuration into text that can be compared: parse diagnostics first, then
 * attributes with their evaluated values. Dump and DumpJSON both start by building an evaluation
 * context from the variables, and only a failure there is returned as an error; parse and
 * evaluation problems become lines of the output. Dump walks nested blocks recursively, whereas
 * DumpJSON reads the top-level attributes and evaluates each one twice. Both print values through
 * Render.
 */
#include "lib/vsk/vsksyntax/vskdump/dump.h"

#include <fmt/format.h>

#include <map>
#include <memory>

#include "lib/base/gofmt.h"
#include "lib/dynval/json.h"
#include "lib/vsk/eval_context.h"
#include "lib/vsk/ext/tryfunc/tryfunc.h"
#include "lib/vsk/json/public.h"
#include "lib/vsk/vsksyntax/public.h"

namespace zvk::vsk::vsksyntax::vskdump {
namespace {

namespace dv = zvk::dynval;

// Any severity other than DiagWarning is printed as an error; detail and position appear only when
// present.
std::string DiagLine(const Diagnostic& d) {
  std::string out = d.Severity == DiagWarning ? "warning: " : "error: ";
  out += d.Summary;
  if (!d.Detail.empty()) out += "; " + d.Detail;
  if (d.Subject) out += " (at " + d.Subject->String() + ")";
  // Details may span lines; keep one diagnostic per line.
  std::string flat;
  for (char c : out) {
    if (c == '\n') {
      flat += "\\n";
    } else {
      flat += c;
    }
  }
  return flat;
}

// Marks the argument "Sensitive" (for exercising marks from a configuration).
dv::Function SensitiveFunc() {
  dv::FunctionSpec spec;
  dv::Parameter p;
  p.name = "value";
  p.type = dv::Type::Dynamic();
  p.allow_null = p.allow_unknown = p.allow_dynamic_type = p.allow_marked = true;
  spec.params.push_back(p);
  // The result has the argument's own type, since the implementation changes only the marks.
  spec.type = [](std::span<const dv::Value> args) -> Result<dv::Type> { return args[0].Type(); };
  spec.impl = [](std::span<const dv::Value> args, const dv::Type&) -> Result<dv::Value> {
    return args[0].WithMark(dv::kSensitive);
  };
  return dv::Function(std::move(spec));
}

// The unknown value of the argument's type (for exercising unknowns from a configuration).
dv::Function UnknownFunc() {
  dv::FunctionSpec spec;
  dv::Parameter p;
  p.name = "value";
  p.type = dv::Type::Dynamic();
  p.allow_null = p.allow_unknown = p.allow_dynamic_type = p.allow_marked = true;
  spec.params.push_back(p);
  spec.type = [](std::span<const dv::Value> args) -> Result<dv::Type> { return args[0].Type(); };
  spec.impl = [](std::span<const dv::Value> args, const dv::Type&) -> Result<dv::Value> {
    // Only the type is carried over: a string argument gives an unknown string, which Render
    // prints as (unknown string).
    return dv::UnknownVal(args[0].Type());
  };
  return dv::Function(std::move(spec));
}

// Attributes are written before nested blocks, whatever their order in the source. The prefix is
// the path of enclosing blocks: attribute a in a block b labelled x prints as b "x" / a = value,
// after the line b "x" {}.
void DumpBody(const Body& body, const std::string& prefix, const EvalContextPtr& ctx,
              std::string& out) {
  for (const auto& [name, attr] : body.Attributes) {
    auto [v, diags] = attr->Expr->Value(ctx);
    out += prefix;
    out += name;
    out += " = " + Render(v) + "\n";
    // Evaluation diagnostics are indented under the value they belong to; the value is printed
    // even when there are some.
    for (const auto& d : diags) out += "  " + DiagLine(*d) + "\n";
  }
  for (const auto& blk : body.Blocks) {
    std::string p = prefix;
    p += blk->Type;
    // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) about " " + Quote(l).
    for (const auto& l : blk->Labels) p.append(" ").append(zvk::Quote(l));
    // The header line is written before descending, so a block without content still shows up.
    out += p + " {}\n";
    DumpBody(*blk->Body, p + " / ", ctx, out);
  }
}

}  // namespace

// The order of the checks matters: marks come off first, then unknown and null are handled, so the
// code below reads content only from unmarked, known, non-null values. Elements go through the
// same steps by recursion.
std::string Render(const dv::Value& v) {
  if (v.IsMarked()) {
    auto [inner, marks] = v.Unmark();
    std::string out = "(";
    for (const auto& m : marks) out += m.Text() == "Sensitive" ? "sensitive " : m.Text() + " ";
    return out + Render(inner) + ")";
  }
  const dv::Type& t = v.Type();
  if (!v.IsKnown()) {
    if (t.IsDynamic()) return "(unknown)";
    return "(unknown " + t.FriendlyName() + ")";
  }
  if (v.IsNull()) return t.IsDynamic() ? "null" : "(null " + t.FriendlyName() + ")";
  if (t.IsString()) return zvk::Quote(v.AsString());
  if (t.IsNumber()) return v.AsNumber().String();
  if (t.IsBool()) return v.AsBool() ? "true" : "false";
  if (t.IsList() || t.IsSet() || t.IsTuple()) {
    // The opening text keeps the kinds apart: [1, 2] is a tuple, while list[1, 2] is a list.
    std::string out = t.IsList() ? "list[" : t.IsSet() ? "set[" : "[";
    bool first = true;
    v.ForEachElement([&](const dv::Value&, const dv::Value& e) {
      if (!first) out += ", ";
      first = false;
      out += Render(e);
      return true;
    });
    return out + "]";
  }
  if (t.IsMap() || t.IsObject()) {
    std::string out = t.IsMap() ? "map{" : "{";
    bool first = true;
    v.ForEachElement([&](const dv::Value& k, const dv::Value& e) {
      if (!first) out += ", ";
      first = false;
      // Keys are written without quotes, unlike string values.
      out += k.AsString() + " = " + Render(e);
      return true;
    });
    return out + "}";
  }
  // Types with no branch above fall back to their own textual form.
  return v.GoString();
}

namespace {

// The dump's context: the variables of vars_json and the test functions.
Result<EvalContextPtr> DumpContext(std::string_view vars_json) {
  auto ctx = std::make_shared<EvalContext>();
  std::map<std::string, dv::Value> vars;
  // Empty text means no variables and skips the parser; any other text must hold a JSON object,
  // whose top-level keys become the variable names.
  if (!vars_json.empty()) {
    auto v = dv::ParseImpliedJSON(vars_json);
    if (!v) return std::unexpected(Errorf("reading variables: {}", v.error()));
    if (!v->Type().IsObject()) return Fail("reading variables: not a JSON object");
    for (auto& [k, e] : v->AsValueMap()) vars[k] = e;
  }
  ctx->Variables = std::move(vars);
  ctx->Functions = std::map<std::string, dv::Function>{{"try", tryfunc::TryFunc()},
                                                       {"can", tryfunc::CanFunc()},
                                                       {"sensitive", SensitiveFunc()},
                                                       {"unknown", UnknownFunc()}};
  return ctx;
}

}  // namespace

Result<std::string> Dump(std::string_view src, std::string_view filename,
                         std::string_view vars_json) {
  auto ctx = DumpContext(vars_json);
  if (!ctx) return std::unexpected(ctx.error());
  auto [file, diags] = ParseConfig(src, filename, InitialPos);
  std::string out;
  for (const auto& d : diags) out += DiagLine(*d) + "\n";
  // The cast is unchecked and relies on ParseConfig giving a file whose body is this package's
  // Body. The body is dumped even when diags holds errors.
  DumpBody(static_cast<const Body&>(*file->Body), "", *ctx, out);
  return out;
}

Result<std::string> DumpJSON(std::string_view src, std::string_view filename,
                             std::string_view vars_json) {
  auto ctx = DumpContext(vars_json);
  if (!ctx) return std::unexpected(ctx.error());
  auto [file, diags] = json::Parse(src, filename);
  std::string out;
  for (const auto& d : diags) out += DiagLine(*d) + "\n";
  auto [attrs, attr_diags] = file->Body->JustAttributes();
  for (const auto& d : attr_diags) out += DiagLine(*d) + "\n";
  for (const auto& [name, attr] : attrs) {
    // Each expression is evaluated without a context and then with one, so attribute a gives a
    // line starting "a" = and another starting "a" (ctx) =, which shows what the context changes.
    for (const EvalContextPtr& c : {EvalContextPtr(), *ctx}) {
      auto [v, value_diags] = attr->Expr->Value(c);
      out += zvk::Quote(name) + (c ? " (ctx) = " : " = ") + Render(v) + "\n";
      for (const auto& d : value_diags) out += "  " + DiagLine(*d) + "\n";
    }
  }
  return out;
}

}  // namespace zvk::vsk::vsksyntax::vskdump
