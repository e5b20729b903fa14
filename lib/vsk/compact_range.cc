#include "lib/vsk/compact_range.h"

#include <limits>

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

CompactRange::CompactRange(const Range& r) {
  if (r != Range{}) origin_ = rangeOrigin::ForRange(r);
}

CompactRange::CompactRange(const rangeOrigin* origin, size_t from, size_t to) {
  constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
  if (from <= kMax && to <= kMax) {
    origin->Ref();
    origin_ = origin;
    from_ = static_cast<uint32_t>(from);
    to_ = static_cast<uint32_t>(to);
  } else {
    // Offsets beyond what two 32-bit numbers hold: the range is kept in full.
    origin_ = rangeOrigin::ForRange(origin->At(from, to));
  }
}

CompactRange RangeBetween(const CompactRange& first, const CompactRange& last) {
  if (first.origin_ != nullptr && first.origin_ == last.origin_ && first.origin_->IsSource()) {
    CompactRange r = first;
    r.to_ = last.to_;
    return r;
  }
  return CompactRange(vsk::RangeBetween(first.Full(), last.Full()));
}

CompactRange CompactRange::EmptyAtEdge(bool at_end) const {
  if (origin_ != nullptr && origin_->IsSource()) {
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
