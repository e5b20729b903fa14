#include "lib/vsk/vsksyntax/node_arena.h"

#include <algorithm>
#include <cstdint>
#include <new>

namespace zvk::vsk::vsksyntax {
namespace {

// The first chunk is small, so that parsing a short expression stays cheap; each further chunk
// doubles up to the largest size.
constexpr size_t kFirstChunk = 4 << 10;
constexpr size_t kLargestChunk = 256 << 10;

thread_local nodeArena* current_node_arena = nullptr;

}  // namespace

nodeArena* nodeArena::Open() { return new nodeArena(); }

nodeArena::~nodeArena() {
  while (last_ != nullptr) {
    chunk* prev = last_->Prev;
    ::operator delete(last_);
    last_ = prev;
  }
}

void* nodeArena::Allocate(size_t bytes, size_t align) {
  auto at = (reinterpret_cast<uintptr_t>(next_) + align - 1) & ~(uintptr_t{align} - 1);
  if (next_ == nullptr || at + bytes > reinterpret_cast<uintptr_t>(end_)) {
    grow_ = grow_ == 0 ? kFirstChunk : std::min(grow_ * 2, kLargestChunk);
    const size_t size = std::max(grow_, bytes + sizeof(chunk) + align);
    auto* c = static_cast<chunk*>(::operator new(size));
    c->Prev = last_;
    c->Size = size;
    last_ = c;
    next_ = reinterpret_cast<char*>(c + 1);
    end_ = reinterpret_cast<char*>(c) + size;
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
