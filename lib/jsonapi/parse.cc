// Reading JSON text into Values (nlohmann-json's event parser, bounded) and Values into the
// document records.
#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "lib/json/events.h"
#include "lib/jsonapi/jsonapi.h"

namespace zvk::jsonapi::internal {

namespace {

// Builds a Value from the events of the shared JSON reader (which bounds the depth at kMaxDepth
// and judges bytes, numbers and offsets by the agent's JSON rules), refusing more than kMaxValues
// values.
class Builder {
 public:
  using json = nlohmann::json;

  // Each value handler ends in Put or Open, so each value is counted before it is placed. The bool
  // result tells the reader whether to go on; false stops the parse.
  bool null() { return Put(Value()); }
  bool boolean(bool b) { return Put(Value(b)); }
  // Whole numbers are held as doubles too, so above 2^53 low digits can be lost: 9007199254740993
  // is stored as 9007199254740992.
  bool number_integer(json::number_integer_t i) { return Put(Value(static_cast<double>(i))); }
  bool number_unsigned(json::number_unsigned_t u) { return Put(Value(static_cast<double>(u))); }
  bool number_float(json::number_float_t d, const std::string&) {
    return Put(Value(static_cast<double>(d)));
  }
  bool string(std::string& s) { return Put(Value(std::move(s))); }
  bool binary(json::binary_t&) { return Stop("json: binary values are not JSON"); }
  // The empty container is placed in its parent first and then filled in place, so closing it
  // later has nothing left to move.
  bool start_object(std::size_t) { return Open(Value(Value::Object{})); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Value(Value::Array{})); }
  bool end_array() { return Close(); }
  bool key(std::string& k) {
    // Held until the member's value arrives. Place moves it out before a nested object can deliver
    // its own keys, so one slot is enough for all depths.
    key_ = std::move(k);
    return true;
  }
  Value& root() { return root_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  // Keeps the first message only; ParseJSON prefers it over the reader's own error.
  bool Stop(std::string msg) {
    if (!error_) error_ = std::move(msg);
    return false;
  }
  // Places v as the next value; returns where it went.
  Value* Place(Value v) {
    // With nothing open, the value is the document itself.
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& top = *stack_.back();
    if (top.IsArray()) {
      // Growing the array may move its earlier elements, but none of them is on the stack by now:
      // a child is closed before its next sibling is placed.
      top.AsArray().push_back(std::move(v));
      return &top.AsArray().back();
    }
    // A repeated key: the later value replaces the earlier one.
    auto [it, inserted] = top.AsObject().insert_or_assign(std::move(key_), std::move(v));
    (void)inserted;
    return &it->second;
  }
  bool Put(Value v) {
    // Containers count as well as scalars, keys do not. With a limit of 3, [1,2] would pass as
    // three values and [1,2,3] would stop at its fourth.
    if (++values_ > kMaxValues) return Stop(fmt::format("json: more than {} values", kMaxValues));
    Place(std::move(v));
    return true;
  }
  bool Open(Value v) {
    if (++values_ > kMaxValues) return Stop(fmt::format("json: more than {} values", kMaxValues));
    // The address must be that of the placed value, not of the parameter v, because the children
    // are written through it.
    stack_.push_back(Place(std::move(v)));
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  Value root_;
  std::vector<Value*> stack_;  // open arrays and objects; parents outlive their open child
  std::string key_;
  std::size_t values_ = 0;
  std::optional<std::string> error_;
};

std::string_view JSONKind(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kNumber:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
  }
  return "value";
}

// The place is spelled as a path, so a numeric id in the primary data reads "json: cannot
// unmarshal number into OnePayload.data.id of type string".
Error TypeError(const Value& v, std::string_view where, std::string_view want) {
  return Error(
      fmt::format("json: cannot unmarshal {} into {} of type {}", JSONKind(v), where, want));
}

// A null member is treated like a missing one, which lets callers leave their default in place for
// both. The pointer refers into o and is valid only as long as o is unchanged.
const Value* Member(const Value::Object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->second.IsNull()) return nullptr;
  return &it->second;
}

// A missing or null member succeeds and leaves out as it was, so the caller's initial value is the
// default.
Result<void> ReadText(const Value::Object& o, std::string_view key, std::string_view where,
                      std::string& out) {
  const Value* v = Member(o, key);
  if (!v) return {};
  if (!v->IsString()) return Fail(TypeError(*v, fmt::format("{}.{}", where, key), "string"));
  out = v->AsString();
  return {};
}

// An empty object still sets out, so {} remains distinguishable from a missing or null member.
Result<void> ReadObject(const Value::Object& o, std::string_view key, std::string_view where,
                        std::optional<Value::Object>& out) {
  const Value* v = Member(o, key);
  if (!v) return {};
  if (!v->IsObject()) return Fail(TypeError(*v, fmt::format("{}.{}", where, key), "object"));
  out = v->AsObject();
  return {};
}

// Link values are kept as plain Values whatever their kind, with no check here; BuildLinks is what
// turns objects into Link records. The local map is moved to out only once it is complete.
Result<void> ReadLinks(const Value::Object& o, std::string_view where, std::optional<Links>& out) {
  const Value* v = Member(o, "links");
  if (!v) return {};
  if (!v->IsObject()) return Fail(TypeError(*v, fmt::format("{}.links", where), "object"));
  Links links;
  for (const auto& [k, e] : v->AsObject())
    links.emplace(k, LinkValue(std::in_place_type<Value>, e));
  out = std::move(links);
  return {};
}

// Members are read in a fixed order and the first wrong kind ends the read, so that order decides
// which error is reported when several members are wrong. A null v is refused as not being an
// object, which is why callers filter nulls out first.
Result<Node> ReadNode(const Value& v, std::string_view where) {
  if (!v.IsObject()) return Fail(TypeError(v, where, "resource object"));
  const Value::Object& o = v.AsObject();
  Node n;
  std::optional<Value::Object> attributes, relationships;
  if (auto r = ReadText(o, "type", where, n.type); !r) return Fail(r.error());
  if (auto r = ReadText(o, "id", where, n.id); !r) return Fail(r.error());
  if (auto r = ReadText(o, "client-id", where, n.client_id); !r) return Fail(r.error());
  if (auto r = ReadObject(o, "attributes", where, attributes); !r) return Fail(r.error());
  if (auto r = ReadObject(o, "relationships", where, relationships); !r) return Fail(r.error());
  if (auto r = ReadLinks(o, where, n.links); !r) return Fail(r.error());
  if (auto r = ReadObject(o, "meta", where, n.meta); !r) return Fail(r.error());
  // When the member is missing or null, the node keeps the field as constructed.
  if (attributes) n.attributes = std::move(*attributes);
  if (relationships) n.relationships = std::move(*relationships);
  return n;
}

// "links" and "meta" of a document or relationship object.
template <class P>
Result<void> ReadLinksMeta(const Value::Object& o, std::string_view where, P& out) {
  if (auto r = ReadLinks(o, where, out.links); !r) return r;
  return ReadObject(o, "meta", where, out.meta);
}

// A list of resource objects; null members are skipped and counted in `nulls`.
Result<std::vector<Node>> ReadNodes(const Value& v, std::string_view where, std::size_t& nulls) {
  if (!v.IsArray()) return Fail(TypeError(v, where, "array of resource objects"));
  std::vector<Node> out;
  // Upper bound only: skipped nulls leave part of it unused.
  out.reserve(v.AsArray().size());
  for (const Value& e : v.AsArray()) {
    if (e.IsNull()) {
      // Adds to the caller's counter without resetting it, so the caller must start it at zero.
      // For [null, {}, null] the result has one node and the counter rises by two.
      ++nulls;
      continue;
    }
    auto n = ReadNode(e, where);
    // One bad element fails the whole list; the nodes read so far are dropped.
    if (!n) return Fail(n.error());
    out.push_back(std::move(*n));
  }
  return out;
}

// The members common to both payloads: "included", "links", "meta".
template <class P>
Result<void> ReadPayloadRest(const Value::Object& o, std::string_view where, P& out) {
  if (const Value* inc = Member(o, "included")) {
    std::size_t nulls = 0;  // null members of "included" stand for nothing
    auto nodes = ReadNodes(*inc, fmt::format("{}.included", where), nulls);
    if (!nodes) return Fail(nodes.error());
    out.included = std::move(*nodes);
  }
  return ReadLinksMeta(o, where, out);
}

}  // namespace

Result<Value> ParseJSON(std::string_view doc) {
  // The size is tested before any parsing, so an oversized document costs no building work.
  if (doc.size() > kMaxDocumentSize) return Fail(ReadAllTooLarge());
  Builder b;
  auto read = zvk::json::ReadEvents(doc, b, {.max_depth = kMaxDepth, .strict = false});
  // Asked before the reader's result, so that a stop requested by the builder is reported with the
  // builder's message.
  if (b.error()) return Fail(Error(*b.error()));
  if (!read) return Fail(read.error());
  // root() returns a reference, so without the move the whole tree would be copied.
  return std::move(b.root());
}

Result<OnePayload> ReadOnePayload(std::string_view doc) {
  auto v = ParseJSON(doc);
  if (!v) return Fail(v.error());
  OnePayload out;
  // A document that is just null gives an empty payload, not an error.
  if (v->IsNull()) return out;
  if (!v->IsObject()) return Fail(TypeError(*v, "document", "OnePayload"));
  const Value::Object& o = v->AsObject();
  if (const Value* data = Member(o, "data")) {
    auto n = ReadNode(*data, "OnePayload.data");
    if (!n) return Fail(n.error());
    out.data = std::move(*n);
  }
  if (auto r = ReadPayloadRest(o, "OnePayload", out); !r) return Fail(r.error());
  return out;
}

// null_member must point to a bool. It is written only after a non-null "data" list was read, so
// the caller sets its starting value. For "data": [null, {}] the payload has one node and the flag
// is true.
Result<ManyPayload> ReadManyPayload(std::string_view doc, bool* null_member) {
  auto v = ParseJSON(doc);
  if (!v) return Fail(v.error());
  ManyPayload out;
  if (v->IsNull()) return out;
  if (!v->IsObject()) return Fail(TypeError(*v, "document", "ManyPayload"));
  const Value::Object& o = v->AsObject();
  if (const Value* data = Member(o, "data")) {
    std::size_t nulls = 0;
    auto nodes = ReadNodes(*data, "ManyPayload.data", nulls);
    if (!nodes) return Fail(nodes.error());
    out.data = std::move(*nodes);
    *null_member = nulls > 0;
  }
  if (auto r = ReadPayloadRest(o, "ManyPayload", out); !r) return Fail(r.error());
  return out;
}

// Unlike the payload readers, this one refuses null, since a relationship has to be an object
// here.
Result<RelationshipOneNode> ReadRelationshipOne(const Value& v) {
  if (!v.IsObject()) return Fail(TypeError(v, "relationship", "RelationshipOneNode"));
  const Value::Object& o = v.AsObject();
  RelationshipOneNode out;
  if (const Value* data = Member(o, "data")) {
    auto n = ReadNode(*data, "RelationshipOneNode.data");
    if (!n) return Fail(n.error());
    out.data = std::move(*n);
  }
  if (auto r = ReadLinksMeta(o, "RelationshipOneNode", out); !r) return Fail(r.error());
  return out;
}

// There is no error to return: a wrong shape anywhere, even in "links" or "meta", gives an empty
// record, and null_member is then left untouched.
RelationshipManyNode ReadRelationshipMany(const Value& v, bool* null_member) {
  if (!v.IsObject()) return {};
  const Value::Object& o = v.AsObject();
  RelationshipManyNode out;
  std::size_t nulls = 0;
  if (const Value* data = Member(o, "data")) {
    auto nodes = ReadNodes(*data, "RelationshipManyNode.data", nulls);
    if (!nodes) return {};
    out.data = std::move(*nodes);
  }
  if (!ReadLinksMeta(o, "RelationshipManyNode", out)) return {};
  *null_member = nulls > 0;
  return out;
}

// An object such as {"href":"/a","meta":{"n":1}} becomes a Link, while a bare string or null is
// copied as it is. In an object, an href that is not text or a meta that is not an object is
// ignored, as are other members.
Links BuildLinks(const Links& links) {
  Links out;
  for (const auto& [k, lv] : links) {
    const Value* v = std::get_if<Value>(&lv);
    if (!v || !v->IsObject()) {
      out.emplace(k, lv);
      continue;
    }
    Link link;
    const Value::Object& o = v->AsObject();
    if (auto it = o.find("href"); it != o.end() && it->second.IsString()) {
      link.href = it->second.AsString();
    }
    if (auto it = o.find("meta"); it != o.end() && it->second.IsObject()) {
      link.meta = it->second.AsObject();
    }
    out.emplace(k, std::move(link));
  }
  return out;
}

Error NotAnObject(const Value& v) { return TypeError(v, "attributes", "object"); }

}  // namespace zvk::jsonapi::internal

namespace zvk::jsonapi {

Result<Value> ReadJSON(std::string_view doc) { return internal::ParseJSON(doc); }

}  // namespace zvk::jsonapi
