// The records of the CLI's plan, state, provider-schema and version JSON documents.
//
// A key that no record names is dropped on reading. Free values keep their decimal number texts,
// raw members their exact bytes; everything else is written by the rules of codec.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/base/error.h"
#include "lib/record/record.h"
#include "lib/zvjson/codec.h"
#include "lib/zvjson/free.h"

namespace zvk::zvjson {

// Format versions that the readers accept.
inline constexpr std::string_view PlanFormatVersionConstraints = ">= 0.1, < 2.0";
// Has the same text as the plan's range but is a separate constant, since State::Validate passes
// its own; widening one leaves the others as they are.
inline constexpr std::string_view StateFormatVersionConstraints = ">= 0.1, < 2.0";
// Used by ProviderSchemas::Validate alone. The comma joins two conditions that must both hold.
inline constexpr std::string_view ProviderSchemasFormatVersionConstraints = ">= 0.1, < 2.0";

using FreeMap = std::map<std::string, FreeValue>;

// Builds one field entry from the member's name, a pointer to it and its JSON tag.
// ZVJSON_FIELD(Mode, "mode,omitempty") becomes record::Field("Mode", &Self::Mode,
// "json:\"mode,omitempty\""). The tag must be a string literal, because it is joined to its
// neighbours by literal concatenation, and Self must be in scope, which ZVJSON_FIELDS provides.
#define ZVJSON_FIELD(name, tag) record::Field(#name, &Self::name, "json:\"" tag "\"")
// Defines the static Fields() that describes a record, returning its entries as a tuple in the
// order listed. A member left out of the list has no entry there, so adding a member to a struct
// also means adding its ZVJSON_FIELD.
#define ZVJSON_FIELDS(T, ...)            \
  static constexpr auto Fields() {       \
    using Self = T;                      \
    return std::make_tuple(__VA_ARGS__); \
  }

// The action list of a change.
struct Actions : std::vector<std::string> {
  using std::vector<std::string>::vector;
  // Writes the list as a plain array of strings, through the base vector.
  void Encode(Encoder& e) const;
  // Fills the base vector and accepts whatever strings the array holds; an action that no
  // predicate knows is kept and simply matches none of them.
  [[nodiscard]] Result<void> DecodeJSON(json::Value v);
  // The predicates compare the whole list, so at most one of the single-action and ordered-pair
  // tests holds. An empty list satisfies none, and {"create", "update"} doesn't either.
  bool NoOp() const;
  bool Create() const;
  bool Read() const;
  bool Update() const;
  bool Delete() const;
  // The order of the list carries the meaning: "delete" first here, "create" first in
  // CreateBeforeDestroy.
  bool DestroyBeforeCreate() const;
  bool CreateBeforeDestroy() const;
  // True for either order of the pair, so code that cares which step comes first must ask the two
  // predicates above. Create() and Delete() are both false for a replacement.
  bool Replace() const;
  bool Forget() const;
};

// An output's value with its type. The sensitive tag has no omitempty, unlike the one in
// ConfigOutput, so a false flag is written too.
struct StateOutput {
  bool Sensitive = false;
  FreeValue Value;
  TypeValue Type;
  ZVJSON_FIELDS(StateOutput, ZVJSON_FIELD(Sensitive, "sensitive"),
                ZVJSON_FIELD(Value, "value,omitempty"), ZVJSON_FIELD(Type, "type,omitempty"))
};

// One resource instance in a state. The records keep the document's strings as they are; Mode, for
// example, is not checked against a list of known modes.
struct StateResource {
  std::string Address, Mode, Type, Name;
  // A free value, so a number and a string both fit as an index, and a number keeps its decimal
  // text.
  FreeValue Index;
  std::string ProviderName;
  // Written even when 0, because its tag has no omitempty.
  std::uint64_t SchemaVersion = 0;
  FreeObject AttributeValues;
  // Kept as raw bytes, so it is written back exactly as read, with no reordering of keys.
  RawValue SensitiveValues;
  std::vector<std::string> DependsOn;
  bool Tainted = false;
  std::string DeposedKey;
  // Nullable separates a missing version from a version of 0, which the plain SchemaVersion above
  // can't do.
  Nullable<std::uint64_t> IdentitySchemaVersion;
  FreeMap IdentityValues;
  ZVJSON_FIELDS(StateResource, ZVJSON_FIELD(Address, "address,omitempty"),
                ZVJSON_FIELD(Mode, "mode,omitempty"), ZVJSON_FIELD(Type, "type,omitempty"),
                ZVJSON_FIELD(Name, "name,omitempty"), ZVJSON_FIELD(Index, "index,omitempty"),
                ZVJSON_FIELD(ProviderName, "provider_name,omitempty"),
                ZVJSON_FIELD(SchemaVersion, "schema_version"),
                ZVJSON_FIELD(AttributeValues, "values,omitempty"),
                ZVJSON_FIELD(SensitiveValues, "sensitive_values,omitempty"),
                ZVJSON_FIELD(DependsOn, "depends_on,omitempty"),
                ZVJSON_FIELD(Tainted, "tainted,omitempty"),
                ZVJSON_FIELD(DeposedKey, "deposed_key,omitempty"),
                ZVJSON_FIELD(IdentitySchemaVersion, "identity_schema_version,omitempty"),
                ZVJSON_FIELD(IdentityValues, "identity,omitempty"))
};

// A tree of modules: each node has its own resources and its child modules. Code that wants every
// resource must recurse through ChildModules, as Resources covers this node only.
struct StateModule {
  // An array element may be null, so test an entry before using it. The same holds for the other
  // lists and maps here with Nullable elements.
  std::vector<Nullable<StateResource>> Resources;
  std::string Address;
  std::vector<Nullable<StateModule>> ChildModules;
  ZVJSON_FIELDS(StateModule, ZVJSON_FIELD(Resources, "resources,omitempty"),
                ZVJSON_FIELD(Address, "address,omitempty"),
                ZVJSON_FIELD(ChildModules, "child_modules,omitempty"))
};

// Shared by State::Values and Plan::PlannedValues, so a change to this shape affects both
// documents.
struct StateValues {
  // An ordered map keyed by output name; iteration follows the sorted names, not their order in
  // the document.
  std::map<std::string, Nullable<StateOutput>> Outputs;
  Nullable<StateModule> RootModule;
  ZVJSON_FIELDS(StateValues, ZVJSON_FIELD(Outputs, "outputs,omitempty"),
                ZVJSON_FIELD(RootModule, "root_module,omitempty"))
};

// ID, Unknown and Identity are independent here; nothing in the record makes one exclude another.
struct Importing {
  std::string ID;
  bool Unknown = false;
  FreeValue Identity;
  ZVJSON_FIELDS(Importing, ZVJSON_FIELD(ID, "id,omitempty"),
                ZVJSON_FIELD(Unknown, "unknown,omitempty"),
                ZVJSON_FIELD(Identity, "identity,omitempty"))
};

// The before and after of one object. ResourceChange wraps it for resources, and
// Plan::OutputChanges uses it directly for outputs.
struct Change {
  // The member has the same name as its type, so the type is written with its namespace.
  // Unqualified, the name would change meaning inside the class, which C++ does not allow. The
  // other zvjson:: qualifiers in these records are there for the same reason.
  zvjson::Actions Actions;
  // Before is the one field of this record without omitempty, so a change with no earlier value
  // still writes a "before" key, while an empty After may be left out.
  FreeValue Before, After, AfterUnknown, BeforeSensitive, AfterSensitive;
  Nullable<zvjson::Importing> Importing;
  std::string GeneratedConfig;
  // Each path is a free value, so its steps are not split into a typed form here.
  std::vector<FreeValue> ReplacePaths;
  FreeValue BeforeIdentity, AfterIdentity;
  ZVJSON_FIELDS(Change, ZVJSON_FIELD(Actions, "actions,omitempty"), ZVJSON_FIELD(Before, "before"),
                ZVJSON_FIELD(After, "after,omitempty"),
                ZVJSON_FIELD(AfterUnknown, "after_unknown,omitempty"),
                ZVJSON_FIELD(BeforeSensitive, "before_sensitive,omitempty"),
                ZVJSON_FIELD(AfterSensitive, "after_sensitive,omitempty"),
                ZVJSON_FIELD(Importing, "importing,omitempty"),
                ZVJSON_FIELD(GeneratedConfig, "generated_config,omitempty"),
                ZVJSON_FIELD(ReplacePaths, "replace_paths,omitempty"),
                ZVJSON_FIELD(BeforeIdentity, "before_identity,omitempty"),
                ZVJSON_FIELD(AfterIdentity, "after_identity,omitempty"))
};

// A Change together with the address of the resource it applies to. The address parts are separate
// strings and nothing here checks that they agree with Address.
struct ResourceChange {
  std::string Address, PreviousAddress, ModuleAddress, Mode, Type, Name;
  FreeValue Index;
  // The JSON key for DeposedKey is "deposed" in this record but "deposed_key" in StateResource;
  // keep the two tags apart when editing either.
  std::string ProviderName, DeposedKey;
  // May be null, so test it before asking for the actions.
  Nullable<zvjson::Change> Change;
  ZVJSON_FIELDS(ResourceChange, ZVJSON_FIELD(Address, "address,omitempty"),
                ZVJSON_FIELD(PreviousAddress, "previous_address,omitempty"),
                ZVJSON_FIELD(ModuleAddress, "module_address,omitempty"),
                ZVJSON_FIELD(Mode, "mode,omitempty"), ZVJSON_FIELD(Type, "type,omitempty"),
                ZVJSON_FIELD(Name, "name,omitempty"), ZVJSON_FIELD(Index, "index,omitempty"),
                ZVJSON_FIELD(ProviderName, "provider_name,omitempty"),
                ZVJSON_FIELD(DeposedKey, "deposed,omitempty"),
                ZVJSON_FIELD(Change, "change,omitempty"))
};

// Wraps an ordinary ResourceChange with a reason, so code that handles changes can be applied to
// the inner record once it is known not to be null.
struct DeferredResourceChange {
  std::string Reason;
  Nullable<zvjson::ResourceChange> ResourceChange;
  ZVJSON_FIELDS(DeferredResourceChange, ZVJSON_FIELD(Reason, "reason,omitempty"),
                ZVJSON_FIELD(ResourceChange, "resource_change,omitempty"))
};

// ToDisplay and Kind are written even when empty; the remaining parts are dropped when they are.
struct CheckStaticAddress {
  std::string ToDisplay, Kind, Module, Mode, Type, Name;
  ZVJSON_FIELDS(CheckStaticAddress, ZVJSON_FIELD(ToDisplay, "to_display"),
                ZVJSON_FIELD(Kind, "kind"), ZVJSON_FIELD(Module, "module,omitempty"),
                ZVJSON_FIELD(Mode, "mode,omitempty"), ZVJSON_FIELD(Type, "type,omitempty"),
                ZVJSON_FIELD(Name, "name,omitempty"))
};

// The address of one instance. Unlike the static address it has no kind, mode, type or name, but
// it adds an instance key.
struct CheckDynamicAddress {
  std::string ToDisplay, Module;
  // Free, so the key may be a number or a string.
  FreeValue InstanceKey;
  ZVJSON_FIELDS(CheckDynamicAddress, ZVJSON_FIELD(ToDisplay, "to_display"),
                ZVJSON_FIELD(Module, "module,omitempty"),
                ZVJSON_FIELD(InstanceKey, "instance_key,omitempty"))
};

struct CheckResultProblem {
  std::string Message;
  ZVJSON_FIELDS(CheckResultProblem, ZVJSON_FIELD(Message, "message"))
};

// The result for a single instance, with the problems found for it.
struct CheckResultDynamic {
  CheckDynamicAddress Address;
  std::string Status;
  std::vector<CheckResultProblem> Problems;
  ZVJSON_FIELDS(CheckResultDynamic, ZVJSON_FIELD(Address, "address"),
                ZVJSON_FIELD(Status, "status"), ZVJSON_FIELD(Problems, "problems,omitempty"))
};

// Results nest in two levels: this record describes the checked object and Instances its separate
// instances. Each level has its own Status, and the code here does not derive one from the other.
struct CheckResultStatic {
  CheckStaticAddress Address;
  // Plain text with no check of its value, so a status that the caller doesn't know gets through
  // and needs a default branch.
  std::string Status;
  std::vector<CheckResultDynamic> Instances;
  ZVJSON_FIELDS(CheckResultStatic, ZVJSON_FIELD(Address, "address"), ZVJSON_FIELD(Status, "status"),
                ZVJSON_FIELD(Instances, "instances,omitempty"))
};

// Names a resource and a path into its attributes. Both keys are written even when empty.
struct ResourceAttribute {
  std::string Resource;
  // Path steps stay as raw JSON, so strings and numbers can stand in the same list. A string step
  // therefore still has its quotes.
  std::vector<RawValue> Attribute;
  ZVJSON_FIELDS(ResourceAttribute, ZVJSON_FIELD(Resource, "resource"),
                ZVJSON_FIELD(Attribute, "attribute"))
};

struct LifecycleActionTrigger {
  std::string TriggeringResourceAddress, ActionTriggerEvent;
  // 0 is an ordinary index, so the tags of both fields leave out omitempty; with it, the first
  // position would vanish from the output.
  std::int64_t ActionTriggerBlockIndex = 0, ActionsListIndex = 0;
  ZVJSON_FIELDS(LifecycleActionTrigger,
                ZVJSON_FIELD(TriggeringResourceAddress, "triggering_resource_address,omitempty"),
                ZVJSON_FIELD(ActionTriggerEvent, "action_trigger_event,omitempty"),
                ZVJSON_FIELD(ActionTriggerBlockIndex, "action_trigger_block_index"),
                ZVJSON_FIELD(ActionsListIndex, "actions_list_index"))
};

// Written as {} when present.
struct InvokeActionTrigger {
  // With no fields to describe, all the information lies in whether the Nullable holding this
  // record is set.
  static constexpr auto Fields() { return std::make_tuple(); }
};

// One action to run, with its configuration split into three parallel free values: the values, the
// sensitive parts and the unknown parts.
struct ActionInvocation {
  std::string Address, Type, Name;
  FreeValue ConfigValues, ConfigSensitive, ConfigUnknown;
  std::string ProviderName;
  // Two optional triggers are kept in separate members. The record does not force exactly one to
  // be set, so test both for null.
  Nullable<zvjson::LifecycleActionTrigger> LifecycleActionTrigger;
  Nullable<zvjson::InvokeActionTrigger> InvokeActionTrigger;
  ZVJSON_FIELDS(ActionInvocation, ZVJSON_FIELD(Address, "address,omitempty"),
                ZVJSON_FIELD(Type, "type,omitempty"), ZVJSON_FIELD(Name, "name,omitempty"),
                ZVJSON_FIELD(ConfigValues, "config_values,omitempty"),
                ZVJSON_FIELD(ConfigSensitive, "config_sensitive,omitempty"),
                ZVJSON_FIELD(ConfigUnknown, "config_unknown,omitempty"),
                ZVJSON_FIELD(ProviderName, "provider_name,omitempty"),
                ZVJSON_FIELD(LifecycleActionTrigger, "lifecycle_action_trigger,omitempty"),
                ZVJSON_FIELD(InvokeActionTrigger, "invoke_action_trigger,omitempty"))
};

// Declared ahead because the types form a cycle: a nested block maps names to Expression, and
// Expression holds an ExpressionData by value.
struct Expression;
using ExpressionMap = std::map<std::string, Expression>;

// The contents of an Expression. Only one of two forms is read from JSON at a time: a list of
// blocks fills NestedBlocks, and other input fills the constant and the references.
struct ExpressionData {
  // UnknownConstant() when "references" named anything.
  FreeValue ConstantValue;
  // After decoding, a non-empty list means that ConstantValue holds the unknown marker, so check
  // for it before reading the constant.
  std::vector<std::string> References;
  // Tagged "-" because it has no key of its own: Expression reads and writes this list as the
  // whole JSON value, an array in place of an object.
  std::vector<ExpressionMap> NestedBlocks;
  ZVJSON_FIELDS(ExpressionData, ZVJSON_FIELD(ConstantValue, "constant_value,omitempty"),
                ZVJSON_FIELD(References, "references,omitempty"), ZVJSON_FIELD(NestedBlocks, "-"))
};

// A configuration expression: a constant and references, or a list of nested blocks.
struct Expression {
  zvjson::ExpressionData ExpressionData;
  // Writes one of three forms, tried in this order: the block list, the references alone when the
  // constant is unknown, or the constant with its references.
  void Encode(Encoder& e) const;
  // Replaces the old contents before reading, so an Expression can be decoded into again.
  [[nodiscard]] Result<void> DecodeJSON(json::Value v);
};

// One provider configuration. VersionConstraint is stored as text and not parsed here.
struct ProviderConfig {
  std::string Name, FullName, Alias, ModuleAddress;
  // These values go through Expression's decoding, so references turn the constant into the
  // unknown marker.
  ExpressionMap Expressions;
  std::string VersionConstraint;
  ZVJSON_FIELDS(ProviderConfig, ZVJSON_FIELD(Name, "name,omitempty"),
                ZVJSON_FIELD(FullName, "full_name,omitempty"),
                ZVJSON_FIELD(Alias, "alias,omitempty"),
                ZVJSON_FIELD(ModuleAddress, "module_address,omitempty"),
                ZVJSON_FIELD(Expressions, "expressions,omitempty"),
                ZVJSON_FIELD(VersionConstraint, "version_constraint,omitempty"))
};

// Describes an output in the configuration, where StateOutput holds its value. A false Sensitive
// is omitted here.
struct ConfigOutput {
  bool Sensitive = false;
  Nullable<zvjson::Expression> Expression;
  std::string Description;
  std::vector<std::string> DependsOn;
  ZVJSON_FIELDS(ConfigOutput, ZVJSON_FIELD(Sensitive, "sensitive,omitempty"),
                ZVJSON_FIELD(Expression, "expression,omitempty"),
                ZVJSON_FIELD(Description, "description,omitempty"),
                ZVJSON_FIELD(DependsOn, "depends_on,omitempty"))
};

struct ConfigProvisioner {
  std::string Type;
  // Free values rather than Expression records, so a "references" key inside stays ordinary data
  // and no unknown marker is set.
  FreeMap Expressions;
  ZVJSON_FIELDS(ConfigProvisioner, ZVJSON_FIELD(Type, "type,omitempty"),
                ZVJSON_FIELD(Expressions, "expressions,omitempty"))
};

// A resource as configured, before it is expanded into instances, which is why it has count and
// for-each expressions and no index.
struct ConfigResource {
  std::string Address, Mode, Type, Name, ProviderConfigKey;
  std::vector<ConfigProvisioner> Provisioners;
  ExpressionMap Expressions;
  std::uint64_t SchemaVersion = 0;
  // Null when the key is missing, which differs from an expression that is present but empty.
  Nullable<Expression> CountExpression, ForEachExpression;
  std::vector<std::string> DependsOn;
  ZVJSON_FIELDS(ConfigResource, ZVJSON_FIELD(Address, "address,omitempty"),
                ZVJSON_FIELD(Mode, "mode,omitempty"), ZVJSON_FIELD(Type, "type,omitempty"),
                ZVJSON_FIELD(Name, "name,omitempty"),
                ZVJSON_FIELD(ProviderConfigKey, "provider_config_key,omitempty"),
                ZVJSON_FIELD(Provisioners, "provisioners,omitempty"),
                ZVJSON_FIELD(Expressions, "expressions,omitempty"),
                ZVJSON_FIELD(SchemaVersion, "schema_version"),
                ZVJSON_FIELD(CountExpression, "count_expression,omitempty"),
                ZVJSON_FIELD(ForEachExpression, "for_each_expression,omitempty"),
                ZVJSON_FIELD(DependsOn, "depends_on,omitempty"))
};

struct ConfigVariable {
  // Free because a default can be of any JSON kind, including an object or a list.
  FreeValue Default;
  std::string Description;
  bool Sensitive = false;
  ZVJSON_FIELDS(ConfigVariable, ZVJSON_FIELD(Default, "default,omitempty"),
                ZVJSON_FIELD(Description, "description,omitempty"),
                ZVJSON_FIELD(Sensitive, "sensitive,omitempty"))
};

// ConfigModule and ModuleCall contain each other, so one of them has to be declared first.
struct ModuleCall;

// The contents of one module. Called modules are reached through ModuleCalls and then
// ModuleCall::Module, so a walk over all configured resources must follow that chain.
struct ConfigModule {
  std::map<std::string, ConfigOutput> Outputs;
  std::vector<ConfigResource> Resources;
  std::map<std::string, ModuleCall> ModuleCalls;
  std::map<std::string, ConfigVariable> Variables;
  ZVJSON_FIELDS(ConfigModule, ZVJSON_FIELD(Outputs, "outputs,omitempty"),
                ZVJSON_FIELD(Resources, "resources,omitempty"),
                ZVJSON_FIELD(ModuleCalls, "module_calls,omitempty"),
                ZVJSON_FIELD(Variables, "variables,omitempty"))
};

struct ModuleCall {
  std::string Source;
  // Free values, as in ConfigProvisioner, unlike the ExpressionMap in ConfigResource; code shared
  // between the two needs a conversion.
  FreeMap Expressions;
  Nullable<Expression> CountExpression, ForEachExpression;
  // The called module's own contents; test for null before descending.
  Nullable<ConfigModule> Module;
  std::string VersionConstraint;
  std::vector<std::string> DependsOn;
  ZVJSON_FIELDS(ModuleCall, ZVJSON_FIELD(Source, "source,omitempty"),
                ZVJSON_FIELD(Expressions, "expressions,omitempty"),
                ZVJSON_FIELD(CountExpression, "count_expression,omitempty"),
                ZVJSON_FIELD(ForEachExpression, "for_each_expression,omitempty"),
                ZVJSON_FIELD(Module, "module,omitempty"),
                ZVJSON_FIELD(VersionConstraint, "version_constraint,omitempty"),
                ZVJSON_FIELD(DependsOn, "depends_on,omitempty"))
};

// The configuration part of a plan.
struct Config {
  // The JSON key is the singular "provider_config", though it holds a map of them.
  std::map<std::string, ProviderConfig> ProviderConfigs;
  Nullable<ConfigModule> RootModule;
  ZVJSON_FIELDS(Config, ZVJSON_FIELD(ProviderConfigs, "provider_config,omitempty"),
                ZVJSON_FIELD(RootModule, "root_module,omitempty"))

  [[nodiscard]] Result<void> Validate() const { return {}; }
};

// A wrapper with the single key "value", so a variable in the plan is an object and not the bare
// value.
struct PlanVariable {
  FreeValue Value;
  ZVJSON_FIELDS(PlanVariable, ZVJSON_FIELD(Value, "value,omitempty"))
};

// The state document.
struct State {
  // Only FormatVersion is checked by Validate; ZorvaneVersion is carried along as text.
  std::string FormatVersion, ZorvaneVersion;
  Nullable<StateValues> Values;
  std::vector<CheckResultStatic> Checks;
  ZVJSON_FIELDS(State, ZVJSON_FIELD(FormatVersion, "format_version,omitempty"),
                ZVJSON_FIELD(ZorvaneVersion, "zorvane_version,omitempty"),
                ZVJSON_FIELD(Values, "values,omitempty"), ZVJSON_FIELD(Checks, "checks,omitempty"))

  [[nodiscard]] Result<void> Validate() const;
};

// The plan document.
struct Plan {
  // A default-made plan has an empty FormatVersion and fails Validate, so set it when building one
  // by hand.
  std::string FormatVersion, ZorvaneVersion;
  std::map<std::string, Nullable<PlanVariable>> Variables;
  Nullable<StateValues> PlannedValues;
  // Both lists use the same record, so the list an entry came from is the only sign of whether it
  // is drift or a planned change.
  std::vector<Nullable<ResourceChange>> ResourceDrift, ResourceChanges;
  std::vector<Nullable<DeferredResourceChange>> DeferredChanges;
  // Has three states: missing, false and true. A plain bool would turn a missing key into false.
  Nullable<bool> Complete;
  std::map<std::string, Nullable<Change>> OutputChanges;
  // A complete state record with its own format version. Reading a plan checks it, but
  // Plan::Validate called directly looks at the plan's version only.
  Nullable<State> PriorState;
  // The JSON key is "configuration", not the member's name.
  Nullable<zvjson::Config> Config;
  std::vector<ResourceAttribute> RelevantAttributes;
  std::vector<CheckResultStatic> Checks;
  // Kept as text; no date parsing happens on reading, so a malformed time is found only by the
  // code that uses it.
  std::string Timestamp;
  std::vector<Nullable<ActionInvocation>> ActionInvocations;
  ZVJSON_FIELDS(Plan, ZVJSON_FIELD(FormatVersion, "format_version,omitempty"),
                ZVJSON_FIELD(ZorvaneVersion, "zorvane_version,omitempty"),
                ZVJSON_FIELD(Variables, "variables,omitempty"),
                ZVJSON_FIELD(PlannedValues, "planned_values,omitempty"),
                ZVJSON_FIELD(ResourceDrift, "resource_drift,omitempty"),
                ZVJSON_FIELD(ResourceChanges, "resource_changes,omitempty"),
                ZVJSON_FIELD(DeferredChanges, "deferred_changes,omitempty"),
                ZVJSON_FIELD(Complete, "complete,omitempty"),
                ZVJSON_FIELD(OutputChanges, "output_changes,omitempty"),
                ZVJSON_FIELD(PriorState, "prior_state,omitempty"),
                ZVJSON_FIELD(Config, "configuration,omitempty"),
                ZVJSON_FIELD(RelevantAttributes, "relevant_attributes,omitempty"),
                ZVJSON_FIELD(Checks, "checks,omitempty"),
                ZVJSON_FIELD(Timestamp, "timestamp,omitempty"),
                ZVJSON_FIELD(ActionInvocations, "action_invocations,omitempty"))

  [[nodiscard]] Result<void> Validate() const;
};

// Attributes and nested attribute types refer to each other, so this name is needed before its
// definition.
struct SchemaAttribute;

// An attribute made of further attributes. The nesting can go to any depth, so code that walks a
// schema should recurse.
struct SchemaNestedAttributeType {
  std::map<std::string, Nullable<SchemaAttribute>> Attributes;
  std::string NestingMode;
  // Both are dropped when 0, so a limit of 0 and a missing limit can't be told apart after
  // reading.
  std::uint64_t MinItems = 0, MaxItems = 0;
  ZVJSON_FIELDS(SchemaNestedAttributeType, ZVJSON_FIELD(Attributes, "attributes,omitempty"),
                ZVJSON_FIELD(NestingMode, "nesting_mode,omitempty"),
                ZVJSON_FIELD(MinItems, "min_items,omitempty"),
                ZVJSON_FIELD(MaxItems, "max_items,omitempty"))
};

struct SchemaAttribute {
  // Stands beside AttributeNestedType, under the keys "type" and "nested_type". The record does
  // not make them exclusive, so check which one is set.
  TypeValue AttributeType;
  Nullable<SchemaNestedAttributeType> AttributeNestedType;
  std::string Description, DescriptionKind;
  // All six flags start false and are omitted when false, so a missing key and an explicit false
  // read the same.
  bool Deprecated = false, Required = false, Optional = false, Computed = false, Sensitive = false,
       WriteOnly = false;
  ZVJSON_FIELDS(SchemaAttribute, ZVJSON_FIELD(AttributeType, "type,omitempty"),
                ZVJSON_FIELD(AttributeNestedType, "nested_type,omitempty"),
                ZVJSON_FIELD(Description, "description,omitempty"),
                ZVJSON_FIELD(DescriptionKind, "description_kind,omitempty"),
                ZVJSON_FIELD(Deprecated, "deprecated,omitempty"),
                ZVJSON_FIELD(Required, "required,omitempty"),
                ZVJSON_FIELD(Optional, "optional,omitempty"),
                ZVJSON_FIELD(Computed, "computed,omitempty"),
                ZVJSON_FIELD(Sensitive, "sensitive,omitempty"),
                ZVJSON_FIELD(WriteOnly, "write_only,omitempty"))
};

// SchemaBlock and SchemaBlockType form a second cycle, separate from the one between attributes.
struct SchemaBlockType;

struct SchemaBlock {
  std::map<std::string, Nullable<SchemaAttribute>> Attributes;
  // Stored under "block_types". Each entry leads to another SchemaBlock through
  // SchemaBlockType::Block, which gives the recursion its next level.
  std::map<std::string, Nullable<SchemaBlockType>> NestedBlocks;
  std::string Description, DescriptionKind;
  bool Deprecated = false;
  ZVJSON_FIELDS(SchemaBlock, ZVJSON_FIELD(Attributes, "attributes,omitempty"),
                ZVJSON_FIELD(NestedBlocks, "block_types,omitempty"),
                ZVJSON_FIELD(Description, "description,omitempty"),
                ZVJSON_FIELD(DescriptionKind, "description_kind,omitempty"),
                ZVJSON_FIELD(Deprecated, "deprecated,omitempty"))
};

// Adds a nesting mode and item limits around a block; the block itself has neither.
struct SchemaBlockType {
  std::string NestingMode;
  Nullable<SchemaBlock> Block;
  std::uint64_t MinItems = 0, MaxItems = 0;
  ZVJSON_FIELDS(SchemaBlockType, ZVJSON_FIELD(NestingMode, "nesting_mode,omitempty"),
                ZVJSON_FIELD(Block, "block,omitempty"),
                ZVJSON_FIELD(MinItems, "min_items,omitempty"),
                ZVJSON_FIELD(MaxItems, "max_items,omitempty"))
};

// A versioned block. The version is written even when 0, so version 0 stays visible in the output.
struct Schema {
  std::uint64_t Version = 0;
  Nullable<SchemaBlock> Block;
  ZVJSON_FIELDS(Schema, ZVJSON_FIELD(Version, "version"), ZVJSON_FIELD(Block, "block,omitempty"))
};

// Like Schema but without a version.
struct ActionSchema {
  Nullable<SchemaBlock> Block;
  ZVJSON_FIELDS(ActionSchema, ZVJSON_FIELD(Block, "block,omitempty"))
};

struct FunctionParameter {
  std::string Name, Description;
  bool IsNullable = false;
  // The tag lacks omitempty, so the "type" key is written for every parameter.
  TypeValue Type;
  ZVJSON_FIELDS(FunctionParameter, ZVJSON_FIELD(Name, "name,omitempty"),
                ZVJSON_FIELD(Description, "description,omitempty"),
                ZVJSON_FIELD(IsNullable, "is_nullable,omitempty"), ZVJSON_FIELD(Type, "type"))
};

// ReturnType is the one key here written without regard to emptiness.
struct FunctionSignature {
  std::string Description, Summary, DeprecationMessage;
  TypeValue ReturnType;
  std::vector<FunctionParameter> Parameters;
  // Held apart from Parameters, so the size of that list doesn't count it; null when there is
  // none.
  Nullable<FunctionParameter> VariadicParameter;
  ZVJSON_FIELDS(FunctionSignature, ZVJSON_FIELD(Description, "description,omitempty"),
                ZVJSON_FIELD(Summary, "summary,omitempty"),
                ZVJSON_FIELD(DeprecationMessage, "deprecation_message,omitempty"),
                ZVJSON_FIELD(ReturnType, "return_type"),
                ZVJSON_FIELD(Parameters, "parameters,omitempty"),
                ZVJSON_FIELD(VariadicParameter, "variadic_parameter,omitempty"))
};

struct IdentityAttribute {
  TypeValue IdentityType;
  std::string Description;
  // Two separate flags, both false by default, and nothing here stops both from being set.
  bool RequiredForImport = false, OptionalForImport = false;
  ZVJSON_FIELDS(IdentityAttribute, ZVJSON_FIELD(IdentityType, "type,omitempty"),
                ZVJSON_FIELD(Description, "description,omitempty"),
                ZVJSON_FIELD(RequiredForImport, "required_for_import,omitempty"),
                ZVJSON_FIELD(OptionalForImport, "optional_for_import,omitempty"))
};

// Has its own version, separate from the version in the resource's Schema.
struct IdentitySchema {
  std::uint64_t Version = 0;
  std::map<std::string, Nullable<IdentityAttribute>> Attributes;
  ZVJSON_FIELDS(IdentitySchema, ZVJSON_FIELD(Version, "version"),
                ZVJSON_FIELD(Attributes, "attributes,omitempty"))
};

struct ProviderSchema {
  // The provider's own configuration, stored under the key "provider".
  Nullable<Schema> ConfigSchema;
  // These kinds share the Schema record but have a map each, so the same type name can appear in
  // several; look it up in the map for its kind.
  std::map<std::string, Nullable<Schema>> ResourceSchemas, DataSourceSchemas,
      EphemeralResourceSchemas;
  std::map<std::string, Nullable<ActionSchema>> ActionSchemas;
  std::map<std::string, Nullable<FunctionSignature>> Functions;
  std::map<std::string, Nullable<IdentitySchema>> ResourceIdentitySchemas;
  std::map<std::string, Nullable<Schema>> ListResourceSchemas;
  ZVJSON_FIELDS(ProviderSchema, ZVJSON_FIELD(ConfigSchema, "provider,omitempty"),
                ZVJSON_FIELD(ResourceSchemas, "resource_schemas,omitempty"),
                ZVJSON_FIELD(DataSourceSchemas, "data_source_schemas,omitempty"),
                ZVJSON_FIELD(EphemeralResourceSchemas, "ephemeral_resource_schemas,omitempty"),
                ZVJSON_FIELD(ActionSchemas, "action_schemas,omitempty"),
                ZVJSON_FIELD(Functions, "functions,omitempty"),
                ZVJSON_FIELD(ResourceIdentitySchemas, "resource_identity_schemas,omitempty"),
                ZVJSON_FIELD(ListResourceSchemas, "list_resource_schemas,omitempty"))
};

// The provider schema document.
struct ProviderSchemas {
  std::string FormatVersion;
  // Keyed by provider; an entry may be null.
  std::map<std::string, Nullable<ProviderSchema>> Schemas;
  ZVJSON_FIELDS(ProviderSchemas, ZVJSON_FIELD(FormatVersion, "format_version,omitempty"),
                ZVJSON_FIELD(Schemas, "provider_schemas,omitempty"))

  [[nodiscard]] Result<void> Validate() const;
};

// The CLI's version document.
struct VersionOutput {
  // Version and Revision are written even when empty, and only Platform can be left out.
  std::string Version, Revision, Platform;
  // Without omitempty, so an empty selection keeps its key in the output.
  std::map<std::string, std::string> ProviderSelections;
  bool Outdated = false;
  ZVJSON_FIELDS(VersionOutput, ZVJSON_FIELD(Version, "zorvane_version"),
                ZVJSON_FIELD(Revision, "zorvane_revision"),
                ZVJSON_FIELD(Platform, "platform,omitempty"),
                ZVJSON_FIELD(ProviderSelections, "provider_selections"),
                ZVJSON_FIELD(Outdated, "zorvane_outdated"))
};

#undef ZVJSON_FIELDS
#undef ZVJSON_FIELD

// Reads a document into `out` and validates it (Plan, State and ProviderSchemas; a Config is
// only decoded). The record's free and raw values view `data`, which the caller keeps alive and
// unchanged as long as they are used. A plan's prior state is validated as a state. On failure
// the record may be partly filled.
template <class T>
[[nodiscard]] Result<void> UnmarshalView(std::string_view data, T& out);
// As UnmarshalView, but the values keep a copy of `data` of their own.
template <class T>
[[nodiscard]] Result<void> Unmarshal(std::string data, T& out);

namespace internal {
// The second stage behind Unmarshal and UnmarshalView, chosen by the type of `out`. A record type
// without an overload here fails to compile when passed to either template.
Result<void> Read(std::shared_ptr<const json::Document> doc, Plan& out);
Result<void> Read(std::shared_ptr<const json::Document> doc, State& out);
Result<void> Read(std::shared_ptr<const json::Document> doc, ProviderSchemas& out);
// Decodes without validating, as does the VersionOutput overload.
Result<void> Read(std::shared_ptr<const json::Document> doc, Config& out);
Result<void> Read(std::shared_ptr<const json::Document> doc, VersionOutput& out);
}  // namespace internal

template <class T>
Result<void> UnmarshalView(std::string_view data, T& out) {
  // Refers to the caller's bytes instead of copying them. When parsing fails, the function returns
  // before `out` is touched.
  auto doc = json::Document::ParseView(data, kReadLimits);
  if (!doc) return Fail(doc.error());
  // Shared ownership lets the document outlast this call while a pointer to it is still held.
  return internal::Read(std::make_shared<const json::Document>(std::move(*doc)), out);
}

template <class T>
Result<void> Unmarshal(std::string data, T& out) {
  // The string moves into the document, so a caller that passes a temporary or uses std::move pays
  // for no extra copy.
  auto doc = json::Document::Parse(std::move(data), kReadLimits);
  if (!doc) return Fail(doc.error());
  return internal::Read(std::make_shared<const json::Document>(std::move(*doc)), out);
}

}  // namespace zvk::zvjson
