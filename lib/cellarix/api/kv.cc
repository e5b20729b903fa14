/*
 * Reads and writes key-value secrets through the client's Logical operations, for a plain store
 * (KVv1) and a versioned one (KVv2). KVv2 requests go to "mount/segment/path", where the segment
 * picks secret data, metadata or an operation on versions. Replies pass through the extract
 * helpers, which split the payload from the version metadata and keep the raw reply. Patch and
 * Rollback are built from the simpler calls: they read first where needed, then Put with the
 * version they saw, so that a write made in between can be detected. A missing secret is reported
 * by wrapping ErrSecretNotFound, which readThenWrite relies on to recognise it.
 */
#include "lib/cellarix/api/kv.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>

#include "lib/base/gofmt.h"
#include "lib/cellarix/api/logical.h"

namespace zvk::cellarix::api {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// The names appear in error texts. Both callers rule out null and objects beforehand, so the
// default branch is not reached from them.
std::string KindName(const FreeValue& v) {
  switch (v.kind()) {
    case json::Kind::kBool:
      return "bool";
    case json::Kind::kNumber:
      return "json.Number";
    case json::Kind::kString:
      return "string";
    case json::Kind::kArray:
      return "[]interface {}";
    default:
      return "<nil>";
  }
}

// For error texts: a value that cannot be serialized shows as "?" and does not hide the error
// being reported.
std::string Literal(const FreeValue& v) {
  auto text = v.Marshal();
  return text ? *text : "?";
}

// The members of an object as a map.
FreeMap MembersOf(const FreeValue& v) {
  FreeMap m;
  for (auto& [k, e] : v.Members()) m.emplace(std::string(k), e);
  return m;
}

// The object `data` as a document, decoded into `out`.
template <class T>
Result<void> DecodeMap(const FreeMap& data, T& out) {
  auto text = FreeValue::Object({data.begin(), data.end()}).Marshal();
  if (!text) return Fail(Errorf("error setting up decoder for API response: {}", text.error()));
  return DecodeJSONText(std::move(*text), out);
}

// Serves both reply shapes. A read nests the version fields under "metadata", while a write puts
// them directly in the data. No data, or a null "metadata", gives an empty optional, which is a
// success and not an error.
Result<std::optional<KVVersionMetadata>> extractVersionMetadata(const Secret& s) {
  if (!s.Data) return std::optional<KVVersionMetadata>();
  // Stays in use when there is no "metadata" member: the whole data object is then decoded as the
  // version fields.
  FreeMap meta = *s.Data;
  if (auto it = s.Data->find("metadata"); it != s.Data->end()) {
    if (it->second.kind() == json::Kind::kNull) return std::optional<KVVersionMetadata>();
    if (!it->second.IsObject()) {
      return Fail(fmt::format("unexpected type for 'metadata' element: {} ({})",
                              KindName(it->second), Literal(it->second)));
    }
    meta = MembersOf(it->second);
  }
  KVVersionMetadata out;
  if (auto d = DecodeMap(meta, out); !d) {
    return Fail(
        Errorf("error decoding metadata from API response into VersionMetadata: {}", d.error()));
  }
  return std::optional<KVVersionMetadata>(out);
}

Result<KVSecret> extractDataAndVersionMetadata(const std::optional<Secret>& s) {
  KVSecret out;
  // Stored before the early return, so Raw reflects the reply even when there is no data to
  // unpack.
  out.Raw = s;
  if (!s || !s->Data) return out;
  auto data = s->Data->find("data");
  if (data == s->Data->end()) return Fail("missing expected 'data' element");
  // A null "data" is accepted and leaves out.Data unset, with version metadata still extracted. A
  // "data" element that is absent altogether is an error.
  if (data->second.kind() != json::Kind::kNull) {
    if (!data->second.IsObject()) {
      return Fail(fmt::format("unexpected type for 'data' element: {} ({})", KindName(data->second),
                              Literal(data->second)));
    }
    out.Data = MembersOf(data->second);
  }
  auto meta = extractVersionMetadata(*s);
  if (!meta) return Fail(meta.error());
  out.VersionMetadata = *meta;
  if (out.Data) {
    if (auto cm = out.Data->find("custom_metadata");
        cm != out.Data->end() && cm->second.IsObject()) {
      out.CustomMetadata = MembersOf(cm->second);
    }
  }
  if (!out.CustomMetadata) {
    if (auto m = s->Data->find("metadata"); m != s->Data->end() && m->second.IsObject()) {
      if (auto cm = m->second.Find("custom_metadata"); cm.IsObject()) {
        out.CustomMetadata = MembersOf(cm);
      }
    }
  }
  return out;
}

// The answer of a write: version metadata and custom metadata in its data, no secret data.
Result<KVSecret> extractWriteResult(const Secret& s) {
  KVSecret out;
  out.Raw = s;
  auto meta = extractVersionMetadata(s);
  if (!meta) return Fail(meta.error());
  out.VersionMetadata = *meta;
  if (s.Data) {
    if (auto cm = s.Data->find("custom_metadata"); cm != s.Data->end() && cm->second.IsObject()) {
      out.CustomMetadata = MembersOf(cm->second);
    }
  }
  return out;
}

// The version endpoints differ in the form they are sent: DeleteVersions passes text, giving
// ["1","2"], and writeVersions passes numbers, giving [1,2].
FreeValue IntList(const std::vector<std::int64_t>& versions, bool as_text) {
  std::vector<FreeValue> out;
  for (std::int64_t v : versions) {
    out.push_back(as_text ? JSONString(std::to_string(v)) : JSONInt(v));
  }
  return FreeValue::Array(std::move(out));
}

}  // namespace

// Checks the fixed positions of "2024-01-02T03:04:05" first, then an optional fraction, then a
// mandatory zone. Empty text is not an error: it gives a default KVTime, which stands for "no
// time".
Result<KVTime> ParseRFC3339(std::string_view s) {
  KVTime t;
  if (s.empty()) return t;
  auto bad = [&] { return Fail(fmt::format("parsing time \"{}\" as RFC 3339: cannot parse", s)); };
  auto num = [&](std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    auto [p, ec] = std::from_chars(s.data() + at, s.data() + at + n, out);
    // The pointer check makes the field use its full width; from_chars alone would accept "1x" as
    // 1.
    return ec == std::errc() && p == s.data() + at + n;
  };
  int y, mo, d, h, mi, sec;
  // Nineteen characters of date and time plus at least one for the zone make 20. The length test
  // comes first, so the fixed indexes here and s[19] below are in range.
  if (s.size() < 20 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, mi) || s[16] != ':' || !num(17, 2, sec)) {
    return bad();
  }
  std::size_t at = 19;
  std::int64_t frac = 0;
  if (s[at] == '.') {
    int digits = 0;
    for (++at; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at, ++digits) {
      // Digits past the ninth are consumed but dropped, which truncates to nanoseconds and keeps
      // `frac` from overflowing.
      if (digits < 9) frac = frac * 10 + (s[at] - '0');
    }
    if (digits == 0) return bad();
    // Scales a short fraction up to nanoseconds: ".5" has one digit, so 5 is multiplied by ten
    // eight times to give 500000000.
    for (; digits < 9; ++digits) frac *= 10;
  }
  int offset = 0;
  // Nothing to compute for UTC, as the offset stays 0. The zone has to be the last thing in the
  // text, here and in the numeric form.
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z') && at + 1 == s.size()) {
  } else if (at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && s[at + 3] == ':') {
    int oh, om;
    if (!num(at + 1, 2, oh) || !num(at + 4, 2, om)) return bad();
    // The offset is how far local time runs ahead of UTC, so it is subtracted later. "+02:00"
    // gives 7200, which turns 12:00 into 10:00 UTC.
    offset = (s[at] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  // A second of 60 is allowed for leap seconds; timegm carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return bad();
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC. mktime would apply the machine's own time zone and shift the
  // result.
  const std::time_t secs = timegm(&tm) - offset;
  // The cast is needed because the clock's tick may be coarser than a nanosecond; finer digits are
  // then cut off.
  t.Time = system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(secs) + nanoseconds(frac)));
  return t;
}

// JSON null and empty text both reset the value to the default time. On failure the value keeps
// what it held, because the assignment follows the checks.
Result<void> KVTime::DecodeJSON(json::Value v) {
  if (v.IsNull()) {
    *this = KVTime{};
    return {};
  }
  if (!v.IsString()) return Fail("expected a time as RFC 3339 text");
  auto t = ParseRFC3339(v.AsString());
  if (!t) return Fail(t.error());
  *this = *t;
  return {};
}

// The returned function owns its key and value and hands out copies, so one option can be
// evaluated repeatedly or used for several calls.
KVOption WithOption(std::string key, FreeValue value) {
  return [key = std::move(key), value = std::move(value)] { return std::pair{key, value}; };
}

// `version` is the version the caller believes is current. readThenWrite and Rollback fill it from
// the metadata they have just read.
KVOption WithCheckAndSet(std::int64_t version) { return WithOption("cas", JSONInt(version)); }

// The client must already be owned by a shared_ptr, or shared_from_this throws. The api:: prefix
// is needed because inside Client the plain name means this method.
api::KVv1 Client::KVv1(std::string mount) {
  return api::KVv1(shared_from_this(), std::move(mount));
}
api::KVv2 Client::KVv2(std::string mount) {
  return api::KVv2(shared_from_this(), std::move(mount));
}

Result<KVSecret> KVv1::Get(const Context& ctx, const std::string& path) {
  const std::string p = mount_ + "/" + path;
  SecretResult r = c_->Logical().ReadWithContext(ctx, p);
  if (r.err) return Fail(Errorf("error encountered while reading secret at {}: {}", p, *r.err));
  if (!r.secret) return Fail(Errorf("{}: at {}", ErrSecretNotFound, p));
  KVSecret out;
  // There is no envelope here: the reply's data is the secret itself, so neither version nor
  // custom metadata is filled in.
  if (r.secret->Data) out.Data = *r.secret->Data;
  out.Raw = r.secret;
  return out;
}

Result<void> KVv1::Put(const Context& ctx, const std::string& path, const FreeMap& data) {
  const std::string p = mount_ + "/" + path;
  SecretResult r = c_->Logical().WriteWithContext(ctx, p, data);
  if (r.err) return Fail(Errorf("error writing secret to {}: {}", p, *r.err));
  return {};
}

Result<void> KVv1::Delete(const Context& ctx, const std::string& path) {
  const std::string p = mount_ + "/" + path;
  SecretResult r = c_->Logical().DeleteWithContext(ctx, p);
  if (r.err) return Fail(Errorf("error deleting secret at {}: {}", p, *r.err));
  return {};
}

// Mount "kv", segment "data" and path "app/db" give "kv/data/app/db". The parts are joined as they
// are, without escaping or trimming slashes.
std::string KVv2::Path(std::string_view segment, const std::string& path) const {
  return fmt::format("{}/{}/{}", mount_, segment, path);
}

// Success does not guarantee a payload: when the reply's "data" is null, the result has metadata
// but no Data, so callers test Data before using it.
Result<KVSecret> KVv2::Get(const Context& ctx, const std::string& path) {
  const std::string p = Path("data", path);
  SecretResult r = c_->Logical().ReadWithContext(ctx, p);
  if (r.err) return Fail(Errorf("error encountered while reading secret at {}: {}", p, *r.err));
  if (!r.secret) return Fail(Errorf("{}: at {}", ErrSecretNotFound, p));
  return extractDataAndVersionMetadata(r.secret);
}

Result<KVSecret> KVv2::GetVersion(const Context& ctx, const std::string& path,
                                  std::int64_t version) {
  const std::string p = Path("data", path);
  // The version travels as a request parameter and the path is the same one Get uses. Rollback
  // depends on this to read an old version.
  SecretResult r = c_->Logical().ReadWithDataWithContext(
      ctx, p, url::Values{{"version", {std::to_string(version)}}});
  if (r.err) return Fail(*r.err);
  if (!r.secret) {
    return Fail(Errorf("{}: for version {} at {}", ErrSecretNotFound, version, p));
  }
  return extractDataAndVersionMetadata(r.secret);
}

Result<KVMetadata> KVv2::GetMetadata(const Context& ctx, const std::string& path) {
  const std::string p = Path("metadata", path);
  SecretResult r = c_->Logical().ReadWithContext(ctx, p);
  if (r.err) return Fail(*r.err);
  if (!r.secret || !r.secret->Data) {
    return Fail(Errorf("{}: no metadata at {}", ErrSecretNotFound, p));
  }
  KVMetadata out;
  if (auto d = DecodeMap(*r.secret->Data, out); !d) {
    return Fail(Errorf("error decoding metadata from API response into KVMetadata: {}", d.error()));
  }
  // Each version's number is taken from its map key, such as "3", and copied into the entry so
  // that it still has it once outside the map.
  for (auto& [key, meta] : out.VersionMetadata) {
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(key.data(), key.data() + key.size(), v);
    // Both tests are needed: the first catches text with no leading number or one too large, the
    // second catches trailing characters as in "3a". One bad key fails the whole call.
    if (ec != std::errc() || ptr != key.data() + key.size()) {
      return Fail(
          Errorf("error converting version {} to integer: {}", key, zvk::Error("invalid syntax")));
    }
    meta.Version = v;
  }
  out.Raw = r.secret;
  return out;
}

Result<std::vector<KVVersionMetadata>> KVv2::GetVersionsAsList(const Context& ctx,
                                                               const std::string& path) {
  auto meta = GetMetadata(ctx, path);
  if (!meta) return Fail(meta.error());
  std::vector<KVVersionMetadata> out;
  for (auto& [k, v] : meta->VersionMetadata) out.push_back(v);
  // Sorting by number is needed because the map is keyed by text, where "10" comes before "2".
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.Version < b.Version; });
  return out;
}

Result<KVSecret> KVv2::Put(const Context& ctx, const std::string& path, const FreeMap& data,
                           const std::vector<KVOption>& opts) {
  const std::string p = Path("data", path);
  // The secret is nested under "data" so that its keys cannot collide with "options" beside it.
  FreeMap body{{"data", FreeValue::Object({data.begin(), data.end()})}};
  if (!opts.empty()) {
    FreeMap options;
    for (const KVOption& o : opts) {
      auto [k, v] = o();
      // Assignment lets a later option replace an earlier one with the same key.
      options[k] = std::move(v);
    }
    body.emplace("options", FreeValue::Object({options.begin(), options.end()}));
  }
  SecretResult r = c_->Logical().WriteWithContext(ctx, p, body);
  if (r.err) return Fail(Errorf("error writing secret to {}: {}", p, *r.err));
  // A reply without a secret counts as a failure, since the new version's metadata is taken from
  // it.
  if (!r.secret) return Fail(Errorf("{}: after writing to {}", ErrSecretNotFound, p));
  return extractWriteResult(*r.secret);
}

// Sends all four fields whatever their values, so fields left at their defaults are transmitted
// too. PatchMetadata sends just those that were set.
Result<void> KVv2::PutMetadata(const Context& ctx, const std::string& path,
                               const KVMetadataPutInput& in) {
  const std::string p = Path("metadata", path);
  FreeMap body{
      {"max_versions", JSONInt(in.MaxVersions)},
      {"delete_version_after", JSONString(FormatDuration(in.DeleteVersionAfter))},
      {"cas_required", JSONBool(in.CASRequired)},
      {"custom_metadata", FreeValue::Object({in.CustomMetadata.begin(), in.CustomMetadata.end()})}};
  SecretResult r = c_->Logical().WriteWithContext(ctx, p, body);
  if (r.err) return Fail(Errorf("error writing secret metadata to {}: {}", p, *r.err));
  return {};
}

Result<void> KVv2::PatchMetadata(const Context& ctx, const std::string& path,
                                 const KVMetadataPatchInput& in) {
  const std::string p = Path("metadata", path);
  FreeMap body;
  if (in.MaxVersions) body.emplace("max_versions", JSONInt(*in.MaxVersions));
  if (in.DeleteVersionAfter) {
    body.emplace("delete_version_after", JSONString(FormatDuration(*in.DeleteVersionAfter)));
  }
  if (in.CASRequired) body.emplace("cas_required", JSONBool(*in.CASRequired));
  // Three cases: unset leaves the field out, so it is not changed; an empty map is sent as null,
  // which in a JSON merge patch removes the member; a filled map is sent as an object. An empty
  // object would change nothing under merge rules.
  if (in.CustomMetadata) {
    body.emplace("custom_metadata",
                 in.CustomMetadata->empty()
                     ? *FreeValue::Parse("null")
                     : FreeValue::Object({in.CustomMetadata->begin(), in.CustomMetadata->end()}));
  }
  SecretResult r = c_->Logical().JSONMergePatch(ctx, p, body);
  if (r.err) return Fail(Errorf("error patching metadata at {}: {}", p, *r.err));
  return {};
}

// Uses a merge patch unless the "method" option says "rw". The options accompany the merge patch,
// while the read-then-write route takes none of them and sets its own version check.
Result<KVSecret> KVv2::Patch(const Context& ctx, const std::string& path, const FreeMap& data,
                             const std::vector<KVOption>& opts) {
  FreeMap options;
  for (const KVOption& o : opts) {
    auto [k, v] = o();
    options[k] = v;
  }
  bool rw = false;
  if (auto m = options.find("method"); m != options.end()) {
    if (!m->second.IsString()) {
      return Fail(
          "unsupported type provided for option value; value for patch method should be "
          "string \"rw\" or \"patch\"");
    }
    if (m->second.AsString() == "rw") {
      rw = true;
    } else if (m->second.AsString() != "patch") {
      return Fail(
          fmt::format("unsupported patch method provided; value for patch method should "
                      "be string \"rw\" or \"patch\""));
    }
  }
  auto out = rw ? readThenWrite(ctx, path, data) : mergePatch(ctx, path, data, options);
  if (!out) return Fail(Errorf("unable to perform patch: {}", out.error()));
  // mergePatch returns an empty KVSecret when the reply holds no secret; the missing Raw is how
  // that case is turned into an error here.
  if (!out->Raw) return Fail(fmt::format("no secret was written to {}", path));
  return out;
}

Result<KVSecret> KVv2::mergePatch(const Context& ctx, const std::string& path, const FreeMap& data,
                                  const FreeMap& options) {
  const std::string p = Path("data", path);
  FreeMap body{{"data", FreeValue::Object({data.begin(), data.end()})},
               {"options", FreeValue::Object({options.begin(), options.end()})}};
  SecretResult r = c_->Logical().JSONMergePatch(ctx, p, body);
  if (r.err) {
    const ResponseError* re = r.err->As<ResponseError>();
    // Code 0 means the error did not come from an HTTP reply, for instance a failed connection,
    // and it takes the general error return below.
    const int code = re != nullptr ? re->StatusCode : 0;
    if (code == 403) {
      return Fail(
          Errorf("received 403 from Cellarix server; please ensure that token's policy "
                 "grants the 'patch' capability: {}",
                 *r.err));
    }
    if (code == 404) return Fail(Errorf("{}: at {}", ErrSecretNotFound, p));
    // A 405 means the server does not accept the patch method on this path, so the same change is
    // made by reading and writing back.
    if (code == 405) return readThenWrite(ctx, path, data);
    return Fail(Errorf("error performing merge patch to {}: {}", p, *r.err));
  }
  if (!r.secret) return KVSecret{};
  return extractWriteResult(*r.secret);
}

// Emulates a patch with two requests. The secret has to exist with both data and version metadata:
// the data is the base for the merge, and the version guards the write.
Result<KVSecret> KVv2::readThenWrite(const Context& ctx, const std::string& path,
                                     const FreeMap& data) {
  auto existing = Get(ctx, path);
  if (!existing) {
    if (existing.error().Is(ErrSecretNotFound)) return Fail(existing.error());
    return Fail(Errorf("error reading secret at {}: {}", path, existing.error()));
  }
  if (!existing->Data) return Fail(Errorf("{}: at {}", ErrSecretNotFound, path));
  if (!existing->VersionMetadata) {
    return Fail(
        fmt::format("no metadata found at {}; patch can only be used on existing data", path));
  }
  FreeMap merged = *existing->Data;
  // The merge covers the top level, and a given key replaces the old value whole. Existing {a:1,
  // b:{x:1}} with {b:{y:2}} becomes {a:1, b:{y:2}}.
  for (const auto& [k, v] : data) merged[k] = v;
  // Sending the version just read as "cas" ties the write to the data that was merged, so an
  // update made in between is not silently overwritten.
  return Put(ctx, path, merged, {WithCheckAndSet(existing->VersionMetadata->Version)});
}

// Works on the data path and names no version; DeleteVersions takes explicit versions, and
// DeleteMetadata addresses the metadata path.
Result<void> KVv2::Delete(const Context& ctx, const std::string& path) {
  const std::string p = Path("data", path);
  SecretResult r = c_->Logical().DeleteWithContext(ctx, p);
  if (r.err) return Fail(Errorf("error deleting secret at {}: {}", p, *r.err));
  return {};
}

Result<void> KVv2::DeleteVersions(const Context& ctx, const std::string& path,
                                  const std::vector<std::int64_t>& versions) {
  // With nothing to delete, no request is made and the call succeeds.
  if (versions.empty()) return {};
  const std::string p = Path("delete", path);
  SecretResult r =
      c_->Logical().WriteWithContext(ctx, p, FreeMap{{"versions", IntList(versions, true)}});
  if (r.err) return Fail(Errorf("error deleting secret at {}: {}", p, *r.err));
  return {};
}

Result<void> KVv2::DeleteMetadata(const Context& ctx, const std::string& path) {
  const std::string p = Path("metadata", path);
  SecretResult r = c_->Logical().DeleteWithContext(ctx, p);
  if (r.err) return Fail(Errorf("error deleting secret metadata at {}: {}", p, *r.err));
  return {};
}

Result<void> KVv2::Undelete(const Context& ctx, const std::string& path,
                            const std::vector<std::int64_t>& versions) {
  return writeVersions(ctx, "undelete", path, versions, "error undeleting secret metadata at");
}

Result<void> KVv2::Destroy(const Context& ctx, const std::string& path,
                           const std::vector<std::int64_t>& versions) {
  return writeVersions(ctx, "destroy", path, versions, "error destroying secret metadata at");
}

// Shared by Undelete and Destroy, which differ in the path segment and the error prefix. An empty
// list is still sent, unlike in DeleteVersions.
Result<void> KVv2::writeVersions(const Context& ctx, std::string_view segment,
                                 const std::string& path, const std::vector<std::int64_t>& versions,
                                 std::string_view failure) {
  const std::string p = Path(segment, path);
  SecretResult r =
      c_->Logical().WriteWithContext(ctx, p, FreeMap{{"versions", IntList(versions, false)}});
  if (r.err) return Fail(Errorf("{} {}: {}", failure, p, *r.err));
  return {};
}

// Writes the old content again as a new write on top of the current version. With version 5
// current and to_version 2, the data of version 2 is put with "cas" 5.
Result<KVSecret> KVv2::Rollback(const Context& ctx, const std::string& path,
                                std::int64_t to_version) {
  // The current version is read before the target, so a write that lands during the remaining
  // steps no longer matches the version sent with Put.
  auto latest = Get(ctx, path);
  if (!latest) return Fail(latest.error());
  if (!latest->VersionMetadata) {
    return Fail("no metadata found; rollback can only be used on existing data");
  }
  auto target = GetVersion(ctx, path, to_version);
  if (!target) return Fail(target.error());
  auto invalid = [&](std::string_view why) {
    return Fail(
        Errorf("invalid rollback version {}: {}", to_version, zvk::Error(std::string(why))));
  };
  // These checks come before the write because a deleted or destroyed version can still answer
  // with metadata; the data test also protects the dereference in the final Put.
  if (!target->Data) return invalid("no secret found");
  if (!target->VersionMetadata) {
    return invalid("no version metadata found; rollback only works on existing data");
  }
  if (!target->VersionMetadata->DeletionTime.IsZero()) {
    return invalid("cannot roll back to a version that has been deleted");
  }
  if (target->VersionMetadata->Destroyed) {
    return invalid("cannot roll back to a version that has been destroyed");
  }
  return Put(ctx, path, *target->Data, {WithCheckAndSet(latest->VersionMetadata->Version)});
}

}  // namespace zvk::cellarix::api
