// Decoding of JSON:API documents (a single resource or a collection, with included resources)
// into the caller's records, and writing of JSON:API error documents.
//
// Records describe themselves with lib/record's Fields(); the decoder reads the `jsonapi` key of
// each field's tag, a comma-separated list whose first element is the annotation:
//
//   jsonapi:"primary,TYPE"       the resource's type must be TYPE; the field receives its "id"
//   jsonapi:"client-id"          the field receives the resource's "client-id"
//   jsonapi:"attr,NAME[,opts]"   attribute NAME; opts "iso8601"/"rfc3339" pick a time's text form
//   jsonapi:"relation,NAME"      relationship NAME: to-many for a list, else to-one
//   jsonapi:"polyrelation,NAME"  like relation, the members held in a choice record
//   jsonapi:"links,..."          the resource's "links"
//
// Fields without a tag are not touched. References are std::optional, std::unique_ptr and
// std::shared_ptr; a relationship field is a reference to a record (or a list of them), a choice
// record holds one reference per resource type it can stand for.
//
//   struct Version {
//     std::int64_t id = 0;
//     std::string version;
//     static constexpr auto Fields() {
//       return std::make_tuple(Field("id", &Version::id, R"(jsonapi:"primary,versions")"),
//                              Field("version", &Version::version, R"(jsonapi:"attr,version")"));
//     }
//   };
//   auto versions = jsonapi::UnmarshalManyPayload<Version>(body);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/error.h"
#include "lib/json/rules.h"
#include "lib/jsonapi/value.h"
#include "lib/record/record.h"

namespace zvk::jsonapi {

using record::Field;

// Inputs are bounded: a document larger than kMaxDocumentSize is refused before parsing, and so
// is one whose arrays and objects nest deeper than kMaxDepth or that holds more than kMaxValues
// JSON values. JSON is read by the agent's JSON rules (lib/json/rules.h), their depth bound
// included.
inline constexpr std::size_t kMaxDocumentSize = std::size_t{32} << 20;
inline constexpr std::size_t kMaxDepth = json::kMaxNestingDepth;
inline constexpr std::size_t kMaxValues = std::size_t{1} << 21;
// Relationship members are decoded from included resources, which may refer to each other: a
// resource already being decoded further up is not expanded again (its bare member is used), the
// chain of relationships may be at most kMaxRelationshipDepth long and one document may expand to
// at most kMaxResources decoded resources.
inline constexpr std::size_t kMaxRelationshipDepth = 64;
inline constexpr std::size_t kMaxResources = std::size_t{1} << 16;

using Meta = Value::Object;

struct Link {
  std::string href;
  Meta meta;
  bool operator==(const Link&) const = default;
};

// The members of a "links" object: Link records, or any other value as given.
using LinkValue = std::variant<Link, Value>;
using Links = std::map<std::string, LinkValue, std::less<>>;

// A resource object.
struct Node {
  std::string type;
  std::string id;
  std::string client_id;
  Value::Object attributes;
  Value::Object relationships;
  std::optional<Links> links;
  std::optional<Meta> meta;
};

struct OnePayload {
  std::optional<Node> data;
  std::vector<Node> included;
  std::optional<Links> links;
  std::optional<Meta> meta;
};

struct ManyPayload {
  std::vector<Node> data;
  std::vector<Node> included;
  std::optional<Links> links;
  std::optional<Meta> meta;
};

struct RelationshipOneNode {
  std::optional<Node> data;
  std::optional<Links> links;
  std::optional<Meta> meta;
};

struct RelationshipManyNode {
  std::vector<Node> data;
  std::optional<Links> links;
  std::optional<Meta> meta;
};

struct ErrorSource {
  std::string pointer;
  std::string parameter;
  std::string header;
};

// One member of an error document. Empty texts and an absent source are left out when written;
// meta is left out only when absent (an empty one is written as {}).
struct ErrorObject {
  std::string id;
  std::string title;
  std::string detail;
  std::string status;
  std::string code;
  std::optional<ErrorSource> source;
  std::optional<Meta> meta;

  // "Error: <title> <detail>\n".
  std::string Error() const;
};

struct ErrorsPayload {
  std::vector<ErrorObject> errors;
};

// A point in time as attributes carry it: whole seconds since the Unix epoch plus nanoseconds,
// and the zone offset it was given in (`local`: the machine's local zone).
struct Time {
  std::chrono::sys_seconds seconds{};
  std::chrono::nanoseconds nanos{0};  // 0 to 999999999
  std::chrono::seconds offset{0};     // east of UTC
  bool local = false;
  bool operator==(const Time&) const = default;
};

// An attribute that may be absent (no entry), explicitly null (entry false) or given (entry
// true). For attributes of T.
template <class T>
struct NullableAttr : std::map<bool, T> {
  using std::map<bool, T>::map;
};
// The same for a to-one relationship; T is a reference to a record.
template <class T>
struct NullableRelationship : std::map<bool, T> {
  using std::map<bool, T>::map;
};

inline const Error kErrBadJSONAPIStructTag("Bad jsonapi struct tag format");
inline const Error kErrBadJSONAPIID(
    "id should be either string, int(8,16,32,64) or uint(8,16,32,64)");
inline const Error kErrInvalidTime("Only numbers can be parsed as dates, unix timestamps");
inline const Error kErrInvalidISO8601("Only strings can be parsed as dates, ISO8601 timestamps");
inline const Error kErrInvalidRFC3339("Only strings can be parsed as dates, RFC3339 timestamps");
inline const Error kErrUnknownFieldNumberType("The struct field was not of a known number type");
inline const Error kErrInvalidType("Invalid type provided");
// Met only while matching choice records; it never reaches a caller.
inline const Error kErrTypeNotFound("no primary type annotation found on model");

// The payload of the error for a value that a reference field cannot take.
struct ErrUnsupportedPtrType {
  Value rf;                // the attribute value
  std::string field_type;  // the field's declared type
  std::string pointee;     // the referenced type as messages print it
  std::string field;       // the field's name
  // "jsonapi: Can't unmarshal <value> (<kind>) to struct field `<field>`, which is a pointer to
  // `<pointee>`".
  std::string Error() const;
};

// Reads one JSON:API document holding a single resource and fills `model` from its "data".
// A failed decode may leave `model` partly filled.
template <record::Record R>
[[nodiscard]] Result<void> UnmarshalPayload(std::string_view doc, R& model);

// Reads a collection document: one new record per member of "data", in order.
template <record::Record R>
[[nodiscard]] Result<std::vector<R>> UnmarshalManyPayload(std::string_view doc);

// One JSON text as the decoder reads it, within kMaxDocumentSize, kMaxDepth and kMaxValues: its
// first value (what follows is not read), by the agent's JSON rules.
[[nodiscard]] Result<Value> ReadJSON(std::string_view doc);

// Writes an error document holding `errors`, followed by a line end, to `out` (appended).
// "<", ">" and "&" inside texts are written as \u003c, \u003e and \u0026.
[[nodiscard]] Result<void> MarshalErrors(std::string& out, std::span<const ErrorObject> errors);

// Sources and sinks of bytes of other packages (anything with Read(std::span<char>) or
// Write(std::string_view) returning a Result) work too.
template <class T>
concept ByteReader = requires(T& r, std::span<char> buf) {
  { r.Read(buf) } -> std::same_as<Result<std::size_t>>;
};
template <class T>
concept ByteWriter = requires(T& w, std::string_view s) {
  { w.Write(s).has_value() } -> std::convertible_to<bool>;
};

template <ByteReader Rd, record::Record R>
[[nodiscard]] Result<void> UnmarshalPayload(Rd& reader, R& model);
template <record::Record R, ByteReader Rd>
[[nodiscard]] Result<std::vector<R>> UnmarshalManyPayload(Rd& reader);
template <ByteWriter W>
[[nodiscard]] Result<void> MarshalErrors(W& w, std::span<const ErrorObject> errors);

}  // namespace zvk::jsonapi

#include "lib/jsonapi/decode_internal.h"  // IWYU pragma: export
