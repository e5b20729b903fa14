#include "core/components/stacks/jsonprovider/jsonprovider.h"

#include <algorithm>
#include <string_view>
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
  std::vector<const Item*> sorted;
  sorted.reserve(static_cast<size_t>(items.size()));
  for (const auto& item : items) sorted.push_back(&item);
  std::stable_sort(sorted.begin(), sorted.end(), [&](const Item* a, const Item* b) {
    return std::string_view(name(*a)) < std::string_view(name(*b));
  });
  w.BeginObject();
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i + 1 < sorted.size() && name(*sorted[i]) == name(*sorted[i + 1])) continue;
    w.Key(name(*sorted[i]));
    write(*sorted[i]);
  }
  w.EndObject();
}

template <class Map, class WriteValue>
void WriteMap(json::Writer& w, const Map& map, WriteValue write) {
  WriteByName(
      w, map, [](const auto& kv) -> const std::string& { return kv.first; },
      [&](const auto& kv) { write(kv.second); });
}

const std::string& AttributeName(const Attribute& a) { return a.name(); }

void WriteAttribute(json::Writer& w, const Attribute& a);

void WriteAttributes(json::Writer& w,
                     const google::protobuf::RepeatedPtrField<Attribute>& attributes) {
  WriteByName(w, attributes, AttributeName, [&](const Attribute& a) { WriteAttribute(w, a); });
}

void WriteAttribute(json::Writer& w, const Attribute& a) {
  w.BeginObject();
  if (!a.type().empty()) {
    // The type is JSON text from the core; it is checked and written in compact form.
    auto doc = json::Document::ParseView(a.type(), json::ReadLimits{.max_depth = 256});
    if (!doc) {
      w.Fail(Errorf("invalid type of attribute {}: {}", a.name(), doc.error()));
    } else {
      w.Key("type");
      if (auto r = json::Write(w, doc->root()); !r) w.Fail(r.error());
    }
  }
  if (a.has_nested_type()) {
    const auto& nested = a.nested_type();
    w.Key("nested_type").BeginObject();
    if (nested.attributes_size() > 0) {
      w.Key("attributes");
      WriteAttributes(w, nested.attributes());
    }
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

void WriteBlock(json::Writer& w, const Block& b) {
  w.BeginObject();
  if (b.attributes_size() > 0) {
    w.Key("attributes");
    WriteAttributes(w, b.attributes());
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
          WriteBlock(w, n.block());
          w.EndObject();
        });
  }
  if (b.deprecated()) w.Key("deprecated").Bool(true);
  w.EndObject();
}

void WriteSchema(json::Writer& w, const deps::Schema& s) {
  w.BeginObject();
  if (s.has_block()) {
    w.Key("block");
    WriteBlock(w, s.block());
  }
  w.EndObject();
}

void WriteProvider(json::Writer& w, const deps::ProviderSchema& p) {
  w.BeginObject().Key("provider");
  WriteSchema(w, p.provider_config());
  if (!p.managed_resource_types().empty()) {
    w.Key("resource_schemas");
    WriteMap(w, p.managed_resource_types(), [&](const deps::Schema& s) { WriteSchema(w, s); });
  }
  if (!p.data_resource_types().empty()) {
    w.Key("data_source_schemas");
    WriteMap(w, p.data_resource_types(), [&](const deps::Schema& s) { WriteSchema(w, s); });
  }
  if (!p.action_types().empty()) {
    w.Key("action_schemas");
    WriteMap(w, p.action_types(), [&](const deps::ActionSchema& a) {
      w.BeginObject();
      if (a.has_schema()) {
        w.Key("schema");
        WriteSchema(w, a.schema());
      }
      w.EndObject();
    });
  }
  w.EndObject();
}

}  // namespace

Result<void> Providers::Write(json::Writer& w) const {
  w.BeginObject().Key("format_version").String("1.0");
  if (schemas_ != nullptr && !schemas_->empty()) {
    w.Key("provider_schemas").BeginObject();
    for (const auto& [addr, schema] : *schemas_) {
      w.Key(addr);
      WriteProvider(w, schema);
    }
    w.EndObject();
  }
  w.EndObject();
  return w.status();
}

Result<std::string> Providers::MarshalJSON() const {
  std::string out;
  json::Writer w(out);
  if (auto r = Write(w); !r) return Fail(r.error());
  return out;
}

}  // namespace zvk::jsonprovider
