/*
 * Moves node ranges that cannot be held as two offsets into and out of the arena's table, and has
 * the token source turn offsets into full ranges.
 */
#include "lib/vsk/vsksyntax/node_range.h"

#include <utility>

#include "lib/vsk/vsksyntax/token.h"

namespace zvk::vsk::vsksyntax {

sourceRangeOrigin* sourceRangeOrigin::Make(std::shared_ptr<const tokenSource> src,
                                           std::shared_ptr<const std::string> bytes) {
  return new sourceRangeOrigin(std::move(src), std::move(bytes));
}

vsk::Range sourceRangeOrigin::At(size_t from, size_t to) const { return src_->RangeAt(from, to); }

void placedRange::storeSlow(const nodeRange& r) {
  nodeArena* arena = nodeArena::Of(this);
  // A start of UINT32_MAX goes to the table even in the arena's own source, because from_ would
  // read as kMarker.
  if (r.From() != kMarker && r.InSource(arena->RangeOrigin())) {
    // Blanks the old entry while to_ still holds its index.
    if (isKept()) arena->ReplaceKeptRange(to_, nodeRange());
    from_ = r.From();
    to_ = r.To();
    return;
  }
  // The zero range (held by nothing) needs no entry.
  if (r.SourceOrigin() == nullptr && r.Full() == vsk::Range{}) {
    if (isKept()) arena->ReplaceKeptRange(to_, nodeRange());
    from_ = kMarker;
    to_ = kMarker;
    return;
  }
  // Reusing the entry keeps repeated stores from growing the table.
  if (isKept()) {
    arena->ReplaceKeptRange(to_, r);
    return;
  }
  to_ = arena->KeepRange(r);
  from_ = kMarker;
}

nodeRange placedRange::kept() const {
  if (to_ == kMarker) return {};
  return nodeArena::Of(this)->KeptRange(to_);
}

}  // namespace zvk::vsk::vsksyntax
