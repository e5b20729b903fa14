// The native body structure: bodies, attributes (arguments) and blocks as the parser builds them,
// the schema-driven content extraction through which consumers read them (the vsk::Body
// interface), and the navigation value of a parsed file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/vsk/body.h"
#include "lib/vsk/diagnostic.h"
#include "lib/vsk/pos.h"
#include "lib/vsk/vsksyntax/expression.h"
#include "lib/vsk/vsksyntax/index_iterator.h"

namespace zvk::vsk::vsksyntax {

// An array of pointers to nodes at its exact size, held by a list node (Attributes, Blocks): in
// the arena of the list when the parser made it (the arena destroys it with the nodes), otherwise
// on the heap. A list outside its entries' tree keeps one owner per arena of its entries beside
// them; null when there are none.
template <typename T>
class placedItems {
 protected:
  placedItems() = default;
  ~placedItems() { dropItems(); }
  placedItems(const placedItems&) = delete;
  placedItems& operator=(const placedItems&) = delete;

  // Holds a heap copy of other's entries and owners instead of those held before.
  void copyItems(const placedItems& other);
  // Holds items, an array of size entries that the list owns (heapItems) or that its arena does.
  void setItems(const T** items, uint32_t size, bool heapItems) {
    dropItems();
    items_ = items;
    size_ = size;
    heapItems_ = heapItems;
  }
  void dropItems() {
    if (heapItems_) delete[] items_;
  }
  // Keeps owner unless an owner of the same arena is kept already.
  void keepOwner(std::shared_ptr<const void> owner);
  // Keeps an owner of the arena of every entry held: for a list outside the entries' tree.
  void keepArenas();

  const T** items_ = nullptr;
  uint32_t size_ = 0;
  bool heapItems_ = false;
  std::unique_ptr<std::vector<std::shared_ptr<const void>>> owners_;
};

// An argument: a name, an equals sign and an expression. (The equals sign's range is not kept:
// nothing reads it, and a large file has many attributes.)
struct Attribute final : public Node {
  size_t nodeBytes() const override { return sizeof(*this); }
  size_t destroyPlaced() override { return destroyPlacedAs(this); }
  // The name views bytes that live as long as the attribute's arena: the parsed source where the
  // name stands (the arena's range origin keeps it) or a copy placed in the arena by SetName.
  std::string_view Name;
  ExprChild Expr;
  placedRange SrcRange;
  placedRange NameRange;

  vsk::Range Range() const override { return SrcRange; }
  void walkChildNodes(const WalkFunc& w) const override { w(*Expr); }
  // The syntax-independent record of this attribute (it keeps the expression alive).
  std::shared_ptr<const vsk::Attribute> AsVSKAttribute() const;
  // Makes Name a copy of name placed in the attribute's arena (which must still be making nodes
  // on this thread).
  void SetName(std::string_view name);
};

// The attributes of a body by name (a node of its own in walks), held as one array of pointers
// to the attribute nodes sorted by their names, at its exact size: iteration runs in name order,
// look-ups search it by halves. An entry is read as a (name, attribute) pair by value; the name
// views the attribute's own Name.
//
// Inside a parsed tree the entries own nothing: the arena owns the attributes. A list that holds
// attributes of arenas it does not belong to (a partial decode's remaining body, which lives on
// the heap, or an owning pointer given to emplace) keeps one owner per such arena beside them.
class Attributes final : public Node, private placedItems<Attribute> {
 public:
  using value_type = std::pair<std::string_view, const Attribute*>;

  class const_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = Attributes::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    // Gives operator-> a pair to point at.
    struct pointer {
      value_type entry;
      const value_type* operator->() const { return &entry; }
    };

    const_iterator() = default;
    value_type operator*() const { return {(*at_)->Name, *at_}; }
    pointer operator->() const { return {**this}; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++at_;
      return old;
    }
    const_iterator& operator--() {
      --at_;
      return *this;
    }
    const_iterator operator--(int) {
      auto old = *this;
      --at_;
      return old;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    friend class Attributes;
    explicit const_iterator(const Attribute* const* at) : at_(at) {}
    const Attribute* const* at_ = nullptr;
  };
  using iterator = const_iterator;

  Attributes() = default;
  Attributes(const Attributes& other) { copyItems(other); }
  Attributes& operator=(const Attributes& other);

  size_t nodeBytes() const override { return sizeof(*this); }
  // The range of the first attribute; "<unknown>" with zero positions when empty.
  vsk::Range Range() const override;
  void walkChildNodes(const WalkFunc& w) const override {
    for (size_t i = 0; i < size_; ++i) w(*items_[i]);
  }

  const_iterator begin() const { return const_iterator(items_); }
  const_iterator end() const { return const_iterator(items_ + size_); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const_iterator find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != end(); }
  // The attribute of that name, as a pointer that owns nothing (ownedNode gives an owning copy);
  // throws std::out_of_range when there is none.
  std::shared_ptr<const Attribute> at(std::string_view name) const;
  // Adds attr under name unless that name is taken; the entry of that name and whether it was
  // added. name must be attr's Name. When attr owns (a node not yet sealed into a tree, or an
  // owning copy), the list keeps an owner of its arena, which sealing the list's own arena drops.
  std::pair<const_iterator, bool> emplace(std::string_view name,
                                          const std::shared_ptr<const Attribute>& attr);
  // Keeps an owner of the arena of every attribute held: for a list outside the attributes' tree.
  using placedItems::keepArenas;
  // Drops the owners this list keeps of arena (see Node::sealChildren).
  void sealOwners(const arenaOwner& arena);

 private:
  friend class AttributesBuilder;
};

// Gathers a body's attributes in source order while the body is parsed, then hands them over
// sorted and at exact size, so that a body of many attributes is not kept sorted item by item.
class AttributesBuilder {
 public:
  // Adds attr unless its name is taken; the attribute that already holds the name, or null.
  const Attribute* Add(const std::shared_ptr<const Attribute>& attr);
  // Moves the gathered attributes into out (which must be empty and belong to a node of an
  // arena), sorted by name. The entries own nothing: out's arena keeps an owner of any other
  // arena an attribute belongs to.
  void Finish(Attributes& out);

 private:
  // An attribute with a copy of its name's view, so that comparing names reads the builder's own
  // array rather than each attribute node.
  struct entry {
    std::string_view Name;
    const Attribute* Attr;
  };
  std::vector<entry> items_;
  // Names to positions in items_, made only once a body has more than a few attributes.
  std::unordered_map<std::string_view, size_t> index_;
};

class Body;
class labelList;

// The labels of a block, as views of their texts, kept in the block's arena (none for a block
// without labels) instead of a heap vector of strings.
class blockLabels {
 public:
  using value_type = std::string_view;
  using const_iterator = const std::string_view*;
  using iterator = const_iterator;

  blockLabels() = default;
  // The list belongs to its block: it is neither copied nor moved.
  blockLabels(const blockLabels&) = delete;
  blockLabels& operator=(const blockLabels&) = delete;

  size_t size() const;
  bool empty() const { return list_ == nullptr; }
  const std::string_view& operator[](size_t i) const { return begin()[i]; }
  // As operator[]; throws std::out_of_range past the end.
  const std::string_view& at(size_t i) const;
  const std::string_view& front() const { return (*this)[0]; }
  const std::string_view& back() const { return (*this)[size() - 1]; }
  const_iterator begin() const;
  const_iterator end() const { return begin() + size(); }
  // The labels as strings of their own.
  std::vector<std::string> Strings() const { return {begin(), end()}; }
  friend bool operator==(const blockLabels& a, const std::vector<std::string>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  friend struct Block;
  const labelList* list_ = nullptr;
};

// The ranges of a block's labels, kept beside the labels in the block's arena as 8-byte ranges
// (placedRange).
class labelRanges {
 public:
  labelRanges() = default;
  // The list belongs to its block: it is neither copied nor moved.
  labelRanges(const labelRanges&) = delete;
  labelRanges& operator=(const labelRanges&) = delete;

  size_t size() const;
  bool empty() const { return list_ == nullptr; }
  nodeRange operator[](size_t i) const;
  // As operator[]; throws std::out_of_range past the end.
  nodeRange at(size_t i) const;
  nodeRange back() const { return (*this)[size() - 1]; }

 private:
  friend struct Block;
  const labelList* list_ = nullptr;
};

// A block: a type name, labels and a body in braces.
struct Block final : public Node {
  size_t nodeBytes() const override { return sizeof(*this); }
  size_t destroyPlaced() override { return destroyPlacedAs(this); }
  // The type name views bytes that live as long as the block's arena: the parsed source (which the
  // arena's range origin keeps) or a copy placed in the arena by SetType.
  std::string_view Type;
  blockLabels Labels;
  nodeChild<const vsksyntax::Body> Body;  // never null
  placedRange TypeRange;
  labelRanges LabelRanges;
  placedRange OpenBraceRange;
  placedRange CloseBraceRange;

  // From the type name to the closing brace.
  vsk::Range Range() const override;
  // From the type name to the end of the last label (or of the type name).
  vsk::Range DefRange() const;
  void walkChildNodes(const WalkFunc& w) const override;
  // The syntax-independent record of this block (it keeps the body alive).
  std::shared_ptr<const vsk::Block> AsVSKBlock() const;
  // Makes Type a copy of type placed in the block's arena (which must still be making nodes on
  // this thread).
  void SetType(std::string_view type);
  // Holds copies of labels and of their ranges (as many) instead of those held before, placed in
  // the block's arena (which must still be making nodes on this thread).
  void SetLabels(std::span<const std::string> labels, std::span<const nodeRange> ranges);
};

// The blocks of a body in source order (a node of its own in walks), held as one array of
// pointers to the block nodes at its exact size. A block is read as a pointer that owns nothing
// (ownedNode gives an owning copy).
//
// Inside a parsed tree the entries own nothing: the arena owns the blocks, and keeps an owner of
// any other arena a block belongs to. A list outside the blocks' tree (a partial decode's
// remaining body, which lives on the heap) keeps one owner per such arena beside them.
class Blocks final : public Node, private placedItems<Block> {
 public:
  using value_type = std::shared_ptr<const Block>;
  using const_iterator = indexIterator<Blocks, std::shared_ptr<const Block>>;
  using iterator = const_iterator;

  Blocks() = default;
  Blocks(const Blocks& other) { copyItems(other); }
  Blocks& operator=(const Blocks& other);

  size_t nodeBytes() const override { return sizeof(*this); }
  // The range of the first block; "<unknown>" with zero positions when empty.
  vsk::Range Range() const override;
  void walkChildNodes(const WalkFunc& w) const override;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::shared_ptr<const Block> operator[](size_t i) const {
    return std::shared_ptr<const Block>(std::shared_ptr<const Block>(), items_[i]);
  }
  // As operator[]; throws std::out_of_range past the end.
  std::shared_ptr<const Block> at(size_t i) const;
  std::shared_ptr<const Block> front() const { return (*this)[0]; }
  std::shared_ptr<const Block> back() const { return (*this)[size_ - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

  // Holds blocks instead of those held before. The list must belong to a node of an arena that
  // is still making nodes on this thread: the entries are placed there, and the arena keeps an
  // owner of any other arena a block belongs to.
  void assign(std::span<const std::shared_ptr<const Block>> blocks);
  // Keeps an owner of the arena of every block held: for a list outside the blocks' tree.
  using placedItems::keepArenas;
};

// The content of a file or of a block.
class Body final : public Node, public vsk::Body {
 public:
  size_t nodeBytes() const override { return sizeof(*this); }
  size_t destroyPlaced() override { return destroyPlacedAs(this); }
  vsksyntax::Attributes Attributes;
  vsksyntax::Blocks Blocks;
  // Names and block types already taken by an earlier PartialContent (none after parsing, so
  // a parsed body keeps only an empty pointer).
  struct hiddenNames {
    std::set<std::string> Attrs;
    std::set<std::string> Blocks;
  };
  std::shared_ptr<const hiddenNames> hidden;
  nodeRange SrcRange;
  nodeRange EndRange;

  vsk::Range Range() const override { return SrcRange; }
  void walkChildNodes(const WalkFunc& w) const override {
    w(Attributes);
    w(Blocks);
  }
  void sealChildren(const arenaOwner& arena) override;

  std::pair<vsk::BodyContent, vsk::Diagnostics> Content(
      const vsk::BodySchema& schema) const override;
  std::pair<vsk::Attributes, vsk::Diagnostics> JustAttributes() const override;
  bool hiddenAttr(std::string_view name) const {
    return hidden && hidden->Attrs.contains(std::string(name));
  }
  bool hiddenBlock(std::string_view type) const {
    return hidden && hidden->Blocks.contains(std::string(type));
  }
  // The empty range at the start of the body.
  vsk::Range MissingItemRange() const override;
  std::tuple<vsk::BodyContent, vsk::BodyPtr, vsk::Diagnostics> PartialContent(
      const vsk::BodySchema& schema) const override;

  // Position queries (byte offsets decide).
  std::vector<std::shared_ptr<const vsk::Block>> BlocksAtPos(const vsk::Pos& pos) const;
  std::shared_ptr<const vsk::Block> InnermostBlockAtPos(const vsk::Pos& pos) const;
  std::shared_ptr<const vsk::Block> OutermostBlockAtPos(const vsk::Pos& pos) const;
  std::shared_ptr<const vsk::Attribute> AttributeAtPos(const vsk::Pos& pos) const;
  vsk::ExpressionPtr OutermostExprAtPos(const vsk::Pos& pos) const;
};

// The Nav of a parsed native file: answers questions about byte offsets in it.
class navigation final : public vsk::Navigation {
 public:
  explicit navigation(std::shared_ptr<const Body> root) : root(std::move(root)) {}

  // The header of the top-level block holding the offset ("module \"net\""), or "".
  std::string ContextString(int64_t offset) const override;
  // The definition range of that block, or the zero range.
  vsk::Range ContextDefRange(int64_t offset) const;

  std::shared_ptr<const Body> root;
};

}  // namespace zvk::vsk::vsksyntax
