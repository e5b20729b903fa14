#include "lib/vsk/vsksyntax/node_arena.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "lib/base/spare_memory.h"
#include "lib/vsk/compact_range.h"
#include "lib/vsk/vsksyntax/expression.h"

namespace zvk::vsk::vsksyntax {
namespace {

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

// Further chunks that finished arenas gave back, kept whole for the next large parse: its nodes
// then go into memory already committed instead of pages the system must clear and fault in first
// (about a tenth of a large parse's time). Shared by all threads, at most kPooledChunks (32 MiB),
// and given back with the program's other spare memory when it goes idle (GiveBackSpareMemory).
constexpr size_t kPooledChunks = 16;
struct chunkPool {
  std::mutex Lock;
  size_t Count = 0;
  void* Chunks[kPooledChunks] = {};
};
constinit chunkPool chunk_pool;

// A further chunk: a parse that filled one chunk is likely to fill this one too, so it is committed
// as one huge page where the system allows, instead of taking a page fault per 4 KiB.
void* takeFurtherChunk() {
  {
    const std::lock_guard<std::mutex> lock(chunk_pool.Lock);
    if (chunk_pool.Count > 0) return chunk_pool.Chunks[--chunk_pool.Count];
  }
  void* c = mapChunk();
  madvise(c, nodeArena::kChunkSpan, MADV_HUGEPAGE);
  return c;
}

// Keeps a further chunk in the pool when it has room.
bool poolChunk(void* c) {
  // The pool is given back with the rest of the program's spare memory (the core's, after a job).
  static const bool registered = (KeepsSpareMemory(&nodeArena::GiveBackSpareChunks), true);
  (void)registered;
  const std::lock_guard<std::mutex> lock(chunk_pool.Lock);
  if (chunk_pool.Count == kPooledChunks) return false;
  chunk_pool.Chunks[chunk_pool.Count++] = c;
  return true;
}

// Gives back a chunk of which the first used bytes were touched. Only an arena's first chunk
// (committed page by page) is kept as the thread's spare.
void giveChunk(void* c, size_t used, bool first) {
  if (!first) {
    if (!poolChunk(c)) munmap(c, nodeArena::kChunkSpan);
    return;
  }
  if (spare_node_chunk.Chunk != nullptr || spare_node_chunk.Gone) {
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

void nodeArena::GiveBackSpareChunks() {
  void* chunks[kPooledChunks];
  size_t count;
  {
    const std::lock_guard<std::mutex> lock(chunk_pool.Lock);
    count = chunk_pool.Count;
    std::copy_n(chunk_pool.Chunks, count, chunks);
    chunk_pool.Count = 0;
  }
  for (size_t i = 0; i < count; ++i) munmap(chunks[i], kChunkSpan);
}

size_t nodeArena::SpareChunks() {
  const std::lock_guard<std::mutex> lock(chunk_pool.Lock);
  return chunk_pool.Count;
}

std::shared_ptr<nodeArena> nodeArena::Open() {
  std::shared_ptr<nodeArena> a(new nodeArena());
  a->self_ = a;
  return a;
}

namespace {

// Owners of arenas that a finished arena kept, released one after another: a chain of arenas,
// each keeping the next, is then torn down as a loop rather than one nested destructor per arena.
thread_local std::vector<std::shared_ptr<const void>>* pending_owners = nullptr;

void releaseOwners(std::vector<std::shared_ptr<const void>>&& owners) {
  if (owners.empty()) return;
  if (pending_owners != nullptr) {
    for (auto& o : owners) pending_owners->push_back(std::move(o));
    return;
  }
  std::vector<std::shared_ptr<const void>> pending = std::move(owners);
  pending_owners = &pending;
  while (!pending.empty()) {
    std::shared_ptr<const void> next = std::move(pending.back());
    pending.pop_back();
    next.reset();  // a destroyed arena adds what it kept to `pending`
  }
  pending_owners = nullptr;
}

}  // namespace

void nodeArena::keepOwner(std::shared_ptr<const void> owner) {
  // Children from one other arena are usually set one after another: keep its owner once.
  if (!keptOwners_.empty() && !keptOwners_.back().owner_before(owner) &&
      !owner.owner_before(keptOwners_.back())) {
    return;
  }
  keptOwners_.push_back(std::move(owner));
}

namespace {
// How far ahead of the node it visits a walk of the arena prefetches.
constexpr size_t kWalkPrefetch = 512;
}  // namespace

nodeArena::~nodeArena() {
  // Child pointers inside the arena own nothing, so no destructor reaches another node of it:
  // the order does not matter and deep trees need no recursion.
  {
    vsk::localRangeRefs local(rangeOrigin_);
    if (last_ != nullptr) last_->End = next_;
    for (chunk* c = last_; c != nullptr; c = c->Prev) {
      char* p = reinterpret_cast<char*>(c + 1);
      while (p < c->End) {
        // Each step waits for the node's size, so the memory ahead is asked for early.
        __builtin_prefetch(p + kWalkPrefetch);
        // One call destroys the node and gives its size (Node::destroyPlaced).
        p += (reinterpret_cast<Node*>(p)->destroyPlaced() + 7) & ~size_t{7};
      }
    }
    keptRanges_.clear();
  }
  if (rangeOrigin_ != nullptr) rangeOrigin_->Unref();
  size_t used = static_cast<size_t>(next_ - reinterpret_cast<char*>(last_));
  while (last_ != nullptr) {
    chunk* prev = last_->Prev;
    giveChunk(last_, used, prev == nullptr && !large_);
    used = kChunkSpan;
    last_ = prev;
  }
  releaseOwners(std::move(keptOwners_));
}

void nodeArena::setRangeOrigin(const vsk::rangeOrigin* origin) {
  if (origin == rangeOrigin_) return;
  // Traversal steps find their origin through the arena: it must not change under them.
  if (rangeOrigin_ != nullptr) vsk::internal::Panic("a node arena's range origin was changed");
  if (origin != nullptr) origin->Ref();
  if (rangeOrigin_ != nullptr) rangeOrigin_->Unref();
  rangeOrigin_ = origin;
}

uint32_t nodeArena::KeepRange(const vsk::CompactRange& r) {
  const std::lock_guard<std::mutex> lock(keptRangesLock_);
  // An index of UINT32_MAX would read as the zero range.
  if (keptRanges_.size() >= UINT32_MAX - 1)
    vsk::internal::Panic("a node arena keeps too many ranges");
  keptRanges_.push_back(r);
  return static_cast<uint32_t>(keptRanges_.size() - 1);
}

void nodeArena::ReplaceKeptRange(uint32_t i, const vsk::CompactRange& r) {
  const std::lock_guard<std::mutex> lock(keptRangesLock_);
  keptRanges_.at(i) = r;
}

vsk::CompactRange nodeArena::KeptRange(uint32_t i) const {
  const std::lock_guard<std::mutex> lock(keptRangesLock_);
  return keptRanges_.at(i);
}

void nodeArena::Seal() {
  const arenaOwner owner = Owner();
  for (Node* n : sealed_) n->sealChildren(owner);
  sealed_.clear();
  sealed_.shrink_to_fit();
  // A further chunk (or any of a large arena) was committed whole (as one huge page where the
  // system allows): the pages past the last node go back, as the arena makes no more nodes. Were
  // one made after all, its pages would come back zeroed.
  if (last_ != nullptr && (last_->Prev != nullptr || large_)) {
    static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t from = (reinterpret_cast<uintptr_t>(next_) + page - 1) & ~(page - 1);
    const auto to = reinterpret_cast<uintptr_t>(end_);
    if (from < to) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }
}

void* nodeArena::Allocate(size_t bytes) {
  static_assert(sizeof(chunk) % 8 == 0);
  const size_t size = (bytes + 7) & ~size_t{7};
  if (next_ == nullptr || size > static_cast<size_t>(end_ - next_)) {
    if (last_ != nullptr) last_->End = next_;
    auto* c =
        static_cast<chunk*>(last_ == nullptr && !large_ ? takeFirstChunk() : takeFurtherChunk());
    c->Arena = this;
    c->Prev = last_;
    c->End = nullptr;
    last_ = c;
    next_ = reinterpret_cast<char*>(c + 1);
    end_ = reinterpret_cast<char*>(c) + kChunkSpan;
    static_assert(kLargestArray <= kChunkSpan - sizeof(chunk));
    if (size > kLargestArray) vsk::internal::Panic("a node too large for a node arena");
  }
  void* at = next_;
  next_ += size;
  ASAN_UNPOISON_MEMORY_REGION(at, size);
  return at;
}

void nodeArena::TakeBackLast(std::shared_ptr<const Node>&& p) {
  const std::shared_ptr<const Node> node = std::move(p);
  if (node == nullptr) return;
  nodeArena* arena = Of(node.get());
  auto* at = reinterpret_cast<char*>(const_cast<Node*>(node.get()));
  const size_t size = (node->nodeBytes() + 7) & ~size_t{7};
  if (at + size != arena->next_) return;
  if (!arena->sealed_.empty() && arena->sealed_.back() == node.get()) arena->sealed_.pop_back();
  const_cast<Node*>(node.get())->~Node();
  arena->next_ = at;
  // Until the memory is handed out again, a use of the node is reported in sanitizer builds.
  ASAN_POISON_MEMORY_REGION(at, size);
}

void nodeArena::CheckPlaced(const void* at, const Node* n, size_t bytes) {
  if (static_cast<const void*>(n) != at || n->nodeBytes() != bytes) placedWrongly();
}

void nodeArena::placedWrongly() {
  vsk::internal::Panic("a syntax node does not start with its Node part or misreports its size");
}

nodeListArray* nodeListArray::Make(const void* holder, size_t count) {
  const bool large = count > kLargestCount;
  const size_t bytes =
      sizeof(nodeListArray) + (large ? sizeof(std::vector<const void*>*) : count * sizeof(void*));
  std::unique_ptr<std::vector<const void*>> heap;
  if (large) heap = std::make_unique<std::vector<const void*>>(count, nullptr);
  void* at = nodeArena::Of(holder)->Allocate(bytes);
  auto* l = ::new (at) nodeListArray();
  l->count_ = static_cast<uint32_t>(count);
  l->large_ = large;
  auto* tail = reinterpret_cast<char*>(l + 1);
  if (large) {
    ::new (static_cast<void*>(tail)) std::vector<const void*>*(heap.release());
  } else {
    for (size_t i = 0; i < count; ++i) {
      ::new (static_cast<void*>(tail + i * sizeof(void*))) const void*(nullptr);
    }
  }
  nodeArena::CheckPlaced(at, l, bytes);
  return l;
}

nodeListArray::~nodeListArray() {
  if (large_) delete heap();
}

static_assert(sizeof(nodeListArray) == 16);

namespace {
thread_local nodeArenaScope* innermost_node_scope = nullptr;
}  // namespace

nodeArenaScope::nodeArenaScope(bool lends)
    : arena_(nodeArena::Open()), outer_(innermost_node_scope), lends_(lends) {
  innermost_node_scope = this;
}

nodeArenaScope::~nodeArenaScope() {
  innermost_node_scope = outer_;
  arena_->Seal();
}

nodeArenaScope* nodeArenaScope::Innermost() { return innermost_node_scope; }

}  // namespace zvk::vsk::vsksyntax
