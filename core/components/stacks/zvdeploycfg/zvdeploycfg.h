// A stack's deployment configuration: the ".zvdeploy.vsk" and ".zvdeploy.json" files of one
// directory in the stack's source bundle, decoded and merged into one set of declarations. Every
// problem is a diagnostic; loading never fails by raising.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/components/stacks/orchestrate/orchestrate.h"
#include "internal/feature/feature.h"
#include "lib/base/error.h"
#include "lib/dynval/value.h"
#include "lib/json/writer.h"
#include "lib/slug/sourceaddrs/sourceaddrs.h"
#include "lib/vsk/body.h"
#include "lib/vsk/diagnostic.h"
#include "lib/vsk/eval_context.h"
#include "lib/vsk/expression.h"
#include "lib/vsk/traversal.h"

namespace zvk::sourcebundle {
class Bundle;
}

namespace zvk::zvdeploycfg {

using orchestrate::OrchestrationRule;
using orchestrate::OrchestrationRuleSet;
using orchestrate::RuleType;

struct Deployment {
  std::string Name;
  vsk::ExpressionPtr Variables;  // `inputs`; may be absent
  bool Destroy = false;
  bool Migrate = false;
  vsk::ExpressionPtr DeploymentGroup;  // may be absent
  vsk::Range DeclRange;
};

struct DeploymentGroup {
  std::string Name;
  vsk::ExpressionPtr AutoApproveChecks;  // may be absent
  vsk::Range DeclRange;
};

struct IdentityToken {
  std::string Name;
  vsk::ExpressionPtr Audience;
  vsk::Range DeclRange;

  // The audience evaluated with `local` bound to the locals object: its distinct texts in byte
  // order, or nothing when it is not a set of texts.
  std::pair<std::optional<std::vector<std::string>>, vsk::Diagnostics> decodeAudienceAttr(
      const dynval::Value& locals) const;
};

struct Local {
  std::string Name;
  vsk::ExpressionPtr Expr;
  vsk::Range DeclRange;
};

struct UpstreamInput {
  std::string Name;
  std::string Type;    // always "stack"
  std::string Source;  // host/organisation/project/stack
  vsk::Range DeclRange;
};

struct PublishedOutput {
  std::string Name;
  std::string Description;
  vsk::ExpressionPtr Value;
  vsk::Range DeclRange;
};

// A store's address: its type ("varset" or "zvvars") and name; text form "type.name".
struct StoreAddr {
  std::string Type;
  std::string Name;
  std::string String() const { return Type + "." + Name; }
  auto operator<=>(const StoreAddr&) const = default;
};

struct StoreAttribute {
  std::string Type;  // always "string"
  std::string Value;
};

struct StoreAnalysis {
  std::string Type;
  std::string Name;
  std::map<std::string, StoreAttribute> Attributes;  // left out of the JSON when empty
  void WriteJSON(json::Writer& w) const;
};

// The keys one deployment reads from one store, each list sorted and never null in the JSON.
struct StoreRefAnalysis : StoreAddr {
  std::vector<std::string> Keys;
  std::vector<std::string> StableKeys;
  void WriteJSON(json::Writer& w) const;
};

// The analysis records uploaded by the stack preparation job. Each WriteJSON writes the record's
// members in field order and map keys in byte order; a list that may be empty is written as null
// or [] as its comment says.

struct UpstreamInputRefAnalysis {
  std::string Name;
  std::vector<std::string> Keys;  // sorted; [] when empty
  void WriteJSON(json::Writer& w) const;
};

struct DeploymentAnalysis {
  std::string Name;
  std::vector<std::string> IdentityTokenRefs;  // first-reference order; null when empty
  std::vector<StoreRefAnalysis> StoreRefs;     // by address text; null when empty
  std::vector<UpstreamInputRefAnalysis> UpstreamInputRefs;  // by name; null when empty
  bool Destroy = false;
  bool Migrate = false;
  std::string DeploymentGroupRef;
  void WriteJSON(json::Writer& w) const;
};

struct DeploymentAutoApproveRuleAnalysis {
  std::string Name;
};

struct DeploymentGroupAnalysis {
  std::string Name;
  // Expression order, duplicates kept; null when empty.
  std::vector<DeploymentAutoApproveRuleAnalysis> DeploymentAutoApproveRuleRefs;
  void WriteJSON(json::Writer& w) const;
};

struct IdentityTokenAnalysis {
  std::string Name;
  std::vector<std::string> Audience;  // null when empty
  void WriteJSON(json::Writer& w) const;
};

struct UpstreamInputAnalysis {
  std::string Name, Type, Source;
  void WriteJSON(json::Writer& w) const;
};

// The summary of a whole deployment configuration. The five maps are always written ({} when
// empty).
struct DeployConfigAnalysis {
  std::map<std::string, DeploymentAnalysis> Deployments;
  std::map<std::string, DeploymentGroupAnalysis> DeploymentGroups;
  std::map<std::string, IdentityTokenAnalysis> IdentityTokens;
  std::map<std::string, std::map<std::string, StoreAnalysis>> Stores;  // type -> name ->
  std::map<std::string, UpstreamInputAnalysis> UpstreamInputs;
  void WriteJSON(json::Writer& w) const;
};

class Store {
 public:
  virtual ~Store() = default;
  virtual const StoreAddr& Addr() const = 0;
  // Describes the store, its attributes evaluated with `local` bound to locals.
  virtual std::pair<StoreAnalysis, vsk::Diagnostics> Analyze(const dynval::Value& locals) const = 0;
  virtual const vsk::Range& DeclRange() const = 0;
};

// A variable set of the service, named by id or by name, limited to one category.
class VarsetStore : public Store {
 public:
  StoreAddr addr;
  vsk::Attributes attributes;
  vsk::ExpressionPtr varsetID;    // exactly one of varsetID
  vsk::ExpressionPtr varsetName;  // and varsetName is set
  vsk::ExpressionPtr category;
  vsk::Range declRange;

  const StoreAddr& Addr() const override { return addr; }
  std::pair<StoreAnalysis, vsk::Diagnostics> Analyze(const dynval::Value& locals) const override;
  const vsk::Range& DeclRange() const override { return declRange; }
  std::pair<std::string, vsk::Diagnostics> VarsetID(const dynval::Value& locals) const;
  std::pair<std::string, vsk::Diagnostics> VarsetName(const dynval::Value& locals) const;
  std::pair<std::string, vsk::Diagnostics> Category(const dynval::Value& locals) const;
};

// A variables file inside the configuration directory.
class ZvvarsStore : public Store {
 public:
  StoreAddr addr;
  vsk::Attributes attributes;
  vsk::ExpressionPtr path;
  vsk::Range declRange;

  const StoreAddr& Addr() const override { return addr; }
  std::pair<StoreAnalysis, vsk::Diagnostics> Analyze(const dynval::Value& locals) const override;
  const vsk::Range& DeclRange() const override { return declRange; }
  std::pair<std::string, vsk::Diagnostics> Path(const dynval::Value& locals) const;
};

using LocalsMap = std::map<std::string, std::shared_ptr<const Local>>;

// A stack's declarations; every map is keyed and visited in name order. Records are shared
// between a file's declarations and the merged ones.
struct Declarations {
  std::map<std::string, std::shared_ptr<const Deployment>> Deployments;
  std::map<std::string, std::shared_ptr<const DeploymentGroup>> DeploymentGroups;
  std::map<std::string, std::shared_ptr<const IdentityToken>> IdentityTokens;
  std::map<RuleType, OrchestrationRuleSet> orchestrationRuleSets;
  std::map<StoreAddr, std::shared_ptr<const Store>> Stores;
  LocalsMap Locals;
  std::map<std::string, std::shared_ptr<const UpstreamInput>> UpstreamInputs;
  std::map<std::string, std::shared_ptr<const PublishedOutput>> PublishedOutputs;
  feature::Flags features;

  vsk::Diagnostics addDeployment(std::shared_ptr<const Deployment> d);
  vsk::Diagnostics addDeploymentGroup(std::shared_ptr<const DeploymentGroup> g);
  vsk::Diagnostics addOrchestrationRule(std::shared_ptr<const OrchestrationRule> r);
  vsk::Diagnostics addIdentityToken(std::shared_ptr<const IdentityToken> t);
  vsk::Diagnostics addStore(std::shared_ptr<const Store> s);
  vsk::Diagnostics addLocals(const LocalsMap* locals);
  vsk::Diagnostics addUpstreamInput(std::shared_ptr<const UpstreamInput> u);
  vsk::Diagnostics addPublishedOutput(std::shared_ptr<const PublishedOutput> o);
  vsk::Diagnostics merge(const Declarations& other);

  // The orchestration rules that apply to one deployment: the auto-approve rules of orchestrate
  // blocks, then those its deployment group names, in the group's order. The map is returned
  // even on error, holding what was gathered before the failing step.
  std::pair<std::map<RuleType, OrchestrationRuleSet>, vsk::Diagnostics>
  OrchestrationRulesForDeployment(std::string_view deploymentName) const;

  // Every local as an attribute of one object, each evaluated after the locals it refers to; a
  // local that fails, or depends on one that failed, holds the absent value.
  std::pair<dynval::Value, vsk::Diagnostics> EvaluateLocalVariables() const;

  // The name of the deployment group that d's deployment_group expression names; empty when the
  // expression is absent or does not resolve to a declared group (then with an error).
  std::pair<std::string, vsk::Diagnostics> deploymentGroupRef(const Deployment& d) const;

  // What deployment d refers to (tokens, store keys, upstream inputs, its group), checked
  // against the declarations; locals is the object of EvaluateLocalVariables.
  std::pair<DeploymentAnalysis, vsk::Diagnostics> AnalyzeDeployment(
      const Deployment& d, const dynval::Value& locals) const;

  // Every declared deployment group with the auto-approve rules its checks name.
  std::pair<std::map<std::string, DeploymentGroupAnalysis>, vsk::Diagnostics>
  analyzeDeploymentGroups() const;
};

// Lists the auto-approve rules that group's checks refer to, in expression order, duplicates
// kept; rules missing from the table give an error but stay listed.
std::pair<DeploymentGroupAnalysis, vsk::Diagnostics> analyzeDeploymentGroup(
    const DeploymentGroup& group, const std::map<std::string, OrchestrationRule>& rules,
    const feature::Flags& features);

// Checks the variables of one orchestration rule expression: locals that exist, deployments
// named as deployment.NAME, and the context variable.
vsk::Diagnostics validateOrchestrationRuleReferences(
    const vsk::ExpressionPtr& expr, const std::map<std::string, DeploymentAnalysis>& deployments,
    const dynval::Value& locals);

struct File : Declarations {
  sourceaddrs::FinalSource SourceAddr;
};

struct DeploymentsConfig : Declarations {
  sourceaddrs::FinalSource SourceAddr;
  std::map<std::string, std::shared_ptr<const File>> ConfigFiles;
};

// The kinds of reference an expression may make.
struct LocalRef {
  std::string Name;
  bool operator==(const LocalRef&) const = default;
};
struct StoreRef {
  StoreAddr Addr;
  std::string Key;
  bool Stable = false;
  bool operator==(const StoreRef&) const = default;
};
struct IdentityTokenRef {
  std::string Name, Attr;
  bool operator==(const IdentityTokenRef&) const = default;
};
struct UpstreamInputRef {
  std::string Name, Key;
  bool operator==(const UpstreamInputRef&) const = default;
};
struct DeploymentRef {
  std::string Name, Attr;
  bool operator==(const DeploymentRef&) const = default;
};
struct DeploymentGroupRef {
  std::string Name;
  bool operator==(const DeploymentGroupRef&) const = default;
};
struct DeploymentAutoApproveRuleRef {
  std::string Name;
  bool operator==(const DeploymentAutoApproveRuleRef&) const = default;
};
using Referenceable = std::variant<LocalRef, StoreRef, IdentityTokenRef, UpstreamInputRef,
                                   DeploymentRef, DeploymentGroupRef, DeploymentAutoApproveRuleRef>;

struct ExpressionReference {
  Referenceable Target;
  vsk::Traversal Remaining;  // the steps after the reference
  vsk::Range SourceRange;    // the root to the last step of the reference
};

// Every variable reference of expr (which may be null) as a typed reference, or a diagnostic for
// each malformed one, in the order of the expression's traversals.
std::pair<std::vector<ExpressionReference>, vsk::Diagnostics> ReferencesInExpression(
    const vsk::ExpressionPtr& expr, const feature::Flags& features);

// The summary of cfg for the service with every limit and cross-reference problem as a
// diagnostic. The record is complete whatever the diagnostics say; nothing fails otherwise.
std::pair<DeployConfigAnalysis, vsk::Diagnostics> PrepareDeployAnalysis(
    const DeploymentsConfig& cfg);

// The outcome of evaluating one expression: the value (absent when evaluation did not run), the
// expression and the context it ran in (null when the references were malformed).
struct ExpressionResult {
  dynval::Value Value;
  vsk::ExpressionPtr Expression;
  vsk::EvalContextPtr EvalContext;
};

// The values a deployment's inputs may refer to, supplied by the plan and apply jobs. Each
// operation gets the reference and its source range; an error among the diagnostics means there
// is no value.
class DeploymentExpressionScope {
 public:
  virtual ~DeploymentExpressionScope() = default;
  // The token text (a JSON web token); a secret, never to be logged.
  virtual std::pair<std::string, vsk::Diagnostics> IdentityToken(const IdentityTokenRef& ref,
                                                                 const vsk::Range& rng) const = 0;
  virtual std::pair<dynval::Value, vsk::Diagnostics> LocalVariable(const LocalRef& ref,
                                                                   const vsk::Range& rng) const = 0;
  virtual std::pair<dynval::Value, vsk::Diagnostics> StoreValue(const StoreRef& ref,
                                                                const vsk::Range& rng) const = 0;
  virtual std::pair<dynval::Value, vsk::Diagnostics> UpstreamValue(const UpstreamInputRef& ref,
                                                                   const vsk::Range& rng) const = 0;
};

// The deployments' output values that publish_output expressions may refer to, supplied by the
// output aggregation job.
class PublishedOutputExpressionScope {
 public:
  virtual ~PublishedOutputExpressionScope() = default;
  // Stores the outputs of the referenced deployment (an object: output name -> JSON value) in
  // outputs; an error among the diagnostics means there are none.
  virtual vsk::Diagnostics DeploymentOutputs(const DeploymentRef& ref, const vsk::Range& rng,
                                             nlohmann::json& outputs) const = 0;
};

// Evaluates a deployment input expression with exactly the values its references name, fetched
// from scope, and the function table. A scope error stops before evaluation.
std::pair<ExpressionResult, vsk::Diagnostics> EvaluateDeploymentExpr(
    const vsk::ExpressionPtr& expr, const DeploymentExpressionScope& scope,
    const feature::Flags& features);

// Evaluates a publish_output expression with the outputs of the deployments it refers to; no
// functions.
std::pair<ExpressionResult, vsk::Diagnostics> EvaluatePublishedOutputExpr(
    const vsk::ExpressionPtr& expr, const PublishedOutputExpressionScope& scope,
    const feature::Flags& features);

// The context builders of the two evaluations; a null context when references are malformed or
// a value could not be had.
std::pair<vsk::EvalContextPtr, vsk::Diagnostics> vskEvalContextForDeploymentExpr(
    const vsk::ExpressionPtr& expr, const DeploymentExpressionScope& scope,
    const feature::Flags& features);
std::pair<vsk::EvalContextPtr, vsk::Diagnostics> vskEvalContextForPublishedOutputExpr(
    const vsk::ExpressionPtr& expr, const PublishedOutputExpressionScope& scope,
    const feature::Flags& features);

struct MaybeMarkedValue {
  dynval::Value Value;  // without "Ephemeral" and "Sensitive"; other marks on its top level
  bool Ephemeral = false;
  bool Sensitive = false;
};
// Strips "Ephemeral" and "Sensitive" from v at every depth and says which were present.
MaybeMarkedValue GetMaybeMarkedValue(const dynval::Value& v);

// JSON values as dynamic values: null becomes a null of the dynamic type, numbers numbers, objects
// objects; an array becomes a list, which needs elements of one type (nulls may stand among
// them); an empty array is an empty list of the dynamic type.
Result<dynval::Value> convertToDynamicValue(const nlohmann::json& v);
// A JSON object as an object value; the first member that fails names its key in the error. Each
// member may nest as deep as a value converted alone.
Result<dynval::Value> convertMapToObjectValue(const nlohmann::json& m);

// The rules of a set by name; a later rule replaces an earlier one of the same name.
std::map<std::string, OrchestrationRule> ToMap(const OrchestrationRuleSet& set);

template <typename T>
struct Decoded {
  std::shared_ptr<T> value;  // null when nothing could be decoded
  vsk::Diagnostics diags;
};

// Loads every configuration file of the directory `addr` in the bundle. Returns no
// configuration only when the directory cannot be located or listed.
std::pair<std::optional<DeploymentsConfig>, vsk::Diagnostics> LoadDeploymentsConfig(
    const sourcebundle::Bundle& bundle, const sourceaddrs::FinalSource& addr,
    const feature::Flags& features);

// Parses one file's bytes in the syntax its name suffix selects, then decodes it.
Decoded<File> ParseFileSource(std::string_view src, const sourceaddrs::FinalSource& addr,
                              const feature::Flags& features);

// Decodes a parsed file body; always gives a File.
Decoded<File> DecodeFileBody(const vsk::Body& body, std::string_view src,
                             const sourceaddrs::FinalSource& addr, const feature::Flags& features);

// Block decoders of the individual declaration kinds.
Decoded<Deployment> decodeDeploymentBlock(const vsk::Block& block, const feature::Flags& features);
Decoded<DeploymentGroup> decodeDeploymentGroupBlock(const vsk::Block& block,
                                                    const feature::Flags& features);
Decoded<OrchestrationRule> decodeDeploymentAutoApproveRuleBlock(const vsk::Block& block);
Decoded<OrchestrationRule> decodeOrchestrateBlock(const vsk::Block& block,
                                                  const feature::Flags& features);
// Fills rule's Description and CheckRules from the rule block's body.
vsk::Diagnostics decodeInner(OrchestrationRule& rule, const vsk::Block& block);
std::pair<orchestrate::CheckRule, vsk::Diagnostics> decodeCheckRuleBlock(const vsk::Block& block);
Decoded<IdentityToken> decodeIdentityTokenBlock(const vsk::Block& block);
Decoded<LocalsMap> decodeLocalsBlock(const vsk::Block& block);
Decoded<UpstreamInput> decodeUpstreamInputBlock(const vsk::Block& block);
Decoded<PublishedOutput> decodePublishedOutputBlock(const vsk::Block& block, std::string_view src,
                                                    const feature::Flags& features);
Decoded<Store> decodeStoreBlock(const vsk::Block& block);
// Evaluates a store attribute as text with `local` bound to locals.
std::pair<std::string, vsk::Diagnostics> decodeStoreStringAttribute(std::string_view storeType,
                                                                    std::string_view attr,
                                                                    const vsk::ExpressionPtr& expr,
                                                                    const dynval::Value& locals);
// The category: "env" or "zorvane"; another text is returned together with an error.
std::pair<std::string, vsk::Diagnostics> decodeVarsetStoreCategoryAttribute(
    const vsk::ExpressionPtr& expr, const dynval::Value& locals);
// One error per function call in expr; JSON strings are read as templates from the file's bytes.
vsk::Diagnostics checkNoFunctionCalls(const vsk::Expression& expr, std::string_view src);

// A configuration error: severity error, origin "external".
vsk::Diagnostic externalError(std::string summary, std::string detail,
                              std::optional<vsk::Range> subject = std::nullopt);

}  // namespace zvk::zvdeploycfg
