// Decoders of the deployment, deployment group and orchestration rule blocks.
#include "core/components/stacks/zvdeploycfg/helpers.h"
#include "core/components/stacks/zvdeploycfg/zvdeploycfg.h"
#include "lib/base/gofmt.h"
#include "lib/dynval/convert.h"
#include "lib/vsk/vsksyntax/lex.h"

namespace zvk::zvdeploycfg {
namespace internal {

std::string label(const vsk::Block& b, size_t i) {
  return i < b.Labels.size() ? b.Labels[i] : std::string();
}

// Falls back to the range of the block header, so an error about a missing label still has a place
// to point at.
vsk::Range labelRange(const vsk::Block& b, size_t i) {
  return i < b.LabelRanges.size() ? b.LabelRanges[i] : b.DefRange;
}

// The error points at the label itself. Callers return without a value when this fails, so their
// later steps can count on a well-formed name.
bool checkName(const vsk::Block& b, size_t i, const char* summary, vsk::Diagnostics& diags) {
  if (vsk::vsksyntax::ValidIdentifier(label(b, i))) return true;
  diags.Append(externalError(summary, kNameDetail, labelRange(b, i)));
  return false;
}

// Null stands for an attribute that was not set; consumers such as
// validateOrchestrationRuleReferences test for it.
vsk::ExpressionPtr attrExpr(const vsk::Attributes& attrs, const std::string& name) {
  auto it = attrs.find(name);
  return it == attrs.end() ? nullptr : it->second->Expr;
}

std::shared_ptr<vsk::EvalContext> localsContext(const dynval::Value& locals) {
  auto ctx = std::make_shared<vsk::EvalContext>();
  ctx->Variables = std::map<std::string, dynval::Value>{{"local", locals}};
  return ctx;
}

}  // namespace internal

using namespace internal;

namespace {

// Evaluates an optional boolean attribute in an empty context. False with diagnostics holding an
// error when it cannot be decoded.
bool decodeBool(const vsk::BodyContent& c, const std::string& name, const char* summary,
                const char* detail, bool& out, vsk::Diagnostics& diags) {
  // An absent attribute counts as success and leaves the output untouched, so the field keeps its
  // default.
  auto it = c.Attributes.find(name);
  if (it == c.Attributes.end()) return true;
  auto [v, d] = it->second->Expr->Value(nullptr);
  diags.Extend(d);
  if (d.HasErrors()) return false;
  auto b = dynval::Convert(v, dynval::Type::Bool());
  if (!b) {
    diags.Append(externalError(summary, detail, it->second->Range));
    return false;
  }
  // A null value counts as false: `destroy = null` gives the same as `destroy = false`.
  out = !b->IsNull() && b->True();
  return true;
}

const vsk::BodySchema& ruleBodySchema() {
  static const vsk::BodySchema s{{{"description", false}}, {{"check", {}}}};
  return s;
}

}  // namespace

// A bad name, a body that does not fit the schema, an undecodable boolean or both booleans true
// end the decoding without a value. Diagnostics about references do not: the deployment is still
// returned with them.
Decoded<Deployment> decodeDeploymentBlock(const vsk::Block& block, const feature::Flags& features) {
  Decoded<Deployment> out;
  auto d = std::make_shared<Deployment>();
  d->Name = label(block, 0);
  d->DeclRange = block.DefRange;
  if (!checkName(block, 0, "Invalid deployment name", out.diags)) return out;
  static const vsk::BodySchema schema{
      {{"inputs", false}, {"destroy", false}, {"migrate", false}, {"deployment_group", false}}, {}};
  auto [content, cd] = block.Body->Content(schema);
  out.diags.Extend(cd);
  if (cd.HasErrors()) return out;
  d->Variables = attrExpr(content.Attributes, "inputs");
  // Extracted here for the diagnostics alone; AnalyzeDeployment extracts the references again and
  // drops the diagnostics, so they are not reported twice.
  out.diags.Extend(ReferencesInExpression(d->Variables, features).second);
  // The || stops at the first failure, so when destroy cannot be decoded, migrate is not evaluated
  // and gets no error.
  if (!decodeBool(content, "destroy", "Invalid value for destroy attribute",
                  "Destroy attribute must be set to a valid boolean value.", d->Destroy,
                  out.diags) ||
      !decodeBool(content, "migrate", "Invalid value for migrate attribute",
                  "Migrate attribute must be set to a valid boolean value.", d->Migrate,
                  out.diags)) {
    return out;
  }
  if (d->Destroy && d->Migrate) {
    out.diags.Append(externalError("Migrate and destroy attributes are both set to true.",
                                   "Cannot set both migrate and destroy attributes to true.",
                                   labelRange(block, 0)));
    return out;
  }
  // Kept as an expression; AnalyzeDeployment works out the group name later, through
  // deploymentGroupRef.
  d->DeploymentGroup = attrExpr(content.Attributes, "deployment_group");
  out.diags.Extend(ReferencesInExpression(d->DeploymentGroup, features).second);
  out.value = std::move(d);
  return out;
}

Decoded<DeploymentGroup> decodeDeploymentGroupBlock(const vsk::Block& block,
                                                    const feature::Flags& features) {
  Decoded<DeploymentGroup> out;
  auto g = std::make_shared<DeploymentGroup>();
  g->Name = label(block, 0);
  g->DeclRange = block.DefRange;
  if (!checkName(block, 0, "Invalid deployment group name", out.diags)) return out;
  static const vsk::BodySchema schema{{{"auto_approve_checks", false}}, {}};
  auto [content, cd] = block.Body->Content(schema);
  out.diags.Extend(cd);
  if (cd.HasErrors()) return out;
  // Kept unresolved; analyzeDeploymentGroups later brings the group and the decoded rules
  // together.
  g->AutoApproveChecks = attrExpr(content.Attributes, "auto_approve_checks");
  out.diags.Extend(ReferencesInExpression(g->AutoApproveChecks, features).second);
  out.value = std::move(g);
  return out;
}

Decoded<OrchestrationRule> decodeDeploymentAutoApproveRuleBlock(const vsk::Block& block) {
  Decoded<OrchestrationRule> out;
  auto r = std::make_shared<OrchestrationRule>();
  r->Type = "auto_approve";
  r->Name = label(block, 0);
  r->DeclRange = block.DefRange;
  if (!checkName(block, 0, "Invalid deployment auto-approve rule name", out.diags)) return out;
  out.diags.Extend(decodeInner(*r, block));
  // The rule is returned even when decodeInner found errors, so a caller has to look at the
  // diagnostics as well as the value.
  out.value = std::move(r);
  return out;
}

Decoded<OrchestrationRule> decodeOrchestrateBlock(const vsk::Block& block,
                                                  const feature::Flags& /*features*/) {
  Decoded<OrchestrationRule> out;
  const std::string type = label(block, 0);
  // The type is checked before anything is built. It takes the first label, so the name is the
  // second one here, unlike in the other blocks.
  if (type != "auto_approve" && type != "replan") {
    out.diags.Append(
        externalError("Invalid rule type",
                      fmt::format("Orchestration rule type {} is not recognized.", Quote(type)),
                      labelRange(block, 0)));
    return out;
  }
  auto r = std::make_shared<OrchestrationRule>();
  r->Type = type;
  r->Name = label(block, 1);
  r->DeclRange = block.DefRange;
  // Tells a rule of an orchestrate block from one decoded by decodeDeploymentAutoApproveRuleBlock,
  // which has the same type but does not set this field.
  r->IsLegacyAutoApprove = type == "auto_approve";
  if (!checkName(block, 1, "Invalid orchestration rule name", out.diags)) return out;
  out.diags.Extend(decodeInner(*r, block));
  out.value = std::move(r);
  return out;
}

vsk::Diagnostics decodeInner(OrchestrationRule& rule, const vsk::Block& block) {
  auto [content, diags] = block.Body->Content(ruleBodySchema());
  for (const auto& check : content.Blocks) {
    auto [cr, cd] = decodeCheckRuleBlock(*check);
    diags.Extend(cd);
    // A check with errors is added too, so the test below counts the check blocks found: a
    // malformed check gives its own errors and not also the one about missing checks.
    rule.CheckRules.push_back(std::move(cr));
  }
  if (rule.CheckRules.empty()) {
    diags.Append(externalError(
        "At least one check is required",
        "This rule has no checks, which makes it unconditionally pass. All rules are required to "
        "have at least one check.",
        block.DefRange));
  }
  rule.Description = attrExpr(content.Attributes, "description");
  return diags;
}

std::pair<orchestrate::CheckRule, vsk::Diagnostics> decodeCheckRuleBlock(const vsk::Block& block) {
  orchestrate::CheckRule cr;
  cr.DeclRange = block.DefRange;
  static const vsk::BodySchema schema{{{"condition", true}, {"reason", true}}, {}};
  auto [content, diags] = block.Body->Content(schema);
  // A missing condition is left to the schema, which marks it as required; here it just leaves
  // Condition unset.
  if (auto cond = attrExpr(content.Attributes, "condition")) {
    cr.Condition = cond;
    // `condition = true` has no variables and draws the error, whereas `local.ok` passes this
    // test. The condition is stored beforehand, so it is kept in either case.
    if (cond->Variables().empty()) {
      diags.Append(externalError(
          fmt::format("Invalid {} expression", block.Type),
          "The condition expression must refer to at least one context value, or its result "
          "would not be checking anything.",
          cond->Range()));
    }
  }
  cr.Reason = attrExpr(content.Attributes, "reason");
  return {std::move(cr), diags};
}

}  // namespace zvk::zvdeploycfg
