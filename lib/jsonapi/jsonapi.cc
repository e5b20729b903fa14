/*
 * Converts tags, ids and timestamps for the decoder templates, keeps track of the relationships
 * they follow, and writes error documents. Tags come first, since the templates index the parsed
 * arguments without checking. For relationships, IncludedMap builds the lookup table, FullNode
 * picks the resource to expand, and EnterMember and LeaveMember bracket its decoding, sharing the
 * path and counter in Ctx. Writing errors is a separate path through a JSON writer that uses none
 * of that state.
 */
#include "lib/jsonapi/jsonapi.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <charconv>

#include "lib/json/writer.h"

namespace zvk::jsonapi {

std::string ErrorObject::Error() const { return fmt::format("Error: {} {}\n", title, detail); }

std::string ErrUnsupportedPtrType::Error() const {
  return fmt::format(
      "jsonapi: Can't unmarshal {} ({}) to struct field `{}`, which is a pointer to `{}`",
      FormatValue(rf), KindName(rf), field, pointee);
}

namespace internal {

Result<std::optional<Tag>> ParseTag(std::string_view tags) {
  auto value = record::LookupTag(tags, "jsonapi");
  if (!value || value->empty()) return std::optional<Tag>();
  Tag tag;
  for (std::string_view a : record::SplitTagValue(*value)) tag.args.emplace_back(a);
  const bool client_id = tag.annotation() == "client-id";
  // Callers read args[1] unchecked for annotations other than client-id, so this test is what
  // makes that index valid: "attr" alone is malformed, "attr,name" passes, and "client-id" must
  // stand alone.
  if ((client_id && tag.args.size() != 1) || (!client_id && tag.args.size() < 2)) {
    return Fail(kErrBadJSONAPIStructTag);
  }
  return std::optional<Tag>(std::move(tag));
}

Error ShapeError(const std::type_info& record_type) {
  return Error(fmt::format("data is not a jsonapi representation of '*{}'",
                           record::NativeTypeName(record_type)));
}

// The grammar is checked by hand because from_chars would also accept words such as "inf" and
// "nan". For "-1.5e3" the sign is stripped, two digits are counted, from_chars yields 1500 and the
// result is -1500.
std::optional<double> ParseDecimal(std::string_view s) {
  // [+-] digits [. digits] [e [+-] digits], at least one digit before the exponent.
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  std::size_t i = 0, digits = 0;
  auto is_digit = [&](std::size_t k) {
    return k < body.size() && body[k] >= '0' && body[k] <= '9';
  };
  while (is_digit(i)) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (is_digit(i)) ++i, ++digits;
  }
  // Refuses "", "-", "." and "e5", while "5." and ".5" pass.
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    if (!is_digit(i)) return std::nullopt;
    while (is_digit(i)) ++i;
  }
  if (i != body.size()) return std::nullopt;
  // from_chars takes no leading '+', and a leading '.' only in its general form.
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // A number outside the range of double, such as "1e999", sets ec and gives no value instead of
  // infinity.
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
  return negative ? -v : v;
}

namespace {

// Reads `n` digits at s[pos].
std::optional<int> Digits(std::string_view s, std::size_t pos, std::size_t n) {
  // Callers may ask for positions past the end; they get no value rather than a read out of
  // bounds.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// "YYYY-MM-DDTHH:MM:SS[.frac]" followed by "Z", or with `offsets` also by "+HH:MM"/"-HH:MM".
std::optional<Time> ParseDateTime(std::string_view s, bool offsets) {
  // Twenty characters is the shortest valid form, "2024-01-02T03:04:05Z". The length is tested
  // first so that the fixed positions here and s[19] below exist.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  auto year = Digits(s, 0, 4), month = Digits(s, 5, 2), day = Digits(s, 8, 2);
  auto hour = Digits(s, 11, 2), minute = Digits(s, 14, 2), second = Digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                     std::chrono::day(static_cast<unsigned>(*day))};
  // ok() refuses dates the calendar lacks, such as 30 February. A leap second written as 60 is
  // refused too.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
    // Scales the fraction to exactly nine digits: ".25" becomes 250000000, and digits after the
    // ninth are dropped. Testing i < pos first keeps s[i] inside the fraction.
    for (std::size_t i = start; i < start + 9; ++i) {
      nanos = nanos * 10 + (i < pos ? s[i] - '0' : 0);
    }
  }
  seconds offset{0};
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (offsets && pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    auto oh = Digits(s, pos + 1, 2), om = Digits(s, pos + 4, 2);
    // The order matters: om having a value proves that the text reaches past pos + 3, so the colon
    // can be read.
    if (!oh || !om || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = hours(*oh) + minutes(*om);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  Time t;
  // Local clock time minus offset gives UTC: 12:00:00+02:00 is stored as 10:00:00, with the two
  // hours kept in t.offset.
  t.seconds =
      sys_seconds(sys_days(ymd)) + hours(*hour) + minutes(*minute) + seconds(*second) - offset;
  t.nanos = nanoseconds(nanos);
  t.offset = offset;
  return t;
}

}  // namespace

// Options start at args[2], after the annotation and the member name. If both formats are given,
// iso8601 wins; with neither, the value must be a number, read as Unix seconds with its fraction
// dropped.
Result<Time> ParseTime(const Value& v, const std::vector<std::string>& args) {
  bool iso8601 = false, rfc3339 = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "iso8601") {
      iso8601 = true;
    } else if (args[i] == "rfc3339") {
      rfc3339 = true;
    }
  }
  if (iso8601) {
    if (!v.IsString()) return Fail(kErrInvalidISO8601);
    auto t = ParseDateTime(v.AsString(), /*offsets=*/false);
    if (!t) return Fail(kErrInvalidISO8601);
    return *t;
  }
  if (rfc3339) {
    if (!v.IsString()) return Fail(kErrInvalidRFC3339);
    auto t = ParseDateTime(v.AsString(), /*offsets=*/true);
    if (!t) return Fail(kErrInvalidRFC3339);
    return *t;
  }
  if (!v.IsNumber()) return Fail(kErrInvalidTime);
  const std::int64_t at = ConvertNumber<std::int64_t>(v.AsNumber());
  Time t;
  t.seconds = std::chrono::sys_seconds(std::chrono::seconds(at));
  t.local = true;
  // The local zone's offset at that instant; none when the C library cannot tell.
  const time_t tt = static_cast<time_t>(at);
  struct tm tm {};
  if (localtime_r(&tt, &tm) != nullptr) t.offset = std::chrono::seconds(tm.tm_gmtoff);
  return t;
}

std::string PrintedType(const std::type_info& t, std::string_view kind) {
  std::string name = record::NativeTypeName(t);
  if (kind.empty()) return name;
  return fmt::format("{} ({})", name, kind);
}

Error UnsupportedPtr(const Value& v, const std::type_info& field_type, std::string pointee,
                     std::string_view field) {
  ErrUnsupportedPtrType e{v, record::NativeTypeName(field_type), std::move(pointee),
                          std::string(field)};
  // The text is rendered before e is moved into the typed error, because it is built from e's
  // fields.
  std::string msg = e.Error();
  return Error::Typed(std::move(e), std::move(msg));
}

Error ReadAllTooLarge() {
  return Error(fmt::format("jsonapi: document larger than {} bytes", kMaxDocumentSize));
}

// The map points into `included`, so that vector must outlive it and must not be resized. The key
// format, for example "users,7", has to match the one in FullNode.
Included IncludedMap(const std::vector<Node>& included) {
  Included out;
  out.reserve(included.size());
  // A later resource with the same type and id replaces an earlier one.
  for (const Node& n : included) out[fmt::format("{},{}", n.type, n.id)] = &n;
  return out;
}

// Cycles are detected by node address. If included user 7 refers to post 1, which refers back to
// user 7, the second reference yields the bare member and the expansion stops there. The path
// holds relationship members only, not the top-level resource.
const Node& FullNode(const Node& member, const Ctx& ctx) {
  if (!ctx.included) return member;
  auto it = ctx.included->find(fmt::format("{},{}", member.type, member.id));
  if (it == ctx.included->end()) return member;
  // A resource that refers back to one being decoded is not expanded again.
  if (std::find(ctx.path.begin(), ctx.path.end(), it->second) != ctx.path.end()) return member;
  return *it->second;
}

// Both checks come before the push, so a failed call leaves the path unchanged and must not be
// followed by LeaveMember. A successful one needs exactly one LeaveMember, even when decoding the
// member fails.
Result<void> EnterMember(const Node& full, Ctx& ctx) {
  if (ctx.path.size() >= kMaxRelationshipDepth) {
    return Fail(Error(
        fmt::format("jsonapi: relationships nested deeper than {} levels", kMaxRelationshipDepth)));
  }
  // The count never goes down, so it bounds the total work, which the depth limit and cycle check
  // do not: if each level refers twice to the next, ten levels already expand to 1024 resources at
  // the last one.
  if (ctx.resources && ++*ctx.resources > kMaxResources) {
    return Fail(
        Error(fmt::format("jsonapi: document expands to more than {} resources", kMaxResources)));
  }
  ctx.path.push_back(&full);
  return {};
}

void LeaveMember(Ctx& ctx) { ctx.path.pop_back(); }

}  // namespace internal

namespace {

// Declared ahead because values and objects write each other recursively.
void WriteObject(json::Writer& w, const Value::Object& o);

void WriteValue(json::Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      w.Null();
      break;
    case Value::Kind::kBool:
      w.Bool(v.AsBool());
      break;
    case Value::Kind::kNumber:
      w.Double(v.AsNumber());
      break;
    case Value::Kind::kString:
      w.String(v.AsString());
      break;
    case Value::Kind::kArray:
      w.BeginArray();
      for (const Value& e : v.AsArray()) WriteValue(w, e);
      w.EndArray();
      break;
    case Value::Kind::kObject:
      WriteObject(w, v.AsObject());
      break;
  }
}

// std::map keeps its keys in byte order, the order maps are written in.
void WriteObject(json::Writer& w, const Value::Object& o) {
  w.BeginObject();
  for (const auto& [k, e] : o) {
    w.Key(k);
    WriteValue(w, e);
  }
  w.EndObject();
}

// Leaves the key out altogether when the value is empty.
void Text(json::Writer& w, std::string_view key, const std::string& value) {
  if (!value.empty()) w.Key(key).String(value);
}

}  // namespace

// Builds the document in a local string and appends it to `out` only once the writer reports
// success, so a failure leaves `out` as it was. Existing text in `out` is kept, and an empty span
// still gives an "errors" array.
Result<void> MarshalErrors(std::string& out, std::span<const ErrorObject> errors) {
  std::string doc;
  json::Writer w(doc, /*escape_html=*/true);
  w.BeginObject().Key("errors").BeginArray();
  for (const ErrorObject& e : errors) {
    w.BeginObject();
    Text(w, "id", e.id);
    Text(w, "title", e.title);
    Text(w, "detail", e.detail);
    Text(w, "status", e.status);
    Text(w, "code", e.code);
    // A source that is present but has only empty texts is written as an empty object.
    if (e.source) {
      w.Key("source").BeginObject();
      Text(w, "pointer", e.source->pointer);
      Text(w, "parameter", e.source->parameter);
      Text(w, "header", e.source->header);
      w.EndObject();
    }
    if (e.meta) {
      w.Key("meta");
      WriteObject(w, *e.meta);
    }
    w.EndObject();
  }
  w.EndArray().EndObject();
  if (auto st = w.status(); !st) return st;
  out += doc;
  out += '\n';
  return {};
}

}  // namespace zvk::jsonapi
