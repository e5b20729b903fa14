/*
 * Writes gathered provider schemas as one compact JSON document, walking the protobuf messages
 * straight into a json::Writer. Control goes from MarshalJSON through Write to each provider, then
 * to its schemas, blocks and attributes, where blocks and nested attribute types recurse. Named
 * entries are sorted on the way, so equal schemas give equal bytes. One cache of attribute type
 * texts is shared by a whole Write call, and errors are kept in the writer until Write returns its
 * status. Stripping descriptions is a separate step that edits the messages in place.
 */
#include "core/components/stacks/jsonprovider/jsonprovider.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/json/value.h"

namespace zvk::jsonprovider {
namespace {

namespace deps = ::zorvane1::dependencies;
using Block = deps::Schema_Block;
using Attribute = deps::Schema_Attribute;
using NestedBlock = deps::Schema_NestedBlock;

// Writes the entries of `items` as an object keyed by `name(item)` in byte order; of entries
// with the same name the last one counts.
template <class Items, class Name, class WriteValue>
void WriteByName(json::Writer& w, const Items& items, Name name, WriteValue write) {
  using Item = std::decay_t<decltype(*items.begin())>;
  // (name, position) pairs: sorting by both keeps equal names in their given order without the
  // extra buffer of a stable sort.
  struct Entry {
    // A view into the item, so `name` has to return a reference to text that the item owns; a
    // returned copy would be gone before sorting.
    std::string_view name;
    size_t pos;
    const Item* item;
  };
  std::vector<Entry> sorted;
  sorted.reserve(static_cast<size_t>(items.size()));
  for (const auto& item : items) sorted.push_back({name(item), sorted.size(), &item});
  std::sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) {
    return a.name != b.name ? a.name < b.name : a.pos < b.pos;
  });
  w.BeginObject();
  for (size_t i = 0; i < sorted.size(); ++i) {
    // Equal names are neighbours after sorting, with the last given one at the end, so each entry
    // followed by its equal is skipped. For b, a, a at positions 0, 1, 2 the order is a1, a2, b0,
    // and a2 and b0 are written.
    if (i + 1 < sorted.size() && sorted[i].name == sorted[i + 1].name) continue;
    w.Key(sorted[i].name);
    write(*sorted[i].item);
  }
  w.EndObject();
}

// Protobuf maps iterate in no fixed order, so they too go through the sorting writer.
template <class Map, class WriteValue>
void WriteMap(json::Writer& w, const Map& map, WriteValue write) {
  WriteByName(
      w, map, [](const auto& kv) -> const std::string& { return kv.first; },
      [&](const auto& kv) { write(kv.second); });
}

const std::string& AttributeName(const Attribute& a) { return a.name(); }

// The compact, escaped form of each attribute type text seen so far: schemas repeat a few types
// many times, so each distinct text is checked and rewritten once.
using Types = std::unordered_map<std::string_view, std::string>;

// Declared ahead because attributes and nested attribute types call each other.
void WriteAttribute(json::Writer& w, Types& types, const Attribute& a);

void WriteAttributes(json::Writer& w, Types& types,
                     const google::protobuf::RepeatedPtrField<Attribute>& attributes) {
  WriteByName(w, attributes, AttributeName,
              [&](const Attribute& a) { WriteAttribute(w, types, a); });
}

// Writes one attribute; members that are empty, unset or false are left out, so a missing flag
// means false.
void WriteAttribute(json::Writer& w, Types& types, const Attribute& a) {
  w.BeginObject();
  // An empty text is not valid JSON, so "type" is omitted, as for an attribute described by its
  // nested type alone.
  if (!a.type().empty()) {
    // The type is JSON text from the core; it is checked and written in compact form.
    auto it = types.find(a.type());
    if (it == types.end()) {
      auto doc = json::Document::ParseView(a.type(), json::ReadLimits{.max_depth = 256});
      // Uses the writer's own escaping setting, since the text is later inserted as it is and has
      // to match the rest of the document.
      auto text = doc ? json::Marshal(doc->root(), w.EscapeHTML()) : Result<std::string>();
      if (!doc || !text) {
        // The error stays in the writer and comes out through its status. The object is still
        // closed, because the callers carry on and close theirs.
        w.Fail(
            Errorf("invalid type of attribute {}: {}", a.name(), doc ? text.error() : doc.error()));
        w.EndObject();
        return;
      }
      // The key is a view of this attribute's text, so the messages must stay alive and unchanged
      // while the cache is in use.
      it = types.emplace(a.type(), std::move(*text)).first;
    }
    // Already JSON, so it goes in raw; as a string it would be quoted again. `["list", "string"]`
    // becomes `["list","string"]`.
    w.Key("type").Raw(it->second);
  }
  if (a.has_nested_type()) {
    const auto& nested = a.nested_type();
    w.Key("nested_type").BeginObject();
    if (nested.attributes_size() > 0) {
      w.Key("attributes");
      WriteAttributes(w, types, nested.attributes());
    }
    // Stays "invalid" for a nesting value with no case below, which keeps the key present in any
    // event.
    std::string_view mode = "invalid";
    switch (nested.nesting()) {
      case deps::Schema_Object::SINGLE:
        mode = "single";
        break;
      case deps::Schema_Object::LIST:
        mode = "list";
        break;
      case deps::Schema_Object::SET:
        mode = "set";
        break;
      case deps::Schema_Object::MAP:
        mode = "map";
        break;
      default:
        break;
    }
    w.Key("nesting_mode").String(mode);
    w.EndObject();
  }
  if (a.deprecated()) w.Key("deprecated").Bool(true);
  if (a.required()) w.Key("required").Bool(true);
  if (a.optional()) w.Key("optional").Bool(true);
  if (a.computed()) w.Key("computed").Bool(true);
  if (a.sensitive()) w.Key("sensitive").Bool(true);
  w.EndObject();
}

// Recurses through nested block types. Empty attribute and block lists are omitted, so a block
// with nothing set is written as {}.
void WriteBlock(json::Writer& w, Types& types, const Block& b) {
  w.BeginObject();
  if (b.attributes_size() > 0) {
    w.Key("attributes");
    WriteAttributes(w, types, b.attributes());
  }
  if (b.block_types_size() > 0) {
    w.Key("block_types");
    WriteByName(
        w, b.block_types(),
        [](const NestedBlock& n) -> const std::string& { return n.type_name(); },
        [&](const NestedBlock& n) {
          std::string_view mode = "invalid";
          switch (n.nesting()) {
            case NestedBlock::SINGLE:
              mode = "single";
              break;
            case NestedBlock::LIST:
              mode = "list";
              break;
            case NestedBlock::SET:
              mode = "set";
              break;
            case NestedBlock::MAP:
              mode = "map";
              break;
            case NestedBlock::GROUP:
              mode = "group";
              break;
            default:
              break;
          }
          w.BeginObject().Key("nesting_mode").String(mode).Key("block");
          // An unset block reads as protobuf's default message, so "block" is still written, as
          // {}.
          WriteBlock(w, types, n.block());
          w.EndObject();
        });
  }
  if (b.deprecated()) w.Key("deprecated").Bool(true);
  w.EndObject();
}

void WriteSchema(json::Writer& w, Types& types, const deps::Schema& s) {
  w.BeginObject();
  if (s.has_block()) {
    w.Key("block");
    WriteBlock(w, types, s.block());
  }
  w.EndObject();
}

void WriteProvider(json::Writer& w, Types& types, const deps::ProviderSchema& p) {
  w.BeginObject().Key("provider");
  // "provider" is written even when the message has no configuration, then as {}; the groups below
  // appear only when they have entries.
  WriteSchema(w, types, p.provider_config());
  if (!p.managed_resource_types().empty()) {
    w.Key("resource_schemas");
    WriteMap(w, p.managed_resource_types(),
             [&](const deps::Schema& s) { WriteSchema(w, types, s); });
  }
  if (!p.data_resource_types().empty()) {
    w.Key("data_source_schemas");
    WriteMap(w, p.data_resource_types(), [&](const deps::Schema& s) { WriteSchema(w, types, s); });
  }
  if (!p.action_types().empty()) {
    w.Key("action_schemas");
    WriteMap(w, p.action_types(), [&](const deps::ActionSchema& a) {
      w.BeginObject();
      if (a.has_schema()) {
        w.Key("schema");
        WriteSchema(w, types, a.schema());
      }
      w.EndObject();
    });
  }
  w.EndObject();
}

// Clears descriptions of the block and its direct attributes, then goes down into nested blocks.
void StripBlock(Block& block) {
  block.clear_description();
  for (auto& attr : *block.mutable_attributes()) attr.clear_description();
  for (auto& nested : *block.mutable_block_types()) {
    // Asking for the mutable block would create a missing one, so presence is checked first;
    // otherwise stripping would add empty blocks.
    if (nested.has_block()) StripBlock(*nested.mutable_block());
  }
}

void StripSchema(deps::Schema& schema) {
  if (schema.has_block()) StripBlock(*schema.mutable_block());
}

}  // namespace

// Changes the schema in place; the presence check keeps a missing provider configuration missing.
void StripDocStrings(deps::ProviderSchema& schema) {
  if (schema.has_provider_config()) StripSchema(*schema.mutable_provider_config());
  for (auto& [name, s] : *schema.mutable_managed_resource_types()) StripSchema(s);
  for (auto& [name, s] : *schema.mutable_data_resource_types()) StripSchema(s);
}

Result<void> Providers::Write(json::Writer& w) const {
  Types types;
  w.BeginObject().Key("format_version").String("1.0");
  if (schemas_ != nullptr && !schemas_->empty()) {
    w.Key("provider_schemas").BeginObject();
    // The map is ordered by address already, so no sorting is needed here.
    for (const auto& [addr, schema] : *schemas_) {
      w.Key(addr);
      WriteProvider(w, types, schema);
    }
    w.EndObject();
  }
  w.EndObject();
  // Failures met anywhere below surface only here, after the whole walk.
  return w.status();
}

Result<std::string> Providers::MarshalJSON() const {
  // Room for the whole document up front, so that it is not copied while it grows; untouched
  // room costs address space only. Twice the schemas' encoded size covers the usual document.
  size_t estimate = 4096;
  if (schemas_ != nullptr) {
    // Schemas with 10,000 encoded bytes in total reserve 4096 + 20,000 = 24,096 bytes. A larger
    // document still works, as the string grows.
    for (const auto& [addr, schema] : *schemas_) estimate += 2 * schema.ByteSizeLong();
  }
  std::string out;
  out.reserve(estimate);
  json::Writer w(out);
  // On failure the partly written text is dropped and only the error is returned.
  if (auto r = Write(w); !r) return Fail(r.error());
  return out;
}

}  // namespace zvk::jsonprovider
