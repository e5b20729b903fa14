// Memory for the nodes of one parse: nodes are placed one after another in large chunks instead
// of one heap allocation each, and the arena as a whole is their one owner. A pointer to a node
// shares ownership of the node's whole arena (an aliasing shared_ptr), so a node kept after its
// tree is gone (by a diagnostic, say) stays valid and keeps its parse's nodes alive until it
// goes. Nodes carry no control block or weak pointer of their own.
//
// Child pointers between nodes of one arena stop owning once the arena's scope closes (Seal):
// otherwise every arena would own itself. A node's single child is held by a nodeChild, which never
// owns (the holder's arena keeps a child's other arena). Code that copies a child pointer out of a
// tree takes an owning copy with ownedNode. Every chunk starts at a multiple of its size and names
// its arena, so the arena of any node is found from its address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/vsk/compact_range.h"
#include "lib/vsk/tree_node.h"
#include "lib/vsk/vsksyntax/index_iterator.h"

namespace zvk::vsk::vsksyntax {

// Any node of a native syntax tree. Expression nodes are vsk::Expressions too, through one chain of
// bases, so that each carries one vtable pointer.
using Node = vsk::TreeNode;

class nodeArena {
 public:
  // A new arena; the pointer returned is its first owner.
  static std::shared_ptr<nodeArena> Open();
  // Destroys every node placed in the arena, then gives its chunks back.
  ~nodeArena();
  nodeArena(const nodeArena&) = delete;
  nodeArena& operator=(const nodeArena&) = delete;

  // Room for a node of the given size (alignment at most 8; at most kLargestArray bytes, and
  // kLargestObject for a node of a class of fixed size). Only the thread that opened the
  // arena allocates. A node must be built there at once, its Node part first: the arena steps
  // from node to node by their sizes (Node::nodeBytes, Node::destroyPlaced) to destroy them.
  void* Allocate(size_t bytes);
  // Stops the program unless the node built at `at` starts with its Node part and reports its
  // size as `bytes` (a class that forgot to override nodeBytes, say).
  static void CheckPlaced(const void* at, const Node* n, size_t bytes);
  // CheckPlaced for a node of class T, whose nodeBytes (its own, or the one it inherits) is called
  // without a virtual call.
  template <class T>
  static void CheckPlacedAs(const void* at, const T* t) {
    if (static_cast<const void*>(static_cast<const Node*>(t)) != at ||
        t->T::nodeBytes() != sizeof(T)) {
      placedWrongly();
    }
  }
  // Notes that the arena will take at least about `bytes` of nodes, before its first Allocate:
  // when that fills several chunks, the first chunk too is committed whole (as one huge page where
  // the system allows) instead of a page at a time. (Committing it whole for a parse that fills
  // little more than one chunk would add to its peak what the chunk leaves unused.)
  void expectBytes(size_t bytes) {
    if (last_ == nullptr && bytes > kLargeFrom) large_ = true;
  }
  // Takes back the last Allocate, whose node could not be built.
  void Unallocate(void* at) { next_ = static_cast<char*>(at); }
  // Destroys n and takes its memory back when it is the last node placed in its arena (which must
  // still be making nodes on this thread), and leaves it be otherwise. p must be the node's only
  // holder, and no other pointer to it may be used afterwards: for a node the parser made and then
  // did not keep.
  static void TakeBackLast(std::shared_ptr<const Node>&& p);

  // Makes every child pointer that a node of this arena holds to a node of this arena
  // non-owning. Called once the arena makes no more nodes.
  void Seal();
  // Notes a node just placed whose class has child pointers to seal (sealsChildren), so that
  // Seal visits only those instead of every node of the arena.
  void noteSealed(Node* n) { sealed_.push_back(n); }

  // The arena whose Allocate gave p (p may point anywhere inside the node).
  static nodeArena* Of(const void* p) {
    return reinterpret_cast<const chunk*>(reinterpret_cast<uintptr_t>(p) & ~(kChunkSpan - 1))
        ->Arena;
  }
  // A new owner of the arena; null once it is being destroyed.
  std::shared_ptr<const void> Owner() const { return self_.lock(); }
  // The origin most of the nodes' ranges refer to: the arena holds a reference to it and drops
  // the nodes' references without atomic operations when it destroys them (localRangeRefs). Set
  // at most once.
  void setRangeOrigin(const vsk::rangeOrigin* origin);
  // That origin, or null. It outlives every node of the arena.
  const vsk::rangeOrigin* RangeOrigin() const { return rangeOrigin_; }

  // The table of the ranges of the arena's nodes that are not offsets into RangeOrigin
  // (placedRange): adds r and gives its index, replaces the range at an index, reads it. Safe from
  // any thread: a node made by hand may be given a range after its arena is sealed.
  uint32_t KeepRange(const vsk::CompactRange& r);
  void ReplaceKeptRange(uint32_t i, const vsk::CompactRange& r);
  vsk::CompactRange KeptRange(uint32_t i) const;
  // Keeps owner (of another arena, whose node a node of this arena points to) until this arena
  // is destroyed. Only the thread that makes nodes of the arena calls it.
  void keepOwner(std::shared_ptr<const void> owner);

  // Gives back to the system the chunks that finished arenas left for later parses (registered
  // with KeepsSpareMemory once the first is left).
  static void GiveBackSpareChunks();
  // How many chunks are kept for later parses.
  static size_t SpareChunks();

  // No chunk is larger than this, and every chunk starts at a multiple of it.
  static constexpr size_t kChunkSpan = 2 << 20;
  // The expected size from which expectBytes commits the first chunk whole.
  static constexpr size_t kLargeFrom = 4 * kChunkSpan;
  // The largest node of a class of fixed size.
  static constexpr size_t kLargestObject = 1 << 10;
  // The largest node Allocate takes at all: an array that follows its node (a large body's list
  // of blocks, say), so that it is neither allocated nor freed on the heap. A chunk's unused end
  // loses at most this much when such a node does not fit in it.
  static constexpr size_t kLargestArray = 128 << 10;

 private:
  struct chunk {
    nodeArena* Arena;
    chunk* Prev;
    char* End;  // the end of the used bytes (set once the chunk is no longer the last)
  };
  nodeArena() = default;
  [[noreturn]] static void placedWrongly();

  std::weak_ptr<nodeArena> self_;
  std::vector<Node*> sealed_;  // the nodes Seal visits, in the order they were placed
  std::vector<std::shared_ptr<const void>> keptOwners_;  // owners of other arenas (keepOwner)
  const vsk::rangeOrigin* rangeOrigin_ = nullptr;
  mutable std::mutex keptRangesLock_;
  std::vector<vsk::CompactRange> keptRanges_;  // guarded by keptRangesLock_
  chunk* last_ = nullptr;
  bool large_ = false;  // every chunk is committed whole (expectBytes)
  char* next_ = nullptr;
  char* end_ = nullptr;
};

// Node::destroyPlaced for a node of final class T: its size and destructor without virtual calls.
template <class T>
size_t destroyPlacedAs(T* t) {
  static_assert(std::is_final_v<T>);
  const size_t bytes = t->T::nodeBytes();
  t->~T();
  return bytes;
}

// Whether a node class has its own sealChildren (an inherited one from Node does nothing).
template <class T>
inline constexpr bool sealsChildren =
    !std::is_same_v<decltype(&T::sealChildren), void (Node::*)(const std::shared_ptr<const void>&)>;

// While one exists on a thread, newNode places nodes in its arena; scopes nest. Closing the scope
// seals its arena.
//
// A lending scope (a parse's) hands out pointers to its nodes that own nothing: the scope keeps
// the arena until it closes, so a node stays valid that long, and making and passing a node costs
// no atomic reference-count step. Whoever keeps a node past the scope takes an owning copy
// (ownedNode) before it closes; child pointers of the scope's nodes need none. Since none of its
// nodes was handed out owning, none holds an owning pointer into its own arena: there is nothing
// to seal.
class nodeArenaScope {
 public:
  nodeArenaScope() : nodeArenaScope(false) {}
  explicit nodeArenaScope(bool lends);
  ~nodeArenaScope();
  nodeArenaScope(const nodeArenaScope&) = delete;
  nodeArenaScope& operator=(const nodeArenaScope&) = delete;

  // The thread's innermost scope, or null.
  static nodeArenaScope* Innermost();
  // An owner of the scope's arena.
  const std::shared_ptr<nodeArena>& Arena() const { return arena_; }
  // newNode gives pointers that own nothing.
  bool Lends() const { return lends_; }

 private:
  std::shared_ptr<nodeArena> arena_;
  nodeArenaScope* outer_;
  bool lends_;
};

// A new node, in the arena of the thread's innermost nodeArenaScope, or in an arena of its own
// when there is none (many nodes made outside a parse belong in one scope). The pointer shares
// ownership of the arena, or owns nothing when the scope lends. Expression nodes are
// made only this way: Self finds a node's arena from its address. (A partial decode's remaining
// body is the one node made on the heap; it owns what it shares with its tree.)
template <class T, class... Args>
std::shared_ptr<T> newNode(Args&&... args) {
  static_assert(sizeof(T) <= nodeArena::kLargestObject && alignof(T) <= 8);
  std::optional<nodeArenaScope> own;
  nodeArenaScope* scope = nodeArenaScope::Innermost();
  if (scope == nullptr) scope = &own.emplace();
  void* at = scope->Arena()->Allocate(sizeof(T));
  T* t;
  try {
    t = ::new (at) T(std::forward<Args>(args)...);
  } catch (...) {
    scope->Arena()->Unallocate(at);
    throw;
  }
  nodeArena::CheckPlacedAs(at, t);
  if (scope->Lends()) return std::shared_ptr<T>(std::shared_ptr<T>(), t);
  if constexpr (sealsChildren<T>) scope->Arena()->noteSealed(t);
  return std::shared_ptr<T>(scope->Arena(), t);
}

// An owning copy of p: p itself when it owns (or is null), otherwise (a child pointer inside a
// sealed tree, or a node of a lending scope) a pointer that shares ownership of p's arena.
template <class T>
std::shared_ptr<T> ownedNode(const std::shared_ptr<T>& p) {
  if (p == nullptr || p.use_count() != 0) return p;
  return std::shared_ptr<T>(nodeArena::Of(p.get())->Owner(), p.get());
}

// A node's pointer to one child node, in 8 bytes: the child's arena owns the child. When the
// child belongs to another arena than the node holding the pointer, the holder's arena keeps an
// owner of the child's arena (keepOwner), so that the child lives as long as the holder. Exists
// only inside a node made by newNode (its own address names the holder's arena), so it is never
// copied to another place; assigning one makes it point to the other's child.
template <class T>
class nodeChild {
 public:
  nodeChild() = default;
  nodeChild(std::nullptr_t) {}
  template <class U>
  requires std::is_convertible_v<U*, T*> nodeChild(const std::shared_ptr<U>& p) { reset(p); }
  nodeChild(const nodeChild&) = delete;
  nodeChild& operator=(const nodeChild& c) {
    reset(c.shared());
    return *this;
  }
  template <class U>
  requires std::is_convertible_v<U*, T*> nodeChild& operator=(const std::shared_ptr<U>& p) {
    reset(p);
    return *this;
  }
  template <class U>
  requires std::is_convertible_v<U*, T*> nodeChild& operator=(const nodeChild<U>& c) {
    reset(c.shared());
    return *this;
  }
  nodeChild& operator=(std::nullptr_t) {
    ptr_ = nullptr;
    return *this;
  }

  T* get() const { return ptr_; }
  T& operator*() const { return *ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  friend bool operator==(const nodeChild& c, std::nullptr_t) { return c.ptr_ == nullptr; }
  template <class U>
  friend bool operator==(const nodeChild& c, const std::shared_ptr<U>& p) {
    return c.ptr_ == p.get();
  }

  // The child as a shared pointer, as a sealed tree's child pointers read: it owns nothing when
  // the child is in the holder's arena, and shares ownership of the child's arena otherwise.
  std::shared_ptr<T> shared() const {
    if (ptr_ == nullptr || nodeArena::Of(ptr_) == nodeArena::Of(this)) {
      return std::shared_ptr<T>(std::shared_ptr<T>(), ptr_);
    }
    return std::shared_ptr<T>(nodeArena::Of(ptr_)->Owner(), ptr_);
  }
  template <class U>
  requires std::is_convertible_v<T*, U*>
  operator std::shared_ptr<U>() const { return shared(); }

 private:
  template <class U>
  void reset(const std::shared_ptr<U>& p) {
    ptr_ = p.get();
    if (ptr_ == nullptr) return;
    nodeArena* child_arena = nodeArena::Of(ptr_);
    nodeArena* own_arena = nodeArena::Of(this);
    if (child_arena == own_arena) return;
    // p may be a non-owning child pointer of another tree: its arena's owner is taken then.
    own_arena->keepOwner(p.use_count() != 0 ? std::shared_ptr<const void>(p)
                                            : child_arena->Owner());
  }

  T* ptr_ = nullptr;
};

// The array of a nodeList, as a node of the holder's arena (so that the arena destroys it with the
// others) that no walk reaches: the pointers follow it in the arena or, when there are more than
// the largest arena array holds, stand in a heap vector.
class nodeListArray final : public Node {
 public:
  // An array of count null pointers, placed in the arena of the node at `holder`, to be filled
  // in through data before anything reads it.
  static nodeListArray* Make(const void* holder, size_t count);
  ~nodeListArray() override;
  size_t nodeBytes() const override {
    return sizeof(nodeListArray) + (large_ ? sizeof(void*) : count_ * sizeof(void*));
  }
  size_t destroyPlaced() override { return destroyPlacedAs(this); }
  vsk::Range Range() const override { return {}; }

  size_t size() const { return count_; }
  const void* const* data() const {
    return large_ ? heap()->data() : reinterpret_cast<const void* const*>(this + 1);
  }
  const void** data() { return large_ ? heap()->data() : reinterpret_cast<const void**>(this + 1); }

 private:
  nodeListArray() = default;
  std::vector<const void*>* heap() const {
    return *reinterpret_cast<std::vector<const void*>* const*>(this + 1);
  }

  // The most pointers that follow the node in the arena.
  static constexpr size_t kLargestCount = (nodeArena::kLargestArray - 16) / sizeof(void*);

  uint32_t count_ = 0;
  bool large_ = false;
};

// A node's list of child nodes in 8 bytes: a pointer to an array of plain pointers placed in the
// holder's arena, instead of a heap vector of shared pointers; a list of one child (a template of
// one part, a call of one argument: most lists) holds that child's pointer itself, tagged in its
// lowest bit, and takes no array. As with nodeChild, the child's
// arena owns each child, and the holder's arena keeps an owner of any other arena a child belongs
// to; reading a child gives it as a sealed tree's child pointers read (owning nothing when it is
// in the holder's arena). Exists only inside a node made by newNode, and is assigned only on the
// thread that makes its holder's nodes.
template <class T>
class nodeList {
 public:
  using value_type = std::shared_ptr<T>;
  using const_iterator = indexIterator<nodeList, std::shared_ptr<T>>;
  using iterator = const_iterator;

  nodeList() = default;
  nodeList(const nodeList&) = delete;
  nodeList& operator=(const nodeList&) = delete;
  // Holds the children in items instead of those held before.
  template <class U>
  requires std::is_convertible_v<U*, T*> nodeList& operator=(
      std::span<const std::shared_ptr<U>> items) {
    assign(items);
    return *this;
  }
  template <class U>
  requires std::is_convertible_v<U*, T*> nodeList& operator=(
      const std::vector<std::shared_ptr<U>>& items) {
    assign(std::span<const std::shared_ptr<U>>(items));
    return *this;
  }

  size_t size() const {
    if ((bits_ & kOne) != 0) return 1;
    return bits_ == 0 ? 0 : array()->size();
  }
  bool empty() const { return size() == 0; }
  // The child at i < size(), as a plain pointer or as a shared pointer.
  T* get(size_t i) const {
    if ((bits_ & kOne) != 0) return static_cast<T*>(reinterpret_cast<const void*>(bits_ & ~kOne));
    return static_cast<T*>(array()->data()[i]);
  }
  std::shared_ptr<T> operator[](size_t i) const { return shared(i); }
  // As operator[]; throws std::out_of_range past the end.
  std::shared_ptr<T> at(size_t i) const {
    if (i >= size()) throw std::out_of_range("node list index out of range");
    return shared(i);
  }
  std::shared_ptr<T> front() const { return shared(0); }
  std::shared_ptr<T> back() const { return shared(size() - 1); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  std::shared_ptr<T> shared(size_t i) const {
    T* p = get(i);
    if (p == nullptr || nodeArena::Of(p) == nodeArena::Of(this)) {
      return std::shared_ptr<T>(std::shared_ptr<T>(), p);
    }
    return std::shared_ptr<T>(nodeArena::Of(p)->Owner(), p);
  }
  template <class U>
  void assign(std::span<const std::shared_ptr<U>> items) {
    assignEach(items.size(), [items](size_t i) -> const std::shared_ptr<U>& { return items[i]; });
  }

 public:
  // Holds count children, the i-th of them item(i) (a shared pointer to a T or to a class derived
  // from it), instead of those held before: for a holder whose children are gathered in another
  // shape than a list.
  template <class F>
  void assignEach(size_t count, F&& item) {
    if (count == 0) {
      bits_ = 0;
      return;
    }
    nodeArena* own_arena = nodeArena::Of(this);
    auto keep = [own_arena](const auto& p) {
      T* t = p.get();
      if (t == nullptr) return;
      nodeArena* child_arena = nodeArena::Of(t);
      if (child_arena == own_arena) return;
      // p may be a non-owning child pointer of another tree: its arena's owner is taken then.
      own_arena->keepOwner(p.use_count() != 0 ? std::shared_ptr<const void>(p)
                                              : child_arena->Owner());
    };
    if (count == 1) {
      const auto& p = item(size_t{0});
      keep(p);
      bits_ =
          reinterpret_cast<uintptr_t>(static_cast<const void*>(static_cast<T*>(p.get()))) | kOne;
      return;
    }
    nodeListArray* list = nodeListArray::Make(this, count);
    const void** out = list->data();
    for (size_t i = 0; i < count; ++i) {
      const auto& p = item(i);
      *out++ = static_cast<T*>(p.get());
      keep(p);
    }
    bits_ = reinterpret_cast<uintptr_t>(list);
  }

 private:
  const nodeListArray* array() const { return reinterpret_cast<const nodeListArray*>(bits_); }

  // In the lowest bit of bits_: the list is one child, whose pointer is the rest of bits_.
  // Otherwise bits_ is the array's address (0 for the empty list).
  static constexpr uintptr_t kOne = 1;
  uintptr_t bits_ = 0;
};

// An owning copy of a child: shares ownership of the child's arena.
template <class T>
std::shared_ptr<T> ownedNode(const nodeChild<T>& p) {
  if (p == nullptr) return nullptr;
  return std::shared_ptr<T>(nodeArena::Of(p.get())->Owner(), p.get());
}

// The owner of the arena being sealed, as Node::sealChildren is given it.
using arenaOwner = std::shared_ptr<const void>;

// A child pointer made non-owning when it shares ownership with arena (see nodeArena::Seal).
template <class T>
void sealChild(const arenaOwner& arena, std::shared_ptr<T>& p) {
  if (p != nullptr && !p.owner_before(arena) && !arena.owner_before(p)) {
    p = std::shared_ptr<T>(std::shared_ptr<T>(), p.get());
  }
}

}  // namespace zvk::vsk::vsksyntax
