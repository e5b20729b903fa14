// The legacy fallback loader: module files in the legacy form of the language, parsed with the
// legacy parser and decoded block by block. The first problem ends the load.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "lib/base/gofmt.h"
#include "lib/record/record.h"
#include "lib/vsk/zvconfig/zvconfig.h"
#include "lib/vsklegacy/decode.h"
#include "lib/vsklegacy/vsk.h"

namespace zvk::zvconfig::internal {
namespace {

namespace ast = vsklegacy::ast;
using record::Field;

// Decoding target for a zorvane block. Fields() ties members to attribute names, and Fields_
// receives the names of the members that were decoded, not the attribute names.
struct ZorvaneBlock {
  std::string RequiredVersion;
  // Declared so that its presence can be noticed and refused; the value itself is not used.
  nlohmann::json RequiredProviders;
  std::vector<std::string> Fields_;
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("RequiredVersion", &ZorvaneBlock::RequiredVersion, R"(vsk:"required_version")"),
        Field("RequiredProviders", &ZorvaneBlock::RequiredProviders, R"(vsk:"required_providers")"),
        Field("Fields", &ZorvaneBlock::Fields_, R"(vsk:",decodedFields")"));
  }
};

struct VariableBlock {
  std::string Type;
  // Held as JSON because a default can have any type. Null stands for no default, which makes the
  // variable required.
  nlohmann::json Default;
  std::string Description;
  std::vector<std::string> Fields_;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Type", &VariableBlock::Type, R"(vsk:"type")"),
                           Field("Default", &VariableBlock::Default),
                           Field("Description", &VariableBlock::Description),
                           Field("Fields", &VariableBlock::Fields_, R"(vsk:",decodedFields")"));
  }
};

struct OutputBlock {
  std::string Description;
  bool Sensitive = false;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Description", &OutputBlock::Description),
                           Field("Sensitive", &OutputBlock::Sensitive));
  }
};

// Provider may be empty, a name, or a name and alias joined by a dot; Resource takes it apart.
struct ResourceBlock {
  std::string Provider;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Provider", &ResourceBlock::Provider));
  }
};

// An empty Source is allowed, since Call can fill it from an earlier block of the same name.
struct ModuleBlock {
  std::string Source;
  std::string Version;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Source", &ModuleBlock::Source),
                           Field("Version", &ModuleBlock::Version));
  }
};

struct ProviderBlock {
  std::string Version;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Version", &ProviderBlock::Version));
  }
};

// The first problem of a legacy load.
struct Stop {
  std::string message;
};

// For messages with arguments. Finished text, such as an error's message, goes into Stop directly,
// so that braces in it are not read as format fields.
template <class... Args>
Stop stop(fmt::format_string<Args...> f, Args&&... args) {
  return Stop{fmt::format(f, std::forward<Args>(args)...)};
}

// An object node with one item holding `keys` and `val`.
ast::NodePtr objectOf(ast::KeyList keys, ast::NodePtr val) {
  auto item = std::make_shared<ast::ObjectItem>();
  item->Keys = std::move(keys);
  item->Val = std::move(val);
  auto list = std::make_shared<ast::ObjectList>();
  list->Add(std::move(item));
  auto obj = std::make_shared<ast::ObjectType>();
  obj->List = std::move(list);
  return obj;
}

// The JSON form flattens nested objects into extra keys; folds keys beyond `labels` back into
// the value.
void recoverLabels(ast::ObjectItem& item, size_t labels) {
  // Only items from JSON are folded. In the native form the keys are the labels as written, and a
  // surplus must remain visible to the callers' count checks.
  if (item.Keys.empty() || !item.Keys.front()->Token.JSON) return;
  // Works from the last key inward to rebuild the original nesting. With one label, keys a, b, c
  // and value V become key a with value {b: {c: V}}.
  while (item.Keys.size() > labels) {
    ast::KeyList last{item.Keys.back()};
    item.Keys.pop_back();
    item.Val = objectOf(std::move(last), std::move(item.Val));
  }
}

// Decodes blocks into one Module. A single loader serves all files of a directory, so duplicates
// are detected across files as well as within one. It holds the module by reference, which must
// therefore outlive it. A handler returns nothing to go on and a Stop to end the load.
class LegacyLoader {
 public:
  explicit LegacyLoader(zvconfig::Module& m) : m_(m) {}

  std::optional<Stop> File(const std::string& path, const ast::ObjectList& root) {
    // Set before any handler runs, because sourcePos falls back on it.
    path_ = path;
    using Handler = std::optional<Stop> (LegacyLoader::*)(const ast::ObjectItem&);
    static const std::pair<const char*, Handler> kTypes[] = {
        {"zorvane", &LegacyLoader::Zorvane},  {"variable", &LegacyLoader::Variable},
        {"output", &LegacyLoader::Output},    {"resource", &LegacyLoader::Managed},
        {"data", &LegacyLoader::Data},        {"module", &LegacyLoader::Call},
        {"provider", &LegacyLoader::Provider}};
    // Blocks are visited by type in table order, not in source order. When a file has several
    // problems, a bad variable is thus reported before a bad resource that stands above it.
    for (const auto& [type, handler] : kTypes) {
      auto items = root.Filter({type});
      if (!items) return Stop{items.error().Message()};
      for (const ast::ObjectItemPtr& item : (*items)->Items) {
        if (auto s = (this->*handler)(*item)) return s;
      }
    }
    return std::nullopt;
  }

 private:
  vsklegacy::token::Pos blockPos(const ast::ObjectItem& item) const {
    return item.Keys.empty() ? vsklegacy::token::Pos{} : item.Keys.front()->Pos();
  }
  // The parser is given only the content, so a position without a file name takes the path of the
  // current file.
  SourcePos sourcePos(const vsklegacy::token::Pos& p) const {
    return {p.Filename.empty() ? path_ : p.Filename, p.Line};
  }
  // The index must be below the number of keys; callers check the count first. A key whose value
  // is not a string is an error.
  static Result<std::string> keyText(const ast::ObjectItem& item, size_t i) {
    auto v = item.Keys[i]->Token.Value();
    if (!v) return Fail(v.error());
    if (const auto* s = std::get_if<std::string>(&*v)) return *s;
    return Fail(fmt::format("unexpected key {}", item.Keys[i]->Token.Text));
  }

  std::optional<Stop> Zorvane(const ast::ObjectItem& item) {
    // This block takes no labels, so any keys left over are content flattened by the JSON form.
    // They are wrapped around the value again, so key k with value V is decoded as {k: V}.
    ast::NodePtr node = item.Keys.empty() ? item.Val : objectOf(item.Keys, item.Val);
    ZorvaneBlock b;
    if (auto r = vsklegacy::DecodeObject(&b, node); !r) {
      return stop("zorvane block: {}", r.error().Message());
    }
    for (const std::string& f : b.Fields_) {
      // Goes by the list of decoded members and not by the value, so an empty required_providers
      // is refused too.
      if (f == "RequiredProviders") return Stop{"zorvane.required_providers must not exist"};
    }
    // Constraints from several blocks or files accumulate.
    if (!b.RequiredVersion.empty()) m_.RequiredCore.push_back(b.RequiredVersion);
    return std::nullopt;
  }

  std::optional<Stop> Variable(const ast::ObjectItem& in) {
    // An item with no keys at all is skipped silently, whereas a wrong number of labels stops the
    // load below. The other labelled handlers do the same.
    if (in.Keys.empty()) return std::nullopt;
    // Works on a copy, because folding labels replaces the item's keys and value and the parsed
    // tree should keep its own.
    ast::ObjectItem item = in;
    recoverLabels(item, 1);
    auto pos = blockPos(item);
    if (item.Keys.size() != 1) return stop("variable block at {} has no label", pos.String());
    auto name = keyText(item, 0);
    if (!name) return Stop{name.error().Message()};
    VariableBlock b;
    if (auto r = vsklegacy::DecodeObject(&b, item.Val); !r) {
      return stop("invalid variable block at {}: {}", pos.String(), r.error().Message());
    }
    // A non-empty list made up only of objects is treated as one map given in pieces:
    // [{"a":1},{"b":2}] becomes {"a":1,"b":2}, and a repeated key keeps its last value. A mixed
    // list such as [{"a":1},2] stays a list, as does an empty one.
    if (b.Default.is_array() && !b.Default.empty()) {
      bool maps = true;
      for (const auto& e : b.Default) maps = maps && e.is_object();
      if (maps) {
        nlohmann::json merged = nlohmann::json::object();
        for (const auto& e : b.Default) {
          for (auto it = e.begin(); it != e.end(); ++it) merged[it.key()] = it.value();
        }
        b.Default = std::move(merged);
      }
    }
    zvconfig::Variable v;
    v.Name = *name;
    v.Type = b.Type;
    v.Description = b.Description;
    if (!b.Default.is_null()) v.Default = std::make_shared<nlohmann::json>(std::move(b.Default));
    // Must come after Default is set, as it is derived from it.
    v.Required = v.Default == nullptr;
    v.Pos = sourcePos(pos);
    // Checked before inserting, because emplace would silently keep the first entry and drop this
    // one.
    if (m_.Variables.contains(v.Name))
      return stop("duplicate variable block for {}", Quote(v.Name));
    m_.Variables.emplace(v.Name, std::move(v));
    return std::nullopt;
  }

  std::optional<Stop> Output(const ast::ObjectItem& in) {
    if (in.Keys.empty()) return std::nullopt;
    ast::ObjectItem item = in;
    recoverLabels(item, 1);
    auto pos = blockPos(item);
    if (item.Keys.size() != 1) return stop("output block at {} has no label", pos.String());
    auto name = keyText(item, 0);
    if (!name) return Stop{name.error().Message()};
    OutputBlock b;
    if (auto r = vsklegacy::DecodeObject(&b, item.Val); !r) {
      return stop("invalid output block at {}: {}", pos.String(), r.error().Message());
    }
    zvconfig::Output o;
    o.Name = *name;
    o.Description = b.Description;
    o.Sensitive = b.Sensitive;
    o.Pos = sourcePos(pos);
    // Output names have to be unique over the whole directory, not just within this file.
    if (m_.Outputs.contains(o.Name)) return stop("duplicate output block for {}", Quote(o.Name));
    m_.Outputs.emplace(o.Name, std::move(o));
    return std::nullopt;
  }

  std::optional<Stop> Managed(const ast::ObjectItem& in) {
    return Resource(in, ResourceMode::kManaged);
  }
  std::optional<Stop> Data(const ast::ObjectItem& in) { return Resource(in, ResourceMode::kData); }

  // Shared by managed and data resources, which differ only in the mode recorded and the map they
  // go into.
  std::optional<Stop> Resource(const ast::ObjectItem& in, ResourceMode mode) {
    if (in.Keys.empty()) return std::nullopt;
    ast::ObjectItem item = in;
    // Two labels are kept, type and name; deeper JSON keys go back into the body.
    recoverLabels(item, 2);
    auto pos = blockPos(item);
    if (item.Keys.size() != 2) {
      return stop("resource block at {} has wrong label count", pos.String());
    }
    auto type = keyText(item, 0);
    if (!type) return Stop{type.error().Message()};
    auto name = keyText(item, 1);
    if (!name) return Stop{name.error().Message()};
    ResourceBlock b;
    if (auto r = vsklegacy::DecodeObject(&b, item.Val); !r) {
      return stop("invalid resource block at {}: {}", pos.String(), r.error().Message());
    }
    zvconfig::Resource res;
    res.Mode = mode;
    res.Type = *type;
    res.Name = *name;
    res.Pos = sourcePos(pos);
    std::string_view provider = b.Provider;
    // Splits at the first dot: "foo.west" gives name foo and alias west, and "a.b.c" gives alias
    // b.c. Without a dot the whole text is the name and the alias stays empty.
    size_t dot = provider.find('.');
    res.Provider.Name = std::string(provider.substr(0, dot));
    if (dot != std::string_view::npos) res.Provider.Alias = std::string(provider.substr(dot + 1));
    // With no provider named, the one implied by the resource type is used. This must follow the
    // split, so that ".west" keeps its alias and still gets a default name.
    if (res.Provider.Name.empty()) res.Provider.Name = resourceTypeDefaultProviderName(res.Type);
    // Separate maps let a data resource and a managed one share type and name without counting as
    // duplicates.
    auto& target = mode == ResourceMode::kData ? m_.DataResources : m_.ManagedResources;
    // Taken before res is moved into the map.
    std::string key = res.MapKey();
    if (target.contains(key)) return stop("duplicate resource block for {}", Quote(key));
    target.emplace(key, std::move(res));
    return std::nullopt;
  }

  std::optional<Stop> Call(const ast::ObjectItem& in) {
    if (in.Keys.empty()) return std::nullopt;
    ast::ObjectItem item = in;
    recoverLabels(item, 1);
    auto pos = blockPos(item);
    if (item.Keys.size() != 1) return stop("module block at {} has no label", pos.String());
    auto name = keyText(item, 0);
    if (!name) return Stop{name.error().Message()};
    ModuleBlock b;
    if (auto r = vsklegacy::DecodeObject(&b, item.Val); !r) {
      return stop("module block at {}: {}", pos.String(), r.error().Message());
    }
    ModuleCall call{*name, b.Source, b.Version, sourcePos(pos)};
    // A repeated module block is not an error: it replaces the earlier one, version and position
    // included, and inherits only a missing source. After source "./a" with version "1", a block
    // with just version "2" leaves "./a" and "2".
    if (auto it = m_.ModuleCalls.find(call.Name); it != m_.ModuleCalls.end()) {
      if (call.Source.empty()) call.Source = it->second.Source;
    }
    // The name is read for the lookup before the assignment moves call's contents.
    m_.ModuleCalls[call.Name] = std::move(call);
    return std::nullopt;
  }

  std::optional<Stop> Provider(const ast::ObjectItem& in) {
    if (in.Keys.empty()) return std::nullopt;
    ast::ObjectItem item = in;
    recoverLabels(item, 1);
    auto pos = blockPos(item);
    if (item.Keys.size() != 1) return stop("provider block at {} has no label", pos.String());
    auto name = keyText(item, 0);
    if (!name) return Stop{name.error().Message()};
    ProviderBlock b;
    if (auto r = vsklegacy::DecodeObject(&b, item.Val); !r) {
      return stop("invalid provider block at {}: {}", pos.String(), r.error().Message());
    }
    // The lookup creates the entry, so a provider block without a version is still recorded as a
    // requirement. Further blocks for the same provider add their constraints to it.
    ProviderRequirement& req = m_.RequiredProviders[*name];
    if (!b.Version.empty()) req.VersionConstraints.push_back(b.Version);
    return std::nullopt;
  }

  zvconfig::Module& m_;
  std::string path_;
};

}  // namespace

// Loads the directory's files in the order dirFiles lists them. After a failure the module
// returned holds what was gathered up to then, along with a single error.
std::pair<Module, Diagnostics> loadModuleLegacyVSK(FS& fs, const std::string& dir) {
  Module m = newModule(dir);
  auto [files, fd] = dirFiles(fs, dir);
  if (fd.HasErrors()) return {std::move(m), diagnosticsVSK(fd)};
  // Moves the module out, so its result must be returned at once; neither m nor the loader that
  // refers to it may be used afterwards.
  auto fail = [&](const std::string& message) {
    return std::pair<Module, Diagnostics>{std::move(m), diagnosticsError(zvk::Error(message))};
  };
  LegacyLoader loader(m);
  for (const std::string& path : files) {
    // Goes through the checked reader, so a device, a FIFO or an oversized file ends the load with
    // an error.
    auto content = ReadRegularFile(fs, path);
    if (!content) return fail(fmt::format("Error reading {}: {}", path, content.error().Message()));
    auto file = vsklegacy::Parse(*content);
    if (!file) return fail(fmt::format("Error parsing {}: {}", path, file.error().Message()));
    // The block handlers need a list of items at the top, so any other root node is reported as a
    // parse error.
    auto root = ast::As<ast::ObjectList>((*file)->Node);
    if (!root) return fail(fmt::format("Error parsing {}: no root object", path));
    if (auto s = loader.File(path, *root)) return fail(s->message);
  }
  return {std::move(m), {}};
}

}  // namespace zvk::zvconfig::internal
