// The source ranges of tree nodes: a node made by a parse holds two byte offsets into that
// parse's source (placedRange; vsk::CompactRange where a range is held outside an arena); lines
// and columns are worked out from the tokens' source only when the full range is asked for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/vsk/compact_range.h"
#include "lib/vsk/pos.h"
#include "lib/vsk/vsksyntax/node_arena.h"

namespace zvk::vsk::vsksyntax {

class tokenSource;

using nodeRange = vsk::CompactRange;

// A range field of a node placed in an arena, in 8 bytes: the two offsets into the source of its
// arena's range origin (nodeArena::RangeOrigin, found from the field's own address), which need
// no reference of their own. Any other range (made by hand, held in full, in another source or at
// offsets of 32 bits and more) is kept in the arena's table of ranges and the field holds its
// index. Either way the range read back is exactly the one stored. A field belongs to its node:
// it is neither copied nor moved (copy a range out with Compact).
class placedRange {
 public:
  // The zero range.
  placedRange() = default;
  placedRange(const nodeRange& r) { store(r); }              // NOLINT(runtime/explicit)
  placedRange(const vsk::Range& r) { store(nodeRange(r)); }  // NOLINT(runtime/explicit)
  placedRange(const placedRange&) = delete;
  placedRange& operator=(const placedRange&) = delete;
  placedRange& operator=(const nodeRange& r) {
    store(r);
    return *this;
  }
  placedRange& operator=(const vsk::Range& r) {
    store(nodeRange(r));
    return *this;
  }

  // The range as a compact range of its own.
  nodeRange Compact() const {
    if (from_ != kMarker) return nodeRange(nodeArena::Of(this)->RangeOrigin(), from_, to_);
    return kept();
  }
  // The full range, lines and columns included.
  vsk::Range Full() const {
    if (from_ != kMarker) return nodeArena::Of(this)->RangeOrigin()->At(from_, to_);
    return kept().Full();
  }
  operator vsk::Range() const { return Full(); }  // NOLINT(runtime/explicit)
  std::string String() const { return Full().String(); }
  // Becomes RangeBetween(*this, last) in place (as nodeRange::ExtendTo).
  void ExtendTo(const nodeRange& last) {
    if (from_ != kMarker && last.InSource(nodeArena::Of(this)->RangeOrigin())) {
      to_ = last.To();
      return;
    }
    nodeRange r = Compact();
    r.ExtendTo(last);
    store(r);
  }
  // As nodeRange::From and To.
  uint32_t From() const { return from_ != kMarker ? from_ : kept().From(); }
  uint32_t To() const { return from_ != kMarker ? to_ : kept().To(); }

 private:
  // In from_: the range is not held as offsets; to_ is then the index of the arena's kept range,
  // or kMarker too for the zero range.
  static constexpr uint32_t kMarker = UINT32_MAX;

  // Whether the field holds the index of a kept range.
  bool isKept() const { return from_ == kMarker && to_ != kMarker; }
  void store(const nodeRange& r) {
    if (!isKept() && r.From() != kMarker && r.InSource(nodeArena::Of(this)->RangeOrigin())) {
      from_ = r.From();
      to_ = r.To();
      return;
    }
    storeSlow(r);
  }
  // Any other store: through the arena's table, or replacing a kept range.
  void storeSlow(const nodeRange& r);
  // The range kept in the arena's table (the zero range for none).
  nodeRange kept() const;

  uint32_t from_ = kMarker;
  uint32_t to_ = kMarker;
};

// The origin of the ranges of one parse: offsets into the scanned source, whose bytes it keeps.
class sourceRangeOrigin final : public vsk::rangeOrigin {
 public:
  // bytes own what src's view refers to.
  static sourceRangeOrigin* Make(std::shared_ptr<const tokenSource> src,
                                 std::shared_ptr<const std::string> bytes);

  const tokenSource* Source() const { return src_.get(); }
  vsk::Range At(size_t from, size_t to) const override;

 private:
  sourceRangeOrigin(std::shared_ptr<const tokenSource> src,
                    std::shared_ptr<const std::string> bytes)
      : rangeOrigin(true), src_(std::move(src)), bytes_(std::move(bytes)) {}

  std::shared_ptr<const tokenSource> src_;
  std::shared_ptr<const std::string> bytes_;
};

}  // namespace zvk::vsk::vsksyntax
