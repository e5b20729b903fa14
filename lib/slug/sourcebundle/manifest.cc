/*
 * Turns manifestRoot records into JSON text and back. Writing streams through one json::Writer
 * whose error state is checked once at the end. Reading parses the whole text first, then walks it
 * mostly through typed, which settles what absent, null and wrongly typed members mean. The
 * registry and component lists share their code in both directions, and a flag keeps deprecations
 * for the registry list alone. The first failure ends a read, and no partly filled record is
 * returned.
 */
#include "lib/slug/sourcebundle/manifest.h"

#include <strings.h>

#include <charconv>
#include <optional>

#include "lib/json/value.h"
#include "lib/json/writer.h"

namespace zvk::sourcebundle {

namespace {

void writeVersions(json::Writer& w, const std::map<std::string, manifestRegistryVersion>& versions,
                   bool withDeprecation) {
  w.BeginObject();
  for (const auto& [name, v] : versions) {  // std::map: names in byte order
    w.Key(name).BeginObject();
    w.Key("source").String(v.SourceAddr);
    // The key is written for each version, as null when there is no deprecation or the list does
    // not carry them. The reader takes that null as absent, so a missing deprecation survives a
    // round trip as a null pointer.
    w.Key("deprecation");
    if (withDeprecation && v.Deprecation) {
      w.BeginObject();
      w.Key("Version").String(v.Deprecation->Version);
      w.Key("Reason").String(v.Deprecation->Reason);
      w.Key("Link").String(v.Deprecation->Link);
      w.EndObject();
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.EndObject();
}

void writeRegistryList(json::Writer& w, std::string_view key,
                       const std::vector<manifestRegistryMeta>& list, bool withDeprecation) {
  // An empty list leaves out its key altogether. readRegistryList gives an empty vector for a
  // missing key, so nothing is lost on the way back.
  if (list.empty()) return;
  w.Key(key).BeginArray();
  for (const manifestRegistryMeta& r : list) {
    w.BeginObject();
    w.Key("source").String(r.SourceAddr);
    if (!r.Versions.empty()) {
      w.Key("versions");
      writeVersions(w, r.Versions, withDeprecation);
    }
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

// Equal records give equal bytes: versions come out in map order, packages and lists in the order
// the vectors hold them. Reordering a vector therefore changes the text, and with it any checksum
// taken over the manifest.
Result<std::string> marshalManifest(const manifestRoot& m) {
  std::string out;
  json::Writer w(out);
  w.SetIndent("  ");
  w.BeginObject();
  w.Key("zorvane_source_bundle").Uint(m.FormatVersion);
  if (!m.Packages.empty()) {
    w.Key("packages").BeginArray();
    for (const manifestRemotePackage& p : m.Packages) {
      w.BeginObject();
      w.Key("source").String(p.SourceAddr);
      w.Key("local").String(p.LocalDir);
      // Written even when both commit fields are empty, giving an empty object; the fields inside
      // appear only when they have text.
      w.Key("meta").BeginObject();
      if (!p.Meta.GitCommitID.empty()) w.Key("git_commit_id").String(p.Meta.GitCommitID);
      if (!p.Meta.GitCommitMessage.empty()) {
        w.Key("git_commit_message").String(p.Meta.GitCommitMessage);
      }
      w.EndObject();
      w.EndObject();
    }
    w.EndArray();
  }
  writeRegistryList(w, "registry", m.RegistryMeta, true);
  writeRegistryList(w, "components", m.ComponentMeta, false);
  w.EndObject();
  // The calls above do not look at errors one by one, so this check must come before the text is
  // handed out; on failure the text built so far is dropped.
  if (auto st = w.status(); !st) return Fail(st.error());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// The value of the last member of `obj` whose name equals `name` without regard to case.
std::optional<json::Value> member(json::Value obj, std::string_view name) {
  std::optional<json::Value> found;
  for (const json::Value::Member& m : obj.members()) {
    // The sizes are compared first because strncasecmp looks at no more than name.size() bytes:
    // without that test "sources" would match "source". The loop does not stop at a match, which
    // is what lets a later duplicate win.
    if (m.key.size() == name.size() && ::strncasecmp(m.key.data(), name.data(), name.size()) == 0) {
      found = m.value;
    }
  }
  return found;
}

Error typeError(std::string_view what, json::Value v, std::string_view want) {
  return Errorf("cannot read {} from a JSON {}: {} expected", what, json::KindName(v.kind()), want);
}

// A member that must be an object, array or string when present; null reads as absent.
Result<std::optional<json::Value>> typed(json::Value obj, std::string_view name, json::Kind kind,
                                         std::string_view want) {
  // Three outcomes: an error for a wrong kind, an empty optional for absent or null, otherwise the
  // value. The last duplicate is picked before the null test, so {"source":"a","source":null}
  // reads as absent and not as "a".
  std::optional<json::Value> v = member(obj, name);
  if (!v || v->IsNull()) return std::optional<json::Value>();
  if (v->kind() != kind) return Fail(typeError(fmt::format("\"{}\"", name), *v, want));
  return v;
}

// Absent, null and "" all come back as an empty string, so callers cannot tell them apart.
Result<std::string> stringMember(json::Value obj, std::string_view name) {
  Result<std::optional<json::Value>> v = typed(obj, name, json::Kind::kString, "string");
  if (!v) return Fail(v.error());
  if (!*v) return std::string();
  return std::string((*v)->AsString());
}

Result<std::map<std::string, manifestRegistryVersion>> readVersions(json::Value obj,
                                                                    bool withDeprecation) {
  std::map<std::string, manifestRegistryVersion> out;
  Result<std::optional<json::Value>> versions =
      typed(obj, "versions", json::Kind::kObject, "object");
  if (!versions) return Fail(versions.error());
  if (!*versions) return out;
  for (const json::Value::Member& m : (*versions)->members()) {
    manifestRegistryVersion rv;
    // A null version keeps its key with an empty record, so the version still counts as present.
    if (m.value.IsNull()) {
      out[std::string(m.key)] = rv;
      continue;
    }
    if (!m.value.IsObject()) return Fail(typeError("a version", m.value, "object"));
    Result<std::string> src = stringMember(m.value, "source");
    if (!src) return Fail(src.error());
    rv.SourceAddr = std::move(*src);
    if (withDeprecation) {
      Result<std::optional<json::Value>> dep =
          typed(m.value, "deprecation", json::Kind::kObject, "object");
      if (!dep) return Fail(dep.error());
      // An empty object still yields a non-null Deprecation with three empty strings; only null or
      // a missing member leaves the pointer null.
      if (*dep) {
        auto d = std::make_shared<RegistryVersionDeprecation>();
        // Each pair holds a pointer into *d, so the assignment in the loop fills the structure
        // itself. This has to happen before d is moved into the record, where it becomes a pointer
        // to const.
        for (auto [field, name] : {std::pair{&d->Version, "Version"},
                                   std::pair{&d->Reason, "Reason"}, std::pair{&d->Link, "Link"}}) {
          Result<std::string> s = stringMember(**dep, name);
          if (!s) return Fail(s.error());
          *field = std::move(*s);
        }
        rv.Deprecation = std::move(d);
      }
    }
    // Version texts are compared exactly, unlike member names, so keys differing in case stay
    // separate. A repeated key replaces the whole earlier record; the two are not merged.
    out[std::string(m.key)] = std::move(rv);
  }
  return out;
}

Result<std::vector<manifestRegistryMeta>> readRegistryList(json::Value root, std::string_view key,
                                                           bool withDeprecation) {
  std::vector<manifestRegistryMeta> out;
  Result<std::optional<json::Value>> list = typed(root, key, json::Kind::kArray, "array");
  if (!list) return Fail(list.error());
  if (!*list) return out;
  for (json::Value e : (*list)->elements()) {
    manifestRegistryMeta r;
    // A null element skips the reading but is still appended as an empty record, so the vector has
    // as many entries as the JSON array.
    if (!e.IsNull()) {
      if (!e.IsObject())
        return Fail(typeError(fmt::format("an element of \"{}\"", key), e, "object"));
      Result<std::string> src = stringMember(e, "source");
      if (!src) return Fail(src.error());
      r.SourceAddr = std::move(*src);
      auto versions = readVersions(e, withDeprecation);
      if (!versions) return Fail(versions.error());
      r.Versions = std::move(*versions);
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

Result<manifestRoot> unmarshalManifest(std::string_view data) {
  // The manifest nests five levels deep; the bounds keep hostile files from costing much.
  Result<json::Document> doc =
      json::Document::ParseView(data, json::ReadLimits{.max_depth = 32, .max_bytes = 64 << 20});
  if (!doc) return Fail(doc.error());
  json::Value root = doc->root();
  manifestRoot m;
  // A manifest of just null gives the default record: format version 0 and empty lists.
  if (root.IsNull()) return m;
  if (!root.IsObject()) return Fail(typeError("the manifest", root, "object"));

  // Absent and null leave FormatVersion at 0, the same result as a written 0. No version number is
  // refused here, so judging it is left to the caller.
  if (std::optional<json::Value> fv = member(root, "zorvane_source_bundle"); fv && !fv->IsNull()) {
    if (!fv->IsNumber()) return Fail(typeError("\"zorvane_source_bundle\"", *fv, "number"));
    std::string_view text = fv->NumberText();
    // Parsing from the number's text keeps all 64 bits, with no detour through a double. The end
    // test demands that the whole text is used: "1.0" stops at the point and "1e3" at the e, so
    // both fail, as do -1 and values above 18446744073709551615.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), m.FormatVersion);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return Fail(
          Errorf("cannot read \"zorvane_source_bundle\": number {} is not an unsigned "
                 "64-bit integer",
                 text));
    }
  }

  Result<std::optional<json::Value>> pkgs = typed(root, "packages", json::Kind::kArray, "array");
  if (!pkgs) return Fail(pkgs.error());
  if (*pkgs) {
    for (json::Value e : (*pkgs)->elements()) {
      manifestRemotePackage p;
      // As in the registry lists, a null element becomes an empty package and is not dropped.
      if (!e.IsNull()) {
        if (!e.IsObject()) return Fail(typeError("an element of \"packages\"", e, "object"));
        Result<std::string> src = stringMember(e, "source");
        if (!src) return Fail(src.error());
        Result<std::string> local = stringMember(e, "local");
        if (!local) return Fail(local.error());
        p.SourceAddr = std::move(*src);
        p.LocalDir = std::move(*local);
        Result<std::optional<json::Value>> meta = typed(e, "meta", json::Kind::kObject, "object");
        if (!meta) return Fail(meta.error());
        if (*meta) {
          Result<std::string> id = stringMember(**meta, "git_commit_id");
          if (!id) return Fail(id.error());
          Result<std::string> msg = stringMember(**meta, "git_commit_message");
          if (!msg) return Fail(msg.error());
          p.Meta = {std::move(*id), std::move(*msg)};
        }
      }
      m.Packages.push_back(std::move(p));
    }
  }
  auto reg = readRegistryList(root, "registry", true);
  if (!reg) return Fail(reg.error());
  m.RegistryMeta = std::move(*reg);
  auto comp = readRegistryList(root, "components", false);
  if (!comp) return Fail(comp.error());
  m.ComponentMeta = std::move(*comp);
  // The record owns copies of its strings, so it stays valid after the parsed document and the
  // caller's buffer are gone.
  return m;
}

}  // namespace zvk::sourcebundle
