/*
 * Supplies what the module loaders share and turns a finished module into JSON. The directory scan
 * picks the configuration files and puts them in loading order, and the conversion helpers bring
 * parser diagnostics and plain errors into one public list, which can itself be handed on as an
 * error. For the JSON form, ToJSON walks the module's maps and lets small functions per record
 * type write into a single shared writer. A failure on the way is kept in that writer and looked
 * at once, at the end.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "lib/json/nlohmann.h"
#include "lib/json/writer.h"
#include "lib/slug/internal/escapingfs/escapingfs.h"
#include "lib/vsk/zvconfig/zvconfig.h"

namespace zvk::zvconfig {

bool Diagnostics::HasErrors() const {
  for (const Diagnostic& d : *this) {
    if (d.Severity == DiagSeverity::kError) return true;
  }
  return false;
}

// Quotes the first entry in list order, which may be a warning even when an error follows. Three
// entries give "summary: detail (and 2 other messages)".
std::string Diagnostics::Error() const {
  if (empty()) return "no problems";
  const Diagnostic& first = front();
  if (size() == 1) return fmt::format("{}: {}", first.Summary, first.Detail);
  return fmt::format("{}: {} (and {} other messages)", first.Summary, first.Detail, size() - 1);
}

// Warnings alone give no error. Otherwise the full list travels inside the typed error next to its
// short text.
std::optional<zvk::Error> Diagnostics::Err() const {
  if (!HasErrors()) return std::nullopt;
  return zvk::Error::Typed(*this, Error());
}

// The "data." prefix keeps the two kinds apart: a data resource gives "data.foo_bar.x", a managed
// one "foo_bar.x".
std::string Resource::MapKey() const {
  switch (Mode) {
    case ResourceMode::kData:
      return fmt::format("data.{}.{}", Type, Name);
    case ResourceMode::kManaged:
      return fmt::format("{}.{}", Type, Name);
    default:
      return fmt::format("[invalid_mode!].{}.{}", Type, Name);
  }
}

namespace internal {

// An empty result means the name is not a configuration file. No listed ending is the tail of
// another, so their order does not matter: "main.zv.json" matches ".zv.json" and not ".zv".
std::string fileExt(std::string_view name) {
  for (std::string_view ext : {".zv", ".zv.json", ".zvcomponent.vsk", ".zvstack.vsk"}) {
    if (name.ends_with(ext)) return std::string(ext);
  }
  return "";
}

// Both number signs are required in the last case: "#main.zv#" is ignored by it, "#main.zv" is
// not.
bool isIgnoredFile(std::string_view name) {
  return name.starts_with(".") || name.ends_with("~") ||
         (name.starts_with("#") && name.ends_with("#"));
}

std::pair<std::vector<std::string>, vsk::Diagnostics> dirFiles(FS& fs, const std::string& dir) {
  vsk::Diagnostics diags;
  auto entries = fs.ReadDir(dir);
  if (!entries) {
    diags.Append(
        vsk::MakeDiagnostic(vsk::DiagError, "Failed to read directory",
                            fmt::format("Directory {} does not exist or cannot be read.", dir)));
    return {{}, diags};
  }
  std::vector<std::string> primary, override;
  for (const FileInfo& e : *entries) {
    if (e.IsDir()) continue;
    std::string ext = fileExt(e.Name);
    if (ext.empty() || isIgnoredFile(e.Name)) continue;
    // Cutting off the whole extension lets both syntaxes share one test: "main_override.zv" and
    // "main_override.zv.json" both give "main_override".
    std::string_view base = std::string_view(e.Name).substr(0, e.Name.size() - ext.size());
    std::string path = escapingfs::Join(dir, e.Name);
    if (base == "override" || base.ends_with("_override")) {
      override.push_back(std::move(path));
    } else {
      primary.push_back(std::move(path));
    }
  }
  // Overrides go last because the loaders let a later block replace an earlier one. Within each
  // group the order of ReadDir is kept.
  primary.insert(primary.end(), override.begin(), override.end());
  return {primary, diags};
}

// "foo_bar_baz" gives "foo". Without an underscore find returns npos, and substr then takes the
// whole type.
std::string resourceTypeDefaultProviderName(std::string_view type) {
  return std::string(type.substr(0, type.find('_')));
}

// A severity other than error or warning becomes kInvalid. Pos stays unset when the diagnostic has
// no subject, and the JSON then leaves it out.
Diagnostics diagnosticsVSK(const vsk::Diagnostics& diags) {
  Diagnostics out;
  for (const vsk::DiagnosticPtr& d : diags) {
    Diagnostic nd;
    nd.Severity = d->Severity == vsk::DiagError     ? DiagSeverity::kError
                  : d->Severity == vsk::DiagWarning ? DiagSeverity::kWarning
                                                    : DiagSeverity::kInvalid;
    nd.Summary = d->Summary;
    nd.Detail = d->Detail;
    if (d->Subject) nd.Pos = SourcePos{d->Subject->Filename.str(), d->Subject->Start.Line};
    out.push_back(std::move(nd));
  }
  return out;
}

// No error gives an empty list. Otherwise the message becomes the summary and the detail stays
// empty.
Diagnostics diagnosticsError(const std::optional<zvk::Error>& err) {
  if (!err) return {};
  Diagnostic d;
  d.Severity = DiagSeverity::kError;
  d.Summary = err->Message();
  return {d};
}

Module newModule(const std::string& dir) {
  Module m;
  m.Path = dir;
  return m;
}

}  // namespace internal

namespace {

void WritePos(json::Writer& w, const SourcePos& p) {
  w.BeginObject().Key("filename").String(p.Filename).Key("line").Int(p.Line).EndObject();
}

void WriteRef(json::Writer& w, const ProviderRef& r) {
  w.BeginObject().Key("name").String(r.Name);
  if (!r.Alias.empty()) w.Key("alias").String(r.Alias);
  w.EndObject();
}

// An omitempty text member.
void OptString(json::Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}

void WriteVariable(json::Writer& w, const Variable& v) {
  w.BeginObject().Key("name").String(v.Name);
  OptString(w, "type", v.Type);
  OptString(w, "description", v.Description);
  w.Key("default");
  // The member is written in any case, as null when there is no usable default, so a reader has to
  // look at "required" to know whether a value must be given. A failed write is stored in the
  // writer for ToJSON to find.
  if (v.Default) {
    if (auto r = json::WriteValue(w, *v.Default); !r) w.Fail(r.error());
  } else {
    w.Null();
  }
  w.Key("required").Bool(v.Required);
  if (v.Sensitive) w.Key("sensitive").Bool(true);
  OptString(w, "deprecated", v.Deprecated);
  w.Key("pos");
  WritePos(w, v.Pos);
  w.EndObject();
}

void WriteOutput(json::Writer& w, const Output& o) {
  w.BeginObject().Key("name").String(o.Name);
  OptString(w, "description", o.Description);
  if (o.Sensitive) w.Key("sensitive").Bool(true);
  OptString(w, "deprecated", o.Deprecated);
  w.Key("pos");
  WritePos(w, o.Pos);
  OptString(w, "type", o.Type);
  w.EndObject();
}

// Members without content are left out, so a provider known from its use alone is written as {}.
void WriteRequirement(json::Writer& w, const ProviderRequirement& r) {
  w.BeginObject();
  OptString(w, "source", r.Source);
  if (!r.VersionConstraints.empty()) {
    w.Key("version_constraints").BeginArray();
    for (const std::string& c : r.VersionConstraints) w.String(c);
    w.EndArray();
  }
  if (!r.ConfigurationAliases.empty()) {
    w.Key("aliases").BeginArray();
    for (const ProviderRef& a : r.ConfigurationAliases) WriteRef(w, a);
    w.EndArray();
  }
  w.EndObject();
}

void WriteResource(json::Writer& w, const Resource& r) {
  // The mode is written as its number, unlike a diagnostic's severity, which is written as a word.
  w.BeginObject().Key("mode").Int(static_cast<int32_t>(r.Mode));
  w.Key("type").String(r.Type).Key("name").String(r.Name).Key("provider");
  WriteRef(w, r.Provider);
  w.Key("pos");
  WritePos(w, r.Pos);
  w.EndObject();
}

void WriteCall(json::Writer& w, const ModuleCall& c) {
  w.BeginObject().Key("name").String(c.Name).Key("source").String(c.Source);
  OptString(w, "version", c.Version);
  w.Key("pos");
  WritePos(w, c.Pos);
  w.EndObject();
}

void WriteDiagnostic(json::Writer& w, const Diagnostic& d) {
  std::string_view sev = d.Severity == DiagSeverity::kError     ? "error"
                         : d.Severity == DiagSeverity::kWarning ? "warning"
                                                                : "invalid";
  w.BeginObject().Key("severity").String(sev).Key("summary").String(d.Summary);
  OptString(w, "detail", d.Detail);
  if (d.Pos) {
    w.Key("pos");
    WritePos(w, *d.Pos);
  }
  w.EndObject();
}

}  // namespace

// Returns either the complete text or the writer's error. The maps for variables, outputs,
// required providers, resources and module calls appear even when empty, whereas required_core,
// provider_configs and diagnostics are left out.
Result<std::string> ToJSON(const Module& m) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("path").String(m.Path).Key("variables");
  json::WriteSortedMap(w, m.Variables, WriteVariable);
  w.Key("outputs");
  json::WriteSortedMap(w, m.Outputs, WriteOutput);
  if (!m.RequiredCore.empty()) {
    w.Key("required_core").BeginArray();
    for (const std::string& c : m.RequiredCore) w.String(c);
    w.EndArray();
  }
  w.Key("required_providers");
  json::WriteSortedMap(w, m.RequiredProviders, WriteRequirement);
  if (!m.ProviderConfigs.empty()) {
    w.Key("provider_configs");
    json::WriteSortedMap(w, m.ProviderConfigs, WriteRef);
  }
  w.Key("managed_resources");
  json::WriteSortedMap(w, m.ManagedResources, WriteResource);
  w.Key("data_resources");
  json::WriteSortedMap(w, m.DataResources, WriteResource);
  w.Key("module_calls");
  json::WriteSortedMap(w, m.ModuleCalls, WriteCall);
  if (!m.Diagnostics.empty()) {
    w.Key("diagnostics").BeginArray();
    for (const Diagnostic& d : m.Diagnostics) WriteDiagnostic(w, d);
    w.EndArray();
  }
  w.EndObject();
  // Checked before the text is returned, so partly written output is not passed off as a result.
  if (auto st = w.status(); !st) return Fail(st.error());
  return out;
}

}  // namespace zvk::zvconfig
