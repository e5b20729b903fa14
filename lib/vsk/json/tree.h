// The value tree of a JSON-syntax configuration document: the scanner and error-recovering parser
// that build it, the arena that holds it, and the navigation that names the place of a byte
// offset in it.
//
// One Tree holds every node of one parse in flat arrays; nodes refer to each other by index and
// keep compact positions, and a vsk::Range (with the file name) is built only when asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/dynval/number.h"
#include "lib/vsk/body.h"
#include "lib/json/rules.h"
#include "lib/vsk/diagnostic.h"
#include "lib/vsk/pos.h"

namespace zvk::vsk::json {

// Objects and arrays nested deeper than this are cut off with an error: the bound of every JSON
// reader of the agent (lib/json/rules.h).
inline constexpr int kMaxNestingDepth = static_cast<int>(::zvk::json::kMaxNestingDepth);

// Documents of this size or more are refused with an error (positions are held in 32 bits).
inline constexpr size_t kMaxDocumentSize = size_t{1} << 30;

enum class NodeKind : uint8_t {
  kObject,
  kArray,
  kBoolean,
  kNumber,
  kString,
  kNull,
  kInvalid,
};

using NodeId = uint32_t;

// A point of the source relative to where the parse started: lines after the first line, the
// column, and bytes from the first byte.
struct CompactPos {
  uint32_t line = 0;
  uint32_t col = 0;
  uint32_t off = 0;
};

// One value of the tree.
struct Node {
  NodeKind kind = NodeKind::kInvalid;
  // kBoolean: the value. kString: the text lives in the tree's pool (escapes were decoded), not in
  // the source. kObject: the empty placeholder root of a document whose root was no container.
  bool flag = false;
  // kObject: properties; kArray: elements; kString: the decoded text's length; kNumber: the
  // token's length.
  uint32_t count = 0;
  // kObject: index of the first property; kArray: of the first element id; kString: offset of
  // the text (in the pool or the source); kNumber: offset of the token in the source.
  uint32_t first = 0;
  CompactPos start;
  CompactPos end;
};

// One property of an object: the name's string node and the value.
struct Attr {
  NodeId name;
  NodeId value;
};

// The arena of one parse. Immutable once the parser returns it.
class Tree {
 public:
  Tree(std::string src, vsk::FileName filename, vsk::Pos base)
      : src_(std::move(src)), filename_(std::move(filename)), base_(base) {}

  const Node& node(NodeId id) const { return chunks_[id >> kChunkBits][id & kChunkMask]; }
  const vsk::FileName& filename() const { return filename_; }
  std::string_view source() const { return src_; }

  // The decoded text of a string node, or a number node's source text.
  std::string_view Text(NodeId id) const;
  // The value of a number node (parsed from its text at 512 bits).
  dynval::Number Number(NodeId id) const;
  // The properties of an object node in source order, duplicates kept.
  std::span<const Attr> Attrs(NodeId id) const;
  // The elements of an array node in source order.
  std::span<const NodeId> Elements(NodeId id) const;

  // Where the value starts and ends (end exclusive).
  vsk::Pos StartPos(NodeId id) const;
  vsk::Pos EndPos(NodeId id) const;
  // The whole value (quotes of a string included; brackets of a container included).
  vsk::Range Range(NodeId id) const;
  // The opening token of an object or array; Range for every other value.
  vsk::Range StartRange(NodeId id) const;
  // The opening token of an object or array.
  vsk::Range OpenRange(NodeId id) const;
  // The closing brace of an object.
  vsk::Range CloseRange(NodeId id) const;

 private:
  friend class parser;
  friend std::tuple<std::shared_ptr<const Tree>, NodeId, vsk::Diagnostics> ParseTree(
      std::string_view, std::string_view, vsk::Pos, bool);

  // Nodes live in chunks small enough for the allocator to recycle, so that a parse neither
  // copies nodes when growing nor maps fresh memory for them.
  static constexpr uint32_t kChunkBits = 10;
  static constexpr uint32_t kChunkMask = (1u << kChunkBits) - 1;

  NodeId addNode(const Node& n) {
    if ((size_ & kChunkMask) == 0)
      chunks_.push_back(std::make_unique_for_overwrite<Node[]>(kChunkMask + 1));
    chunks_.back()[size_ & kChunkMask] = n;
    return size_++;
  }
  vsk::Pos expand(const CompactPos& p) const {
    return {base_.Line + p.line, p.col, base_.Byte + p.off};
  }

  std::string src_;
  vsk::FileName filename_;
  vsk::Pos base_;
  std::vector<std::unique_ptr<Node[]>> chunks_;
  uint32_t size_ = 0;
  std::vector<Attr> attrs_;
  std::vector<NodeId> elems_;
  std::string pool_;  // decoded texts of strings with escapes or malformed UTF-8
};

// Scans and parses a whole document whose first byte lies at start; always yields a root node
// (an invalid one where no value could be read) and every problem as an error diagnostic.
// Documents of kMaxDocumentSize or more are refused with an error.
// With placeholder_root, a root that is neither an object nor an array is reported ("Root value
// must be object") and replaced by an empty object, as configuration files require.
std::tuple<std::shared_ptr<const Tree>, NodeId, vsk::Diagnostics> ParseTree(
    std::string_view src, std::string_view filename, vsk::Pos start, bool placeholder_root);

// An expression over one value of a tree (the JSON-syntax expression that bodies hand out).
vsk::ExpressionPtr NodeExpression(std::shared_ptr<const Tree> tree, NodeId id);

// The Nav of a parsed JSON-syntax file.
class navigation final : public vsk::Navigation {
 public:
  navigation(std::shared_ptr<const Tree> tree, NodeId root) : tree_(std::move(tree)), root_(root) {}

  // The path from the root to the innermost object or array holding the offset: "build[1]",
  // "a.b"; "" when no container holds it.
  std::string ContextString(int64_t offset) const override;

 private:
  std::shared_ptr<const Tree> tree_;
  NodeId root_;
};

}  // namespace zvk::vsk::json
