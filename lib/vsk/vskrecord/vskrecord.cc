/*
 * Turns the vsk tags on a record's fields into tables of field positions, and those tables into
 * the schema its body is read with. getFieldTags comes first; impliedSchema needs its result
 * together with the same field list, since the tables hold indices into that list. Broken tags end
 * in a panic, while unsuitable builds a diagnostic for its caller to report.
 */
#include "lib/vsk/vskrecord/vskrecord.h"

#include <algorithm>

#include "lib/base/gofmt.h"
#include "lib/vsk/traversal.h"

namespace zvk::vsk::vskrecord::internal {

void panic(const std::string& msg) { vsk::internal::Panic(msg.c_str()); }

fieldTags getFieldTags(const std::vector<fieldDesc>& fields) {
  static const std::map<std::string_view, tagKind> kKinds = {
      {"attr", tagKind::kAttr},
      {"optional", tagKind::kOptional},
      {"block", tagKind::kBlock},
      {"label", tagKind::kLabel},
      {"remain", tagKind::kRemain},
      {"body", tagKind::kBody},
      {"def_range", tagKind::kDefRange},
      {"type_range", tagKind::kTypeRange},
      {"label_range", tagKind::kLabelRange},
      {"attr_range", tagKind::kAttrRange},
      {"attr_name_range", tagKind::kAttrNameRange},
      {"attr_value_range", tagKind::kAttrValueRange},
  };
  fieldTags t;
  const auto only = [](std::optional<size_t>& slot, size_t i, const char* kind) {
    if (slot) panic(fmt::format("only one '{}' tag is permitted", kind));
    slot = i;
  };
  for (size_t i = 0; i < fields.size(); ++i) {
    const fieldDesc& f = fields[i];
    const std::optional<std::string> tag = record::LookupTag(f.tags, "vsk");
    // Untagged fields still push an entry, which keeps kinds and names parallel to fields.
    if (!tag || tag->empty()) {
      t.kinds.push_back(tagKind::kNone);
      t.names.emplace_back();
      continue;
    }
    // A tag "size" has no comma, so the whole of it is the name and the kind is attr;
    // "size,optional" splits into the two parts.
    const size_t comma = tag->find(',');
    std::string name = tag->substr(0, comma);
    const std::string kind = comma == std::string::npos ? "attr" : tag->substr(comma + 1);
    auto it = kKinds.find(kind);
    if (it == kKinds.end()) {
      panic(fmt::format("invalid vsk field tag kind {} on {} {}", Quote(kind), f.typeName,
                        Quote(f.name)));
    }
    t.kinds.push_back(it->second);
    t.names.push_back(name);
    switch (it->second) {
      case tagKind::kAttr:
        // A repeated name overwrites the earlier index, so the last field wins; decodeRecord and
        // populateBody skip the others by comparing indices.
        t.Attributes[name] = i;
        break;
      case tagKind::kOptional:
        t.Attributes[name] = i;
        t.Optional.insert(name);
        break;
      case tagKind::kBlock:
        t.Blocks[name] = i;
        break;
      case tagKind::kLabel:
        // Kept as a list because labels are matched to a block's labels by order.
        t.Labels.emplace_back(i, name);
        break;
      case tagKind::kRemain:
        only(t.Remain, i, "remain");
        break;
      case tagKind::kBody:
        only(t.Body, i, "body");
        break;
      case tagKind::kDefRange:
        only(t.DefRange, i, "def_range");
        break;
      case tagKind::kTypeRange:
        only(t.TypeRange, i, "type_range");
        break;
      case tagKind::kLabelRange:
        t.LabelRange[name] = i;
        break;
      case tagKind::kAttrRange:
        t.AttributeRange[name] = i;
        break;
      case tagKind::kAttrNameRange:
        t.AttributeNameRange[name] = i;
        break;
      case tagKind::kAttrValueRange:
        t.AttributeValueRange[name] = i;
        break;
      case tagKind::kNone:
        break;
    }
  }
  return t;
}

schemaInfo impliedSchema(const fieldTags& tags, const std::vector<fieldDesc>& fields) {
  schemaInfo s;
  // std::map keeps the names in ascending byte order.
  for (const auto& [name, i] : tags.Attributes) {
    // A plain string field of kind attr is required; as a std::optional, or with kind optional, it
    // is not.
    s.schema.Attributes.push_back(
        vsk::AttributeSchema{name, !fields[i].notRequired && tags.Optional.count(name) == 0});
  }
  for (const auto& [name, i] : tags.Blocks) {
    const fieldDesc& f = fields[i];
    if (f.blockTags == nullptr) {
      panic(fmt::format("vsk 'block' tag kind cannot be applied to {} field {}: struct required",
                        f.typeName, f.name));
    }
    vsk::BlockHeaderSchema b;
    b.Type = name;
    // Nested tags are fetched here and not in getFieldTags, so a record that contains blocks of
    // its own type doesn't re-enter the initialisation of its own tags.
    for (const auto& label : f.blockTags().Labels) b.LabelNames.push_back(label.second);
    s.schema.Blocks.push_back(std::move(b));
  }
  s.partial = tags.Remain.has_value();
  return s;
}

vsk::Diagnostic unsuitable(const vsk::ExpressionPtr& expr, const std::string& why) {
  return vsk::MakeDiagnostic(vsk::DiagError, "Unsuitable value type", "Unsuitable value: " + why,
                             expr->StartRange(), expr->Range());
}

}  // namespace zvk::vsk::vskrecord::internal
