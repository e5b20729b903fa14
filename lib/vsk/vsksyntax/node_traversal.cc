#include "lib/vsk/vsksyntax/node_traversal.h"

#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <variant>
#include <vector>

#include "lib/vsk/vsksyntax/expression.h"
#include "lib/vsk/vsksyntax/node_arena.h"
#include "lib/vsk/vsksyntax/token.h"

namespace zvk::vsk::vsksyntax {

// The block of a traversal's steps: a node of the arena (so that the arena destroys it with the
// others) that no walk reaches. When every step's range is held as offsets into one source (as
// the parser makes them) and the block is small enough for one arena object, the block holds the
// steps themselves: the source's origin, the steps, the keys of the index steps, then the bytes of
// the names that do not stand in the source. A longer traversal of such steps (a long chain of
// attribute or index steps, as the parser makes them) is a long block: the same offsets and keys
// in deques on the heap, which grow without moving what they hold. Otherwise (ranges
// made by hand) the block holds a vsk::Traversal on the heap.
class traversalSteps final : public Node {
 public:
  // A step of a compact block: the range's offsets, and the name's bytes (offset Ref in the
  // block's names, or the Len bytes before To in the source when Ref is kInSource) or, when Len is
  // kKey, the key number Ref.
  struct kept {
    uint32_t From;
    uint32_t To;
    uint32_t Ref;
    uint32_t Len;
  };
  static constexpr uint32_t kKey = UINT32_MAX;
  static constexpr uint32_t kInSource = UINT32_MAX;

  // The steps of a long block: their ranges as offsets into the source of the arena's range
  // origin, where every name stands, and the keys of the index steps.
  // A deque grows without moving what it holds (keys are handed out by address) and in small
  // blocks, so a block just past the compact form's bounds costs about what its steps need.
  // Steps are packed into 8 bytes each (packStep) while every one fits, as in any chain a person
  // writes; from the first that does not, all of them are kept whole in `steps`. An index step
  // whose key equals the one before it shares that key.
  struct longSteps {
    std::deque<uint64_t> packed;
    std::deque<kept> steps;
    std::deque<dynval::Value> keys;
    bool wide = false;  // the steps are in `steps`

    size_t size() const { return wide ? steps.size() : packed.size(); }
    kept at(size_t i) const { return wide ? steps[i] : unpackStep(packed[i]); }
  };
  // A step in 8 bytes: the range's start, its length (16 bits), the name's length or the key's
  // number (15 bits) and whether it is an index step (the top bit); false when it does not fit.
  static bool packStep(const kept& k, uint64_t* out) {
    const uint32_t field = k.Len == kKey ? k.Ref : k.Len;
    if (k.To < k.From || k.To - k.From > 0xFFFF || field > 0x7FFF) return false;
    *out = uint64_t{k.From} | uint64_t{k.To - k.From} << 32 | uint64_t{field} << 48 |
           uint64_t{k.Len == kKey} << 63;
    return true;
  }
  // The step of a compact block for an in-source step; an index step takes key number *key, which
  // then advances.
  static kept keptOf(const nodeTraversal::PendingStep& s, uint32_t* key) {
    if (s.kind == nodeTraversal::Step::Index) return {s.Range.From(), s.Range.To(), (*key)++, kKey};
    return {s.Range.From(), s.Range.To(), kInSource, static_cast<uint32_t>(s.Name.size())};
  }
  static kept unpackStep(uint64_t p) {
    const auto from = static_cast<uint32_t>(p);
    const auto to = from + static_cast<uint32_t>((p >> 32) & 0xFFFF);
    const auto field = static_cast<uint32_t>((p >> 48) & 0x7FFF);
    if ((p >> 63) != 0) return {from, to, field, kKey};
    return {from, to, kInSource, field};
  }

  // A block holding steps, in the arena of the node at `holder`.
  static const traversalSteps* Make(const void* holder, std::span<const vsk::Traverser> steps);
  // The compact block (or, from 64 steps on, the long block) of steps whose ranges are offsets
  // into the source of the arena's range origin and whose names stand there, at the end of their
  // ranges, with no root step but the first; null (and nothing placed) for any other steps.
  static const traversalSteps* MakeInSource(const void* holder,
                                            std::span<const nodeTraversal::PendingStep> steps);
  ~traversalSteps() override;

  size_t nodeBytes() const override { return bytes_; }
  size_t destroyPlaced() override { return destroyPlacedAs(this); }
  vsk::Range Range() const override { return {}; }
  void walkChildNodes(const WalkFunc&) const override {}

  size_t size() const {
    switch (form_) {
      case form::kLarge:
        return full()->size();
      case form::kLong:
        return longs()->size();
      case form::kCompact:
      case form::kPacked:
        break;
    }
    return count_;
  }
  // Whether s, as the first and only step of a traversal, is a root step that MakeInSource takes
  // whose name is its whole range; then *from is its range's start.
  static bool loneRootInSource(const void* holder, const nodeTraversal::PendingStep& s,
                               uint32_t* from) {
    if (s.kind != nodeTraversal::Step::Root || s.Range.To() - s.Range.From() != s.Name.size() ||
        s.Name.size() > (UINT32_MAX >> 1)) {
      return false;
    }
    const vsk::rangeOrigin* origin = nodeArena::Of(holder)->RangeOrigin();
    const tokenSource* source = sourceOfOrigin(origin);
    if (source == nullptr || !stepInSource(origin, source->Src(), s, 0)) return false;
    *from = s.Range.From();
    return true;
  }
  // The parse's source that origin's offsets refer to, or null for another kind of origin.
  static const tokenSource* sourceOfOrigin(const vsk::rangeOrigin* origin);
  // Adds steps at the end of a heap block; false for a compact or a long one.
  bool Grow(std::span<const vsk::Traverser> more) const;
  // Adds steps at the end of a long block when MakeInSource would take them (no root step among
  // them); false, with nothing added, otherwise.
  bool GrowInSource(std::span<const nodeTraversal::PendingStep> more) const;
  bool absolute() const { return absolute_; }
  bool compact() const { return form_ == form::kCompact || form_ == form::kPacked; }
  nodeTraversal::Step at(size_t i) const;

 private:
  traversalSteps() = default;

  // The trailing parts of a compact block.
  char* tail() const { return reinterpret_cast<char*>(const_cast<traversalSteps*>(this) + 1); }
  // The origin of the steps' ranges: the arena's own (not stored in the block), or the one stored
  // first in the tail.
  const vsk::rangeOrigin* origin() const {
    if (arenaOrigin_) return nodeArena::Of(this)->RangeOrigin();
    return *reinterpret_cast<const vsk::rangeOrigin* const*>(tail());
  }
  kept* steps() const {
    return reinterpret_cast<kept*>(tail() + (arenaOrigin_ ? 0 : sizeof(const vsk::rangeOrigin*)));
  }
  // The steps of a packed compact block (packStep), where steps() are.
  uint64_t* packedSteps() const { return reinterpret_cast<uint64_t*>(steps()); }
  dynval::Value* keys() const {
    if (form_ == form::kPacked) return reinterpret_cast<dynval::Value*>(packedSteps() + count_);
    return reinterpret_cast<dynval::Value*>(steps() + count_);
  }
  const char* names() const { return reinterpret_cast<const char*>(keys() + keys_); }
  // The steps of a large block.
  vsk::Traversal*& full() const { return *reinterpret_cast<vsk::Traversal**>(tail()); }
  // The steps of a long block.
  longSteps*& longs() const { return *reinterpret_cast<longSteps**>(tail()); }
  // Whether MakeInSource takes the steps (a root step only first, and only when `first`).
  static bool inSource(const nodeArena* arena, std::span<const nodeTraversal::PendingStep> steps,
                       bool first);
  // Whether MakeInSource takes step s, at index i (counted from the first step placed) of steps
  // whose ranges should be offsets into src, the source of origin.
  static bool stepInSource(const vsk::rangeOrigin* origin, std::string_view src,
                           const nodeTraversal::PendingStep& s, size_t i) {
    if (!s.Range.InSource(origin)) return false;
    if (s.kind == nodeTraversal::Step::Index) return true;
    if (s.kind == nodeTraversal::Step::Root && i > 0) return false;
    const size_t to = s.Range.To();
    if (to < s.Name.size() || to > src.size()) return false;
    // A parser's names view the source right there; any other name is compared.
    const char* at = src.data() + (to - s.Name.size());
    return s.Name.data() == at || std::memcmp(at, s.Name.data(), s.Name.size()) == 0;
  }
  // Adds the steps (which inSource took) to a long block's.
  static void appendLong(longSteps& l, std::span<const nodeTraversal::PendingStep> steps);

  // kPacked: a compact block whose steps are packed into 8 bytes each (as MakeInSource places
  // steps that all fit).
  enum class form : uint8_t { kCompact, kLarge, kLong, kPacked };

  uint8_t count_ = 0;  // a compact block has room for fewer than 64 steps
  uint8_t keys_ = 0;
  uint16_t bytes_ = 0;
  bool absolute_ = false;
  form form_ = form::kCompact;
  bool sourceNames_ = false;  // the origin is a parse's source, which some names view
  // The origin is the arena's (as for every traversal the parser makes): the arena holds the
  // reference, and the block saves the word.
  bool arenaOrigin_ = false;
};

namespace {

// The range of a step as the step holds it.
const vsk::CompactRange& stepRange(const vsk::Traverser& s) {
  return std::visit([](const auto& step) -> const vsk::CompactRange& { return step.SrcRange; },
                    s.step());
}

// The name of a root or attribute step.
const std::string& stepName(const vsk::Traverser& s) {
  if (const auto* a = s.As<vsk::TraverseAttr>()) return a->Name;
  return s.As<vsk::TraverseRoot>()->Name;
}

// The parse's source that origin's offsets refer to, or null for another kind of origin. The
// class is final, so comparing the exact type answers what a dynamic_cast would, for less (this
// runs for every traversal node a parse makes).
const tokenSource* sourceOf(const vsk::rangeOrigin* origin) {
  static_assert(std::is_final_v<sourceRangeOrigin>);
  if (origin == nullptr || typeid(*origin) != typeid(sourceRangeOrigin)) return nullptr;
  return static_cast<const sourceRangeOrigin*>(origin)->Source();
}

}  // namespace

const tokenSource* traversalSteps::sourceOfOrigin(const vsk::rangeOrigin* origin) {
  return sourceOf(origin);
}

namespace {

// Whether the name is the text before the end of r in src.
bool endsWithName(std::string_view src, const vsk::CompactRange& r, const std::string& name) {
  const size_t to = r.To();
  return to >= name.size() && to <= src.size() &&
         std::memcmp(src.data() + (to - name.size()), name.data(), name.size()) == 0;
}

}  // namespace

static_assert(sizeof(traversalSteps) == 16 && sizeof(traversalSteps::kept) == 16);
static_assert(alignof(dynval::Value) <= 8 && sizeof(dynval::Value) % 8 == 0);

const traversalSteps* traversalSteps::Make(const void* holder,
                                           std::span<const vsk::Traverser> steps) {
  // Only a leading root, attribute and index steps; every range in the same source.
  const vsk::rangeOrigin* origin = steps.empty() ? nullptr : stepRange(steps[0]).SourceOrigin();
  const tokenSource* source = sourceOf(origin);
  const std::string_view src = source != nullptr ? source->Src() : std::string_view();
  size_t keys = 0;
  size_t name_bytes = 0;
  // The steps (of the first 64: a compact block holds fewer) whose name stands in the source.
  uint64_t in_source = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    const vsk::Traverser& s = steps[i];
    const bool root = s.As<vsk::TraverseRoot>() != nullptr;
    if (s.As<vsk::TraverseSplat>() != nullptr || (root && i > 0)) {
      vsk::internal::Panic("a traversal node holds only a leading root, attribute and index steps");
    }
    const vsk::CompactRange& r = stepRange(s);
    if (r.SourceOrigin() != origin) origin = nullptr;
    if (s.As<vsk::TraverseIndex>() != nullptr) {
      ++keys;
      continue;
    }
    const std::string& name = stepName(s);
    if (name.size() >= kKey) origin = nullptr;
    const bool named_in_source = source != nullptr && i < 64 && endsWithName(src, r, name);
    if (named_in_source) in_source |= uint64_t{1} << i;
    if (origin != nullptr && !named_in_source) name_bytes += name.size();
  }
  nodeArena* arena = nodeArena::Of(holder);
  const bool arena_origin = origin != nullptr && origin == arena->RangeOrigin();
  const size_t compact = sizeof(traversalSteps) +
                         (arena_origin ? 0 : sizeof(const vsk::rangeOrigin*)) +
                         steps.size() * sizeof(kept) + keys * sizeof(dynval::Value) + name_bytes;
  const bool large = origin == nullptr || compact > nodeArena::kLargestObject;
  const size_t bytes =
      large ? sizeof(traversalSteps) + sizeof(vsk::Traversal*) : (compact + 7) & ~size_t{7};

  std::unique_ptr<vsk::Traversal> heap;
  if (large) heap = std::make_unique<vsk::Traversal>(steps.begin(), steps.end());
  void* at = arena->Allocate(bytes);
  auto* b = ::new (at) traversalSteps();
  b->bytes_ = static_cast<uint16_t>(bytes);
  b->form_ = large ? form::kLarge : form::kCompact;
  b->absolute_ = !steps.empty() && steps.front().As<vsk::TraverseRoot>() != nullptr;
  if (large) {
    ::new (static_cast<void*>(b->tail())) vsk::Traversal*(heap.release());
  } else {
    b->count_ = static_cast<uint8_t>(steps.size());
    b->keys_ = static_cast<uint8_t>(keys);
    b->sourceNames_ = source != nullptr;
    b->arenaOrigin_ = arena_origin;
    if (!arena_origin) {
      origin->Ref();
      ::new (static_cast<void*>(b->tail())) const vsk::rangeOrigin*(origin);
    }
    char* names = const_cast<char*>(b->names());
    uint32_t key = 0;
    uint32_t name_at = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
      const vsk::Traverser& s = steps[i];
      const vsk::CompactRange& r = stepRange(s);
      kept* k = ::new (static_cast<void*>(b->steps() + i)) kept{r.From(), r.To(), 0, 0};
      if (const auto* ix = s.As<vsk::TraverseIndex>()) {
        ::new (static_cast<void*>(b->keys() + key)) dynval::Value(ix->Key);
        k->Ref = key++;
        k->Len = kKey;
        continue;
      }
      const std::string& name = stepName(s);
      k->Len = static_cast<uint32_t>(name.size());
      if ((in_source >> i) & 1) {
        k->Ref = kInSource;
        continue;
      }
      name.copy(names + name_at, name.size());
      k->Ref = name_at;
      name_at += k->Len;
    }
  }
  nodeArena::CheckPlaced(at, b, bytes);
  return b;
}

bool traversalSteps::inSource(const nodeArena* arena,
                              std::span<const nodeTraversal::PendingStep> steps, bool first) {
  const tokenSource* source = sourceOf(arena->RangeOrigin());
  if (source == nullptr) return false;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (!stepInSource(arena->RangeOrigin(), source->Src(), steps[i], first ? i : i + 1)) {
      return false;
    }
  }
  return true;
}

void traversalSteps::appendLong(longSteps& l, std::span<const nodeTraversal::PendingStep> steps) {
  for (const nodeTraversal::PendingStep& s : steps) {
    kept k{s.Range.From(), s.Range.To(), kInSource, static_cast<uint32_t>(s.Name.size())};
    if (s.kind == nodeTraversal::Step::Index) {
      // A chain's index steps mostly repeat one key (x[0][0]...): it is kept once.
      if (l.keys.empty() || !l.keys.back().RawEquals(s.Key)) l.keys.push_back(s.Key);
      k = {s.Range.From(), s.Range.To(), static_cast<uint32_t>(l.keys.size() - 1), kKey};
    }
    uint64_t packed = 0;
    if (!l.wide && !packStep(k, &packed)) {
      for (const uint64_t p : l.packed) l.steps.push_back(unpackStep(p));
      l.packed.clear();
      l.packed.shrink_to_fit();
      l.wide = true;
    }
    if (l.wide) {
      l.steps.push_back(k);
    } else {
      l.packed.push_back(packed);
    }
  }
}

const traversalSteps* traversalSteps::MakeInSource(
    const void* holder, std::span<const nodeTraversal::PendingStep> steps) {
  nodeArena* arena = nodeArena::Of(holder);
  const vsk::rangeOrigin* origin = arena->RangeOrigin();
  const tokenSource* source = sourceOf(origin);
  if (steps.empty() || source == nullptr) return nullptr;
  const std::string_view src = source->Src();
  // One pass checks that the steps are taken (inSource), counts the keys and packs the steps
  // while every one fits 8 bytes (as nearly always); the packed steps are then copied into the
  // block as they are.
  uint64_t packed[63];
  bool packs = steps.size() <= std::size(packed);
  uint32_t keys = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (!stepInSource(origin, src, steps[i], i)) return nullptr;
    const kept k = keptOf(steps[i], &keys);
    if (packs) packs = packStep(k, &packed[i]);
  }
  const size_t compact = sizeof(traversalSteps) +
                         steps.size() * (packs ? sizeof(uint64_t) : sizeof(kept)) +
                         keys * sizeof(dynval::Value);
  const bool is_long = steps.size() >= 64 || compact > nodeArena::kLargestObject;
  const size_t bytes =
      is_long ? sizeof(traversalSteps) + sizeof(longSteps*) : (compact + 7) & ~size_t{7};

  std::unique_ptr<longSteps> heap;
  if (is_long) {
    heap = std::make_unique<longSteps>();
    appendLong(*heap, steps);
  }
  void* at = arena->Allocate(bytes);
  auto* b = ::new (at) traversalSteps();
  b->bytes_ = static_cast<uint16_t>(bytes);
  b->absolute_ = steps.front().kind == nodeTraversal::Step::Root;
  b->sourceNames_ = true;
  b->arenaOrigin_ = true;
  if (is_long) {
    b->form_ = form::kLong;
    ::new (static_cast<void*>(b->tail())) longSteps*(heap.release());
    nodeArena::CheckPlaced(at, b, bytes);
    return b;
  }
  b->count_ = static_cast<uint8_t>(steps.size());
  b->keys_ = static_cast<uint8_t>(keys);
  if (packs) {
    b->form_ = form::kPacked;
    std::memcpy(b->packedSteps(), packed, steps.size() * sizeof(uint64_t));
    // The keys follow the packed steps (keys()).
    auto* key = reinterpret_cast<dynval::Value*>(b->packedSteps() + steps.size());
    for (size_t i = 0; keys != 0 && i < steps.size(); ++i) {
      if (steps[i].kind == nodeTraversal::Step::Index)
        ::new (static_cast<void*>(key++)) dynval::Value(steps[i].Key);
    }
    nodeArena::CheckPlaced(at, b, bytes);
    return b;
  }
  uint32_t key = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    const nodeTraversal::PendingStep& s = steps[i];
    const uint32_t key_at = key;
    const kept k = keptOf(s, &key);
    if (s.kind == nodeTraversal::Step::Index) {
      ::new (static_cast<void*>(b->keys() + key_at)) dynval::Value(s.Key);
    }
    ::new (static_cast<void*>(b->steps() + i)) kept(k);
  }
  nodeArena::CheckPlaced(at, b, bytes);
  return b;
}

bool traversalSteps::GrowInSource(std::span<const nodeTraversal::PendingStep> more) const {
  if (form_ != form::kLong || !inSource(nodeArena::Of(this), more, false)) return false;
  appendLong(*longs(), more);
  return true;
}

bool traversalSteps::Grow(std::span<const vsk::Traverser> more) const {
  if (form_ != form::kLarge) return false;
  for (const vsk::Traverser& s : more) {
    if (s.As<vsk::TraverseRoot>() != nullptr || s.As<vsk::TraverseSplat>() != nullptr) {
      vsk::internal::Panic("a traversal node holds only a leading root, attribute and index steps");
    }
  }
  full()->insert(full()->end(), more.begin(), more.end());
  return true;
}

traversalSteps::~traversalSteps() {
  if (form_ == form::kLarge) {
    delete full();
    return;
  }
  if (form_ == form::kLong) {
    delete longs();
    return;
  }
  dynval::Value* keys = this->keys();
  for (uint8_t i = 0; i < keys_; ++i) keys[i].~Value();
  if (!arenaOrigin_) origin()->Unref();
}

nodeTraversal::Step traversalSteps::at(size_t i) const {
  nodeTraversal::Step out;
  if (form_ == form::kLarge) {
    const vsk::Traverser& s = (*full())[i];
    out.Range = stepRange(s);
    if (const auto* ix = s.As<vsk::TraverseIndex>()) {
      out.kind = nodeTraversal::Step::Index;
      out.Key = &ix->Key;
    } else {
      out.kind = s.As<vsk::TraverseRoot>() ? nodeTraversal::Step::Root : nodeTraversal::Step::Attr;
      out.Name = stepName(s);
    }
    return out;
  }
  const bool is_long = form_ == form::kLong;
  const kept k = is_long                  ? longs()->at(i)
                 : form_ == form::kPacked ? unpackStep(packedSteps()[i])
                                          : steps()[i];
  out.Range = nodeRange(origin(), k.From, k.To);
  if (k.Len == kKey) {
    out.kind = nodeTraversal::Step::Index;
    out.Key = is_long ? &longs()->keys[k.Ref] : &keys()[k.Ref];
  } else {
    out.kind = i == 0 && absolute_ ? nodeTraversal::Step::Root : nodeTraversal::Step::Attr;
    if (k.Ref == kInSource) {
      // Only set in a block of sourceNames_, whose origin is a sourceRangeOrigin.
      const auto* src = static_cast<const sourceRangeOrigin*>(origin());
      out.Name = src->Source()->Src().substr(k.To - k.Len, k.Len);
    } else {
      out.Name = std::string_view(names() + k.Ref, k.Len);
    }
  }
  return out;
}

// --- nodeTraversal ---

nodeTraversal::Step nodeTraversal::loneRootStep() const {
  const vsk::rangeOrigin* origin = nodeArena::Of(this)->RangeOrigin();
  const auto from = static_cast<uint32_t>(rep_ >> 32);
  const auto len = static_cast<uint32_t>((rep_ & UINT32_MAX) >> 1);
  Step out;
  out.kind = Step::Root;
  // Only kept for an origin that is a parse's source (loneRootInSource).
  out.Name = static_cast<const sourceRangeOrigin*>(origin)->Source()->Src().substr(from, len);
  out.Range = nodeRange(origin, from, from + len);
  return out;
}

void nodeTraversal::Append(std::span<const vsk::Traverser> steps) {
  if (steps.empty()) return;
  if (rep_ == 0) {
    setBlock(traversalSteps::Make(this, steps));
    return;
  }
  // Steps added to steps already placed (the parser places a traversal's steps at once): a heap
  // block grows in place; a compact one is replaced by a new block holding them all, which is
  // compact again only while it fits one arena object, so that steps added one at a time cost
  // time and memory in proportion to their number.
  if (!loneRoot() && block()->Grow(steps)) return;
  vsk::Traversal all = Full();
  all.insert(all.end(), steps.begin(), steps.end());
  setBlock(traversalSteps::Make(this, all));
}

namespace {

// A step with its own copy of the name (root and attribute steps) or of *key (index steps).
vsk::Traverser fullStep(nodeTraversal::Step::Kind kind, std::string_view name,
                        const dynval::Value* key, const nodeRange& range) {
  switch (kind) {
    case nodeTraversal::Step::Root:
      return vsk::TraverseRoot{std::string(name), range};
    case nodeTraversal::Step::Attr:
      return vsk::TraverseAttr{std::string(name), range};
    case nodeTraversal::Step::Index:
      break;
  }
  return vsk::TraverseIndex{*key, range};
}

}  // namespace

vsk::Traverser nodeTraversal::PendingStep::Full() const {
  return fullStep(kind, Name, &Key, Range);
}

void nodeTraversal::Append(std::span<const PendingStep> steps) {
  if (steps.empty()) return;
  if (rep_ == 0) {
    uint32_t from = 0;
    if (steps.size() == 1 && traversalSteps::loneRootInSource(this, steps[0], &from)) {
      rep_ = uintptr_t{from} << 32 | uintptr_t{steps[0].Name.size()} << 1 | kLoneRoot;
      return;
    }
    setBlock(traversalSteps::MakeInSource(this, steps));
    if (rep_ != 0) return;
  } else if (!loneRoot() && block()->GrowInSource(steps)) {
    return;
  } else if (loneRoot() || block()->compact()) {
    // The few steps of a compact block (or the lone root) and the new ones, placed anew (from 64
    // steps on in a long block, which later steps join).
    std::vector<PendingStep> all;
    all.reserve(size() + steps.size());
    for (size_t i = 0; i < size(); ++i) {
      const Step s = (*this)[i];
      all.push_back({s.kind, s.Name, s.Key != nullptr ? *s.Key : dynval::Value(), s.Range});
    }
    all.insert(all.end(), steps.begin(), steps.end());
    if (const traversalSteps* placed = traversalSteps::MakeInSource(this, all)) {
      setBlock(placed);
      return;
    }
  }
  vsk::Traversal full;
  full.reserve(steps.size());
  for (const PendingStep& s : steps) full.push_back(s.Full());
  Append(full);
}

size_t nodeTraversal::size() const {
  if (loneRoot()) return 1;
  return rep_ == 0 ? 0 : block()->size();
}

nodeTraversal::Step nodeTraversal::operator[](size_t i) const {
  return loneRoot() ? loneRootStep() : block()->at(i);
}

bool nodeTraversal::IsRelative() const {
  if (loneRoot()) return false;
  return rep_ == 0 || !block()->absolute();
}

std::string_view nodeTraversal::RootName() const {
  if (IsRelative()) vsk::internal::Panic("can't use RootName on a relative traversal");
  return (*this)[0].Name;
}

vsk::Traversal nodeTraversal::Full() const {
  vsk::Traversal out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) {
    const Step s = (*this)[i];
    out.push_back(fullStep(s.kind, s.Name, s.Key, s.Range));
  }
  return out;
}

std::pair<dynval::Value, vsk::Diagnostics> nodeTraversal::TraverseAbs(
    const vsk::EvalContextPtr& ctx) const {
  if (IsRelative()) vsk::internal::Panic("can't use TraverseAbs on a relative traversal");
  const Step root = (*this)[0];
  auto [v, diags] = vsk::LookUpRoot(ctx, root.Name, root.Range);
  if (diags.HasErrors()) return {std::move(v), std::move(diags)};
  return applyFrom(1, v);
}

std::pair<dynval::Value, vsk::Diagnostics> nodeTraversal::TraverseRel(
    const dynval::Value& v) const {
  if (!IsRelative()) vsk::internal::Panic("can't use TraverseRel on an absolute traversal");
  return applyFrom(0, v);
}

std::pair<dynval::Value, vsk::Diagnostics> nodeTraversal::applyFrom(size_t from,
                                                                    const dynval::Value& v) const {
  dynval::Value current = v;
  vsk::Diagnostics diags;
  for (size_t i = from; i < size(); ++i) {
    const Step s = (*this)[i];
    auto [next, step_diags] = s.kind == Step::Index ? vsk::Index(current, *s.Key, s.Range)
                                                    : vsk::GetAttr(current, s.Name, s.Range);
    diags.Extend(step_diags);
    if (step_diags.HasErrors()) return {dynval::DynamicVal(), std::move(diags)};
    current = std::move(next);
  }
  return {current, std::move(diags)};
}

}  // namespace zvk::vsk::vsksyntax
