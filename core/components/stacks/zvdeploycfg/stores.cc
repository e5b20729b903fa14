// Stores: variable sets of the service and variables files of the configuration.
#include "core/components/stacks/zvdeploycfg/helpers.h"
#include "core/components/stacks/zvdeploycfg/zvdeploycfg.h"
#include "lib/base/gofmt.h"
#include "lib/dynval/convert.h"
#include "lib/vsk/eval_context.h"
#include "lib/vsk/vsksyntax/lex.h"

namespace zvk::zvdeploycfg {
using namespace internal;

// Turns a store block, labelled with type and name, into the matching store object. The value is
// set only at the end of a branch that succeeds, so it stays unset on each early return.
Decoded<Store> decodeStoreBlock(const vsk::Block& block) {
  Decoded<Store> out;
  const std::string type = label(block, 0);
  const std::string name = label(block, 1);
  // Runs before the type is looked at, so a block with a bad name and an unknown type does not get
  // the type error.
  if (!checkName(block, 1, "Invalid store name", out.diags)) return out;
  if (type == "zvvars") {
    static const vsk::BodySchema schema{{{"path", true}}, {}};
    auto [content, cd] = block.Body->Content(schema);
    out.diags.Extend(cd);
    if (cd.HasErrors()) return out;
    auto s = std::make_shared<ZvvarsStore>();
    s->addr = {type, name};
    s->attributes = content.Attributes;
    // Keeps the expression unevaluated, because it may refer to locals, whose values arrive only
    // with the later call to Path.
    s->path = attrExpr(content.Attributes, "path");
    s->declRange = block.DefRange;
    out.value = std::move(s);
    return out;
  }
  if (type == "varset") {
    // The schema cannot say that exactly one of id and name is needed, so both are optional in it
    // and the two checks below enforce the rule.
    static const vsk::BodySchema schema{{{"id", false}, {"name", false}, {"category", true}}, {}};
    auto [content, cd] = block.Body->Content(schema);
    out.diags.Extend(cd);
    if (cd.HasErrors()) return out;
    auto id = attrExpr(content.Attributes, "id");
    auto nm = attrExpr(content.Attributes, "name");
    if (id && nm) {
      out.diags.Append(externalError("Conflicting arguments",
                                     "Varset stores cannot have both an ID and a name attribute.",
                                     block.DefRange));
      return out;
    }
    if (!id && !nm) {
      out.diags.Append(externalError("Missing required argument",
                                     "Varset stores must have either an ID or a name attribute.",
                                     block.DefRange));
      return out;
    }
    auto s = std::make_shared<VarsetStore>();
    s->addr = {type, name};
    s->attributes = content.Attributes;
    // Exactly one of these two is set from here on, and Analyze relies on that to choose which to
    // read.
    s->varsetID = id;
    s->varsetName = nm;
    s->category = attrExpr(content.Attributes, "category");
    s->declRange = block.DefRange;
    out.value = std::move(s);
    return out;
  }
  out.diags.Append(externalError(
      "Invalid store type",
      fmt::format("Store type {} is not supported. Valid values are \"varset\", \"zvvars\".",
                  Quote(type)),
      labelRange(block, 0)));
  return out;
}

// Evaluates a store attribute against the locals and returns its text. The expression must not be
// null. On error the text is empty, and the diagnostics tell this from an attribute that really is
// an empty string.
std::pair<std::string, vsk::Diagnostics> decodeStoreStringAttribute(std::string_view storeType,
                                                                    std::string_view attr,
                                                                    const vsk::ExpressionPtr& expr,
                                                                    const dynval::Value& locals) {
  auto ctx = localsContext(locals);
  auto [v, diags] = expr->Value(ctx);
  if (diags.HasErrors()) return {"", diags};
  // Converts instead of testing the type, so a value that can be converted to a string is accepted
  // as well.
  auto s = dynval::Convert(v, dynval::Type::String());
  // Null and unknown values can pass the conversion but hold no text, so they must be turned away
  // before AsString.
  if (!s || s->IsNull() || !s->IsKnown()) {
    vsk::Diagnostic d = externalError(
        fmt::format("Invalid {} {} value", storeType, attr),
        fmt::format("The {} attribute for {} stores must be a string.", Quote(attr), storeType),
        expr->Range());
    // The expression and its context go along with the error, so that the values behind it can be
    // looked up.
    d.Expression = expr;
    d.EvalContext = ctx;
    diags.Append(std::move(d));
    return {"", diags};
  }
  return {s->AsString(), diags};
}

std::pair<std::string, vsk::Diagnostics> decodeVarsetStoreCategoryAttribute(
    const vsk::ExpressionPtr& expr, const dynval::Value& locals) {
  auto [text, diags] = decodeStoreStringAttribute("varset", "category", expr, locals);
  // Stops here because the empty text of a failed evaluation would otherwise draw a second error
  // about allowed values.
  if (diags.HasErrors()) return {text, diags};
  if (text != "env" && text != "zorvane") {
    vsk::Diagnostic d = externalError(
        "Invalid varset category value",
        fmt::format(
            "Allowed values for the category attribute are \"zorvane\" and \"env\"; got {}.", text),
        expr->Range());
    d.Expression = expr;
    d.EvalContext = localsContext(locals);
    diags.Append(std::move(d));
  }
  // A text that is not allowed is still returned beside its error, so callers must check the
  // diagnostics.
  return {text, diags};
}

std::pair<std::string, vsk::Diagnostics> VarsetStore::VarsetID(const dynval::Value& locals) const {
  // Reads varsetID without a check, so it may be called only for a store declared by id.
  // VarsetName has the same condition for name.
  return decodeStoreStringAttribute("varset", "id", varsetID, locals);
}
std::pair<std::string, vsk::Diagnostics> VarsetStore::VarsetName(
    const dynval::Value& locals) const {
  return decodeStoreStringAttribute("varset", "name", varsetName, locals);
}
std::pair<std::string, vsk::Diagnostics> VarsetStore::Category(const dynval::Value& locals) const {
  return decodeVarsetStoreCategoryAttribute(category, locals);
}
std::pair<std::string, vsk::Diagnostics> ZvvarsStore::Path(const dynval::Value& locals) const {
  return decodeStoreStringAttribute("zvvars", "path", path, locals);
}

// Evaluates both attributes even if the first fails, so their errors are reported together.
std::pair<StoreAnalysis, vsk::Diagnostics> VarsetStore::Analyze(const dynval::Value& locals) const {
  StoreAnalysis a{"varset", addr.Name, {}};
  vsk::Diagnostics diags;
  auto [ref, refDiags] = varsetID ? VarsetID(locals) : VarsetName(locals);
  // Stored whether or not evaluation succeeded: a failed id still appears, with an empty string. A
  // store declared by name gets the entries name and category, and no id.
  a.Attributes[varsetID ? "id" : "name"] = {"string", ref};
  diags.Extend(refDiags);
  auto [cat, catDiags] = Category(locals);
  a.Attributes["category"] = {"string", cat};
  diags.Extend(catDiags);
  return {std::move(a), diags};
}

std::pair<StoreAnalysis, vsk::Diagnostics> ZvvarsStore::Analyze(const dynval::Value& locals) const {
  // The path is evaluated for its diagnostics only. Its text is dropped and the attributes stay
  // empty.
  return {StoreAnalysis{"zvvars", addr.Name, {}}, Path(locals).second};
}

}  // namespace zvk::zvdeploycfg
