#include "lib/vsk/vsksyntax/node_arena.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace zvk::vsk::vsksyntax {
namespace {

thread_local nodeArena* current_node_arena = nullptr;

// A chunk of kChunkSpan bytes at a multiple of kChunkSpan, straight from the system: its pages
// take memory only once touched, so a short parse uses little of it, and freeing it leaves no gaps
// in the heap. Twice the span is mapped and the unaligned ends are given back.
void* mapChunk() {
  constexpr size_t span = nodeArena::kChunkSpan;
  void* p = mmap(nullptr, 2 * span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const auto base = reinterpret_cast<uintptr_t>(p);
  const uintptr_t at = (base + span - 1) & ~(span - 1);
  if (at > base) munmap(p, at - base);
  if (at + span < base + 2 * span) munmap(reinterpret_cast<void*>(at + span), base + span - at);
  return reinterpret_cast<void*>(at);
}

}  // namespace

nodeArena* nodeArena::Open() { return new nodeArena(); }

nodeArena::~nodeArena() {
  while (last_ != nullptr) {
    chunk* prev = last_->Prev;
    munmap(last_, kChunkSpan);
    last_ = prev;
  }
}

void* nodeArena::Allocate(size_t bytes, size_t align) {
  auto at = (reinterpret_cast<uintptr_t>(next_) + align - 1) & ~(uintptr_t{align} - 1);
  if (next_ == nullptr || at + bytes > reinterpret_cast<uintptr_t>(end_)) {
    auto* c = static_cast<chunk*>(mapChunk());
    c->Arena = this;
    c->Prev = last_;
    last_ = c;
    next_ = reinterpret_cast<char*>(c + 1);
    end_ = reinterpret_cast<char*>(c) + kChunkSpan;
    at = (reinterpret_cast<uintptr_t>(next_) + align - 1) & ~(uintptr_t{align} - 1);
  }
  next_ = reinterpret_cast<char*>(at + bytes);
  users_.fetch_add(1, std::memory_order_relaxed);
  return reinterpret_cast<void*>(at);
}

nodeArenaScope::nodeArenaScope() : arena_(nodeArena::Open()), outer_(current_node_arena) {
  current_node_arena = arena_;
}

nodeArenaScope::~nodeArenaScope() {
  current_node_arena = outer_;
  arena_->Close();
}

nodeArena* nodeArenaScope::Current() { return current_node_arena; }

}  // namespace zvk::vsk::vsksyntax
