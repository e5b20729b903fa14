// The current loader: module files read with the parse cache and walked against fixed schemas,
// and the provider requirements of `required_providers` blocks.
#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "lib/base/gofmt.h"
#include "lib/json/bounded.h"
#include "lib/vsk/vskparse/parser.h"
#include "lib/vsk/vskrecord/vskrecord.h"
#include "lib/vsk/vsksyntax/public.h"
#include "lib/vsk/zvconfig/zvconfig.h"

namespace zvk::zvconfig {
namespace internal {
namespace {

// The table is built on first use and then shared. loadFile asks for these blocks through
// PartialContent, so content of other kinds falls into the remainder, which it does not look at. A
// new block type needs an entry here as well as a branch in loadFile.
const vsk::BodySchema& rootSchema() {
  static const vsk::BodySchema s{{},
                                 {{"zorvane", {}},
                                  {"variable", {"name"}},
                                  {"output", {"name"}},
                                  {"provider", {"name"}},
                                  {"resource", {"type", "name"}},
                                  {"data", {"type", "name"}},
                                  {"module", {"name"}},
                                  {"component", {"name"}},
                                  {"required_providers", {}}}};
  return s;
}

// Builds a schema of attributes alone, with no nested block types. zorvaneBlockSchema is written
// out by hand because it needs a nested block as well.
vsk::BodySchema attrSchema(std::initializer_list<const char*> names) {
  vsk::BodySchema s;
  for (const char* n : names) s.Attributes.push_back({n, false});
  return s;
}

const vsk::BodySchema& zorvaneBlockSchema() {
  static const vsk::BodySchema s{{{"required_version", false}}, {{"required_providers", {}}}};
  return s;
}
// loadVariable looks attributes up by these names, so a name must be listed here before it can
// turn up in the content.
const vsk::BodySchema& variableSchema() {
  static const vsk::BodySchema s =
      attrSchema({"type", "description", "default", "sensitive", "deprecated"});
  return s;
}
const vsk::BodySchema& outputSchema() {
  static const vsk::BodySchema s = attrSchema({"description", "sensitive", "type", "deprecated"});
  return s;
}
const vsk::BodySchema& providerConfigSchema() {
  static const vsk::BodySchema s = attrSchema({"version", "alias"});
  return s;
}
// A resource's own arguments depend on its provider, so they stay in the remainder and just the
// provider choice is read.
const vsk::BodySchema& resourceSchema() {
  static const vsk::BodySchema s = attrSchema({"provider"});
  return s;
}
const vsk::BodySchema& moduleCallSchema() {
  static const vsk::BodySchema s = attrSchema({"source", "version", "providers"});
  return s;
}

// Keeps the file name and the line where the block's definition starts; the column is dropped.
SourcePos posOf(const vsk::Block& b) { return {b.DefRange.Filename.str(), b.DefRange.Start.Line}; }

// Decodes the attribute into *out when the content has it; the diagnostics are added to diags
// and the result says whether the decoding held no error.
template <class T>
bool decodeAttr(const vsk::BodyContent& c, const char* name, T* out, vsk::Diagnostics& diags) {
  auto it = c.Attributes.find(name);
  // A missing attribute gives false with no diagnostic, the same result as a failed decode.
  // Callers that must tell the two apart use attrOf instead.
  if (it == c.Attributes.end()) return false;
  vsk::Diagnostics d = vsk::vskrecord::DecodeExpression(it->second->Expr, nullptr, out);
  // Warnings are passed on too, and a decode that brings nothing worse than warnings still counts
  // as a success.
  diags.Extend(d);
  return !d.HasErrors();
}

// The pointer is borrowed from the content's attribute map, so it must not be used after the
// content is gone.
const vsk::Attribute* attrOf(const vsk::BodyContent& c, const char* name) {
  auto it = c.Attributes.find(name);
  return it == c.Attributes.end() ? nullptr : it->second.get();
}

// Reads the block against the schema and drops the remainder. The moves are needed because
// structured bindings are not moved implicitly when they are put into the returned pair.
std::pair<vsk::BodyContent, vsk::Diagnostics> partial(const vsk::Block& b,
                                                      const vsk::BodySchema& s) {
  auto [content, rest, diags] = b.Body->PartialContent(s);
  return {std::move(content), std::move(diags)};
}

// The generic JSON form of a wholly known value: what its JSON encoding reads back as, with
// every number a double. Written directly rather than through the encoder, whose form for a null
// of no particular type nested in a structure is a type-tagged wrapper instead of null. False
// when the JSON form cannot carry the value (an infinity, or a number beyond the double range).
bool toGeneric(const dynval::Value& v, nlohmann::json& out, size_t depth) {
  // The root is depth 0, so a value at depth kMaxNestingDepth is still accepted and one level
  // deeper is refused. One unknown value anywhere inside makes the whole conversion fail.
  if (depth > json::kMaxNestingDepth || !v.IsKnown()) return false;
  // Null is settled before the type is looked at, so a null string becomes a JSON null and never
  // reaches AsString.
  if (v.IsNull()) {
    out = nullptr;
    return true;
  }
  const dynval::Type& t = v.Type();
  if (t.IsBool()) {
    out = v.AsBool();
  } else if (t.IsNumber()) {
    // A double holds whole numbers exactly up to 2^53, so larger integers can lose their low
    // digits here without the conversion failing.
    double d = v.AsNumber().ToDouble();
    if (!std::isfinite(d)) return false;
    out = d;
  } else if (t.IsString()) {
    out = v.AsString();
  } else if (t.IsList() || t.IsSet() || t.IsTuple()) {
    // Set before the loop so that an empty list comes out as [] and not as null.
    out = nlohmann::json::array();
    for (const dynval::Value& e : v.AsValueSlice()) {
      // The child is written in place into the new last element. On failure the output is left
      // half filled, so a caller has to throw it away, as genericDefault does.
      if (!toGeneric(e, out.emplace_back(), depth + 1)) return false;
    }
  } else if (t.IsMap() || t.IsObject()) {
    out = nlohmann::json::object();
    for (const auto& [k, e] : v.AsValueMap()) {
      if (!toGeneric(e, out[k], depth + 1)) return false;
    }
  } else {
    return false;
  }
  return true;
}

// A null pointer means the value has no JSON form. An explicit `default = null` gives instead a
// non-null pointer to a JSON null, so code that tests the pointer can tell the two apart.
std::shared_ptr<const nlohmann::json> genericDefault(const dynval::Value& v) {
  auto j = std::make_shared<nlohmann::json>();
  if (!toGeneric(v, *j, 0)) return nullptr;
  return j;
}

// Adds to what earlier blocks and files left in the module instead of replacing it. RequiredCore
// therefore collects one entry for each block with a readable required_version, repeats included.
void loadZorvane(const vsk::Block& b, Module& m, vsk::Diagnostics& diags) {
  auto [c, d] = partial(b, zorvaneBlockSchema());
  diags.Extend(d);
  std::string version;
  if (decodeAttr(c, "required_version", &version, diags)) m.RequiredCore.push_back(version);
  for (const auto& rp : c.Blocks.OfType("required_providers")) {
    auto [reqs, rd] = decodeRequiredProvidersBlock(*rp);
    diags.Extend(rd);
    for (auto& [name, req] : reqs) {
      auto it = m.RequiredProviders.find(name);
      if (it == m.RequiredProviders.end()) {
        // The first mention of a provider is taken over whole; later mentions go through the merge
        // below.
        m.RequiredProviders.emplace(name, std::move(req));
        continue;
      }
      ProviderRequirement& have = it->second;
      if (!req.Source.empty()) {
        // The entry may have no source yet, for instance because loadProvider made it for a
        // provider block, and then this source fills it in. Repeating the same source is accepted.
        // A different one is reported and the first stays in place.
        if (have.Source.empty() || have.Source == req.Source) {
          have.Source = req.Source;
        } else {
          diags.Append(vsk::MakeDiagnostic(
              vsk::DiagError, "Multiple provider source attributes",
              fmt::format("Found multiple source attributes for provider {}: {}, {}", name,
                          Quote(have.Source), Quote(req.Source)),
              rp->DefRange));
        }
      }
      // Constraints add up, even after a source conflict: "1.0" followed by "2.0" leaves both in
      // the list, in the order they were read.
      have.VersionConstraints.insert(have.VersionConstraints.end(), req.VersionConstraints.begin(),
                                     req.VersionConstraints.end());
    }
  }
}

// Relies on loadFile having checked that there is a label. The file is passed along because a type
// expression may have to be copied out of its bytes.
void loadVariable(const vsk::File& file, const vsk::Block& b, Module& m, vsk::Diagnostics& diags) {
  auto [c, d] = partial(b, variableSchema());
  diags.Extend(d);
  Variable v;
  v.Name = b.Labels[0];
  v.Pos = posOf(b);
  if (const vsk::Attribute* type = attrOf(c, "type")) {
    std::string text;
    // A quoted type decodes as text. Something like list(string) does not, and its source text is
    // kept instead. The failed attempt is expected in that case, so its diagnostics are dropped.
    if (!vsk::vskrecord::DecodeExpression(type->Expr, nullptr, &text).HasErrors()) {
      v.Type = text;
    } else {
      // A type keyword or constructor: keep the type as written.
      v.Type = std::string(type->Expr->Range().SliceBytes(file.Bytes));
    }
  }
  decodeAttr(c, "description", &v.Description, diags);
  decodeAttr(c, "deprecated", &v.Deprecated, diags);
  if (const vsk::Attribute* def = attrOf(c, "default")) {
    auto [val, vd] = def->Expr->Value(nullptr);
    diags.Extend(vd);
    // A default that is not wholly known, or that genericDefault cannot convert, leaves Default as
    // a null pointer. Required stays unset all the same, because the attribute is there.
    if (val.IsWhollyKnown()) v.Default = genericDefault(val);
  } else {
    // Required depends on the absence of the attribute alone, so `default = null` makes a variable
    // optional.
    v.Required = true;
  }
  decodeAttr(c, "sensitive", &v.Sensitive, diags);
  // A later block with the same name replaces the earlier record as a whole, without merging
  // fields. The index expression copies the name into the map before the assignment moves v, so
  // the key is intact.
  m.Variables[v.Name] = std::move(v);
}

// Follows the same pattern as loadVariable: a label is required, diagnostics do not stop the
// record from being stored, and a later output of the same name replaces the earlier one.
void loadOutput(const vsk::Block& b, Module& m, vsk::Diagnostics& diags) {
  auto [c, d] = partial(b, outputSchema());
  diags.Extend(d);
  Output o;
  o.Name = b.Labels[0];
  o.Pos = posOf(b);
  decodeAttr(c, "description", &o.Description, diags);
  decodeAttr(c, "deprecated", &o.Deprecated, diags);
  decodeAttr(c, "sensitive", &o.Sensitive, diags);
  m.Outputs[o.Name] = std::move(o);
}

void loadProvider(const vsk::Block& b, Module& m, vsk::Diagnostics& diags) {
  auto [c, d] = partial(b, providerConfigSchema());
  diags.Extend(d);
  const std::string& name = b.Labels[0];
  // Indexing creates the requirement if it is not there, so a provider block registers its
  // provider even when it gives no version.
  ProviderRequirement& req = m.RequiredProviders[name];
  std::string version;
  if (decodeAttr(c, "version", &version, diags)) req.VersionConstraints.push_back(version);
  std::string alias;
  std::string key = name;
  // A block for foo with alias west is stored under "foo.west", and one without an alias under
  // "foo". Several configurations of one provider can thus stand side by side, while a repeated
  // key overwrites.
  if (decodeAttr(c, "alias", &alias, diags) && !alias.empty()) {
    key = fmt::format("{}.{}", name, alias);
  }
  m.ProviderConfigs[key] = ProviderConfig{name, alias};
}

// The provider a resource's `provider` argument names: a reference, or the same written as text.
std::optional<vsk::Traversal> providerTraversal(const vsk::ExpressionPtr& expr) {
  auto [trav, d] = vsk::AbsTraversalForExpr(expr);
  if (!d.HasErrors()) return trav;
  // Second attempt, for the quoted form: the text "foo.west" is parsed as if it had been written
  // as a reference. Diagnostics of both attempts are dropped, since loadResource reports a single
  // error of its own.
  std::string text;
  if (vsk::vskrecord::DecodeExpression(expr, nullptr, &text).HasErrors()) return std::nullopt;
  // The empty file name and zero position do no harm, because loadResource takes the range for its
  // error from the original expression.
  auto [parsed, pd] = vsk::vsksyntax::ParseTraversalAbs(text, "", vsk::Pos{});
  if (pd.HasErrors()) return std::nullopt;
  return parsed;
}

// Serves both resource and data blocks; the mode decides the target map and, through MapKey, the
// form of the key. Both labels must exist, which loadFile checks.
void loadResource(const vsk::Block& b, ResourceMode mode, Module& m, vsk::Diagnostics& diags) {
  auto [c, d] = partial(b, resourceSchema());
  diags.Extend(d);
  Resource r;
  r.Mode = mode;
  r.Type = b.Labels[0];
  r.Name = b.Labels[1];
  r.Pos = posOf(b);
  if (const vsk::Attribute* p = attrOf(c, "provider")) {
    auto trav = providerTraversal(p->Expr);
    if (trav && !trav->empty() && !trav->IsRelative()) {
      // For foo.west the root gives the name "foo" and the second step the alias "west". A bare
      // foo leaves the alias empty.
      r.Provider.Name = trav->RootName();
      if (trav->size() > 1) {
        if (const auto* attr = (*trav)[1].As<vsk::TraverseAttr>()) r.Provider.Alias = attr->Name;
      }
    } else {
      // The error does not stop the loading: the resource is still recorded below.
      diags.Append(vsk::MakeDiagnostic(vsk::DiagError, "Invalid provider reference",
                                       "Provider argument requires a provider name followed by an "
                                       "optional alias, like \"aws.foo\".",
                                       p->Expr->Range()));
    }
  } else {
    // With no provider argument the type's prefix decides, so foo_bar belongs to the provider foo.
    r.Provider.Name = resourceTypeDefaultProviderName(r.Type);
  }
  auto& target = mode == ResourceMode::kData ? m.DataResources : m.ManagedResources;
  // MapKey reads the mode, type and name, so the key has to be built before r is moved into the
  // map.
  std::string key = r.MapKey();
  target[key] = std::move(r);
}

void loadModuleCall(const vsk::Block& b, Module& m, vsk::Diagnostics& diags) {
  auto [c, d] = partial(b, moduleCallSchema());
  diags.Extend(d);
  const std::string& name = b.Labels[0];
  // The source of an earlier block with this name is kept in case this one gives none. That lets
  // an override block change the version alone without losing the source. The version is not
  // carried over in the same way.
  std::string earlier;
  if (auto it = m.ModuleCalls.find(name); it != m.ModuleCalls.end()) earlier = it->second.Source;
  ModuleCall call;
  call.Name = name;
  call.Pos = posOf(b);
  decodeAttr(c, "source", &call.Source, diags);
  if (call.Source.empty()) call.Source = earlier;
  decodeAttr(c, "version", &call.Version, diags);
  // The new call replaces the whole entry, so the earlier source has to be copied out before this
  // point.
  m.ModuleCalls[name] = std::move(call);
}

}  // namespace

// An empty or relative traversal gives an empty reference and no diagnostic. Callers must
// therefore check the name as well as the diagnostics, as decodeConfigurationAliases does by
// comparing it with the expected provider.
std::pair<ProviderRef, vsk::Diagnostics> parseProviderRef(const vsk::Traversal& traversal) {
  vsk::Diagnostics diags;
  ProviderRef ref;
  if (traversal.empty() || traversal.IsRelative()) return {ref, diags};
  ref.Name = traversal.RootName();
  // A bare provider name is valid and leaves the alias empty.
  if (traversal.size() == 1) return {ref, diags};
  if (const auto* attr = traversal[1].As<vsk::TraverseAttr>()) {
    ref.Alias = attr->Name;
    return {ref, diags};
  }
  diags.Append(vsk::MakeDiagnostic(vsk::DiagError, "Invalid provider configuration address",
                                   "The provider type name must either stand alone or be followed "
                                   "by an alias name separated with a dot.",
                                   traversal[1].SourceRange()));
  // This point is reached when the second step is not an attribute, so foo[0].bar yields two
  // errors: one for the index and one for the steps after it.
  if (traversal.size() > 2) {
    diags.Append(vsk::MakeDiagnostic(
        vsk::DiagError, "Invalid provider configuration address",
        "Extraneous extra operators after provider configuration address.",
        vsk::RangeBetween(traversal[2].SourceRange(), traversal.back().SourceRange())));
  }
  return {ref, diags};
}

// Goes on past a bad element so that one pass reports the problems of all elements. The good
// references are returned next to the errors, and it is up to the caller whether to use them;
// decodeRequiredProvidersBlock does not.
std::pair<std::vector<ProviderRef>, vsk::Diagnostics> decodeConfigurationAliases(
    const std::string& name, const vsk::ExpressionPtr& expr) {
  std::vector<ProviderRef> out;
  auto [elems, diags] = vsk::ExprList(expr);
  if (diags.HasErrors()) return {{}, diags};
  for (const vsk::ExpressionPtr& e : elems) {
    auto [trav, td] = vsk::AbsTraversalForExpr(e);
    if (td.HasErrors()) {
      diags.Extend(td);
      continue;
    }
    auto [ref, rd] = parseProviderRef(trav);
    // The details from parseProviderRef are replaced by one general message that covers the whole
    // list expression.
    if (rd.HasErrors()) {
      diags.Append(vsk::MakeDiagnostic(vsk::DiagError, "Invalid configuration_aliases value",
                                       "Configuration aliases can only contain references to "
                                       "local provider configuration names in the format of "
                                       "provider.alias",
                                       expr->Range()));
      continue;
    }
    // In the entry for foo, foo.west passes and bar.west is refused.
    if (ref.Name != name) {
      diags.Append(vsk::MakeDiagnostic(
          vsk::DiagError, "Invalid configuration_aliases value",
          fmt::format("Configuration aliases must be prefixed with the provider name. Expected "
                      "{}, but found {}.",
                      Quote(name), Quote(ref.Name)),
          expr->Range()));
      continue;
    }
    out.push_back(std::move(ref));
  }
  return {out, diags};
}

// Accepts two forms for an entry: plain text, which is a version constraint, and an object with
// source, version and configuration_aliases. A bad entry or member is reported and skipped, and
// the rest are still read. loadZorvane merges the result into the module.
std::pair<std::map<std::string, ProviderRequirement>, vsk::Diagnostics>
decodeRequiredProvidersBlock(const vsk::Block& block) {
  std::map<std::string, ProviderRequirement> out;
  auto [attrs, diags] = block.Body->JustAttributes();
  for (const auto& [name, attr] : attrs) {
    const vsk::ExpressionPtr& expr = attr->Expr;
    auto [val, vd] = expr->Value(nullptr);
    // The diagnostics of this trial evaluation are not passed on. An object that holds references
    // may fail to evaluate as a whole and still be valid when it is read member by member below.
    if (vd.empty() && val.Type().IsPrimitive()) {
      std::string version;
      vsk::Diagnostics dd = vsk::vskrecord::DecodeExpression(expr, nullptr, &version);
      diags.Extend(dd);
      // The text form has no source and no aliases; the text becomes the sole constraint.
      if (!dd.HasErrors()) out[name] = ProviderRequirement{"", {version}, {}};
      continue;
    }
    auto [pairs, md] = vsk::ExprMap(expr);
    if (md.HasErrors()) {
      diags.Append(vsk::MakeDiagnostic(vsk::DiagError, "Invalid required_providers object",
                                       "Required providers entries must be strings or objects.",
                                       expr->Range()));
      continue;
    }
    ProviderRequirement req;
    // Points at the whole entry rather than at the member that failed.
    auto unsuitable = [&] {
      diags.Append(vsk::MakeDiagnostic(vsk::DiagError, "Unsuitable value type",
                                       "Unsuitable value: string required", expr->Range()));
    };
    for (const vsk::KeyValuePair& kv : pairs) {
      auto [key, kd] = kv.Key->Value(nullptr);
      if (kd.HasErrors()) {
        diags.Extend(kd);
        continue;
      }
      // The key must be a known, non-null string before AsString may be called on it.
      if (!key.Type().IsString() || !key.IsKnown() || key.IsNull()) {
        diags.Append(vsk::MakeDiagnostic(
            vsk::DiagError, "Invalid Attribute",
            fmt::format("Invalid attribute value for provider requirement: {}", key.GoString()),
            kv.Key->Range()));
        continue;
      }
      const std::string& k = key.AsString();
      if (k == "version" || k == "source") {
        auto [v, d] = kv.Value->Value(nullptr);
        if (d.HasErrors()) {
          unsuitable();
          continue;
        }
        // A null version or source counts as not given. It is no error, and the entry is still
        // stored below.
        if (!v.IsNull()) {
          if (!v.Type().IsString() || !v.IsKnown()) {
            unsuitable();
            continue;
          }
          if (k == "version") {
            req.VersionConstraints.push_back(v.AsString());
          } else {
            req.Source = v.AsString();
          }
        }
      } else if (k == "configuration_aliases") {
        auto [aliases, ad] = decodeConfigurationAliases(name, kv.Value);
        // One bad alias discards the whole list, but members before and after it still count.
        if (ad.HasErrors()) {
          diags.Extend(ad);
          continue;
        }
        req.ConfigurationAliases.insert(req.ConfigurationAliases.end(), aliases.begin(),
                                        aliases.end());
      } else {
        // Other member names are passed over without a diagnostic and without storing the entry.
        continue;
      }
      // Stored after each accepted member, so the last copy holds everything read. An empty
      // object, or one where no member is accepted, leaves no entry for the provider.
      out[name] = req;
    }
  }
  return {out, diags};
}

// Adds to the module that is passed in. Variables, outputs and resources replace earlier ones of
// the same name, so the caller has to present files in order, with overrides last.
vsk::Diagnostics loadFile(const vsk::File& file, Module& m) {
  auto [content, rest, diags] = file.Body->PartialContent(rootSchema());
  for (const auto& bp : content.Blocks) {
    const vsk::Block& b = *bp;
    // The loaders index Labels without checking, so the count is tested here. A block with too few
    // labels falls through all branches and is skipped.
    const size_t labels = b.Labels.size();
    if (b.Type == "zorvane") {
      loadZorvane(b, m, diags);
    } else if (b.Type == "variable" && labels >= 1) {
      loadVariable(file, b, m, diags);
    } else if (b.Type == "output" && labels >= 1) {
      loadOutput(b, m, diags);
    } else if (b.Type == "provider" && labels >= 1) {
      loadProvider(b, m, diags);
    } else if (b.Type == "resource" && labels >= 2) {
      loadResource(b, ResourceMode::kManaged, m, diags);
    } else if (b.Type == "data" && labels >= 2) {
      loadResource(b, ResourceMode::kData, m, diags);
    } else if (b.Type == "module" && labels >= 1) {
      loadModuleCall(b, m, diags);
    }
    // component and top-level required_providers blocks contribute nothing.
  }
  return diags;
}

// Problems in one file do not stop the others. The module holds whatever could be read, and the
// diagnostics of all steps are gathered and converted once at the end.
std::pair<Module, Diagnostics> loadModule(FS& fs, const std::string& dir) {
  Module m = newModule(dir);
  auto [files, diags] = dirFiles(fs, dir);
  vsk::vskparse::Parser parser;
  for (const std::string& path : files) {
    auto content = ReadRegularFile(fs, path);
    if (!content) {
      diags.Append(vsk::MakeDiagnostic(
          vsk::DiagError, "Failed to read file",
          fmt::format("The configuration file {} could not be read.", Quote(path))));
      continue;
    }
    // The native syntax's tree keeps the file's bytes as they were read.
    auto [file, pd] =
        path.ends_with(".json")
            ? parser.ParseJSON(*content, path)
            : parser.ParseVSK(std::make_shared<const std::string>(std::move(*content)), path);
    diags.Extend(pd);
    // A file can come back together with parse errors, and it is then still loaded as far as it
    // goes. The test guards against a parse that gives no file at all.
    if (file) diags.Extend(loadFile(*file, m));
  }
  return {std::move(m), diagnosticsVSK(diags)};
}

}  // namespace internal

// Works on a file that is already parsed. Unlike the directory loader it does not try the legacy
// loader, does not add providers implied by resources and does not fill in the module's
// Diagnostics.
vsk::Diagnostics LoadModuleFromFile(const vsk::File& file, Module& module) {
  return internal::loadFile(file, module);
}

std::pair<Module, Diagnostics> LoadModuleFromFilesystem(FS& fs, const std::string& dir) {
  auto [m, diags] = internal::loadModule(fs, dir);
  if (diags.HasErrors()) {
    // The legacy loader is tried when the current one reports an error, and its result is used if
    // it has none. When both fail, the module and messages of the current loader stand.
    auto [lm, ld] = internal::loadModuleLegacyVSK(fs, dir);
    if (!ld.HasErrors()) {
      m = std::move(lm);
      diags = std::move(ld);
    }
  }
  // Indexing adds an empty requirement for a provider that resources use but nothing declares, and
  // leaves existing entries as they are. It comes after the choice of loader, so it applies to
  // either result.
  for (const auto* resources : {&m.ManagedResources, &m.DataResources}) {
    for (const auto& [key, r] : *resources) m.RequiredProviders[r.Provider.Name];
  }
  // The module gets a copy first, because the next line moves the list into the result.
  m.Diagnostics = diags;
  return {std::move(m), std::move(diags)};
}

}  // namespace zvk::zvconfig
