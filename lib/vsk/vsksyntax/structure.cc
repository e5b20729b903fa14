/*
 * Stores and queries a syntax tree of bodies, blocks and attributes. Names, labels and item lists
 * are placed in the arena of the node that uses them, or on the heap when they exceed what one
 * arena object holds. The lists keep plain pointers, so the owners recorded beside them or in the
 * arena hold other trees alive. AttributesBuilder gathers attributes and Finish sorts them by
 * name, which the binary searches in Attributes rely on. PartialContent matches a body against a
 * schema and returns a remaining body that remembers the names already taken; Content runs it and
 * reports what is left over.
 */
#include "lib/vsk/vsksyntax/structure.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <span>
#include <stdexcept>

#include "lib/base/gofmt.h"
#include "lib/vsk/suggest.h"

namespace zvk::vsk::vsksyntax {
namespace {

// Serves empty lists, which have no first item to take a range from.
vsk::Range UnknownRange() { return vsk::Range{"<unknown>", {}, {}}; }

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

// Compares byte offsets only, not file names, so pos must belong to the same file as r.
bool Holds(const vsk::Range& r, const vsk::Pos& pos) { return r.ContainsOffset(pos.Byte); }

}  // namespace

// A copy of a text, as a node of the arena that views it (so that the arena destroys it with the
// others) that no walk reaches: its bytes follow it in the arena or, when they are more than one
// arena object holds, stand on the heap.
class textCopy final : public Node {
 public:
  // A view of a copy of s in the arena of the node at `holder`.
  static std::string_view Make(const void* holder, std::string_view s) {
    // The node and its text must fit together, so the limit is checked against their sum.
    const bool large = sizeof(textCopy) + s.size() > nodeArena::kLargestObject;
    const size_t bytes = sizeof(textCopy) + (large ? 0 : s.size());
    std::unique_ptr<char[]> heap;
    if (large) {
      // The heap copy is made before the arena is touched and stays in a unique_ptr until a node
      // exists to take it, so a throwing Allocate cannot leak it.
      heap = std::make_unique_for_overwrite<char[]>(s.size());
      std::copy(s.begin(), s.end(), heap.get());
    }
    void* at = nodeArena::Of(holder)->Allocate(bytes);
    auto* t = ::new (at) textCopy();
    // Recorded because the size varies with the text; nodeBytes must report the tail too, which
    // sizeof would miss.
    t->bytes_ = static_cast<uint32_t>(bytes);
    char* text = t->tail();
    if (large) {
      // From here the node owns the text, and its destructor frees it.
      t->heap_ = heap.release();
      text = t->heap_;
    } else {
      std::copy(s.begin(), s.end(), text);
    }
    nodeArena::CheckPlaced(at, t, bytes);
    return std::string_view(text, s.size());
  }
  // For a text stored in the arena heap_ is null, and delete[] of null does nothing.
  ~textCopy() override { delete[] heap_; }

  size_t nodeBytes() const override { return bytes_; }
  size_t destroyPlaced() override { return destroyPlacedAs(this); }
  vsk::Range Range() const override { return {}; }
  void walkChildNodes(const WalkFunc&) const override {}

 private:
  textCopy() = default;
  char* tail() { return reinterpret_cast<char*>(this + 1); }

  // The text when it is on the heap, owned by this node; null when the text is in the tail.
  char* heap_ = nullptr;
  uint32_t bytes_ = 0;
};

// The caller's text may go away afterwards. Calling this again places another copy, and the
// earlier one stays in the arena until the arena goes.
void Attribute::SetName(std::string_view name) { Name = textCopy::Make(this, name); }

// The name is copied into a string of its own, so it does not depend on the arena text that Name
// views.
std::shared_ptr<const vsk::Attribute> Attribute::AsVSKAttribute() const {
  auto a = std::make_shared<vsk::Attribute>();
  a->Name = std::string(Name);
  a->Expr = ownedNode(Expr);
  a->Range = SrcRange;
  a->NameRange = NameRange;
  return a;
}

namespace {

// The entries of a parsed body's Attributes or Blocks, as a node of the body's arena (so that the
// arena destroys it with the others) that no walk reaches: the pointers follow it in the arena.
// Saves the heap block that every body's list took, and freeing it when the tree goes.
class pointerArray final : public Node {
 public:
  // Whether count entries fit in one arena object.
  static bool Fits(size_t count) {
    // Dividing the room left after the header avoids a product that could overflow for a huge
    // count. With a limit of 1024 bytes, a 16-byte header and 8-byte pointers, (1024 - 16) / 8 =
    // 126 entries would fit.
    return count <= (nodeArena::kLargestArray - sizeof(pointerArray)) / sizeof(void*);
  }
  // Room for count entries (Fits) in the arena of the node at `holder`, which must still be
  // making nodes on this thread; the caller sets every entry.
  template <class T>
  static const T** Make(const void* holder, size_t count) {
    // With 8-byte pointers, three entries take 16 + 3 * 8 = 40 bytes.
    const size_t bytes = sizeof(pointerArray) + count * sizeof(void*);
    void* at = nodeArena::Of(holder)->Allocate(bytes);
    auto* a = ::new (at) pointerArray();
    a->bytes_ = static_cast<uint32_t>(bytes);
    nodeArena::CheckPlaced(at, a, bytes);
    // The entries start right behind the header and are still unset here.
    return reinterpret_cast<const T**>(a + 1);
  }

  size_t nodeBytes() const override { return bytes_; }
  size_t destroyPlaced() override { return destroyPlacedAs(this); }
  vsk::Range Range() const override { return {}; }
  void walkChildNodes(const WalkFunc&) const override {}

 private:
  pointerArray() = default;
  uint32_t bytes_ = 0;
};

// A 16-byte header leaves the pointers behind it aligned, as 16 is a multiple of their size.
static_assert(sizeof(pointerArray) == 16);

}  // namespace

// Gives this list a heap array of its own, even when the other's array lies in an arena, but
// shares the items themselves. Only the owners recorded in the other list come along, not the
// arenas its items live in; a copy that must outlive the tree needs keepArenas as well.
template <typename T>
void placedItems<T>::copyItems(const placedItems& other) {
  const T** items = nullptr;
  if (other.size_ > 0) {
    items = new const T*[other.size_];
    std::copy_n(other.items_, other.size_, items);
  }
  std::unique_ptr<std::vector<std::shared_ptr<const void>>> owners;
  if (other.owners_ != nullptr) {
    owners = std::make_unique<std::vector<std::shared_ptr<const void>>>(*other.owners_);
  }
  setItems(items, other.size_, items != nullptr);
  owners_ = std::move(owners);
}

// Two owners count as the same when neither orders before the other, that is, when they share a
// control block. Pointers to different nodes of one arena thus take a single entry, although their
// addresses differ.
template <typename T>
void placedItems<T>::keepOwner(std::shared_ptr<const void> owner) {
  if (owners_ == nullptr) owners_ = std::make_unique<std::vector<std::shared_ptr<const void>>>();
  for (const auto& o : *owners_) {
    if (!o.owner_before(owner) && !owner.owner_before(o)) return;
  }
  owners_->push_back(std::move(owner));
}

// Makes the list own every arena its items live in. Skipping repeats of the last arena is only a
// shortcut for neighbours: for items in arenas A, A, B, A, keepOwner is called for A, B and A
// again, and drops the last one itself.
template <typename T>
void placedItems<T>::keepArenas() {
  const nodeArena* last = nullptr;
  for (size_t i = 0; i < size_; ++i) {
    const nodeArena* arena = nodeArena::Of(items_[i]);
    if (arena == last) continue;
    last = arena;
    keepOwner(arena->Owner());
  }
}

// The member templates are defined in this source file, so they are instantiated here for the two
// item types that other sources link against.
template class placedItems<Attribute>;
template class placedItems<Block>;

// The range of the first item alone, not of the whole list. As the list is sorted by name, that is
// the attribute with the smallest name, not necessarily the first in the source.
vsk::Range Attributes::Range() const {
  if (empty()) return UnknownRange();
  return items_[0]->Range();
}

Attributes& Attributes::operator=(const Attributes& other) {
  if (this != &other) copyItems(other);
  return *this;
}

namespace {

// Finds the first attribute whose name is not less than name. The range must be in ascending order
// of name, which emplace and AttributesBuilder::Finish maintain.
const Attribute* const* LowerBound(const Attribute* const* first, const Attribute* const* last,
                                   std::string_view name) {
  return std::lower_bound(first, last, name,
                          [](const Attribute* a, std::string_view n) { return a->Name < n; });
}

}  // namespace

Attributes::const_iterator Attributes::find(std::string_view name) const {
  const Attribute* const* it = LowerBound(items_, items_ + size_, name);
  // The bound may be a different, greater name: looking for "b" among "a" and "c" lands on "c", so
  // equality is checked before it counts as found.
  return it != items_ + size_ && (*it)->Name == name ? const_iterator(it) : end();
}

std::shared_ptr<const Attribute> Attributes::at(std::string_view name) const {
  auto it = find(name);
  if (it == end()) throw std::out_of_range("no attribute of that name");
  // Aliasing an empty shared_ptr gives a pointer that owns nothing and has a use_count of 0. It is
  // valid only as long as something else keeps the attribute alive; emplace and Blocks::assign
  // recognise such pointers by that count.
  return std::shared_ptr<const Attribute>(std::shared_ptr<const Attribute>(), *it.at_);
}

// Inserts in name order by building a new array, so each insertion copies the whole list and
// iterators taken earlier must not be used after it. For many attributes, AttributesBuilder sorts
// once instead.
std::pair<Attributes::const_iterator, bool> Attributes::emplace(
    std::string_view name, const std::shared_ptr<const Attribute>& attr) {
  // Lookups compare the attribute's own Name, so an entry filed under another name would break the
  // order and could not be found.
  if (attr == nullptr || name != attr->Name) {
    vsk::internal::Panic("an attribute is kept under a name other than its own");
  }
  const Attribute* const* at = LowerBound(items_, items_ + size_, name);
  // On a duplicate the attribute already present stays, and the new one is not stored.
  if (at != items_ + size_ && (*at)->Name == name) return {const_iterator(at), false};
  const size_t pos = static_cast<size_t>(at - items_);
  // Adding "b" to "a", "c" gives pos 1: "a" is copied to slot 0, "b" goes to slot 1 and "c" moves
  // to slot 2.
  auto items = std::make_unique_for_overwrite<const Attribute*[]>(size_ + 1);
  std::copy_n(items_, pos, items.get());
  items[pos] = attr.get();
  std::copy(items_ + pos, items_ + size_, items.get() + pos + 1);
  // A pointer that owns nothing has nothing to keep; its attribute must then be kept alive by
  // other means.
  if (attr.use_count() != 0) keepOwner(attr);
  setItems(items.release(), size_ + 1, true);
  // The position is applied to the new array, since the earlier bound points into the one just
  // replaced.
  return {const_iterator(items_ + pos), true};
}

// Drops owners that are the given arena itself. A list living in an arena and also owning that
// arena would form a cycle, and neither would ever be freed.
void Attributes::sealOwners(const arenaOwner& arena) {
  if (owners_ == nullptr) return;
  std::erase_if(*owners_, [&arena](const std::shared_ptr<const void>& o) {
    return !o.owner_before(arena) && !arena.owner_before(o);
  });
  if (owners_->empty()) owners_.reset();
}

// Up to this many attributes a body's names are compared one by one; past it they are indexed.
constexpr size_t kAttrsScannedLinearly = 16;

// Returns the attribute already held under this name, leaving the new one out, or null once the
// new one is added. The builder keeps only a plain pointer and a view of the name, so the
// attribute must stay alive until Finish.
const Attribute* AttributesBuilder::Add(const std::shared_ptr<const Attribute>& attr) {
  const std::string_view name = attr->Name;
  // An empty index means that names are still being scanned. With 16 attributes held, the next Add
  // takes the other branch, and the index then stays in use until Finish clears it.
  if (index_.empty() && items_.size() < kAttrsScannedLinearly) {
    for (const entry& e : items_) {
      if (e.Name == name) return e.Attr;
    }
  } else {
    if (index_.empty()) {
      // The names gathered while scanning enter the index first, or duplicates of them would go
      // unnoticed.
      for (size_t i = 0; i < items_.size(); ++i) index_.emplace(items_[i].Name, i);
    }
    // The index holds the position the entry will get from push_back below; on a duplicate nothing
    // is inserted and the earlier position leads to the existing attribute.
    auto [it, added] = index_.emplace(name, items_.size());
    if (!added) return items_[it->second].Attr;
  }
  // Room for a typical body's attributes at once rather than growing one by one.
  if (items_.capacity() == 0) items_.reserve(kAttrsScannedLinearly);
  items_.push_back({name, attr.get()});
  return nullptr;
}

void AttributesBuilder::Finish(Attributes& out) {
  // Names are distinct, so the order is fully determined. The names of one body mostly differ in
  // their first byte, which is compared before the rest.
  std::sort(items_.begin(), items_.end(), [](const entry& a, const entry& b) {
    // The bytes are compared as unsigned to agree with string_view's own order, which LowerBound
    // uses. With signed chars a name starting with byte 0xC3 would sort before "a" and searches
    // could miss it.
    if (!a.Name.empty() && !b.Name.empty() && a.Name[0] != b.Name[0]) {
      return static_cast<unsigned char>(a.Name[0]) < static_cast<unsigned char>(b.Name[0]);
    }
    return a.Name < b.Name;
  });
  if (!items_.empty()) {
    nodeArena* own = nodeArena::Of(&out);
    for (const entry& e : items_) {
      nodeArena* arena = nodeArena::Of(e.Attr);
      // Attributes from other arenas are held by the arena of out, since the list stores plain
      // pointers. Its own arena is skipped, as owning itself would keep it alive forever.
      if (arena != own) own->keepOwner(arena->Owner());
    }
    const size_t n = items_.size();
    const bool in_arena = pointerArray::Fits(n);
    const Attribute** items =
        in_arena ? pointerArray::Make<Attribute>(&out, n) : new const Attribute*[n];
    for (size_t i = 0; i < n; ++i) items[i] = items_[i].Attr;
    // The last argument tells the list whether it must free the array: a heap array is its own,
    // while one in the arena goes with the arena.
    out.setItems(items, static_cast<uint32_t>(n), !in_arena);
  }
  // Leaves the builder empty for the next body, with the vector's capacity kept.
  items_.clear();
  index_.clear();
}

// The labels of a block and their ranges, as a node of the arena (so that the arena destroys it
// with the others) that no walk reaches: the views of the labels, their ranges and their texts
// follow it in the arena or, when they are more than one arena object holds, stand on the heap.
class labelList final : public Node {
 public:
  // A list holding copies of labels and ranges (as many), in the arena of the node at `holder`.
  static const labelList* Make(const void* holder, std::span<const std::string> labels,
                               std::span<const nodeRange> ranges) {
    const size_t count = labels.size();
    size_t text = 0;
    for (const std::string& l : labels) text += l.size();
    // With 16-byte views and 8-byte ranges, the labels "a" and "bc" need 16 + 2 * (16 + 8) + 3 =
    // 67 bytes.
    const size_t small_bytes =
        sizeof(labelList) + count * (sizeof(std::string_view) + sizeof(placedRange)) + text;
    const bool large = small_bytes > nodeArena::kLargestObject;
    // A large list leaves only its header and one pointer in the arena.
    const size_t bytes = large ? sizeof(labelList) + sizeof(heapLabels*) : small_bytes;
    std::unique_ptr<heapLabels> heap;
    if (large) {
      heap = std::make_unique<heapLabels>();
      heap->Texts.assign(labels.begin(), labels.end());
      // The views are made once Texts is complete, because growing that vector could move strings
      // and leave views of short ones dangling.
      heap->Views.assign(heap->Texts.begin(), heap->Texts.end());
      heap->Ranges.assign(ranges.begin(), ranges.end());
    }
    void* at = nodeArena::Of(holder)->Allocate(bytes);
    auto* l = ::new (at) labelList();
    l->count_ = static_cast<uint32_t>(count);
    l->bytes_ = static_cast<uint16_t>(bytes);
    l->large_ = large;
    char* tail = l->tail();
    if (large) {
      ::new (static_cast<void*>(tail)) heapLabels*(heap.release());
    } else {
      // The tail holds all views, then all ranges, then the texts. The texts come last because
      // chars need no alignment and their total length may be odd.
      auto* views = reinterpret_cast<std::string_view*>(tail);
      char* rs = tail + count * sizeof(std::string_view);
      char* texts = rs + count * sizeof(placedRange);
      for (size_t i = 0; i < count; ++i) {
        std::copy(labels[i].begin(), labels[i].end(), texts);
        ::new (static_cast<void*>(views + i)) std::string_view(texts, labels[i].size());
        // Moves on to where the next label's text begins; the texts lie end to end without
        // terminators.
        texts += labels[i].size();
        ::new (static_cast<void*>(rs + i * sizeof(placedRange))) placedRange(ranges[i]);
      }
    }
    nodeArena::CheckPlaced(at, l, bytes);
    return l;
  }
  // Only the large form has something to free; the tail holds a heapLabels pointer only when
  // large_ is set.
  ~labelList() override {
    if (large_) delete heap();
  }

  size_t nodeBytes() const override { return bytes_; }
  size_t destroyPlaced() override { return destroyPlacedAs(this); }
  vsk::Range Range() const override { return {}; }
  void walkChildNodes(const WalkFunc&) const override {}

  size_t size() const { return count_; }
  const std::string_view* labels() const {
    if (large_) return heap()->Views.data();
    return reinterpret_cast<const std::string_view*>(tail());
  }
  // Does not check i; labelRanges::at does that before calling.
  nodeRange range(size_t i) const {
    if (large_) return heap()->Ranges[i];
    return reinterpret_cast<const placedRange*>(tail() + count_ * sizeof(std::string_view))[i]
        .Compact();
  }

 private:
  struct heapLabels {
    std::vector<std::string> Texts;
    std::vector<std::string_view> Views;  // of Texts
    std::vector<nodeRange> Ranges;
  };
  labelList() = default;
  char* tail() const { return reinterpret_cast<char*>(const_cast<labelList*>(this) + 1); }
  heapLabels* heap() const { return *reinterpret_cast<heapLabels**>(tail()); }

  uint32_t count_ = 0;
  uint16_t bytes_ = 0;
  bool large_ = false;
};

// These sizes keep the tail aligned: the views start at byte 16, and the ranges follow at a
// multiple of 8.
static_assert(sizeof(labelList) == 16 && sizeof(placedRange) == 8 && alignof(placedRange) <= 8);

// A null list stands for no labels, so a block without labels takes no room in the arena.
size_t blockLabels::size() const { return list_ == nullptr ? 0 : list_->size(); }

blockLabels::const_iterator blockLabels::begin() const {
  return list_ == nullptr ? nullptr : list_->labels();
}

const std::string_view& blockLabels::at(size_t i) const {
  if (i >= size()) throw std::out_of_range("label index out of range");
  return (*this)[i];
}

size_t labelRanges::size() const { return list_ == nullptr ? 0 : list_->size(); }

// Unlike at, this needs i below size(); with no labels there is no list to read from.
nodeRange labelRanges::operator[](size_t i) const { return list_->range(i); }

nodeRange labelRanges::at(size_t i) const {
  if (i >= size()) throw std::out_of_range("label range index out of range");
  return list_->range(i);
}

void Block::SetType(std::string_view type) { Type = textCopy::Make(this, type); }

// Both members point to one shared list, so label i and range i belong together. That is why the
// two spans must have equal length.
void Block::SetLabels(std::span<const std::string> labels, std::span<const nodeRange> ranges) {
  if (labels.size() != ranges.size()) {
    vsk::internal::Panic("a block's labels and label ranges differ in number");
  }
  const labelList* list = labels.empty() ? nullptr : labelList::Make(this, labels, ranges);
  Labels.list_ = list;
  LabelRanges.list_ = list;
}

vsk::Range Block::Range() const {
  return RangeBetween(TypeRange.Compact(), CloseBraceRange.Compact());
}

// Covers the header without the opening brace: for a block written as service "a" "b" { it runs
// from service through "b".
vsk::Range Block::DefRange() const {
  if (LabelRanges.empty()) return TypeRange;
  return RangeBetween(TypeRange.Compact(), LabelRanges.back());
}

// The body is the only child reported; it covers the nested attributes and blocks in turn.
void Block::walkChildNodes(const WalkFunc& w) const { w(*Body); }

// Type and labels are copied as strings, while the body is passed on as the existing node rather
// than cloned.
std::shared_ptr<const vsk::Block> Block::AsVSKBlock() const {
  auto b = std::make_shared<vsk::Block>();
  b->Type = std::string(Type);
  b->Labels = Labels.Strings();
  b->Body = ownedNode(Body);
  b->DefRange = DefRange();
  b->TypeRange = TypeRange;
  b->LabelRanges.reserve(LabelRanges.size());
  for (size_t i = 0; i < LabelRanges.size(); ++i) b->LabelRanges.push_back(LabelRanges[i]);
  return b;
}

vsk::Range Blocks::Range() const {
  if (empty()) return UnknownRange();
  return items_[0]->Range();
}

void Blocks::walkChildNodes(const WalkFunc& w) const {
  for (size_t i = 0; i < size_; ++i) w(*items_[i]);
}

std::shared_ptr<const Block> Blocks::at(size_t i) const {
  if (i >= size_) throw std::out_of_range("block index out of range");
  return (*this)[i];
}

Blocks& Blocks::operator=(const Blocks& other) {
  if (this != &other) copyItems(other);
  return *this;
}

// Replaces the list with the given blocks in their given order. Blocks from other arenas are held
// by this list's arena, so the list itself records no owners.
void Blocks::assign(std::span<const std::shared_ptr<const Block>> blocks) {
  if (blocks.empty()) {
    setItems(nullptr, 0, false);
    return;
  }
  nodeArena* own = nodeArena::Of(this);
  // Starting at the own arena lets blocks from it be skipped without asking the arena to own
  // itself.
  const nodeArena* last = own;
  for (const auto& b : blocks) {
    nodeArena* arena = nodeArena::Of(b.get());
    if (arena == last) continue;
    last = arena;
    // A pointer that owns nothing cannot keep its block alive, so the arena's owner is taken
    // instead.
    if (arena != own) own->keepOwner(b.use_count() != 0 ? b : arena->Owner());
  }
  const size_t n = blocks.size();
  const bool in_arena = pointerArray::Fits(n);
  const Block** items = in_arena ? pointerArray::Make<Block>(this, n) : new const Block*[n];
  for (size_t i = 0; i < n; ++i) items[i] = blocks[i].get();
  setItems(items, static_cast<uint32_t>(n), !in_arena);
}

// Only the attribute list needs this: its emplace records owners in the list, whereas
// Blocks::assign hands them to the arena.
void Body::sealChildren(const arenaOwner& arena) { Attributes.sealOwners(arena); }

// An empty range at the start of the body, as something missing has no text of its own to point
// at.
vsk::Range Body::MissingItemRange() const {
  const vsk::Range r = SrcRange;
  return vsk::Range{r.Filename, r.Start, r.Start};
}

// Collects the attributes and blocks the schema names, and returns a body that hides them from
// later calls. This body is left unchanged; items the schema does not name are not reported here
// but stay visible in the remaining body.
std::tuple<vsk::BodyContent, vsk::BodyPtr, vsk::Diagnostics> Body::PartialContent(
    const vsk::BodySchema& schema) const {
  vsk::Diagnostics diags;
  vsk::BodyContent content;
  // The hidden names are copied before they are extended, so that this body keeps its own view.
  auto now_hidden =
      hidden ? std::make_shared<hiddenNames>(*hidden) : std::make_shared<hiddenNames>();
  std::set<std::string>& hidden_attrs = now_hidden->Attrs;
  std::set<std::string>& hidden_blocks = now_hidden->Blocks;

  for (const vsk::AttributeSchema& as : schema.Attributes) {
    auto it = Attributes.find(as.Name);
    // An attribute taken by an earlier call counts as absent, so a second schema that requires it
    // gets the error below.
    if (it != Attributes.end() && !hidden_attrs.contains(as.Name)) {
      hidden_attrs.insert(as.Name);
      content.Attributes[as.Name] = it->second->AsVSKAttribute();
      continue;
    }
    if (as.Required) {
      diags.Append(
          MakeDiagnostic(DiagError, "Missing required argument",
                         fmt::format("The argument {} is required, but no definition was found.",
                                     zvk::Quote(as.Name)),
                         MissingItemRange()));
    }
  }

  // The transparent comparison lets a block's type view be looked up without making a string. If a
  // type is listed twice in the schema, the later entry applies.
  std::map<std::string, const vsk::BlockHeaderSchema*, std::less<>> block_schemas;
  for (const vsk::BlockHeaderSchema& bs : schema.Blocks) block_schemas[bs.Type] = &bs;

  for (const auto& block : Blocks) {
    if (hidden_blocks.contains(std::string(block->Type))) continue;
    auto it = block_schemas.find(block->Type);
    if (it == block_schemas.end()) continue;
    const std::vector<std::string>& names = it->second->LabelNames;
    const vsk::Range context =
        vsk::RangeBetween(block->TypeRange.Compact(), block->OpenBraceRange.Compact());
    // The error points at the first surplus label: with one expected name and labels "a" and "b",
    // that is LabelRanges[1], the range of "b".
    if (block->Labels.size() > names.size()) {
      if (names.empty()) {
        diags.Append(
            MakeDiagnostic(DiagError, fmt::format("Extraneous label for {}", block->Type),
                           fmt::format("No labels are expected for {} blocks.", block->Type),
                           block->LabelRanges[0], context));
      } else {
        diags.Append(MakeDiagnostic(DiagError, fmt::format("Extraneous label for {}", block->Type),
                                    fmt::format("Only {} labels ({}) are expected for {} blocks.",
                                                names.size(), JoinNames(names), block->Type),
                                    block->LabelRanges[names.size()], context));
      }
      // A block with a wrong number of labels is left out of the content, but its type is hidden
      // below, so Content does not report it a second time as unsupported.
      continue;
    }
    // The count of labels present is also the index of the first missing one: with names type and
    // name and a single label, names[1] gives "Missing name".
    if (block->Labels.size() < names.size()) {
      diags.Append(MakeDiagnostic(
          DiagError, fmt::format("Missing {} for {}", names[block->Labels.size()], block->Type),
          fmt::format("All {} blocks must have {} labels ({}).", block->Type, names.size(),
                      JoinNames(names)),
          block->OpenBraceRange, context));
      continue;
    }
    content.Blocks.push_back(block->AsVSKBlock());
  }
  // Must follow the loop, which skips hidden types; hiding them sooner would drop every block of
  // the schema.
  for (const vsk::BlockHeaderSchema& bs : schema.Blocks) hidden_blocks.insert(bs.Type);

  // The remaining body lives outside the tree: it owns what it shares with it.
  auto remain = std::make_shared<Body>();
  remain->Attributes = Attributes;
  // Works on the items just copied, so it has to come after the assignment; the same holds for the
  // blocks.
  remain->Attributes.keepArenas();
  remain->Blocks = Blocks;
  remain->Blocks.keepArenas();
  remain->hidden = std::move(now_hidden);
  remain->SrcRange = SrcRange;
  remain->EndRange = EndRange;

  content.MissingItemRange = MissingItemRange();
  return {std::move(content), std::move(remain), std::move(diags)};
}

// Takes the content through PartialContent, then reports each attribute and block that is still
// visible in the remaining body. The content is returned even when there are errors.
std::pair<vsk::BodyContent, vsk::Diagnostics> Body::Content(const vsk::BodySchema& schema) const {
  auto [content, remain_base, diags] = PartialContent(schema);
  // The cast holds because PartialContent makes its remaining body as a Body.
  const auto& remain = static_cast<const Body&>(*remain_base);

  for (const auto& [name, attr] : Attributes) {
    if (remain.hiddenAttr(name)) continue;
    std::vector<std::string> candidates;
    for (const vsk::AttributeSchema& as : schema.Attributes) {
      // Attributes already found are not suggested, since the body defines them.
      if (!content.Attributes.contains(as.Name)) candidates.push_back(as.Name);
    }
    std::string hint;
    const std::string suggestion = vsk::NameSuggestion(name, candidates);
    if (!suggestion.empty()) {
      hint = fmt::format(" Did you mean {}?", zvk::Quote(suggestion));
    } else {
      // With no similar argument name, an exact match with a block type suggests that the user
      // wrote name = ... where a block belongs.
      for (const vsk::BlockHeaderSchema& bs : schema.Blocks) {
        if (bs.Type == name) {
          hint = fmt::format(" Did you mean to define a block of type {}?", zvk::Quote(name));
          break;
        }
      }
    }
    diags.Append(MakeDiagnostic(
        DiagError, "Unsupported argument",
        fmt::format("An argument named {} is not expected here.{}", zvk::Quote(name), hint),
        attr->NameRange));
  }

  std::vector<std::string> block_types;
  // All types are offered, including those already present, because blocks of one type may repeat.
  for (const vsk::BlockHeaderSchema& bs : schema.Blocks) block_types.push_back(bs.Type);
  for (const auto& block : Blocks) {
    if (remain.hiddenBlock(block->Type)) continue;
    std::string hint;
    const std::string suggestion = vsk::NameSuggestion(block->Type, block_types);
    if (!suggestion.empty()) {
      hint = fmt::format(" Did you mean {}?", zvk::Quote(suggestion));
    } else {
      // The reverse mix-up: a block was written where the schema has an argument of that name.
      for (const vsk::AttributeSchema& as : schema.Attributes) {
        if (as.Name == block->Type) {
          hint = fmt::format(
              " Did you mean to define argument {}? If so, use the equals sign to assign it a "
              "value.",
              zvk::Quote(block->Type));
          break;
        }
      }
    }
    diags.Append(MakeDiagnostic(
        DiagError, "Unsupported block type",
        fmt::format("Blocks of type {} are not expected here.{}", zvk::Quote(block->Type), hint),
        block->TypeRange));
  }
  return {std::move(content), std::move(diags)};
}

// Only the first block is reported, however many there are, and the visible attributes are
// returned along with the error.
std::pair<vsk::Attributes, vsk::Diagnostics> Body::JustAttributes() const {
  vsk::Diagnostics diags;
  if (!Blocks.empty()) {
    const auto& first = Blocks.front();
    diags.Append(MakeDiagnostic(DiagError,
                                fmt::format("Unexpected {} block", zvk::Quote(first->Type)),
                                "Blocks are not allowed here.", first->TypeRange));
  }
  vsk::Attributes attrs;
  for (const auto& [name, attr] : Attributes) {
    if (hiddenAttr(name)) continue;
    attrs[std::string(name)] = attr->AsVSKAttribute();
  }
  return {std::move(attrs), std::move(diags)};
}

// Lists the blocks around pos from the outermost inwards, going down one body per round until no
// block of it holds pos.
std::vector<std::shared_ptr<const vsk::Block>> Body::BlocksAtPos(const vsk::Pos& pos) const {
  std::vector<std::shared_ptr<const vsk::Block>> out;
  const Body* body = this;
  while (body != nullptr) {
    const Block* found = nullptr;
    for (const auto& b : body->Blocks) {
      if (Holds(b->Range(), pos)) {
        found = b.get();
        break;
      }
    }
    if (found == nullptr) break;
    out.push_back(found->AsVSKBlock());
    body = found->Body.get();
  }
  return out;
}

std::shared_ptr<const vsk::Block> Body::InnermostBlockAtPos(const vsk::Pos& pos) const {
  auto blocks = BlocksAtPos(pos);
  if (blocks.empty()) return nullptr;
  return blocks.back();
}

std::shared_ptr<const vsk::Block> Body::OutermostBlockAtPos(const vsk::Pos& pos) const {
  for (const auto& b : Blocks) {
    if (Holds(b->Range(), pos)) return b->AsVSKBlock();
  }
  return nullptr;
}

// Descends to the innermost block that holds pos and searches that body alone, so a position on a
// block's header finds nothing even if the outer body has attributes.
std::shared_ptr<const vsk::Attribute> Body::AttributeAtPos(const vsk::Pos& pos) const {
  const Body* body = this;
  for (;;) {
    const Block* found = nullptr;
    for (const auto& b : body->Blocks) {
      if (Holds(b->Range(), pos)) {
        found = b.get();
        break;
      }
    }
    if (found == nullptr) break;
    body = found->Body.get();
  }
  for (const auto& [name, attr] : body->Attributes) {
    if (Holds(attr->SrcRange, pos)) return attr->AsVSKAttribute();
  }
  return nullptr;
}

// A position on the attribute's name or equals sign gives null, as it lies outside the expression.
vsk::ExpressionPtr Body::OutermostExprAtPos(const vsk::Pos& pos) const {
  auto attr = AttributeAtPos(pos);
  if (!attr || !attr->Expr) return nullptr;
  if (!Holds(attr->Expr->Range(), pos)) return nullptr;
  return attr->Expr;
}

// Describes the top-level block at offset by its type and quoted labels, such as service "a" "b".
// Nested blocks are not looked into, so an offset inside one yields its outermost block.
std::string navigation::ContextString(int64_t offset) const {
  if (!root) return "";
  for (const auto& b : root->Blocks) {
    if (!b->Range().ContainsOffset(offset)) continue;
    std::string out(b->Type);
    for (const std::string_view label : b->Labels) {
      out += ' ';
      out += zvk::Quote(label);
    }
    return out;
  }
  return "";
}

// Picks the same block as ContextString, and gives a default range when there is no root or no
// block at offset.
vsk::Range navigation::ContextDefRange(int64_t offset) const {
  if (!root) return {};
  for (const auto& b : root->Blocks) {
    if (b->Range().ContainsOffset(offset)) return b->DefRange();
  }
  return {};
}

}  // namespace zvk::vsk::vsksyntax
