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

// One chunk a finished arena left on this thread, kept for the next parse: parsing many short
// texts one after another then maps and touches no new memory each time. At most kSpareTouched
// bytes of it stay in memory.
constexpr size_t kSpareTouched = 64 << 10;
struct spareNodeChunk {
  void* Chunk = nullptr;
  bool Gone = false;  // the thread is ending: nothing more is kept
  ~spareNodeChunk() {
    if (Chunk != nullptr) munmap(Chunk, nodeArena::kChunkSpan);
    Chunk = nullptr;
    Gone = true;
  }
};
thread_local spareNodeChunk spare_node_chunk;

// The first chunk of an arena: the thread's spare one when there is one. Its pages are committed
// one at a time as they are touched (also where the system makes huge pages unasked), so that a
// short parse stays cheap.
void* takeFirstChunk() {
  if (void* c = spare_node_chunk.Chunk) {
    spare_node_chunk.Chunk = nullptr;
    return c;
  }
  void* c = mapChunk();
  madvise(c, nodeArena::kChunkSpan, MADV_NOHUGEPAGE);
  return c;
}

// A further chunk: a parse that filled one chunk is likely to fill this one too, so it is committed
// as one huge page where the system allows, instead of taking a page fault per 4 KiB.
void* takeFurtherChunk() {
  void* c = mapChunk();
  madvise(c, nodeArena::kChunkSpan, MADV_HUGEPAGE);
  return c;
}

// Gives back a chunk of which the first used bytes were touched. Only an arena's first chunk
// (committed page by page) is kept as the thread's spare.
void giveChunk(void* c, size_t used, bool first) {
  if (!first || spare_node_chunk.Chunk != nullptr || spare_node_chunk.Gone) {
    munmap(c, nodeArena::kChunkSpan);
    return;
  }
  if (used > kSpareTouched) {
    madvise(static_cast<char*>(c) + kSpareTouched, nodeArena::kChunkSpan - kSpareTouched,
            MADV_DONTNEED);
  }
  spare_node_chunk.Chunk = c;
}

}  // namespace

nodeArena* nodeArena::Open() { return new nodeArena(); }

nodeArena::~nodeArena() {
  size_t used = static_cast<size_t>(next_ - reinterpret_cast<char*>(last_));
  while (last_ != nullptr) {
    chunk* prev = last_->Prev;
    giveChunk(last_, used, prev == nullptr);
    used = kChunkSpan;
    last_ = prev;
  }
}

void* nodeArena::Allocate(size_t bytes, size_t align) {
  auto at = (reinterpret_cast<uintptr_t>(next_) + align - 1) & ~(uintptr_t{align} - 1);
  if (next_ == nullptr || at + bytes > reinterpret_cast<uintptr_t>(end_)) {
    auto* c = static_cast<chunk*>(last_ == nullptr ? takeFirstChunk() : takeFurtherChunk());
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
