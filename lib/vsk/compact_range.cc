/*
 * Holds the slower paths of compact ranges: ranges kept in full behind their own origin, the final
 * release of an origin, and empty edge ranges.
 */
#include "lib/vsk/compact_range.h"

#include <cstdio>
#include <cstdlib>

namespace zvk::vsk {
namespace {

class fullRangeOrigin final : public rangeOrigin {
 public:
  explicit fullRangeOrigin(const Range& r) : rangeOrigin(false), full_(r) {}
  Range At(size_t, size_t) const override { return full_; }

 private:
  Range full_;
};

}  // namespace

rangeOrigin* rangeOrigin::ForRange(const Range& r) { return new fullRangeOrigin(r); }

void localRangeRefs::closedOutOfOrder() {
  std::fputs("vsk: a localRangeRefs window closed before one opened after it\n", stderr);
  std::abort();
}

void rangeOrigin::unrefShared() const {
  // fetch_sub returns the count before the drop, so 1 means this was the last reference. The
  // acquire-release order makes other threads' earlier use of the origin visible before the
  // delete.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

CompactRange::CompactRange(const Range& r) {
  if (r != Range{}) origin_ = rangeOrigin::ForRange(r);
}

void CompactRange::holdInFull(const rangeOrigin* origin, size_t from, size_t to) {
  // Offsets beyond what two 32-bit numbers hold: the range is kept in full.
  *this = CompactRange(origin->At(from, to));
}

void CompactRange::extendInFull(const CompactRange& last) {
  *this = CompactRange(vsk::RangeBetween(Full(), last.Full()));
}

CompactRange CompactRange::EmptyAtEdge(bool at_end) const {
  if (origin_ != nullptr && origin_->IsSource()) {
    // Offsets 4..9 become 9..9 at the end or 4..4 at the start, still sharing the origin.
    CompactRange r = *this;
    if (at_end) {
      r.from_ = to_;
    } else {
      r.to_ = from_;
    }
    return r;
  }
  const Range full = Full();
  const Pos p = at_end ? full.End : full.Start;
  return CompactRange(Range{full.Filename, p, p});
}

}  // namespace zvk::vsk
