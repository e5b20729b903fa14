// Memory for the nodes of one parse: nodes are placed one after another in large chunks instead
// of one heap allocation each, and the chunks are given back together once the parse is over and
// the last node made in them has been destroyed. Nodes stay ordinary shared_ptr objects, so a
// node kept after its tree is gone (by a diagnostic, say) stays valid; it keeps its parse's chunks
// alive until it goes. Every chunk starts at a multiple of its size and names its arena, so a
// node's allocator needs no state: its control block stays as small as a plain one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace zvk::vsk::vsksyntax {

class nodeArena {
 public:
  // A new arena with one user (its maker), who calls Close when it makes no more nodes.
  static nodeArena* Open();
  void Close() { release(); }

  // Room for bytes at the given alignment; one more user until Free. Only the thread that
  // opened the arena allocates; Free may come from any thread.
  void* Allocate(size_t bytes, size_t align);
  void Free() { release(); }

  // The arena whose Allocate gave p.
  static nodeArena* Of(const void* p) {
    return reinterpret_cast<const chunk*>(reinterpret_cast<uintptr_t>(p) & ~(kChunkSpan - 1))
        ->Arena;
  }

  // No chunk is larger than this, and every chunk starts at a multiple of it.
  static constexpr size_t kChunkSpan = 2 << 20;
  // The largest object Allocate takes.
  static constexpr size_t kLargestObject = 1 << 10;

 private:
  struct chunk {
    nodeArena* Arena;
    chunk* Prev;
  };
  nodeArena() = default;
  ~nodeArena();
  void release() {
    if (users_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  std::atomic<size_t> users_{1};
  chunk* last_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
};

class nodeArenaScope;

// The allocator of shared nodes in an arena (the allocator of std::allocate_shared). It has no
// state: it allocates in the thread's current arena (only newNode uses it, and only while there
// is one) and finds the arena of what it gives back from the address.
template <class T>
struct nodeAllocator {
  using value_type = T;

  nodeAllocator() = default;
  template <class U>
  nodeAllocator(const nodeAllocator<U>&) {}  // NOLINT(runtime/explicit)
  T* allocate(size_t n);
  void deallocate(T* p, size_t) { nodeArena::Of(p)->Free(); }
  template <class U>
  friend bool operator==(const nodeAllocator&, const nodeAllocator<U>&) {
    return true;
  }
};

// While one exists on a thread, newNode places nodes in its arena; scopes nest.
class nodeArenaScope {
 public:
  nodeArenaScope();
  ~nodeArenaScope();
  nodeArenaScope(const nodeArenaScope&) = delete;
  nodeArenaScope& operator=(const nodeArenaScope&) = delete;

  static nodeArena* Current();

 private:
  nodeArena* arena_;
  nodeArena* outer_;
};

template <class T>
T* nodeAllocator<T>::allocate(size_t n) {
  static_assert(sizeof(T) <= nodeArena::kLargestObject);
  return static_cast<T*>(nodeArenaScope::Current()->Allocate(n * sizeof(T), alignof(T)));
}

// A new node, in the arena of the thread's innermost nodeArenaScope when there is one.
template <class T, class... Args>
std::shared_ptr<T> newNode(Args&&... args) {
  if (nodeArenaScope::Current() != nullptr) {
    return std::allocate_shared<T>(nodeAllocator<T>(), std::forward<Args>(args)...);
  }
  return std::make_shared<T>(std::forward<Args>(args)...);
}

}  // namespace zvk::vsk::vsksyntax
