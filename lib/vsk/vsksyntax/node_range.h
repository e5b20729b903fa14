// The source ranges of tree nodes: a node made by a parse holds two byte offsets into that
// parse's source and a shared reference to it (vsk::CompactRange); lines and columns are worked
// out from the tokens' source only when the full range is asked for.
#pragma once

#include <memory>
#include <string>

#include "lib/vsk/compact_range.h"
#include "lib/vsk/pos.h"

namespace zvk::vsk::vsksyntax {

class tokenSource;

using nodeRange = vsk::CompactRange;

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
