/*
 * Decodes a syntax tree into a typed target described by a TypeOps table, or into a JSON value
 * whose type is found from the tree. Decode unwraps a File and starts a Decoder, whose decode
 * method picks a handler by target kind; handlers for maps, lists, pointers and records call
 * decode again for their parts. An empty dynamic slot first goes through decodeInterface, which
 * gives it a type and sends it back to decode. The Decoder shares two things between these calls:
 * the depth count that bounds recursion and the stack of enclosing kinds that decides how an
 * object is stored. A Path chained through the callers' frames names the place in error messages.
 */
#include "lib/vsklegacy/decode.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "lib/base/gofmt.h"
#include "lib/vsklegacy/parser/parser.h"
#include "lib/vsklegacy/strconv/strconv.h"

namespace zvk::vsklegacy::decode_internal {
namespace {

using nlohmann::json;

// Decode calls open at once. A value nested into dynamic slots takes about three per level, so
// this allows about 330 levels there, and keeps the stack small even in instrumented builds.
constexpr int kMaxDecodeDepth = ast::kMaxNestingDepth;

// The type a dynamic value has while it is decoded: an empty slot, or what the slot holds.
enum class Dyn { kNone, kSlot, kInt, kFloat, kBool, kString, kMap, kListDyn, kListMap };

// Dynamic values share one TypeOps at each level, so dyn has to carry the actual type; for other
// targets it stays kNone and ops->kind decides.
struct Target {
  const TypeOps* ops;
  void* ptr;
  Dyn dyn = Dyn::kNone;  // for dynamic values
};

Target MakeTarget(const TypeOps* ops, void* ptr) {
  return Target{ops, ptr, ops->kind == TargetKind::kDyn ? Dyn::kSlot : Dyn::kNone};
}

// Where a value sits: "root", then ".key" per field or entry and "[i]" per element.
struct Path {
  // Parents live in the callers' frames and key is a view, so a Path must not outlive the call it
  // is passed to.
  const Path* parent;
  std::string_view key;
  std::size_t index = 0;
  bool element = false;

  // Collects the frames from the innermost outwards, then prints them in reverse: root, key
  // "servers", element 0 and key "port" give "root.servers[0].port". The text is built when an
  // error needs it, not on each step down.
  std::string String() const {
    std::vector<const Path*> frames;
    for (const Path* p = this; p != nullptr; p = p->parent) frames.push_back(p);
    std::string out;
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
      const Path* p = *it;
      if (p->parent == nullptr) {
        out += p->key;
      } else if (p->element) {
        out += fmt::format("[{}]", p->index);
      } else {
        out += ".";
        out += p->key;
      }
    }
    return out;
  }
};

// Gives the type that a filled slot imposes on the next value decoded into it. Null falls to
// kSlot, but decode handles null before asking.
Dyn HeldKind(const json& j) {
  switch (j.type()) {
    case json::value_t::boolean:
      return Dyn::kBool;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return Dyn::kInt;
    case json::value_t::number_float:
      return Dyn::kFloat;
    case json::value_t::string:
      return Dyn::kString;
    case json::value_t::object:
      return Dyn::kMap;
    // An empty array counts as kListDyn. The emptiness test is needed because all_of is true for
    // an empty range.
    case json::value_t::array:
      // A list of maps is what the decoder makes of an object list; its elements are maps.
      return !j.empty() &&
                     std::all_of(j.begin(), j.end(), [](const json& e) { return e.is_object(); })
                 ? Dyn::kListMap
                 : Dyn::kListDyn;
    default:
      return Dyn::kSlot;
  }
}

// decodeInterface compares the top of the stack with "slice", so both list forms must map to that
// exact text.
std::string_view DynKindName(Dyn d) {
  switch (d) {
    case Dyn::kInt:
      return "int";
    case Dyn::kFloat:
      return "float64";
    case Dyn::kBool:
      return "bool";
    case Dyn::kString:
      return "string";
    case Dyn::kMap:
      return "map";
    case Dyn::kListDyn:
    case Dyn::kListMap:
      return "slice";
    default:
      return "interface";
  }
}

// A missing node gives the zero position, so errors can be built for null nodes too.
token::Pos PosOf(const ast::NodePtr& n) { return n ? n->Pos() : token::Pos{}; }

// Failures at a node: "<path><before><type of `typed`><after>" or "<path><text>". Kept out of
// line so that the recursive decode functions keep small stack frames.
[[gnu::noinline, gnu::cold]] Error NodeErr(const ast::NodePtr& at, const Path& path,
                                           std::string_view before, const ast::Node* typed,
                                           std::string_view after = "") {
  return parser::MakePosError(
      PosOf(at), fmt::format("{}{}{}{}", path.String(), before, ast::TypeName(typed), after));
}
[[gnu::noinline, gnu::cold]] Error TextErr(const ast::NodePtr& at, const Path& path,
                                           std::string_view text, std::string_view more = "") {
  return parser::MakePosError(PosOf(at), fmt::format("{}{}{}", path.String(), text, more));
}
[[gnu::noinline, gnu::cold]] Error RangeErr(std::string_view text) {
  return Error(fmt::format("parsing {}: value out of range", Quote(text)));
}

// Null when the node is missing or is not a literal; callers test for that before reading the
// token.
std::shared_ptr<ast::LiteralType> Literal(const ast::NodePtr& n) {
  return ast::As<ast::LiteralType>(n);
}

// The text of a key's value (keys are identifiers or strings).
Result<std::string> KeyText(const ast::ObjectKeyPtr& key) {
  // A value that cannot be produced, such as a bad escape in a quoted key, is passed on as an
  // error. A value that is not a string falls back to the token's own text.
  auto v = key->Token.Value();
  if (!v) return Fail(v.error());
  if (const auto* s = std::get_if<std::string>(&*v)) return *s;
  return key->Token.Text;
}

class Decoder {
 public:
  // Dispatches on the target's kind, or for dynamic targets on the type in t.dyn. The target is
  // passed by value, so the changes to t.dyn here affect this call and those below it, not the
  // caller.
  Result<void> decode(const Path& path, const ast::NodePtr& node, Target t) {
    // The destructor lowers the count on each return path, failures included, so siblings start
    // from the same depth.
    struct Depth {
      int& d;
      ~Depth() { --d; }
    } depth{++depth_};
    // The 1000th open call still runs and the 1001st fails.
    if (depth_ > kMaxDecodeDepth) {
      return Fail(TextErr(node, path, ": value nested too deeply"));
    }
    // Node targets and empty slots go to decodeInterface before the push below, so stack_.back()
    // there is still the enclosing value's kind.
    if (t.ops->kind == TargetKind::kNode) return decodeInterface(path, node, t);
    std::string_view kind = t.ops->kind_name;
    if (t.ops->kind == TargetKind::kDyn) {
      if (t.dyn == Dyn::kSlot) {
        // An empty slot takes its type from the node; a filled one keeps the type it holds.
        const json& j = *static_cast<json*>(t.ptr);
        if (j.is_null()) return decodeInterface(path, node, t);
        // The held type then governs the decoding: a slot holding the integer 5 that meets the
        // string "7" goes to decodeInt and ends up as the integer 7.
        t.dyn = HeldKind(j);
      }
      kind = DynKindName(t.dyn);
    }
    stack_.push_back(kind);
    // Keeps the stack balanced on failure as well as success, since decodeInterface relies on its
    // last entry.
    struct Pop {
      std::vector<std::string_view>& s;
      ~Pop() { s.pop_back(); }
    } pop{stack_};

    if (t.ops->kind == TargetKind::kDyn) {
      switch (t.dyn) {
        case Dyn::kBool:
          return decodeBool(path, node, t);
        case Dyn::kInt:
          return decodeInt(path, node, t);
        case Dyn::kFloat:
          return decodeFloat(path, node, t);
        case Dyn::kString:
          return decodeString(path, node, t);
        case Dyn::kMap:
          return decodeMap(path, node, t);
        // Both list forms come here; decodeSlice tells them apart by t.dyn.
        default:
          return decodeSlice(path, node, t);
      }
    }
    switch (t.ops->kind) {
      case TargetKind::kBool:
        return decodeBool(path, node, t);
      case TargetKind::kInt:
        return decodeInt(path, node, t);
      case TargetKind::kFloat:
        return decodeFloat(path, node, t);
      case TargetKind::kString:
        return decodeString(path, node, t);
      case TargetKind::kMap:
        return decodeMap(path, node, t);
      case TargetKind::kPtr:
        return decodePtr(path, node, t);
      case TargetKind::kList:
        return decodeSlice(path, node, t);
      case TargetKind::kRecord:
        return decodeStruct(path, node, t);
      default:
        return Fail(TextErr(node, path, ": unknown kind to decode into: ", t.ops->kind_name));
    }
  }

 private:
  Result<void> decodeBool(const Path& path, const ast::NodePtr& node, Target t) {
    auto lit = Literal(node);
    if (!lit || lit->Token.Type != token::BOOL) {
      return Fail(NodeErr(node, path, ": unknown type ", node.get()));
    }
    const std::string& text = lit->Token.Text;
    // The spelling must match exactly; other text in a BOOL token is an error rather than false.
    if (text != "true" && text != "false") {
      return Fail(fmt::format("parsing {}: invalid syntax", Quote(text)));
    }
    if (t.ops->kind == TargetKind::kDyn) {
      *static_cast<json*>(t.ptr) = text == "true";
    } else {
      *static_cast<bool*>(t.ptr) = text == "true";
    }
    return {};
  }

  Result<void> decodeInt(const Path& path, const ast::NodePtr& node, Target t) {
    auto lit = Literal(node);
    std::string text;
    if (lit && lit->Token.Type == token::NUMBER) {
      text = lit->Token.Text;
    } else if (lit && lit->Token.Type == token::STRING) {
      auto v = lit->Token.Value();
      if (!v) return Fail(v.error());
      text = std::get<std::string>(*v);
    } else {
      return Fail(NodeErr(node, path, ": unknown type ", node.get()));
    }
    auto v = strconv::ParseInt(text);
    if (!v) return Fail(v.error());
    // A dynamic value keeps the parsed integer as it is, so the 32-bit check below does not apply
    // to it.
    if (t.ops->kind == TargetKind::kDyn) {
      *static_cast<json*>(t.ptr) = *v;
      return {};
    }
    // The value must fit the target: a narrower integer would silently wrap.
    if (t.ops->bits == 32 && (*v < std::numeric_limits<std::int32_t>::min() ||
                              *v > std::numeric_limits<std::int32_t>::max())) {
      // For example 2147483648, one above the 32-bit maximum, fails here and the target is left
      // unchanged.
      return Fail(RangeErr(text));
    }
    t.ops->set_int(t.ptr, *v);
    return {};
  }

  Result<void> decodeFloat(const Path& path, const ast::NodePtr& node, Target t) {
    auto lit = Literal(node);
    // Whole numbers are accepted as well, so 3 decodes as 3.0. Quoted numbers are not, unlike in
    // decodeInt.
    if (!lit || (lit->Token.Type != token::NUMBER && lit->Token.Type != token::FLOAT)) {
      return Fail(NodeErr(node, path, ": unknown type ", node.get()));
    }
    auto v = strconv::ParseFloat(lit->Token.Text);
    if (!v) return Fail(v.error());
    if (t.ops->kind == TargetKind::kDyn) {
      *static_cast<json*>(t.ptr) = *v;
    } else {
      t.ops->set_float(t.ptr, *v);
    }
    return {};
  }

  Result<void> decodeString(const Path& path, const ast::NodePtr& node, Target t) {
    auto lit = Literal(node);
    std::string out;
    // A number keeps its source spelling because the token text is copied without parsing. FLOAT
    // and BOOL literals are rejected.
    if (lit && lit->Token.Type == token::NUMBER) {
      out = lit->Token.Text;
    } else if (lit && (lit->Token.Type == token::STRING || lit->Token.Type == token::HEREDOC)) {
      auto v = lit->Token.Value();
      if (!v) return Fail(v.error());
      out = std::get<std::string>(*std::move(v));
    } else {
      return Fail(NodeErr(node, path, ": unknown type for string ", node.get()));
    }
    if (t.ops->kind == TargetKind::kDyn) {
      *static_cast<json*>(t.ptr) = std::move(out);
    } else {
      *static_cast<std::string*>(t.ptr) = std::move(out);
    }
    return {};
  }

  // Stores the tree itself for a node target; for an empty dynamic slot it picks a type from the
  // node, puts a starting value of that type in the slot and calls decode again with t.dyn set.
  Result<void> decodeInterface(const Path& path, const ast::NodePtr& node, Target t) {
    if (t.ops->kind == TargetKind::kNode) {
      *static_cast<ast::NodePtr*>(t.ptr) = node;
      return {};
    }
    json& j = *static_cast<json*>(t.ptr);
    ast::NodePtr n = node;
    if (auto o = ast::As<ast::ObjectType>(n)) n = o->List;
    if (auto lit = Literal(n)) {
      switch (lit->Token.Type) {
        case token::NUMBER:
          // The zero is a starting value; the decode call below parses the literal and overwrites
          // it.
          j = std::int64_t{0};
          t.dyn = Dyn::kInt;
          break;
        case token::FLOAT:
          j = 0.0;
          t.dyn = Dyn::kFloat;
          break;
        case token::BOOL:
          j = false;
          t.dyn = Dyn::kBool;
          break;
        case token::STRING:
        case token::HEREDOC:
          j = "";
          t.dyn = Dyn::kString;
          break;
        default:
          return Fail(NodeErr(n, path, ": cannot decode into interface: ", n.get()));
      }
      return decode(path, n, t);
    }
    if (ast::As<ast::ObjectList>(n)) {
      // An object at the top or inside a list is a map; a record's field holds a list of maps.
      if (stack_.empty() || stack_.back() == "slice") {
        j = json::object();
        t.dyn = Dyn::kMap;
      } else {
        j = json::array();
        // This must be set by hand: HeldKind would read the array just created, still empty, as
        // kListDyn.
        t.dyn = Dyn::kListMap;
      }
      return decode(path, n, t);
    }
    if (ast::As<ast::ListType>(n)) {
      j = json::array();
      t.dyn = Dyn::kListDyn;
      return decode(path, n, t);
    }
    // Without a position.
    Error e = NodeErr(n, path, ": cannot decode into interface: ", n.get());
    // Takes the inner error out of the positioned one, which keeps the path and drops the
    // position.
    return Fail(e.As<parser::PosError>()->Err);
  }

  Result<void> decodeMap(const Path& path, const ast::NodePtr& node, Target t) {
    ast::ObjectListPtr list;
    // A lone item, as decodeSlice passes for each entry of an object list, is treated as an object
    // with that one entry.
    if (auto item = ast::As<ast::ObjectItem>(node)) {
      list = std::make_shared<ast::ObjectList>();
      list->Add(item);
    } else if (auto o = ast::As<ast::ObjectType>(node)) {
      list = o->List;
    } else if (auto l = ast::As<ast::ObjectList>(node)) {
      list = l;
    } else {
      return Fail(NodeErr(node, path, ": not an object type for map (", node.get(), ")"));
    }
    bool dyn = t.ops->kind == TargetKind::kDyn;
    if (!dyn && !t.ops->string_keys) {
      return Fail(TextErr(node, path, ": map must have string keys"));
    }
    // An object already held is extended; a value of another type is replaced.
    if (dyn && !static_cast<json*>(t.ptr)->is_object()) *static_cast<json*>(t.ptr) = json::object();

    // Keys already decoded as a group. Single-key items are not recorded, so a repeated one is
    // decoded again into the same entry.
    std::set<std::string> expanded;
    for (const auto& item : list->Items) {
      // Items without a value are skipped before their keys are checked.
      if (!item->Val) continue;
      if (item->Keys.empty()) {
        return Fail(TextErr(node, path, ": map must have string keys"));
      }
      auto key = KeyText(item->Keys.front());
      if (!key) return Fail(key.error());
      // With `a "x" { }` and `a "y" { }`, the first item collects both under "a", so the second
      // must be skipped or the group would be decoded twice.
      if (expanded.count(*key) != 0) continue;
      ast::NodePtr value = item->Val;
      if (item->Keys.size() > 1) {
        // Every item under this key, the key removed, decodes as one value.
        auto same = list->Filter({*key});
        if (!same) return Fail(same.error());
        value = *same;
        expanded.insert(*key);
      }
      // Indexing the JSON object creates a null entry for a new key, which decode sees as an empty
      // slot. An existing entry is handed over with its contents and so keeps its type.
      Target entry = dyn ? Target{t.ops, &(*static_cast<json*>(t.ptr))[*key], Dyn::kSlot}
                         : MakeTarget(t.ops->elem(), t.ops->entry(t.ptr, *key));
      if (auto r = decode(Path{&path, *key}, value, entry); !r) return r;
    }
    return {};
  }

  Result<void> decodePtr(const Path& path, const ast::NodePtr& node, Target t) {
    const TypeOps* elem = t.ops->elem();
    // An existing pointee is decoded in place and is kept even if decoding fails.
    if (void* v = t.ops->value(t.ptr)) return decode(path, node, MakeTarget(elem, v));
    auto r = decode(path, node, MakeTarget(elem, t.ops->emplace(t.ptr)));
    // A pointee created for this call is dropped on failure, so the pointer goes back to being
    // empty.
    if (!r) t.ops->reset(t.ptr);
    return r;
  }

  // An item with two keys for a record element becomes the first key holding an object with
  // the rest, so that flattened JSON items decode like nested ones.
  static ast::NodePtr expandObject(const ast::NodePtr& node, const TypeOps* elem) {
    auto item = ast::As<ast::ObjectItem>(node);
    // Nodes that are not items, and items with one key or more than two, pass through unchanged.
    if (!item || item->Keys.size() != 2) return node;
    bool record = elem->kind == TargetKind::kRecord ||
                  (elem->kind == TargetKind::kPtr && elem->elem()->kind == TargetKind::kRecord);
    if (!record) return node;
    // Works on a copy because the item belongs to the source tree. The copy shares the value, and
    // dropping the first key leaves the original's keys intact.
    auto inner = std::make_shared<ast::ObjectItem>(*item);
    inner->Keys = item->Keys.DropFront(1);
    auto obj = std::make_shared<ast::ObjectType>();
    obj->List = std::make_shared<ast::ObjectList>();
    obj->List->Add(inner);
    // An item with keys "web" "port" and value 1 becomes `web { port = 1 }`: a 'key' field can
    // then read "web" and a field named port finds its value.
    auto outer = std::make_shared<ast::ObjectItem>();
    outer->Keys.push_back(item->Keys.front());
    outer->Val = obj;
    return outer;
  }

  // Appends to what the target already holds, so decoding into the same list twice accumulates
  // elements. An object list gives one element per item, a braced object a single element, and a
  // list its own entries.
  Result<void> decodeSlice(const Path& path, const ast::NodePtr& node, Target t) {
    std::vector<ast::NodePtr> elems;
    if (auto l = ast::As<ast::ObjectList>(node)) {
      elems.assign(l->Items.begin(), l->Items.end());
    } else if (ast::As<ast::ObjectType>(node)) {
      elems.push_back(node);
    } else if (auto lt = ast::As<ast::ListType>(node)) {
      elems = lt->List;
    } else {
      // The root Path with an empty key prints as nothing, so this message starts at "unknown
      // slice type" without a path.
      return Fail(NodeErr(node, Path{nullptr, ""}, "unknown slice type: ", node.get()));
    }
    bool dyn = t.ops->kind == TargetKind::kDyn;
    // Elements of a dynamic list are dynamic too and reuse the same ops.
    const TypeOps* elem_ops = dyn ? t.ops : t.ops->elem();
    if (dyn && !static_cast<json*>(t.ptr)->is_array()) *static_cast<json*>(t.ptr) = json::array();
    bool of_maps = t.dyn == Dyn::kListMap;
    for (std::size_t i = 0; i < elems.size(); ++i) {
      Path p{&path, {}, i, true};
      if (dyn) {
        // In a list of maps each element starts as an object and is marked kMap, so decodeMap
        // fills it directly. Otherwise it starts as null and takes its type from its node.
        json e = of_maps ? json::object() : json();
        ast::NodePtr n = elems[i];
        if (auto r = decode(p, n, Target{t.ops, &e, of_maps ? Dyn::kMap : Dyn::kSlot}); !r) {
          return r;
        }
        // A dynamic element is built apart and appended once it has decoded, so a failure adds
        // nothing.
        static_cast<json*>(t.ptr)->push_back(std::move(e));
        continue;
      }
      ast::NodePtr n = expandObject(elems[i], elem_ops);
      // Typed elements are decoded in place, so the new one has to be removed on failure. Elements
      // appended before it stay.
      void* e = t.ops->emplace_back(t.ptr);
      if (auto r = decode(p, n, MakeTarget(elem_ops, e)); !r) {
        t.ops->pop_back(t.ptr);
        return r;
      }
    }
    return {};
  }

  // Finds the object's item list, notes the position of each key that counts, then goes through
  // the record's fields, taking matching items for each and striking the taken keys from the
  // unused set. Bookkeeping fields are filled last, when both results are complete.
  Result<void> decodeStruct(const Path& path, const ast::NodePtr& node, Target t) {
    ast::ObjectItemPtr item;
    ast::NodePtr n = node;
    // The item is remembered because its first key is what a field with the 'key' option receives.
    if ((item = ast::As<ast::ObjectItem>(n))) n = item->Val;
    if (auto o = ast::As<ast::ObjectType>(n)) {
      n = o->List;
    } else if (item && Literal(n)) {
      auto l = std::make_shared<ast::ObjectList>();
      l->Add(item);
      n = l;
    }
    auto list = ast::As<ast::ObjectList>(n);
    if (!list) {
      return Fail(NodeErr(node, path, ": not an object type for struct (", n.get(), ")"));
    }

    // Where each key of the object stands, until a field takes it.
    std::map<std::string, std::vector<token::Pos>> unused;
    for (std::size_t i = 0; i < list->Items.size(); ++i) {
      const auto& it = list->Items[i];
      // Items after the first that still have several keys add nothing to the unused set.
      if (i > 0 && it->Keys.size() > 1) continue;
      for (const auto& key : it->Keys.ToVector()) {
        // Quoted keys in the native form, such as block labels, are not counted. JSON keys are,
        // even though they are strings.
        if (!key->Token.JSON && key->Token.Type != token::IDENT) continue;
        auto text = KeyText(key);
        if (!text) return Fail(text.error());
        unused[*text].push_back(key->Pos());
      }
    }

    std::vector<std::string> decoded;
    std::vector<std::vector<std::string>*> decoded_fields;
    std::vector<std::map<std::string, std::vector<token::Pos>>*> unused_fields;
    for (const FieldOps& f : t.ops->fields) {
      // The tag is split at its first comma: ",key" gives an empty name and the option "key". The
      // rest is compared as one string, so options cannot be combined.
      std::string tag = record::LookupTag(f.tags, "vsk").value_or("");
      std::size_t comma = tag.find(',');
      std::string_view name = std::string_view(tag).substr(0, comma);
      std::string_view options =
          comma == std::string::npos ? std::string_view() : std::string_view(tag).substr(comma + 1);
      // The field takes no items, so a matching key in the source stays in the unused set.
      if (name == "-") continue;
      const TypeOps* ops = f.type();
      void* fp = f.get(t.ptr);
      // Bookkeeping fields are set aside here and never matched against keys. One of an unsuitable
      // type is skipped without an error.
      if (options == "decodedFields") {
        if (ops->is_strings) decoded_fields.push_back(static_cast<std::vector<std::string>*>(fp));
        continue;
      }
      if (options == "unusedKeyPositions") {
        if (ops->is_key_positions) {
          unused_fields.push_back(static_cast<std::map<std::string, std::vector<token::Pos>>*>(fp));
        }
        continue;
      }
      if (options == "key") {
        // The label comes from the item being decoded, so a bare object list, or an item whose
        // keys are used up, cannot supply it.
        if (!item || item->Keys.empty()) {
          return Fail(TextErr(node, path, fmt::format(": {} asked for 'key', impossible", f.name)));
        }
        auto key = KeyText(item->Keys.front());
        if (!key) return Fail(key.error());
        // A field of another type is left as it is.
        if (ops->kind == TargetKind::kString) *static_cast<std::string*>(fp) = *key;
        continue;
      }
      // Without a name in the tag the field's own name is used; Filter matches it regardless of
      // case.
      if (name.empty()) name = f.name;

      auto matched = list->Filter({std::string(name)});
      if (!matched) return Fail(matched.error());
      // Filter has removed the matched name. For a field named service, `service "web" { }` still
      // has the key "web" and goes to prefixed, while `service { }` has none left and goes to
      // singles.
      auto prefixed = std::make_shared<ast::ObjectList>();
      std::vector<ast::NodePtr> singles;
      for (const auto& m : (*matched)->Items) {
        if (m->Keys.empty()) {
          if (m->Val) singles.push_back(m->Val);
        } else {
          prefixed->Add(m);
        }
      }
      // A field with no match keeps its current value and is not listed as decoded.
      if (prefixed->Items.empty() && singles.empty()) continue;
      // Folds case as Filter does, so a source key `Port` taken by the field port is not reported
      // as unused.
      std::erase_if(unused, [&](const auto& kv) { return strconv::EqualFold(kv.first, name); });

      Path p{&path, name};
      if (!prefixed->Items.empty()) {
        // Items with keys left are decoded together in one call, so that maps and lists see the
        // whole group.
        if (auto r = decode(p, prefixed, MakeTarget(ops, fp)); !r) return r;
      }
      for (ast::NodePtr v : singles) {
        if (auto o = ast::As<ast::ObjectType>(v)) v = o->List;
        // Each value is decoded into the same field in source order: `port = 1` then `port = 2`
        // leaves 2 in an integer field, while a list field gains elements.
        if (auto r = decode(p, v, MakeTarget(ops, fp)); !r) return r;
      }
      // Records the field's own name, not the name from its tag.
      decoded.emplace_back(f.name);
    }
    if (!decoded_fields.empty()) {
      // Sorting makes the result independent of the order in which the record declares its fields.
      std::sort(decoded.begin(), decoded.end());
      for (auto* d : decoded_fields) *d = decoded;
    }
    // When no key is left over, these fields keep what they held before.
    if (!unused.empty()) {
      for (auto* u : unused_fields) *u = unused;
    }
    return {};
  }

  std::vector<std::string_view> stack_;  // the kinds being decoded, innermost last
  int depth_ = 0;
};

}  // namespace

// Decodes into target in place. On failure, record fields decoded before the error keep their new
// values, so a caller should not treat the target as unchanged.
Result<void> Decode(const TypeOps* ops, void* target, const ast::NodePtr& node) {
  if (target == nullptr) return Fail("result must be a pointer");
  ast::NodePtr n = node;
  if (auto f = ast::As<ast::File>(n)) n = f->Node;
  Decoder d;
  // The root Path is a temporary that lives until decode returns, which is long enough for the
  // nested paths pointing to it.
  return d.decode(Path{nullptr, "root"}, n, MakeTarget(ops, target));
}

}  // namespace zvk::vsklegacy::decode_internal
