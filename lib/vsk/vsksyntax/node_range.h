// The source range of a tree node, kept small: a node made by a parse holds two byte offsets into
// that parse's source and a shared reference to it, and its lines and columns are worked out only
// when the full range is asked for. Any other range (built by hand, or adjusted after scanning) is
// held in full. Either way the full range is exactly the one the tokens gave.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/vsk/pos.h"

namespace zvk::vsk::vsksyntax {

class tokenSource;
struct Token;

// What a nodeRange refers to: a parse's source (offsets into it) or one range in full. Shared by
// reference count; immutable once made.
class rangeOrigin {
 public:
  // The source of one parse; bytes own what src's view refers to.
  static rangeOrigin* ForSource(std::shared_ptr<const tokenSource> src,
                                std::shared_ptr<const std::string> bytes);
  static rangeOrigin* ForRange(const vsk::Range& r);

  void Ref() const { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref() const {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  const tokenSource* Source() const { return src_.get(); }
  vsk::Range At(uint32_t from, uint32_t to) const;

 private:
  rangeOrigin() = default;
  mutable std::atomic<int64_t> refs_{1};
  std::shared_ptr<const tokenSource> src_;  // null for a range held in full
  std::shared_ptr<const std::string> bytes_;
  vsk::Range full_;
};

class nodeRange {
 public:
  // The zero range.
  nodeRange() = default;
  // A range held in full (the zero range holds nothing).
  nodeRange(const vsk::Range& r);  // NOLINT(runtime/explicit)
  // The bytes from..to of origin's source; origin must be a source origin.
  nodeRange(rangeOrigin* origin, size_t from, size_t to);

  nodeRange(const nodeRange& o) : origin_(o.origin_), from_(o.from_), to_(o.to_) {
    if (origin_) origin_->Ref();
  }
  nodeRange(nodeRange&& o) noexcept : origin_(o.origin_), from_(o.from_), to_(o.to_) {
    o.origin_ = nullptr;
  }
  nodeRange& operator=(nodeRange o) noexcept {
    std::swap(origin_, o.origin_);
    from_ = o.from_;
    to_ = o.to_;
    return *this;
  }
  ~nodeRange() {
    if (origin_) origin_->Unref();
  }

  // The full range, lines and columns included.
  vsk::Range Full() const { return origin_ ? origin_->At(from_, to_) : vsk::Range{}; }
  operator vsk::Range() const { return Full(); }  // NOLINT(runtime/explicit)
  std::string String() const { return Full().String(); }

  // Held as offsets into origin's source.
  bool InSource(const rangeOrigin* origin) const {
    return origin_ == origin && origin_ != nullptr && origin_->Source() != nullptr;
  }

  // The first range's start and the last range's end (vsk::RangeBetween).
  friend nodeRange RangeBetween(const nodeRange& first, const nodeRange& last);

 private:
  const rangeOrigin* origin_ = nullptr;
  uint32_t from_ = 0;
  uint32_t to_ = 0;
};

}  // namespace zvk::vsk::vsksyntax
