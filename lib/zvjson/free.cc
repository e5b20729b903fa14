/*
 * Implements JSON values that are either a view, made of a shared document and a position in it,
 * or a shared node built in memory; with neither, the value is absent. Record decoding takes the
 * document from a thread-local pointer, so a DocumentScope must be open on the same thread around
 * it. WithMembers lays replacements over a document's object without copying the other members,
 * and Members, Find and Encode each combine the two layers when asked. Encoding sorts object
 * members by name, whichever form holds them.
 */
#include "lib/zvjson/free.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "lib/dynval/json.h"

namespace zvk::zvjson {

namespace internal {
namespace {
thread_local std::shared_ptr<const json::Document> current_document;
}  // namespace

// The pointer that was current is kept and put back by the destructor, so scopes may nest on a
// thread as long as they close in reverse order.
DocumentScope::DocumentScope(std::shared_ptr<const json::Document> doc)
    : previous_(std::exchange(current_document, std::move(doc))) {}
DocumentScope::~DocumentScope() { current_document = std::move(previous_); }
const std::shared_ptr<const json::Document>& CurrentDocument() {
  // A view without its document would have nothing keeping its content alive, so decoding outside
  // a scope ends the process instead of returning an error.
  if (!current_document) {
    std::fprintf(stderr, "zvjson: a free value was decoded outside a document read\n");
    std::abort();
  }
  return current_document;
}
}  // namespace internal

// The content of a built value. FreeValue holds it through a pointer to const, so copies can share
// a node; fill it in completely before storing it there.
struct FreeValue::Node {
  json::Kind kind = json::Kind::kNull;
  bool marker = false;
  bool b = false;
  std::string text;
  // An array's elements; for an object made by WithMembers, the one object it is based on.
  std::vector<FreeValue> elements;
  // An object's members (all of them, or those replacing the base's), sorted by name, unique.
  std::vector<std::pair<std::string, FreeValue>> members;

  // The kind check matters because arrays use the same vector for their ordinary elements.
  const FreeValue* Base() const {
    return kind == json::Kind::kObject && !elements.empty() ? &elements.front() : nullptr;
  }
  // The replacement of the member named `key`, if any.
  const FreeValue* Member(std::string_view key) const {
    // The binary search relies on the members being sorted by name, which SortedUnique ensures for
    // both Object and WithMembers.
    auto it = std::lower_bound(members.begin(), members.end(), key,
                               [](const auto& m, std::string_view k) { return m.first < k; });
    return it != members.end() && it->first == key ? &it->second : nullptr;
  }
};

namespace {
// A template because Node is a private type of FreeValue: the member functions can name it and
// pass it in, while a free function could not.
template <class N>
std::shared_ptr<N> MakeNode(json::Kind kind) {
  auto n = std::make_shared<N>();
  n->kind = kind;
  return n;
}
}  // namespace

FreeValue FreeValue::FromDocument(std::shared_ptr<const json::Document> doc, json::Value v) {
  FreeValue out;
  // Returning before the document is stored means that a value with doc_ set is never null, which
  // IsAbsent relies on.
  if (v.IsNull()) return out;
  out.doc_ = std::move(doc);
  out.v_ = v;
  return out;
}

Result<FreeValue> FreeValue::Parse(std::string text) {
  auto doc = json::Document::Parse(std::move(text), kReadLimits);
  if (!doc) return Fail(doc.error());
  auto shared = std::make_shared<const json::Document>(std::move(*doc));
  // The root is read before the pointer is moved: within one call's arguments the order of
  // evaluation is unspecified, and the move could come first.
  json::Value root = shared->root();
  return FromDocument(std::move(shared), root);
}

FreeValue FreeValue::String(std::string s) {
  FreeValue out;
  auto n = MakeNode<Node>(json::Kind::kString);
  n->text = std::move(s);
  out.node_ = std::move(n);
  return out;
}

FreeValue FreeValue::Bool(bool b) {
  FreeValue out;
  auto n = MakeNode<Node>(json::Kind::kBool);
  n->b = b;
  out.node_ = std::move(n);
  return out;
}

FreeValue FreeValue::Array(std::vector<FreeValue> elements) {
  FreeValue out;
  auto n = MakeNode<Node>(json::Kind::kArray);
  n->elements = std::move(elements);
  out.node_ = std::move(n);
  return out;
}

namespace {
// Sorts by name keeping the given order among equal names, then keeps the last of each name.
std::vector<std::pair<std::string, FreeValue>> SortedUnique(
    std::vector<std::pair<std::string, FreeValue>> members) {
  // The sort must be stable, since the last of equal names wins. For example b=1, a=2, b=3 sorts
  // to a=2, b=1, b=3, and the loop then reduces it to a=2, b=3.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, FreeValue>> unique;
  unique.reserve(members.size());
  for (auto& m : members) {
    if (!unique.empty() && unique.back().first == m.first) {
      unique.back().second = std::move(m.second);
    } else {
      unique.push_back(std::move(m));
    }
  }
  return unique;
}
}  // namespace

FreeValue FreeValue::Object(std::vector<std::pair<std::string, FreeValue>> members) {
  FreeValue out;
  auto n = MakeNode<Node>(json::Kind::kObject);
  n->members = SortedUnique(std::move(members));
  out.node_ = std::move(n);
  return out;
}

FreeValue FreeValue::WithMembers(const FreeValue& base,
                                 std::vector<std::pair<std::string, FreeValue>> replaced) {
  if (replaced.empty()) return base;
  // A built object is small and already held whole: merge into a plain one.
  if (!base.doc_) {
    std::vector<std::pair<std::string, FreeValue>> all;
    // The base's members go in first and the replacements after them, so that Object lets the
    // replacements win. Flattening here also means that the base kept in a node is always a
    // document view, so the code below may read base->v_ directly.
    for (auto& [k, v] : base.Members()) all.emplace_back(std::string(k), std::move(v));
    for (auto& m : replaced) all.push_back(std::move(m));
    return Object(std::move(all));
  }
  FreeValue out;
  auto n = MakeNode<Node>(json::Kind::kObject);
  n->elements.push_back(base);
  n->members = SortedUnique(std::move(replaced));
  out.node_ = std::move(n);
  return out;
}

// One shared node with its marker flag set. Its kind is kNull and it encodes as null, yet IsAbsent
// is false for it because it has a node; test for it with IsUnknownConstant.
const FreeValue& FreeValue::UnknownConstant() {
  static const FreeValue marker = [] {
    FreeValue v;
    auto n = MakeNode<Node>(json::Kind::kNull);
    n->marker = true;
    v.node_ = std::move(n);
    return v;
  }();
  return marker;
}

bool FreeValue::IsUnknownConstant() const { return node_ && node_->marker; }

json::Kind FreeValue::kind() const {
  if (doc_) return v_.kind();
  if (node_) return node_->kind;
  return json::Kind::kNull;
}

// Check IsBool first: an absent value has no node to read from.
bool FreeValue::AsBool() const { return doc_ ? v_.AsBool() : node_->b; }

// The result points into the document or the node, so it must not outlive the last value sharing
// that content.
std::string_view FreeValue::AsString() const {
  return doc_ ? v_.AsString() : std::string_view(node_->text);
}

// No builder makes a number, so numbers exist only as document views and no node needs checking.
std::string_view FreeValue::NumberText() const { return v_.NumberText(); }

std::vector<FreeValue> FreeValue::Elements() const {
  if (!doc_) return node_ ? node_->elements : std::vector<FreeValue>{};
  std::vector<FreeValue> out;
  // Each element takes its own share of the document and stays usable after this value is gone.
  for (json::Value e : v_.elements()) out.push_back(FromDocument(doc_, e));
  return out;
}

std::vector<std::pair<std::string_view, FreeValue>> FreeValue::Members() const {
  std::vector<std::pair<std::string_view, FreeValue>> out;
  if (doc_) {
    for (const json::Value::Member& m : v_.members()) {
      out.emplace_back(m.key, FromDocument(doc_, m.value));
    }
  } else if (const FreeValue* base = node_ ? node_->Base() : nullptr) {
    // The base's members in its order with their replacements, then the added ones.
    for (auto& [k, v] : base->Members()) {
      const FreeValue* r = node_->Member(k);
      out.emplace_back(k, r != nullptr ? *r : std::move(v));
    }
    for (const auto& [k, v] : node_->members) {
      // Names found in the base were already given in the loop above. With a base of b=1, a=2 and
      // replacements a=9, c=3, the result is b=1, a=9, c=3.
      if (!base->v_.Find(k)) out.emplace_back(k, v);
    }
  } else if (node_) {
    for (const auto& [k, v] : node_->members) out.emplace_back(k, v);
  }
  return out;
}

FreeValue FreeValue::Find(std::string_view key) const {
  if (doc_) {
    std::optional<json::Value> v = v_.Find(key);
    return v ? FromDocument(doc_, *v) : FreeValue();
  }
  if (node_) {
    // The replacement is looked up first, so one holding the absent value hides the base's member.
    // The caller gets the same absent result for a null member and a missing one.
    if (const FreeValue* m = node_->Member(key)) return *m;
    if (const FreeValue* base = node_->Base()) return base->Find(key);
  }
  return FreeValue();
}

bool FreeValue::HasMembers() const {
  if (doc_) return v_.IsObject() && v_.members().begin() != v_.members().end();
  if (!node_) return false;
  const FreeValue* base = node_->Base();
  return !node_->members.empty() || (base != nullptr && base->HasMembers());
}

namespace {

// An object's members from the document, sorted by name.
std::vector<json::Value::Member> SortedMembers(json::Value v) {
  std::vector<json::Value::Member> members;
  for (const json::Value::Member& m : v.members()) members.push_back(m);
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.key < b.key; });
  return members;
}

void EncodeDocValue(Encoder& e, json::Value v) {
  json::Writer& w = e.w();
  switch (v.kind()) {
    case json::Kind::kNull:
      w.Null();
      break;
    case json::Kind::kBool:
      w.Bool(v.AsBool());
      break;
    case json::Kind::kNumber:
      // The number's own text is copied, so 1.0 does not turn into 1 and no precision is lost.
      w.Raw(v.NumberText());
      break;
    case json::Kind::kString:
      w.String(v.AsString());
      break;
    case json::Kind::kArray:
      w.BeginArray();
      for (json::Value el : v.elements()) EncodeDocValue(e, el);
      w.EndArray();
      break;
    case json::Kind::kObject: {
      const std::vector<json::Value::Member> members = SortedMembers(v);
      w.BeginObject();
      for (const json::Value::Member& m : members) {
        w.Key(m.key);
        EncodeDocValue(e, m.value);
      }
      w.EndObject();
      break;
    }
  }
  // Runs after nested values too, so a large array or object is flushed piece by piece while it is
  // being written.
  e.Tick();
}

}  // namespace

void FreeValue::Encode(Encoder& e) const {
  if (doc_) return EncodeDocValue(e, v_);
  json::Writer& w = e.w();
  if (!node_) {
    w.Null();
    return;
  }
  switch (node_->kind) {
    case json::Kind::kNull:
    case json::Kind::kNumber:  // never built
      w.Null();
      break;
    case json::Kind::kBool:
      w.Bool(node_->b);
      break;
    case json::Kind::kString:
      w.String(node_->text);
      break;
    case json::Kind::kArray:
      w.BeginArray();
      for (const FreeValue& el : node_->elements) el.Encode(e);
      w.EndArray();
      break;
    case json::Kind::kObject:
      w.BeginObject();
      if (const FreeValue* base = node_->Base()) {
        // Both lists are sorted by name: merge them, a replacement taking its name's place.
        const std::vector<json::Value::Member> members = SortedMembers(base->v_);
        // With b=2, d=1 in the document and replacements a=0, d=5, e=6: a is written before b, b
        // comes from the document, d takes 5 and advances r, and the loop after this one writes e.
        auto r = node_->members.begin();
        for (const json::Value::Member& m : members) {
          for (; r != node_->members.end() && r->first < m.key; ++r) {
            w.Key(r->first);
            r->second.Encode(e);
          }
          w.Key(m.key);
          if (r != node_->members.end() && r->first == m.key) {
            (r++)->second.Encode(e);
          } else {
            EncodeDocValue(e, m.value);
          }
        }
        for (; r != node_->members.end(); ++r) {
          w.Key(r->first);
          r->second.Encode(e);
        }
      } else {
        for (const auto& [k, v] : node_->members) {
          w.Key(k);
          v.Encode(e);
        }
      }
      w.EndObject();
      break;
  }
  e.Tick();
}

Result<std::string> FreeValue::Marshal() const {
  std::string out;
  // Without a flush function the encoder leaves the whole text in `out`, and Finish only reports
  // the writer's status.
  Encoder e(out);
  Encode(e);
  if (auto st = e.Finish(); !st) return Fail(st.error());
  return out;
}

// `v` must belong to the current document, because that is the one the view will keep alive.
Result<void> FreeValue::DecodeJSON(json::Value v) {
  *this = FromDocument(internal::CurrentDocument(), v);
  return {};
}

void FreeObject::Encode(Encoder& e) const {
  // An absent object is written as {} and not as null, the way an empty map would be.
  if (!v_.IsAbsent()) return v_.Encode(e);
  e.w().BeginObject();
  e.w().EndObject();
}

Result<void> FreeObject::DecodeJSON(json::Value v) {
  if (v.IsNull()) return {};
  if (!v.IsObject()) return Fail(fmt::format("expected object, got {}", json::KindName(v.kind())));
  v_ = FreeValue::FromDocument(internal::CurrentDocument(), v);
  return {};
}

FreeValue RawValue::Value() const {
  if (!present_) return FreeValue();
  // FromDocument turns a JSON null into the absent value, even though the raw text counts as
  // present.
  return FreeValue::FromDocument(doc_, v_);
}

Result<void> RawValue::DecodeJSON(json::Value v) {
  doc_ = internal::CurrentDocument();
  v_ = v;
  // Set for null as well, so a null that was read is not empty and is written back as null.
  present_ = true;
  return {};
}

void TypeValue::Encode(Encoder& e) const {
  if (!type_) {
    e.w().Null();
    return;
  }
  auto text = dynval::MarshalTypeJSON(*type_);
  if (!text) {
    // Encode returns nothing, so the error is recorded in the writer, whose status the encoder's
    // Finish returns.
    e.w().Fail(text.error());
    return;
  }
  e.w().Raw(*text);
}

Result<void> TypeValue::DecodeJSON(json::Value v) {
  if (v.IsNull()) {
    // Null clears a type held from before, unlike FreeObject, which keeps its value.
    type_.reset();
    return {};
  }
  auto t = dynval::UnmarshalTypeJSON(v.Raw());
  if (!t) return Fail(t.error());
  type_ = std::move(*t);
  return {};
}

}  // namespace zvk::zvjson
