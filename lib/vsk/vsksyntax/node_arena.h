// Memory for the nodes of one parse: nodes are placed one after another in large chunks instead
// of one heap allocation each, and the chunks are given back together once the parse is over and
// the last node made in them has been destroyed. Nodes stay ordinary shared_ptr objects, so a
// node kept after its tree is gone (by a diagnostic, say) stays valid; it keeps its parse's chunks
// alive until it goes.
#pragma once

#include <atomic>
#include <cstddef>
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

 private:
  struct chunk {
    chunk* Prev;
    size_t Size;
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
  size_t grow_ = 0;
};

// The allocator of shared nodes in an arena (the allocator of std::allocate_shared).
template <class T>
struct nodeAllocator {
  using value_type = T;
  nodeArena* Arena;

  explicit nodeAllocator(nodeArena* a) : Arena(a) {}
  template <class U>
  nodeAllocator(const nodeAllocator<U>& o) : Arena(o.Arena) {}  // NOLINT(runtime/explicit)
  T* allocate(size_t n) { return static_cast<T*>(Arena->Allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T*, size_t) { Arena->Free(); }
  template <class U>
  friend bool operator==(const nodeAllocator& a, const nodeAllocator<U>& b) {
    return a.Arena == b.Arena;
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

// A new node, in the arena of the thread's innermost nodeArenaScope when there is one.
template <class T, class... Args>
std::shared_ptr<T> newNode(Args&&... args) {
  if (nodeArena* a = nodeArenaScope::Current()) {
    return std::allocate_shared<T>(nodeAllocator<T>(a), std::forward<Args>(args)...);
  }
  return std::make_shared<T>(std::forward<Args>(args)...);
}

}  // namespace zvk::vsk::vsksyntax
