/*
 * Finds the further sources that a stack configuration, component or module refers to, for the
 * bundle builder to follow. The stack and module finders parse the matching files of one directory
 * and hand the blocks listed in their table to examineBlock, which adds each usable `source`
 * address to the Dependencies together with the finder for what it names. The component finder
 * only decides how its directory is implemented and queues it again under the fitting finder. Bad
 * source and version arguments come back as diagnostics, while unreadable files and syntax errors
 * are passed over in silence.
 */
#include "core/components/stacks/stacksources/finders.h"

#include <memory>

#include "core/components/stacks/diagnostics/diagnostics.h"
#include "core/components/stacks/diagnostics/vsk.h"
#include "lib/base/gofmt.h"
#include "lib/dynval/value.h"
#include "lib/pathx/pathx.h"
#include "lib/semver/semver.h"
#include "lib/slug/sourceaddrs/sourceaddrs.h"
#include "lib/vsk/body.h"
#include "lib/vsk/json/public.h"
#include "lib/vsk/vsksyntax/public.h"

namespace zvk::stacksources {

namespace {

using sourcebundle::Diagnostics;

std::shared_ptr<const sourcebundle::Diagnostic> external(vsk::Diagnostic d) {
  return std::make_shared<vskDiagnostic>(std::make_shared<const vsk::Diagnostic>(
      stacks::diagnostics::WithOrigin(std::move(d), "external")));
}

void keepAll(Diagnostics& out, const vsk::Diagnostics& diags) {
  for (const auto& d : diags) out.push_back(external(*d));
}

void keepError(Diagnostics& out, std::string summary, std::string detail,
               const vsk::Range& subject) {
  out.push_back(external(
      vsk::MakeDiagnostic(vsk::DiagError, std::move(summary), std::move(detail), subject)));
}

// A subject range on a whole file, at its start.
vsk::Range fileRange(std::string_view file, vsk::Pos pos) {
  return vsk::Range{vsk::FileName(file), pos, pos};
}

std::string joinSub(std::string_view dir, std::string_view name) {
  // Keeps names at the package root bare: `main.zv`, not `./main.zv`. With `net` as the directory
  // the result is `net/main.zv`.
  if (dir.empty() || dir == ".") return std::string(name);
  return pathx::Join({dir, name});
}

std::string dirName(std::string_view subPath) {
  return subPath.empty() ? std::string(".") : std::string(subPath);
}

const vsk::BodySchema& dependencyBlockBodySchema() {
  // Built at the first call and shared after that. `source` is marked `true` here, yet
  // examineBlock drops the schema's diagnostics and passes over a block without one in silence.
  static const vsk::BodySchema schema{{{"source", true}, {"version", false}}, {}};
  return schema;
}

// The literal string value of an attribute's expression; diagnostics and failures are kept in
// `out` and give none.
std::optional<std::string> literalString(const vsk::Attribute& attr, Diagnostics& out,
                                         std::string_view summary, std::string_view detail) {
  auto [value, diags] = attr.Expr->Value(nullptr);
  keepAll(out, diags);
  // Warnings alone do not stop here; they are kept and the value is still used.
  if (diags.HasErrors()) return std::nullopt;
  // Unknown and null are ruled out before the type, and AsString is reached only for a real
  // string: `source = 5` ends in the caller's summary and detail.
  if (!value.IsKnown() || value.IsNull() || !(value.Type() == dynval::Type::String())) {
    keepError(out, std::string(summary), std::string(detail), attr.Expr->Range());
    return std::nullopt;
  }
  return value.AsString();
}

// Records the dependency that one block declares. A block with a bad `source` or `version` adds
// nothing to `deps`, so an unusable constraint is not quietly widened to all versions.
void examineBlock(const vsk::Block& block, const std::string& file, const vskDependencyBlock& kind,
                  sourcebundle::Dependencies& deps, Diagnostics& out) {
  auto [content, remain, ignored] = block.Body->PartialContent(dependencyBlockBodySchema());
  (void)remain;
  (void)ignored;
  auto src_it = content.Attributes.find("source");
  if (src_it == content.Attributes.end()) return;
  const vsk::Attribute& src_attr = *src_it->second;
  auto text = literalString(src_attr, out, "Invalid source address",
                            "A source address must be a literal string.");
  if (!text) return;
  auto addr = sourceaddrs::ParseSource(*text);
  if (!addr) {
    keepError(
        out, "Invalid source address",
        fmt::format("Cannot use {} as a source address: {}.", Quote(*text), addr.error().Message()),
        src_attr.Expr->Range());
    return;
  }
  semver::Set allowed = semver::Set::All();
  if (auto ver_it = content.Attributes.find("version"); ver_it != content.Attributes.end()) {
    const vsk::Attribute& ver_attr = *ver_it->second;
    if (!sourceaddrs::SupportsVersionConstraints(*addr)) {
      keepError(out, "Invalid version constraints",
                fmt::format("Cannot specify version constraints for {}: only module registry "
                            "packages can have version constraints.",
                            Quote(sourceaddrs::String(*addr))),
                ver_attr.Expr->Range());
      return;
    }
    auto ver = literalString(ver_attr, out, "Invalid version constraints",
                             "Version consraints must be given as a literal string.");
    if (!ver) return;
    auto set = semver::ParseConstraints(*ver);
    if (!set) {
      keepError(out, "Invalid version constraints",
                fmt::format("Cannot use {} as version constraints: {}.", Quote(*ver),
                            set.error().Message()),
                ver_attr.Expr->Range());
      return;
    }
    allowed = *set;
  }
  // Each kind of address has its own Add method; the allowed versions go only to registry and
  // component sources, while the finder goes to all of them.
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, sourceaddrs::LocalSource>) {
          // The path is taken relative to the file's directory within the package. In
          // `net/main.zv`, `../dns` becomes `dns` and is accepted, while `../../dns` becomes
          // `../dns` and is refused. Testing for `../` with its slash leaves names such as `..dns`
          // alone.
          const std::string joined =
              pathx::Clean(pathx::Join({pathx::Dir(file), a.RelativePath()}));
          if (joined == ".." || joined.starts_with("../") || pathx::IsAbs(joined)) {
            keepError(out, "Invalid source address",
                      fmt::format("The relative path {} escapes from the current source package.",
                                  Quote(a.RelativePath())),
                      src_attr.Expr->Range());
            return;
          }
          deps.AddLocalSource(a, kind.depFinder);
        } else if constexpr (std::is_same_v<T, sourceaddrs::RemoteSource>) {
          deps.AddRemoteSource(a, kind.depFinder);
        } else if constexpr (std::is_same_v<T, sourceaddrs::RegistrySource>) {
          deps.AddRegistrySource(a, allowed, kind.depFinder);
        } else {
          deps.AddComponentSource(a, allowed, kind.depFinder);
        }
      },
      *addr);
}

// Maps the block types of a stack configuration to their labels and to the finder for what their
// `source` names. An embedded `stack` is examined as a stack configuration again; `removed` has no
// label, but its source is examined as a component like that of `component`.
const vskDependencyBlocks& stackBlocks() {
  static const vskDependencyBlocks blocks{
      {"stack", {{"name"}, std::make_shared<StackConfigDependencyFinder>()}},
      {"component", {{"name"}, std::make_shared<ComponentDependencyFinder>()}},
      {"removed", {{}, std::make_shared<ComponentDependencyFinder>()}},
  };
  return blocks;
}

// Modules call modules, so the finder is of the same type that uses this table, and nested calls
// are followed level by level.
const vskDependencyBlocks& moduleBlocks() {
  static const vskDependencyBlocks blocks{
      {"module", {{"name"}, std::make_shared<ZVModuleDependencyFinder>()}},
  };
  return blocks;
}

}  // namespace

sourcebundle::DiagDescription vskDiagnostic::Description() const {
  return {diag->Summary, diag->Detail};
}

sourcebundle::DiagSeverity vskDiagnostic::Severity() const {
  return stacks::diagnostics::vskSeverity(diag->Severity);
}

// Carries over only the start of each range; the rest of the SourceRange stays value-initialised.
// An absent range becomes a null pointer.
sourcebundle::DiagSource vskDiagnostic::Source() const {
  auto conv =
      [](const std::optional<vsk::Range>& r) -> std::shared_ptr<const sourcebundle::SourceRange> {
    if (!r) return nullptr;
    return std::make_shared<const sourcebundle::SourceRange>(sourcebundle::SourceRange{
        r->Filename.str(), {r->Start.Line, r->Start.Column, r->Start.Byte}, {}});
  };
  return {conv(diag->Subject), conv(diag->Context)};
}

std::vector<std::string> findSourceFiles(const sourcebundle::FS& fsys, std::string_view subDir,
                                         std::string_view ext) {
  const std::string json_suffix = std::string(ext) + ".json";
  // `.zv` is a native suffix as it stands, while other extensions need `.vsk`: `.zvcomponent`
  // matches `a.zvcomponent.vsk` and `a.zvcomponent.json`, `.zv` matches `a.zv` and `a.zv.json`.
  const std::string native_suffix = ext == ".zv" ? std::string(ext) : std::string(ext) + ".vsk";
  std::vector<std::string> out;
  auto entries = fsys.ReadDir(dirName(subDir));
  // A directory that cannot be read looks like one without source files.
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.IsDir) continue;
    if (e.Name.ends_with(native_suffix) || e.Name.ends_with(json_suffix)) {
      out.push_back(joinSub(subDir, e.Name));
    }
  }
  return out;
}

sourcebundle::Diagnostics findDependenciesInFiles(const sourcebundle::FS& fsys,
                                                  const std::vector<std::string>& files,
                                                  const vskDependencyBlocks& blockTypes,
                                                  sourcebundle::Dependencies& deps) {
  // Only the wanted block types are in the schema; PartialContent leaves all else in the file to
  // `remain`, which is not used.
  vsk::BodySchema schema;
  for (const auto& [type, kind] : blockTypes) schema.Blocks.push_back({type, kind.labelNames});
  Diagnostics out;
  for (const std::string& file : files) {
    auto src = fsys.ReadFile(file);
    if (!src) continue;
    std::shared_ptr<vsk::File> parsed;
    // Only the file is taken from either parser's result, not its diagnostics. A file with syntax
    // errors can therefore still yield blocks, provided the parser gives a body.
    if (file.ends_with(".json")) {
      parsed = vsk::json::ParseWithStartPos(*src, file, vsk::InitialPos).first;
    } else {
      parsed = vsk::vsksyntax::ParseConfig(*src, file, vsk::InitialPos).first;
    }
    if (!parsed || !parsed->Body) continue;
    auto [content, remain, ignored] = parsed->Body->PartialContent(schema);
    (void)remain;
    (void)ignored;
    for (const auto& block : content.Blocks) {
      auto kind = blockTypes.find(block->Type);
      if (kind == blockTypes.end()) continue;
      examineBlock(*block, file, kind->second, deps, out);
    }
  }
  return out;
}

sourcebundle::Diagnostics findConfigFilesAndDependencies(const sourcebundle::FS& fsys,
                                                         std::string_view subDir,
                                                         std::string_view ext,
                                                         const vskDependencyBlocks& blockTypes,
                                                         sourcebundle::Dependencies& deps) {
  return findDependenciesInFiles(fsys, findSourceFiles(fsys, subDir, ext), blockTypes, deps);
}

sourcebundle::Diagnostics StackConfigDependencyFinder::FindDependencies(
    const sourcebundle::FS& fsys, std::string_view subPath,
    sourcebundle::Dependencies& deps) const {
  return findConfigFilesAndDependencies(fsys, subPath, ".zvcomponent", stackBlocks(), deps);
}

sourcebundle::Diagnostics ZVModuleDependencyFinder::FindDependencies(
    const sourcebundle::FS& fsys, std::string_view subPath,
    sourcebundle::Dependencies& deps) const {
  return findConfigFilesAndDependencies(fsys, subPath, ".zv", moduleBlocks(), deps);
}

// Opens no file: it looks at the names in the directory and queues the same directory again, under
// the finder for its implementation. A directory with neither kind of file gives no dependency and
// no diagnostic.
sourcebundle::Diagnostics ComponentDependencyFinder::FindDependencies(
    const sourcebundle::FS& fsys, std::string_view subPath,
    sourcebundle::Dependencies& deps) const {
  auto entries = fsys.ReadDir(dirName(subPath));
  if (!entries) return {};
  int language = 0, kit = 0;
  for (const auto& e : *entries) {
    if (e.IsDir) continue;
    if (e.Name.ends_with(".zv") || e.Name.ends_with(".zv.json")) ++language;
    if (e.Name == "plaxor.json") ++kit;
  }
  // `./` stands for the directory being examined, so the next finder looks at the same files.
  auto here = sourceaddrs::ParseLocalSource("./");
  if (language > 0 && kit > 0) {
    Diagnostics out;
    keepError(out, "Ambiguous module implementation",
              "The given module contains both Zorvane language source files and a Plaxor "
              "configuration file.\n\nA component must be implemented either directly as a "
              "Zorvane module or as a Plaxor project that compiles to one, but cannot be both.",
              fileRange(subPath, vsk::Pos{}));
    return out;
  }
  if (!here) return {};
  if (language > 0) deps.AddLocalSource(*here, std::make_shared<ZVModuleDependencyFinder>());
  if (kit > 0) deps.AddLocalSource(*here, std::make_shared<PlaxorAppDependencyFinder>());
  return {};
}

// Reads nothing and adds nothing: the component finder queues this one only where it saw
// `plaxor.json`, and that alone is the error.
sourcebundle::Diagnostics PlaxorAppDependencyFinder::FindDependencies(
    const sourcebundle::FS&, std::string_view subPath, sourcebundle::Dependencies&) const {
  Diagnostics out;
  keepError(out, "Plaxor applications are not supported",
            "A component's implementation must be a module written directly in the Zorvane "
            "language.\n\nIf you're interested in implementing components using Plaxor, please "
            "contact us and let us know more about your goals.",
            fileRange(joinSub(subPath, "plaxor.json"), vsk::InitialPos));
  return out;
}

}  // namespace zvk::stacksources
