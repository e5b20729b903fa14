/*
 * Reads the policies of an OPA set out of its parsed configuration file. LoadConfig has ParseFile
 * find and parse the file, then decodeConfig takes the top level apart by one schema and each
 * policy block's body by another. Diagnostics are gathered over all blocks before the outcome is
 * settled, so one load can report the errors of several policies, and a single error withholds the
 * whole configuration.
 */
#include "core/components/policy/config/opa/opa.h"

#include <fmt/format.h>

#include "lib/base/gofmt.h"
#include "lib/vsk/vskrecord/vskrecord.h"

namespace zvk::policy::config::opa {
namespace {

const vsk::BodySchema& configBodySchema() {
  static const vsk::BodySchema schema{.Attributes = {},
                                      .Blocks = {{.Type = "policy", .LabelNames = {"name"}}}};
  return schema;
}

const vsk::BodySchema& policyBodySchema() {
  static const vsk::BodySchema schema{
      .Attributes = {{.Name = "query", .Required = true},
                     {.Name = "description", .Required = false},
                     {.Name = "enforcement_level", .Required = false}},
      .Blocks = {}};
  return schema;
}

// Decodes one block, which needs at least one label. The policy is null when the label is empty or
// the body does not fit the schema. Errors found later, in the attribute values, come back
// together with a policy, which decodeConfig then drops with the rest.
std::pair<std::shared_ptr<Policy>, vsk::Diagnostics> decodePolicy(const vsk::Block& block) {
  vsk::Diagnostics diags;
  auto p = std::make_shared<Policy>();
  p->Name = block.Labels.at(0);
  if (p->Name.empty()) {
    diags.Append(
        errorDiagnostic("Empty name label", "Name label cannot be empty",
                        block.LabelRanges.empty() ? block.DefRange : block.LabelRanges[0]));
  }
  auto [content, contentDiags] = block.Body->Content(policyBodySchema());
  diags.Extend(contentDiags);
  if (diags.HasErrors()) return {nullptr, diags};

  for (const auto& [name, attr] : content.Attributes) {
    if (name == "query") {
      diags.Extend(vsk::vskrecord::DecodeExpression(attr->Expr, nullptr, &p->Query));
      // A query that is present but empty is an error of its own; a missing one has already failed
      // the schema.
      if (p->Query.empty()) {
        diags.Append(errorDiagnostic(
            "Empty query attribute",
            fmt::format("empty \"query\" attribute supplied for policy {}", Quote(p->Name)),
            attr->Range));
      }
    } else if (name == "description") {
      diags.Extend(vsk::vskrecord::DecodeExpression(attr->Expr, nullptr, &p->Description));
    } else if (name == "enforcement_level") {
      diags.Extend(vsk::vskrecord::DecodeExpression(attr->Expr, nullptr, &p->EnforcementLevel));
      // `enforcement_level = ""` is refused here, while leaving the attribute out gives "advisory"
      // below.
      if (p->EnforcementLevel != kAdvisory && p->EnforcementLevel != kMandatory) {
        diags.Append(errorDiagnostic(
            "Invalid enforcement level",
            fmt::format("\"enforcement_level\" field for policy {} is not valid, must be {} or {}",
                        Quote(p->Name), Quote(kMandatory), Quote(kAdvisory)),
            attr->Range));
      }
    }
  }
  if (p->EnforcementLevel.empty()) p->EnforcementLevel = std::string(kAdvisory);
  return {p, diags};
}

}  // namespace

std::pair<std::optional<Config>, vsk::Diagnostics> decodeConfig(const vsk::File& file) {
  auto [content, diags] = file.Body->Content(configBodySchema());
  Config cfg;
  DuplicateBlockTracker tracker;
  for (const auto& block : content.Blocks) {
    if (block->Type != "policy") continue;
    auto [p, policyDiags] = decodePolicy(*block);
    if (p) cfg.Policies.push_back(std::move(p));
    diags.Extend(policyDiags);
    // Tracked even when the block failed to decode, so a repeated name is reported beside the
    // block's own errors.
    diags.Extend(tracker.TrackIndex("policy", *block, 0));
  }
  if (diags.HasErrors()) return {std::nullopt, diags};
  return {std::move(cfg), diags};
}

Result<Config> LoadConfig(const std::string& dir) {
  auto file = ParseFile(dir);
  if (!file) return Fail(file.error());
  auto [cfg, diags] = decodeConfig(**file);
  if (diags.HasErrors()) return Fail(diags.AsError());
  // No error means that decodeConfig returned a configuration, so the optional holds a value.
  return std::move(*cfg);
}

}  // namespace zvk::policy::config::opa
