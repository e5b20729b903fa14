#include "lib/vsk/vsksyntax/node_range.h"

#include <utility>

#include "lib/vsk/vsksyntax/token.h"

namespace zvk::vsk::vsksyntax {

sourceRangeOrigin* sourceRangeOrigin::Make(std::shared_ptr<const tokenSource> src,
                                           std::shared_ptr<const std::string> bytes) {
  return new sourceRangeOrigin(std::move(src), std::move(bytes));
}

vsk::Range sourceRangeOrigin::At(size_t from, size_t to) const { return src_->RangeAt(from, to); }

}  // namespace zvk::vsk::vsksyntax
