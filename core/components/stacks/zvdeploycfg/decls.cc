// Decoders of identity tokens, locals, upstream inputs and published outputs.
#include <algorithm>

#include "core/components/stacks/zvdeploycfg/helpers.h"
#include "core/components/stacks/zvdeploycfg/zvdeploycfg.h"
#include "lib/base/gofmt.h"
#include "lib/dynval/convert.h"
#include "lib/vsk/eval_context.h"
#include "lib/vsk/vsksyntax/expression.h"
#include "lib/vsk/vsksyntax/lex.h"
#include "lib/vsk/vsksyntax/public.h"
#include "lib/vsk/vsksyntax/walk.h"

namespace zvk::zvdeploycfg {

using namespace internal;

namespace {

// These wrappers pin the label index to 0, so the decoders below read a block's name, its range
// and its validity from the same label.
vsk::Range nameRange(const vsk::Block& b) { return labelRange(b, 0); }
std::string name(const vsk::Block& b) { return label(b, 0); }
bool checkName(const vsk::Block& b, const char* summary, vsk::Diagnostics& diags) {
  return internal::checkName(b, 0, summary, diags);
}

// Evaluates a constant attribute as text; nothing when it errs, is null or does not convert to
// text (with exactText, when it is not a text at all). An evaluation error's diagnostics are
// appended.
std::optional<std::string> constantText(const vsk::Attribute& a, vsk::Diagnostics& diags,
                                        bool& evalFailed, bool exactText = false) {
  // The null context offers no variables or functions, so the attribute has to be a constant
  // expression.
  auto [v, d] = a.Expr->Value(nullptr);
  diags.Extend(d);
  // The flag tells two empty results apart. When it is true the diagnostics are already appended
  // and the caller just returns; when it is false the caller has to report the bad value itself.
  evalFailed = d.HasErrors();
  if (evalFailed) return std::nullopt;
  // This has to come before the conversion, which would turn a number such as 5 into the text "5"
  // and hide that it was no string.
  if (exactText && !v.Type().IsString()) return std::nullopt;
  auto s = dynval::Convert(v, dynval::Type::String());
  if (!s || s->IsNull() || !s->IsKnown()) return std::nullopt;
  return s->AsString();
}

// Works on its own copy of the diagnostic and ties it to the expression and the context it was
// evaluated in, so that whoever prints it can show the values involved.
vsk::Diagnostic withEval(vsk::Diagnostic d, const vsk::ExpressionPtr& e,
                         const vsk::EvalContextPtr& ctx) {
  d.Expression = e;
  d.EvalContext = ctx;
  return d;
}

}  // namespace

Decoded<IdentityToken> decodeIdentityTokenBlock(const vsk::Block& block) {
  Decoded<IdentityToken> out;
  // A bad name ends the decoding before the body is read, so such a block yields no value and no
  // diagnostics about its attributes.
  if (!checkName(block, "Invalid identity_token name", out.diags)) return out;
  static const vsk::BodySchema schema{{{"audience", true}}, {}};
  auto [content, cd] = block.Body->Content(schema);
  out.diags.Extend(cd);
  if (cd.HasErrors()) return out;
  auto t = std::make_shared<IdentityToken>();
  t->Name = name(block);
  t->DeclRange = block.DefRange;
  // The schema marks the attribute as required, so after the error check above it is present and
  // at() does not throw. The expression is kept unevaluated; decodeAudienceAttr evaluates it once
  // the locals are known.
  t->Audience = content.Attributes.at("audience")->Expr;
  out.value = std::move(t);
  return out;
}

std::pair<std::optional<std::vector<std::string>>, vsk::Diagnostics>
IdentityToken::decodeAudienceAttr(const dynval::Value& locals) const {
  auto ctx = localsContext(locals);
  auto [v, diags] = Audience->Value(ctx);
  if (diags.HasErrors()) return {std::nullopt, diags};
  auto invalid = [&](const char* detail) {
    return withEval(externalError("Invalid audience value", detail, Audience->Range()), Audience,
                    ctx);
  };
  // The conversion to a set removes duplicates: ["b", "a", "b"] ends up as the list "a", "b".
  auto set = dynval::Convert(v, dynval::Type::Set(dynval::Type::String()));
  if (!set || set->IsNull() || !set->IsKnown()) {
    diags.Append(
        invalid("Invalid identity token audience value. A set of strings is required here."));
    return {std::nullopt, diags};
  }
  std::vector<std::string> list;
  bool sawNull = false;
  for (const dynval::Value& e : set->AsValueSlice()) {
    if (e.IsNull()) {
      sawNull = true;
      continue;
    }
    list.push_back(e.AsString());
  }
  // Sorting makes the result independent of the order in which the set hands out its elements.
  std::sort(list.begin(), list.end());
  // A null element is an error, yet the other strings are still returned: ["a", null] gives the
  // list "a" together with this diagnostic. Callers must therefore check the diagnostics and not
  // only whether a list came back.
  if (sawNull) {
    diags.Append(
        invalid("Invalid null identity token audience value. A set of strings is required here."));
  }
  return {std::move(list), diags};
}

Decoded<LocalsMap> decodeLocalsBlock(const vsk::Block& block) {
  Decoded<LocalsMap> out;
  auto [attrs, diags] = block.Body->JustAttributes();
  out.diags = diags;
  // A block without attributes leaves the value null instead of giving an empty map, so callers
  // have to handle null even when there are no errors.
  if (attrs.empty()) return out;
  out.value = std::make_shared<LocalsMap>();
  for (const auto& [n, a] : attrs) {
    // A bad name is reported but does not end the loop, and the local is stored all the same. One
    // pass thus reports each bad name, and the map can come back alongside errors.
    if (!vsk::vsksyntax::ValidIdentifier(n)) {
      out.diags.Append(externalError("Invalid local value name", kNameDetail, a->NameRange));
    }
    (*out.value)[n] = std::make_shared<const Local>(Local{n, a->Expr, a->Range});
  }
  return out;
}

Decoded<UpstreamInput> decodeUpstreamInputBlock(const vsk::Block& block) {
  Decoded<UpstreamInput> out;
  if (!checkName(block, "Invalid upstream_input name", out.diags)) return out;
  static const vsk::BodySchema schema{{{"type", true}, {"source", true}}, {}};
  auto [content, cd] = block.Body->Content(schema);
  out.diags.Extend(cd);
  if (cd.HasErrors()) return out;
  // Both constantText calls below share this flag; each call overwrites it, so it has to be tested
  // right after the call.
  bool evalFailed = false;
  auto type = constantText(*content.Attributes.at("type"), out.diags, evalFailed);
  if (evalFailed) return out;
  // A null, a value that does not convert to text and any text other than "stack" all end in the
  // same error.
  if (!type || *type != "stack") {
    out.diags.Append(externalError("Invalid upstream_input type",
                                   "The upstream type only supports a value of `stack`.",
                                   nameRange(block)));
    return out;
  }
  auto source = constantText(*content.Attributes.at("source"), out.diags, evalFailed);
  if (evalFailed) return out;
  // The format has four parts, hence at least three slashes: "h/o/p/s" passes and "o/p/s" is
  // refused. The parts themselves are not examined here.
  if (!source || std::count(source->begin(), source->end(), '/') < 3) {
    out.diags.Append(externalError(
        "Invalid upstream source",
        "Upstream source must be in the format: host-name/org-name/project-name/stack-name",
        nameRange(block)));
    return out;
  }
  out.value = std::make_shared<UpstreamInput>(
      UpstreamInput{name(block), "stack", std::move(*source), block.DefRange});
  return out;
}

// The source text must be the one that the block's ranges index into, because checkNoFunctionCalls
// cuts quoted strings out of it by byte offset.
Decoded<PublishedOutput> decodePublishedOutputBlock(const vsk::Block& block, std::string_view src,
                                                    const feature::Flags& features) {
  Decoded<PublishedOutput> out;
  if (!checkName(block, "Invalid publish_output name", out.diags)) return out;
  static const vsk::BodySchema schema{{{"value", true}, {"description", false}}, {}};
  auto [content, cd] = block.Body->Content(schema);
  out.diags.Extend(cd);
  if (cd.HasErrors()) return out;
  auto o = std::make_shared<PublishedOutput>();
  o->Name = name(block);
  o->DeclRange = block.DefRange;
  if (auto it = content.Attributes.find("description"); it != content.Attributes.end()) {
    bool evalFailed = false;
    // With exactText a description of 5 is refused instead of being stored as "5".
    auto text = constantText(*it->second, out.diags, evalFailed, /*exactText=*/true);
    if (evalFailed) return out;
    if (!text) {
      out.diags.Append(externalError("Invalid publish_output description",
                                     "The description of a published output must be a string.",
                                     it->second->Range));
      return out;
    }
    o->Description = std::move(*text);
  }
  o->Value = content.Attributes.at("value")->Expr;
  // Only the diagnostics matter here; the references are worked out again when the output is
  // evaluated. Neither this check nor the next one stops the decoding, so the value is returned
  // along with their errors.
  out.diags.Extend(ReferencesInExpression(o->Value, features).second);
  out.diags.Extend(checkNoFunctionCalls(*o->Value, src));
  out.value = std::move(o);
  return out;
}

namespace {

// Gathers the native syntax nodes within an expression. An expression of another syntax is opened
// through its map or list view, and a leaf that is a quoted string in the source is parsed as a
// template, so calls inside "${...}" are found too.
void collectNodes(const vsk::Expression& e, std::string_view src,
                  std::vector<std::shared_ptr<const vsk::vsksyntax::Node>>& nodes) {
  if (dynamic_cast<const vsk::vsksyntax::Expression*>(&e)) {
    // Self() yields an owning pointer, so native nodes and freshly parsed templates can share one
    // list and stay alive until they are visited.
    if (auto self = std::dynamic_pointer_cast<const vsk::vsksyntax::Expression>(e.Self())) {
      nodes.push_back(std::move(self));
    }
    return;
  }
  if ((e.Views() & vsk::kExprMapView) != 0) {
    if (auto items = e.ExprMap()) {
      for (const auto& kv : *items) collectNodes(*kv.Value, src, nodes);
      return;
    }
  }
  if ((e.Views() & vsk::kExprListView) != 0) {
    if (auto items = e.ExprList()) {
      for (const auto& item : *items) collectNodes(*item, src, nodes);
      return;
    }
  }
  // The range must lie within the source and span at least two bytes. A lone quote would otherwise
  // count as both the opening and the closing one, and the size minus 2 below would wrap around.
  const vsk::Range r = e.Range();
  if (r.Start.Byte < 0 || r.Start.Byte >= r.End.Byte ||
      r.End.Byte > static_cast<int64_t>(src.size()) || r.End.Byte - r.Start.Byte < 2) {
    return;
  }
  std::string_view text = src.substr(r.Start.Byte, r.End.Byte - r.Start.Byte);
  if (text.front() != '"' || text.back() != '"') return;
  // The start moves one column and one byte past the opening quote, so positions in the template
  // match the source: a string at byte 10 has its template at byte 11.
  auto [tmpl, diags] =
      vsk::vsksyntax::ParseTemplate(text.substr(1, text.size() - 2), r.Filename,
                                    vsk::Pos{r.Start.Line, r.Start.Column + 1, r.Start.Byte + 1});
  if (diags.HasErrors() || !tmpl) return;
  nodes.push_back(tmpl);
}

}  // namespace

vsk::Diagnostics checkNoFunctionCalls(const vsk::Expression& expr, std::string_view src) {
  std::vector<std::shared_ptr<const vsk::vsksyntax::Node>> nodes;
  collectNodes(expr, src, nodes);
  vsk::Diagnostics diags;
  for (const auto& node : nodes) {
    diags.Extend(vsk::vsksyntax::VisitAll(*node, [](const vsk::vsksyntax::Node& n) {
      vsk::Diagnostics d;
      if (const auto* call = dynamic_cast<const vsk::vsksyntax::FunctionCallExpr*>(&n)) {
        // Each call gets its own diagnostic, so upper(lower("x")) gives two. The range runs from
        // the function's name to the closing parenthesis and so covers the arguments.
        d.Append(externalError(
            "Function calls not allowed",
            fmt::format("A function call to {} is not allowed here. The publish_output value "
                        "expression may only reference deployment outputs, not call functions.",
                        Quote(call->Name)),
            vsk::RangeBetween(call->NameRange.Compact(), call->CloseParenRange.Compact())));
      }
      return d;
    }));
  }
  return diags;
}

}  // namespace zvk::zvdeploycfg
