/*
 * Covers the stack checks that need no call to the core, and the JSON form of the stack summary. A
 * source address is first resolved to a final address in the bundle; from there one check scans
 * the directory for components files, while another path loads the deployments configuration and
 * prepares its analysis. Once the core's summary is available, the deployments and published
 * outputs are compared with it, and every finding is added to a single diagnostics list instead of
 * stopping at the first. Problems in the user's configuration travel as diagnostics, while the
 * separate error says that a step could not be done.
 */
#include "core/components/stacks/stack_config_analysis.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>

#include "core/components/stacks/diagnostics/vsk.h"
#include "core/components/stacks/framework.h"

namespace zvk::stacks {

// --- summary JSON ---

namespace {

// The key is written together with the value or not at all, so an empty text leaves no dangling
// key in the open object.
void writeNonEmptyText(json::Writer& w, std::string_view key, const std::string& value) {
  if (!value.empty()) w.Key(key).String(value);
}

// `writeValue` must write exactly one JSON value, because the key has already been written when it
// runs. The summary's maps are std::map, so entries come out sorted by name and the same summary
// gives the same text.
template <class Map, class F>
void writeNonEmptyMap(json::Writer& w, std::string_view key, const Map& m, F&& writeValue) {
  // Returning before the key is written is what leaves the whole member out; an empty map never
  // appears as `{}`.
  if (m.empty()) return;
  w.Key(key).BeginObject();
  for (const auto& [name, value] : m) {
    w.Key(name);
    writeValue(value);
  }
  w.EndObject();
}

}  // namespace

// Writes one complete object and nothing around it, so it serves both as the top-level text and as
// the value after a "config" key. The order of the members is fixed by the order of the calls
// below.
void stackConfig::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  writeNonEmptyMap(w, "components", Components, [&](const stackConfigComponent& c) {
    w.BeginObject();
    writeNonEmptyText(w, "source_addr", c.SourceAddr);
    writeNonEmptyText(w, "instances", c.Instances);
    writeNonEmptyText(w, "correlator", c.Correlator);
    w.EndObject();
  });
  writeNonEmptyMap(w, "embedded_stacks", EmbeddedStacks, [&](const stackConfigEmbeddedStack& s) {
    w.BeginObject();
    writeNonEmptyText(w, "source_addr", s.SourceAddr);
    writeNonEmptyText(w, "instances", s.Instances);
    // The pointer may be null, and then the key is skipped too. Otherwise this recurses, one level
    // of JSON for each level of embedding.
    if (s.Config) {
      w.Key("config");
      s.Config->WriteJSON(w);
    }
    w.EndObject();
  });
  writeNonEmptyMap(w, "input_variables", InputVariables, [&](const stackConfigInputVariable& v) {
    w.BeginObject()
        .Key("required")
        .Bool(v.Required)
        .Key("ephemeral")
        .Bool(v.Ephemeral)
        .Key("sensitive")
        .Bool(v.Sensitive)
        .EndObject();
  });
  writeNonEmptyMap(w, "output_values", OutputValues, [&](const stackConfigOutputValue& v) {
    w.BeginObject()
        .Key("ephemeral")
        .Bool(v.Ephemeral)
        .Key("sensitive")
        .Bool(v.Sensitive)
        .EndObject();
  });
  writeNonEmptyMap(w, "removed", Removed, [&](const stackConfigRemoved& r) {
    w.BeginObject();
    writeNonEmptyText(w, "source_addr", r.SourceAddr);
    writeNonEmptyText(w, "instances", r.Instances);
    writeNonEmptyText(w, "correlator", r.Correlator);
    w.Key("destroy").Bool(r.Destroy);
    // Blocks form an array rather than a map because they have no names of their own; their order
    // in the vector is kept.
    if (!r.Blocks.empty()) {
      w.Key("blocks").BeginArray();
      for (const stackConfigRemovedBlock& b : r.Blocks) {
        w.BeginObject();
        writeNonEmptyText(w, "source_addr", b.SourceAddr);
        writeNonEmptyText(w, "instances", b.Instances);
        writeNonEmptyText(w, "correlator", b.Correlator);
        w.Key("destroy").Bool(b.Destroy);
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  });
  w.EndObject();
}

// --- checks without the core ---

namespace {

// The directory's entries checked for a components file; the error is the file system's own.
Result<bool> scanComponentCfgDir(const std::string& dir) {
  // Matching is on the end of the whole file name, dot included: "main.zvstack.vsk" counts, while
  // "main.vsk" and "README.md" do not.
  static constexpr std::array<std::string_view, 4> kSuffixes = {
      ".zvcomponent.vsk", ".zvcomponent.json", ".zvstack.vsk", ".zvstack.json"};
  std::error_code ec;
  // The overload taking an error code reports an unreadable or absent directory through `ec`
  // instead of throwing, which keeps this function's failures inside its Result.
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return Fail(fmt::format("open {}: {}", dir, ec.message()));
  // Stepping also goes through `ec`. A failed step turns the iterator into the end iterator, so
  // the loop may stop exactly as it does after the last entry; only the test of `ec` after the
  // loop tells the two apart.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // The entry's own type: a link to a directory is not a directory here.
    std::error_code type_ec;
    // symlink_status does not follow links, so a link with a matching name counts whatever it
    // points to. If the type can't be read, the result is not `directory` and the entry is still
    // judged by its name.
    if (it->symlink_status(type_ec).type() == std::filesystem::file_type::directory) continue;
    const std::string name = it->path().filename().string();
    for (std::string_view suffix : kSuffixes) {
      // One match settles the answer, so the remaining entries are not read and an error among
      // them would go unnoticed.
      if (name.ends_with(suffix)) return true;
    }
  }
  if (ec) return Fail(fmt::format("readdirent {}: {}", dir, ec.message()));
  return false;
}

}  // namespace

// Adds only the outer context to the scan's error, giving for example "reading components
// configuration directory: open <dir>: <reason>".
Result<bool> containsComponentCfgFiles(const std::string& dir) {
  auto found = scanComponentCfgDir(dir);
  if (!found) return Fail(Errorf("reading components configuration directory: {}", found.error()));
  return *found;
}

// There are three kinds of result. An address that can't be resolved to a local directory gives an
// error without diagnostics, an unreadable directory gives both, and a directory without matching
// files gives a diagnostic with no error. A caller that tests only the error therefore misses the
// last case.
std::pair<vsk::Diagnostics, std::optional<Error>> checkComponentConfigFilesExist(
    const fullyQualifiedSource& source, const sourcebundle::Bundle& bundle) {
  vsk::Diagnostics diags;
  auto final_addr = findFinalSourceAddr(bundle, source);
  if (!final_addr) {
    return {diags, Errorf("loading components configuration: {}", final_addr.error())};
  }
  auto dir = bundle.LocalPathForSource(*final_addr);
  if (!dir) return {diags, Errorf("loading components configuration: {}", dir.error())};
  auto found = scanComponentCfgDir(*dir);
  if (!found) {
    diags.Append(zvdeploycfg::externalError(
        "Error reading components configuration directory",
        fmt::format("Failed to read the components configuration directory at {}: {}.", *dir,
                    found.error().Message())));
    return {diags, Errorf("reading components configuration directory: {}", found.error())};
  }
  if (!*found) {
    diags.Append(zvdeploycfg::externalError(
        "Missing stack components configuration files",
        "The stack configuration directory must contain at least one components configuration "
        "file (either .zvcomponent.vsk or .zvcomponent.json)."));
  }
  return {diags, std::nullopt};
}

// `err` is set only when there is no configuration to return. A configuration that loaded with
// complaints comes back as a value next to its diagnostics, so callers have to look at both.
analysisOutcome<zvdeploycfg::DeploymentsConfig> loadDeployConfig(const fullyQualifiedSource& source,
                                                                 const sourcebundle::Bundle& bundle,
                                                                 const feature::Flags& features) {
  analysisOutcome<zvdeploycfg::DeploymentsConfig> out;
  auto final_addr = findFinalSourceAddr(bundle, source);
  if (!final_addr) {
    out.err = Errorf("finding deployments configuration source address: {}", final_addr.error());
    return out;
  }
  auto [cfg, vdiags] = zvdeploycfg::LoadDeploymentsConfig(bundle, *final_addr, features);
  // Converted before the test of `cfg`, so that the diagnostics explaining a failed load are
  // returned with errDiagnostics, which itself carries no detail about the cause.
  out.diags = diagnostics::vskDiagnostics(vdiags);
  if (!cfg) {
    out.err = errDiagnostics;
    return out;
  }
  out.value = std::move(*cfg);
  return out;
}

// This step never sets `err`; whatever goes wrong while preparing shows up in the diagnostics
// alone.
analysisOutcome<zvdeploycfg::DeployConfigAnalysis> analyzeDeployConfig(
    const zvdeploycfg::DeploymentsConfig& cfg) {
  auto [analysis, vdiags] = zvdeploycfg::PrepareDeployAnalysis(cfg);
  return {std::move(analysis), diagnostics::vskDiagnostics(vdiags), std::nullopt};
}

// --- cross-checks against the core's summary ---

namespace {

// The deployment's inputs keys with their ranges, or none when reading them gave errors (which
// are appended).
std::optional<std::map<std::string, vsk::Range>> deploymentInputKeys(
    const zvdeploycfg::Deployment& d, sourcebundle::Diagnostics& out) {
  std::map<std::string, vsk::Range> keys;
  // A deployment without inputs yields an empty map, not an absent one. The caller then goes on
  // and reports each required input as missing.
  if (!d.Variables) return keys;
  // Splits the expression into key and value pairs without evaluating the values, as only the keys
  // matter here. Something that is not a map, such as `inputs = "not a map"`, fails at this point.
  auto [pairs, map_diags] = vsk::ExprMap(d.Variables);
  if (map_diags.HasErrors()) {
    for (auto& diag : diagnostics::vskDiagnostics(map_diags)) out.push_back(std::move(diag));
    return std::nullopt;
  }
  // A bad key does not end the loop, so all bad keys of one deployment are reported in one run.
  // The flag then withholds the partial map, which would otherwise lead to misleading reports of
  // missing inputs.
  bool failed = false;
  for (const vsk::KeyValuePair& kv : pairs) {
    auto [key, key_diags] = kv.Key->Value(nullptr);
    if (key_diags.HasErrors()) {
      for (auto& diag : diagnostics::vskDiagnostics(key_diags)) out.push_back(std::move(diag));
      failed = true;
      continue;
    }
    // These tests must come before AsString below, which needs a known, non-null string. In `{ 1 =
    // "x", name = "n" }` the first key is a number, so it is reported at its own position and the
    // map is withheld.
    if (key.IsNull() || !key.IsKnown() || !key.Type().IsString()) {
      out.push_back(std::make_shared<diagnostics::vskDiagnostic>(
          std::make_shared<vsk::Diagnostic>(zvdeploycfg::externalError(
              "Invalid input",
              fmt::format("The key '{}' in the inputs map of deployment '{}' is not a string",
                          key.GoString(), d.Name),
              kv.Key->Range()))));
      failed = true;
      continue;
    }
    // A key given twice keeps the range of its last occurrence, so it is later reported at most
    // once.
    keys[key.AsString()] = kv.Key->Range();
  }
  if (failed) return std::nullopt;
  return keys;
}

void appendExternal(sourcebundle::Diagnostics& out, std::string summary, std::string detail,
                    const vsk::Range& subject) {
  out.push_back(std::make_shared<diagnostics::vskDiagnostic>(std::make_shared<vsk::Diagnostic>(
      zvdeploycfg::externalError(std::move(summary), std::move(detail), subject))));
}

}  // namespace

// Deployments are handled first and published outputs second, and the diagnostics keep that order.
// Neither argument is changed. The result is empty when nothing was found.
sourcebundle::Diagnostics validateDeploymentConfigs(const stackConfigAnalysis& analysis,
                                                    const zvdeploycfg::DeploymentsConfig& cfg) {
  sourcebundle::Diagnostics out;
  const stackConfig& stack = analysis.contents;
  for (const auto& [name, d] : cfg.Deployments) {
    auto keys = deploymentInputKeys(*d, out);
    // The reasons are already in `out`. Without a reliable key set neither comparison below would
    // mean anything, so this deployment is skipped and the next one is still checked.
    if (!keys) continue;
    for (const auto& [var, decl] : stack.InputVariables) {
      // Optional inputs may be left out freely. With `name` and `region` required and only
      // `region` given, just `name` is reported.
      if (!decl.Required || keys->contains(var)) continue;
      // A missing key has no position of its own, so the diagnostic points at the deployment's
      // declaration.
      appendExternal(out, fmt::format("Deployment '{}' misses required input '{}'", name, var),
                     fmt::format("Input '{}' is required by the stack configuration but not "
                                 "included in the input map of deployment '{}'.",
                                 var, name),
                     d->DeclRange);
    }
    // The reverse direction: here the key does exist in the source, so its own range is used and
    // the editor position is exact.
    for (const auto& [key, range] : *keys) {
      if (stack.InputVariables.contains(key)) continue;
      appendExternal(out, fmt::format("Deployment '{}' provides unused key '{}'", name, key),
                     fmt::format("The input map of the deployment '{}' provides a value for "
                                 "variable '{}' which is not declared in the stack configuration.",
                                 name, key),
                     range);
    }
  }

  for (const auto& [name, o] : cfg.PublishedOutputs) {
    // An absent attribute is kept apart from one that is null: here there is no expression to
    // point at, and the block's declaration is used instead. The test also guards the dereference
    // below.
    if (!o->Value) {
      appendExternal(
          out, fmt::format("Published output '{}' is missing value", name),
          fmt::format("The publish_output block '{}' must have a 'value' attribute.", name),
          o->DeclRange);
      continue;
    }
    // This trial evaluation only serves to find a plain null. Evaluation errors are dropped on
    // purpose, since a reference such as `deployment.a.out` may not evaluate here and is checked
    // by its target further down.
    auto [value, eval_diags] = o->Value->Value(nullptr);
    if (!eval_diags.HasErrors() && value.IsNull()) {
      appendExternal(out, fmt::format("Published output '{}' has null value", name),
                     fmt::format("The publish_output block '{}' cannot have a null value.", name),
                     o->Value->Range());
      continue;
    }
    auto [refs, ref_diags] = zvdeploycfg::ReferencesInExpression(o->Value, cfg.features);
    for (auto& diag : diagnostics::vskDiagnostics(ref_diags)) out.push_back(std::move(diag));
    // Warnings have been passed on and do not stop the checks; after an error the list of
    // references can't be relied on.
    if (ref_diags.HasErrors()) continue;
    // An expression without references, such as the literal "text", runs through this loop zero
    // times and is accepted.
    for (const zvdeploycfg::ExpressionReference& ref : refs) {
      // Gives null when the variant holds another kind of reference, such as `local.x`. The other
      // references of the same expression are still checked.
      const auto* dep = std::get_if<zvdeploycfg::DeploymentRef>(&ref.Target);
      if (dep == nullptr) {
        appendExternal(out, fmt::format("Published output '{}' references unsupported value", name),
                       fmt::format("The publish_output block '{}' references a non-deployment "
                                   "value. Published output values may only reference deployment "
                                   "outputs using deployment.<deployment_name>.<output_name>.",
                                   name),
                       ref.SourceRange);
        continue;
      }
      // The three tests form one chain, so a reference gets at most one diagnostic. The lookup has
      // to be compared with end() first because the next test dereferences it. A deployment marked
      // for destroy is reported before its output name is looked at.
      auto declared = cfg.Deployments.find(dep->Name);
      if (declared == cfg.Deployments.end()) {
        appendExternal(out,
                       fmt::format("Published output '{}' references unknown deployment", name),
                       fmt::format("The publish_output block '{}' references deployment '{}', "
                                   "which is not declared in the deployments configuration.",
                                   name, dep->Name),
                       ref.SourceRange);
      } else if (declared->second->Destroy) {
        appendExternal(
            out,
            fmt::format("Published output '{}' references deployment marked for destroy", name),
            fmt::format("The publish_output block '{}' references deployment '{}', which has "
                        "'destroy = true' set and will not produce outputs. Remove the "
                        "publish_output reference or unset the destroy flag on the deployment.",
                        name, dep->Name),
            ref.SourceRange);
      } else if (!stack.OutputValues.contains(dep->Attr)) {
        // Output names are checked against the stack, not the deployment, since all deployments
        // share the stack's output values.
        appendExternal(out,
                       fmt::format("Published output '{}' references unknown stack output", name),
                       fmt::format("The publish_output block '{}' references deployment '{}' "
                                   "attribute '{}', but the stack configuration does not declare a "
                                   "top-level output named '{}'.",
                                   name, dep->Name, dep->Attr, dep->Attr),
                       ref.SourceRange);
      }
    }
  }
  return out;
}

}  // namespace zvk::stacks
