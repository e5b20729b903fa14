// Finding, parsing and merging the configuration files.
#include <sys/stat.h>

#include <cerrno>

#include "core/components/stacks/diagnostics/diagnostics.h"
#include "core/components/stacks/zvdeploycfg/zvdeploycfg.h"
#include "internal/directory_restricted_fs/directory_restricted_fs.h"
#include "lib/base/gofmt.h"
#include "lib/slug/sourcebundle/sourcebundle.h"
#include "lib/vsk/json/public.h"
#include "lib/vsk/vsksyntax/public.h"

namespace zvk::zvdeploycfg {
namespace {

// Turns the configuration files of one source directory into a single DeploymentsConfig.
// LoadDeploymentsConfig picks entries by suffix and hands their bytes to ParseFileSource, which
// chooses the native or JSON parser and passes the parsed body to DecodeFileBody. That decodes the
// blocks one by one and stores them in a File through the add methods, which refuse duplicates.
// Files without errors are then merged into the shared configuration through the same add methods,
// so a name used twice is caught within one file and across files. Problems are gathered as
// diagnostics rather than ending the work at the first one.
constexpr std::string_view kNativeSuffix = ".zvdeploy.vsk";
constexpr std::string_view kJSONSuffix = ".zvdeploy.json";

// The match is case-sensitive and on the end only, so a bare ".zvdeploy.vsk" passes too.
// ParseFileSource tests the same two suffixes, so a new one must be handled there as well.
bool isConfigName(std::string_view name) {
  return name.ends_with(kNativeSuffix) || name.ends_with(kJSONSuffix);
}

std::string addrText(const sourceaddrs::FinalSource& a) { return sourceaddrs::String(a); }

// The format adds the final period, so msg should come without one.
vsk::Diagnostic readError(const std::string& addr, const std::string& msg) {
  return externalError(
      "Cannot read deployments configuration",
      fmt::format("Error while reading the cached snapshot of {}: {}.", addr, msg));
}

// The rule-type diagnostics of an orchestrate block that are only warnings.
vsk::Diagnostic deprecation(std::string summary, std::string detail, const vsk::Block& block) {
  // A block may have no labels, and indexing an empty LabelRanges would be undefined, hence the
  // fallback. Being a warning, the result does not make LoadDeploymentsConfig skip the file.
  return vsk::MakeDiagnostic(vsk::DiagWarning, std::move(summary), std::move(detail),
                             block.LabelRanges.empty() ? block.DefRange : block.LabelRanges[0]);
}

// Pairs each block type with the names of its labels. DecodeFileBody has a branch for each type
// listed and no final else, so a type added here alone would be accepted and then silently
// dropped. The static is built once, on first use.
const vsk::BodySchema& rootSchema() {
  static const vsk::BodySchema schema{{},
                                      {{"deployment", {"name"}},
                                       {"deployment_group", {"name"}},
                                       {"deployment_auto_approve", {"name"}},
                                       {"identity_token", {"name"}},
                                       {"orchestrate", {"type", "name"}},
                                       {"store", {"type", "name"}},
                                       {"locals", {}},
                                       {"upstream_input", {"name"}},
                                       {"publish_output", {"name"}}}};
  return schema;
}

}  // namespace

// Tags the error with the origin "external". Callers with no source position, such as those
// reporting a missing directory, leave the subject out.
vsk::Diagnostic externalError(std::string summary, std::string detail,
                              std::optional<vsk::Range> subject) {
  return stacks::diagnostics::WithOrigin(vsk::MakeDiagnostic(vsk::DiagError, std::move(summary),
                                                             std::move(detail), std::move(subject)),
                                         "external");
}

// Returns no configuration only when the directory cannot be found or listed. After that point a
// configuration comes back even if files failed, holding what could be merged, so callers must
// check the diagnostics before relying on it.
std::pair<std::optional<DeploymentsConfig>, vsk::Diagnostics> LoadDeploymentsConfig(
    const sourcebundle::Bundle& bundle, const sourceaddrs::FinalSource& addr,
    const feature::Flags& features) {
  vsk::Diagnostics diags;
  const std::string dirText = addrText(addr);
  auto local = bundle.LocalPathForSource(addr);
  if (!local) {
    diags.Append(
        externalError("Cannot find deployments configuration source code",
                      fmt::format("Failed to load {} from the pre-installed source packages: {}.",
                                  dirText, local.error().Message())));
    return {std::nullopt, diags};
  }
  struct stat st {};
  // Only a missing path gets this message; other failures are left for ReadDir to report. Because
  // lstat looks at a link itself, a link whose target is gone passes here and fails at the read.
  if (::lstat(local->c_str(), &st) != 0 && errno == ENOENT) {
    diags.Append(externalError(
        "Missing deployments configuration",
        fmt::format("There is no deployments configuration directory at {}.", dirText)));
    return {std::nullopt, diags};
  }
  // Every read goes through a view confined to the bundle: a file of the configuration may be a
  // link, and what it leads to must stay inside the bundle.
  auto view = directory_restricted_fs::NewDirectoryRestrictedFS(bundle.RootDir());
  // A failure to create the view is turned into the same Result as a failed listing, so one check
  // covers both. Past that check the view is known to exist, which the later ReadFile relies on.
  Result<std::vector<directory_restricted_fs::FileInfo>> entries =
      view ? (*view)->ReadDir(*local) : Fail(view.error());
  if (!entries) {
    diags.Append(readError(dirText, entries.error().Message()));
    return {std::nullopt, diags};
  }

  DeploymentsConfig cfg;
  cfg.SourceAddr = addr;
  // Set here because merge copies declarations only, and the evaluation of locals reads the
  // features from the merged object.
  cfg.features = features;
  bool found = false;
  for (const auto& entry : *entries) {
    if (!isConfigName(entry.Name)) continue;
    // Set on the name alone, before anything can fail, so a broken file is reported for its own
    // fault and not also as missing.
    found = true;
    // An entry "a.zvdeploy.vsk" becomes the local source "./a.zvdeploy.vsk", which is then
    // resolved against the directory's address. That address serves messages and the ConfigFiles
    // key, while the read below uses the path on disk.
    auto rel = sourceaddrs::ParseLocalSource("./" + entry.Name);
    Result<sourceaddrs::FinalSource> fileAddr =
        rel ? sourceaddrs::ResolveRelativeFinalSource(addr, sourceaddrs::FinalSource(*rel))
            : Fail(rel.error());
    if (!fileAddr) {
      diags.Append(
          externalError("Invalid deployments configuration file name",
                        fmt::format("The entry {} in {} cannot be addressed as a source file: {}.",
                                    Quote(entry.Name), dirText, fileAddr.error().Message())));
      continue;
    }
    const std::string fileText = addrText(*fileAddr);
    if (entry.IsDir()) {
      diags.Append(
          externalError("Invalid deployments configuration directory",
                        fmt::format("The entry {} is a directory. All entries with the deployments "
                                    "configuration name suffixes must be files.",
                                    fileText)));
      continue;
    }
    auto bytes = (*view)->ReadFile(*local + "/" + entry.Name);
    if (!bytes) {
      diags.Append(readError(fileText, bytes.error().Message()));
      continue;
    }
    auto parsed = ParseFileSource(*bytes, *fileAddr, features);
    diags.Extend(parsed.diags);
    // A file with errors is left out whole, so its partial declarations cannot cause misleading
    // duplicate errors. The loop goes on, letting one run report the problems of the other files
    // too.
    if (parsed.diags.HasErrors() || !parsed.value) continue;
    diags.Extend(cfg.merge(*parsed.value));
    // The file is recorded even when merge reported duplicates, since it decoded without errors
    // itself.
    cfg.ConfigFiles[fileText] = parsed.value;
  }
  if (!found) {
    diags.Append(externalError(
        "Missing deployments configuration files",
        "The stack configuration must contain at least one deployments configuration file "
        "(either *.zvdeploy.vsk or *.zvdeploy.json)."));
  }
  return {std::move(cfg), diags};
}

// The file name in the address, not the content, decides the parser. The value stays null for an
// unknown suffix or a syntax error; otherwise it is set even if decoding found errors, so test the
// diagnostics as well as the pointer.
Decoded<File> ParseFileSource(std::string_view src, const sourceaddrs::FinalSource& addr,
                              const feature::Flags& features) {
  const std::string name = sourceaddrs::FinalSourceFilename(addr);
  const std::string text = addrText(addr);
  std::pair<std::shared_ptr<vsk::File>, vsk::Diagnostics> parsed;
  if (name.ends_with(kNativeSuffix)) {
    parsed = vsk::vsksyntax::ParseConfig(src, text, vsk::InitialPos);
  } else if (name.ends_with(kJSONSuffix)) {
    parsed = vsk::json::ParseWithStartPos(src, text, vsk::InitialPos);
  } else {
    Decoded<File> out;
    out.diags.Append(externalError(
        "Unsupported file type",
        fmt::format("Cannot load {} as a deployments configuration file: filename must have "
                    "either a .zvdeploy.vsk or .zvdeploy.json suffix.",
                    text)));
    return out;
  }
  Decoded<File> out;
  out.diags = parsed.second;
  if (parsed.second.HasErrors() || !parsed.first || !parsed.first->Body) return out;
  auto decoded = DecodeFileBody(*parsed.first->Body, src, addr, features);
  out.value = std::move(decoded.value);
  out.diags.Extend(decoded.diags);
  return out;
}

// The File is created before any block is read, so the value is never null. Errors in the schema
// check or in one block do not stop the others from being decoded.
Decoded<File> DecodeFileBody(const vsk::Body& body, std::string_view src,
                             const sourceaddrs::FinalSource& addr, const feature::Flags& features) {
  Decoded<File> out;
  out.value = std::make_shared<File>();
  File& file = *out.value;
  file.SourceAddr = addr;
  file.features = features;
  auto [content, contentDiags] = body.Content(rootSchema());
  out.diags.Extend(contentDiags);

  for (const auto& block : content.Blocks) {
    const std::string& t = block->Type;
    if (t == "deployment") {
      auto d = decodeDeploymentBlock(*block, features);
      out.diags.Extend(d.diags);
      if (d.value) out.diags.Extend(file.addDeployment(std::move(d.value)));
    } else if (t == "deployment_group") {
      auto g = decodeDeploymentGroupBlock(*block, features);
      out.diags.Extend(g.diags);
      if (g.value) out.diags.Extend(file.addDeploymentGroup(std::move(g.value)));
    } else if (t == "identity_token") {
      auto v = decodeIdentityTokenBlock(*block);
      out.diags.Extend(v.diags);
      // A decoder may yield no value, and the add methods take null as nothing to add, so no check
      // is needed here.
      out.diags.Extend(file.addIdentityToken(std::move(v.value)));
    } else if (t == "store") {
      auto v = decodeStoreBlock(*block);
      out.diags.Extend(v.diags);
      out.diags.Extend(file.addStore(std::move(v.value)));
    } else if (t == "locals") {
      auto v = decodeLocalsBlock(*block);
      out.diags.Extend(v.diags);
      out.diags.Extend(file.addLocals(v.value.get()));
    } else if (t == "upstream_input") {
      auto v = decodeUpstreamInputBlock(*block);
      out.diags.Extend(v.diags);
      out.diags.Extend(file.addUpstreamInput(std::move(v.value)));
    } else if (t == "publish_output") {
      auto v = decodePublishedOutputBlock(*block, src, features);
      out.diags.Extend(v.diags);
      out.diags.Extend(file.addPublishedOutput(std::move(v.value)));
    } else if (t == "deployment_auto_approve") {
      auto r = decodeDeploymentAutoApproveRuleBlock(*block);
      if (r.value) out.diags.Extend(file.addOrchestrationRule(std::move(r.value)));
      out.diags.Extend(r.diags);
    } else if (t == "orchestrate") {
      auto r = decodeOrchestrateBlock(*block, features);
      if (!r.value) {
        out.diags.Extend(r.diags);
      } else if (r.value->Type == "replan") {
        out.diags.Append(deprecation(
            "Orchestrate replan rules are deprecated",
            "The specified replan rule will be ignored and have no affect.\nIn the future, "
            "specifying a replan rule will be an error.\nPlease remove this block from your "
            "configuration to ensure future compatibility.",
            *block));
      } else {
        if (r.value->Type == "auto_approve") {
          out.diags.Append(deprecation(
              "Orchestrate auto-approve rules are deprecated",
              "Please use the deployment_auto_approve block instead.\nThe orchestrate block is "
              "still supported for backwards compatibility, \nbut will be removed in a future "
              "version.",
              *block));
        }
        // Must follow the test of Type above, as the move gives the rule away.
        out.diags.Extend(file.addOrchestrationRule(std::move(r.value)));
        out.diags.Extend(r.diags);
      }
    }
  }
  return out;
}

namespace {

// The first declaration wins: try_emplace leaves the map alone when the key is taken, so "it" then
// points at the earlier entry, whose range goes into the text while the newcomer's range is the
// subject. The format is checked only at run time, when a duplicate turns up, and gets two
// arguments: the quoted key, then the earlier range.
template <typename Map, typename Ptr>
vsk::Diagnostics addNamed(Map& m, const std::string& key, Ptr v, const char* summary,
                          const char* detailFmt) {
  vsk::Diagnostics diags;
  if (!v) return diags;
  auto [it, inserted] = m.try_emplace(key, v);
  if (!inserted) {
    diags.Append(externalError(
        summary, fmt::format(fmt::runtime(detailFmt), Quote(key), it->second->DeclRange.String()),
        v->DeclRange));
  }
  return diags;
}

}  // namespace

vsk::Diagnostics Declarations::addDeployment(std::shared_ptr<const Deployment> d) {
  // The check inside addNamed would come too late, because d->Name is read to build its arguments.
  // The sibling methods test for null first for the same reason.
  if (!d) return {};
  return addNamed(Deployments, d->Name, d, "Duplicate deployment declaration",
                  "A deployment named {} was already declared at {}.");
}

vsk::Diagnostics Declarations::addDeploymentGroup(std::shared_ptr<const DeploymentGroup> g) {
  if (!g) return {};
  return addNamed(DeploymentGroups, g->Name, g, "Duplicate deployment group declaration",
                  "A deployment group named {} was already declared at {}.");
}

vsk::Diagnostics Declarations::addOrchestrationRule(std::shared_ptr<const OrchestrationRule> r) {
  vsk::Diagnostics diags;
  if (!r) return diags;
  // Names need to be unique only within one type. A set created by this lookup is empty, so the
  // rule cannot clash and is stored at once.
  OrchestrationRuleSet& set = orchestrationRuleSets[r->Type];
  for (const auto& earlier : set) {
    if (earlier.Name != r->Name) continue;
    // Picks the wording from the new rule alone. Legacy and newer auto_approve rules share a set,
    // so they clash when their names match.
    const bool autoApprove = r->Type == "auto_approve" && !r->IsLegacyAutoApprove;
    diags.Append(externalError(
        autoApprove ? "Duplicate deployment auto-approve rule declaration"
                    : "Duplicate orchestration rule declaration",
        fmt::format(
            fmt::runtime(autoApprove
                             ? "A deployment auto-approve rule named {} was already declared "
                               "at {}."
                             : "An orchestration rule named {} was already declared at {}."),
            Quote(r->Name), earlier.DeclRange.String()),
        r->DeclRange));
    return diags;
  }
  set.push_back(*r);
  return diags;
}

vsk::Diagnostics Declarations::addIdentityToken(std::shared_ptr<const IdentityToken> t) {
  if (!t) return {};
  return addNamed(IdentityTokens, t->Name, t, "Duplicate identity token declaration",
                  "An identity token declaration named {} was already declared at {}.");
}

vsk::Diagnostics Declarations::addStore(std::shared_ptr<const Store> s) {
  vsk::Diagnostics diags;
  if (!s) return diags;
  // Stores are keyed by address, not by name alone. addNamed does not fit, as it reads DeclRange
  // as a field and here it is a method.
  auto [it, inserted] = Stores.try_emplace(s->Addr(), s);
  if (!inserted) {
    diags.Append(
        externalError("Duplicate store declaration",
                      fmt::format("A store with the address {} was already declared at {}.",
                                  Quote(s->Addr().String()), it->second->DeclRange().String()),
                      s->DeclRange()));
  }
  return diags;
}

vsk::Diagnostics Declarations::addLocals(const LocalsMap* locals) {
  vsk::Diagnostics diags;
  if (!locals) return diags;
  // Each local is added separately, so a clash on one name does not keep out the rest of the
  // block.
  for (const auto& [name, l] : *locals) {
    diags.Extend(addNamed(Locals, name, l, "Duplicate local declaration",
                          "A local named {} was already declared at {}."));
  }
  return diags;
}

vsk::Diagnostics Declarations::addUpstreamInput(std::shared_ptr<const UpstreamInput> u) {
  if (!u) return {};
  return addNamed(UpstreamInputs, u->Name, u, "Duplicate upstream_input declaration",
                  "An upstream_input block named {} was already declared at {}.");
}

vsk::Diagnostics Declarations::addPublishedOutput(std::shared_ptr<const PublishedOutput> o) {
  if (!o) return {};
  return addNamed(PublishedOutputs, o->Name, o, "Duplicate publish_output declaration",
                  "A publish_output block named {} was already declared at {}.");
}

// Going through the add methods gives duplicates across files the same errors as those within one
// file. What is already here wins, so the order in which files are merged decides which
// declaration is kept and which is reported.
vsk::Diagnostics Declarations::merge(const Declarations& other) {
  vsk::Diagnostics diags;
  for (const auto& [_, d] : other.Deployments) diags.Extend(addDeployment(d));
  for (const auto& [_, g] : other.DeploymentGroups) diags.Extend(addDeploymentGroup(g));
  for (const auto& [_, u] : other.UpstreamInputs) diags.Extend(addUpstreamInput(u));
  for (const auto& [_, o] : other.PublishedOutputs) diags.Extend(addPublishedOutput(o));
  for (const auto& [_, t] : other.IdentityTokens) diags.Extend(addIdentityToken(t));
  for (const auto& [_, set] : other.orchestrationRuleSets) {
    for (const auto& r : set) {
      // Sets hold rules by value while the add method takes a shared pointer, so each rule is
      // copied into a temporary one.
      diags.Extend(addOrchestrationRule(std::make_shared<const OrchestrationRule>(r)));
    }
  }
  for (const auto& [_, s] : other.Stores) diags.Extend(addStore(s));
  diags.Extend(addLocals(&other.Locals));
  return diags;
}

}  // namespace zvk::zvdeploycfg
