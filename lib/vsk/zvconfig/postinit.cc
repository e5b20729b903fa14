// After the CLI's init: the providers the dependency lock file selects and the modules the module
// manifest records.
#include <fmt/format.h>
#include <strings.h>

#include <nlohmann/json.hpp>

#include "lib/json/bounded.h"
#include "lib/slug/internal/escapingfs/escapingfs.h"
#include "lib/vsk/vskparse/parser.h"
#include "lib/vsk/vskrecord/vskrecord.h"
#include "lib/vsk/zvconfig/zvconfig.h"

namespace zvk::zvconfig {
namespace {

void add(Configuration& c, DiagSeverity sev, std::string summary, std::string detail) {
  Diagnostic d;
  d.Severity = sev;
  d.Summary = std::move(summary);
  d.Detail = std::move(detail);
  c.Diagnostics.push_back(std::move(d));
}

void loadZVLockFile(FS& fs, const std::string& dir, Configuration& c) {
  std::string path = escapingfs::Join(dir, ".zorvane.lock.vsk");
  auto content = ReadRegularFile(fs, path);
  // A missing file is a warning and any other read failure an error. Either way no providers are
  // recorded, and the caller still goes on to the module manifest.
  if (!content) {
    if (escapingfs::IsNotExist(content.error())) {
      add(c, DiagSeverity::kWarning, "Lock file does not exist",
          fmt::format("Lock file {} does not exist", path));
    } else {
      add(c, DiagSeverity::kError, "Failed to read lock file",
          fmt::format("Failed to read lock file {}: {}", path, content.error().Message()));
    }
    return;
  }
  internal::inspectZVLockFile(*content, path, c);
}

// The member `name` of an object: matched exactly, else without regard to letter case.
const nlohmann::json* member(const nlohmann::json& obj, const char* name) {
  // Callers must pass an object. The exact match comes first, so "Key" wins over "key" when both
  // are present. The pointer refers into obj and lives no longer than it.
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (strcasecmp(it.key().c_str(), name) == 0) return &*it;
  }
  return nullptr;
}

// A text member of a manifest record; null leaves it empty.
Result<std::string> textMember(const nlohmann::json& obj, const char* name) {
  const nlohmann::json* v = member(obj, name);
  // An absent member and a null one both give empty text. A number or another type is an error and
  // is not converted.
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) {
    return Fail(fmt::format("cannot read a {} as the text member {}", v->type_name(), name));
  }
  return v->get<std::string>();
}

Result<void> decodeManifest(std::string_view text, Configuration& c) {
  nlohmann::json doc;
  if (auto r = json::ParseBounded(text, doc); !r) return Fail(r.error());
  // A null document, like a missing or null Modules member, counts as a manifest without modules
  // and not as a failure.
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return Fail(fmt::format("cannot read a {} as the module manifest", doc.type_name()));
  }
  const nlohmann::json* modules = member(doc, "Modules");
  if (modules == nullptr || modules->is_null()) return {};
  if (!modules->is_array()) {
    return Fail(fmt::format("cannot read a {} as the member Modules", modules->type_name()));
  }
  // Records are collected here first, so a bad one halfway through returns an error with c.Modules
  // untouched.
  std::vector<std::pair<std::string, LiveModuleInstance>> records;
  for (const nlohmann::json& rec : *modules) {
    if (rec.is_null()) {
      // A null record becomes an empty key with an empty instance, which the loop at the end then
      // skips.
      records.emplace_back();
      continue;
    }
    if (!rec.is_object()) {
      return Fail(fmt::format("cannot read a {} as a module record", rec.type_name()));
    }
    auto key = textMember(rec, "Key");
    if (!key) return Fail(key.error());
    auto source = textMember(rec, "Source");
    if (!source) return Fail(source.error());
    auto version = textMember(rec, "Version");
    if (!version) return Fail(version.error());
    records.emplace_back(*key, LiveModuleInstance{*source, *version});
  }
  for (auto& [key, inst] : records) {
    // Records without a key are dropped. If a key occurs twice, the later record wins.
    if (!key.empty()) c.Modules[key] = std::move(inst);
  }
  return {};
}

// Looks for modules/modules.json below the data directory and grades read failures as
// loadZVLockFile does.
void loadZVDataDir(FS& fs, const std::string& dir, Configuration& c) {
  std::string path = escapingfs::Join(escapingfs::Join(dir, "modules"), "modules.json");
  auto content = ReadRegularFile(fs, path);
  if (!content) {
    if (escapingfs::IsNotExist(content.error())) {
      add(c, DiagSeverity::kWarning, "Module manifest file does not exist",
          fmt::format("Module manifest file {} does not exist", path));
    } else {
      add(c, DiagSeverity::kError, "Failed to read module manifest",
          fmt::format("Failed to read module manifest {}: {}", path, content.error().Message()));
    }
    return;
  }
  if (auto r = decodeManifest(*content, c); !r) {
    add(c, DiagSeverity::kError, "Failed to parse module manifest",
        fmt::format("Failed to parse module manifest {}: {}", path, r.error().Message()));
  }
}

}  // namespace

namespace internal {

void inspectZVLockFile(std::string_view content, const std::string& filename, Configuration& c) {
  auto parse_failed = [&](const vsk::Diagnostics& d) {
    add(c, DiagSeverity::kError, "Failed to parse lock file",
        fmt::format("Failed to parse lock file {}: {}", filename, d.Error()));
  };
  vsk::vskparse::Parser parser;
  auto [file, diags] = parser.ParseVSK(content, filename);
  // Either parse errors or a missing file end the inspection with one error that carries the
  // parser's text.
  if (diags.HasErrors() || !file) return parse_failed(diags);
  static const vsk::BodySchema kLockFileSchema{{}, {{"provider", {"name"}}}};
  static const vsk::BodySchema kProviderSchema{{{"version", false}}, {}};
  auto [content_, rest, cd] = file->Body->PartialContent(kLockFileSchema);
  if (cd.HasErrors()) return parse_failed(cd);
  for (const auto& b : content_.Blocks) {
    // The label is needed as the provider's key, so a block without one is passed over before
    // Labels[0] is read.
    if (b->Type != "provider" || b->Labels.empty()) continue;
    auto [pc, prest, pd] = b->Body->PartialContent(kProviderSchema);
    // A fault inside one provider block skips that block without a diagnostic; the remaining
    // blocks are still read.
    if (pd.HasErrors()) continue;
    const std::string& label = b->Labels[0];
    auto it = pc.Attributes.find("version");
    // A missing version gets a warning and no entry in Providers.
    if (it == pc.Attributes.end()) {
      add(c, DiagSeverity::kWarning, "Provider missing version",
          fmt::format("Provider {} has no version in lock file", label));
      continue;
    }
    std::string version;
    if (vsk::vskrecord::DecodeExpression(it->second->Expr, nullptr, &version).HasErrors()) continue;
    // A later block with the same label replaces the earlier entry.
    c.Providers[label] = LiveProviderInstance{label, version};
  }
}

}  // namespace internal

// There is no separate failure result: problems end up in the configuration's Diagnostics, those
// of the lock file before those of the manifest. The two parts are independent, so either can be
// filled when the other could not be read, and each comes from its own file system.
Configuration LoadPostInitFromFilesystem(FS& working_fs, const std::string& working_dir,
                                         FS& data_fs, const std::string& data_dir) {
  Configuration c;
  c.Path = working_dir;
  loadZVLockFile(working_fs, working_dir, c);
  loadZVDataDir(data_fs, data_dir, c);
  return c;
}

}  // namespace zvk::zvconfig
