#include "lib/vsk/vsksyntax/node_range.h"

#include <limits>
#include <utility>

#include "lib/vsk/vsksyntax/token.h"

namespace zvk::vsk::vsksyntax {

rangeOrigin* rangeOrigin::ForSource(std::shared_ptr<const tokenSource> src,
                                    std::shared_ptr<const std::string> bytes) {
  auto* o = new rangeOrigin();
  o->src_ = std::move(src);
  o->bytes_ = std::move(bytes);
  return o;
}

rangeOrigin* rangeOrigin::ForRange(const vsk::Range& r) {
  auto* o = new rangeOrigin();
  o->full_ = r;
  return o;
}

vsk::Range rangeOrigin::At(uint32_t from, uint32_t to) const {
  return src_ ? src_->RangeAt(from, to) : full_;
}

nodeRange::nodeRange(const vsk::Range& r) {
  if (r != vsk::Range{}) origin_ = rangeOrigin::ForRange(r);
}

nodeRange::nodeRange(rangeOrigin* origin, size_t from, size_t to) {
  constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
  if (from <= kMax && to <= kMax) {
    origin->Ref();
    origin_ = origin;
    from_ = static_cast<uint32_t>(from);
    to_ = static_cast<uint32_t>(to);
  } else {
    // Offsets beyond what two 32-bit numbers hold: the range is kept in full.
    origin_ = rangeOrigin::ForRange(origin->Source()->RangeAt(from, to));
  }
}

nodeRange RangeBetween(const nodeRange& first, const nodeRange& last) {
  if (first.origin_ != nullptr && first.origin_ == last.origin_ &&
      first.origin_->Source() != nullptr) {
    nodeRange r = first;
    r.to_ = last.to_;
    return r;
  }
  return nodeRange(vsk::RangeBetween(first.Full(), last.Full()));
}

}  // namespace zvk::vsk::vsksyntax
