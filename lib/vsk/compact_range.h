// A source range kept small: two byte offsets into a parsed source and a shared reference to
// that source, with lines and columns worked out only when the full range is asked for. A range
// made any other way (by hand, or adjusted after scanning) is held in full. Either way the full
// range is exactly the one it was made from.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "lib/vsk/pos.h"

namespace zvk::vsk {

// What a CompactRange refers to: a parsed source (offsets into it) or one range in full. Shared
// by reference count; immutable once made.
class rangeOrigin {
 public:
  // An origin holding r in full.
  static rangeOrigin* ForRange(const Range& r);

  // Inside a localRangeRefs window for this origin the calling thread only counts: a parse takes
  // and drops millions of references to one origin, and an atomic operation each costs several
  // times the rest of making a range.
  void Ref() const {
    if (this == localOrigin) {
      ++localRefs;
      return;
    }
    refs_.fetch_add(1, std::memory_order_relaxed);
  }
  void Unref() const {
    if (this == localOrigin) {
      --localRefs;
      return;
    }
    unrefShared();
  }
  // Offsets refer to a source (rather than the origin holding one range).
  bool IsSource() const { return source_; }
  // The range from byte offset from to byte offset to of the source; the held range otherwise.
  virtual Range At(size_t from, size_t to) const = 0;

 protected:
  explicit rangeOrigin(bool source) : source_(source) {}
  virtual ~rangeOrigin() = default;

 private:
  // Drops a reference from the shared count (out of line, so that dropping a range inlines).
  void unrefShared() const;

  friend class localRangeRefs;
  // The origin of the calling thread's open localRangeRefs window, and the balance of the
  // references it took (positive) and dropped (negative) to that origin since the window opened.
  static inline thread_local const rangeOrigin* localOrigin = nullptr;
  static inline thread_local int64_t localRefs = 0;

  mutable std::atomic<int64_t> refs_{1};
  const bool source_;
};

// While one exists, the calling thread counts the references it takes and drops to origin without
// atomic operations, and adds the balance to the shared count when the window closes; the window
// holds a reference of its own meanwhile, so the origin stays. For stretches in which the thread
// hands no reference it takes to another thread that drops it before the window closes: a parse,
// which publishes its tree only afterwards, and the teardown of a tree. Windows nest (an inner one
// on another origin leaves the outer's references to the shared count until it closes) and must
// close in the reverse order of opening (anything else stops the program); a null origin opens
// none.
class localRangeRefs {
 public:
  explicit localRangeRefs(const rangeOrigin* origin) : origin_(origin) {
    if (origin_ == nullptr) return;
    origin_->Ref();
    depth_ = ++openWindows;
    outerOrigin_ = rangeOrigin::localOrigin;
    outerRefs_ = rangeOrigin::localRefs;
    rangeOrigin::localOrigin = origin_;
    rangeOrigin::localRefs = 0;
  }
  ~localRangeRefs() {
    if (origin_ == nullptr) return;
    if (openWindows != depth_) closedOutOfOrder();
    --openWindows;
    const int64_t balance = rangeOrigin::localRefs;
    rangeOrigin::localOrigin = outerOrigin_;
    rangeOrigin::localRefs = outerRefs_;
    // The window's own reference keeps the count above zero, whatever the balance.
    if (balance != 0) origin_->refs_.fetch_add(balance, std::memory_order_acq_rel);
    origin_->Unref();
  }
  localRangeRefs(const localRangeRefs&) = delete;
  localRangeRefs& operator=(const localRangeRefs&) = delete;

 private:
  [[noreturn]] static void closedOutOfOrder();
  // How many windows are open on the calling thread.
  static inline thread_local uint32_t openWindows = 0;

  const rangeOrigin* origin_;
  uint32_t depth_ = 0;  // this window's place among them, counted from 1
  const rangeOrigin* outerOrigin_ = nullptr;
  int64_t outerRefs_ = 0;
};

class CompactRange {
 public:
  // The zero range.
  CompactRange() = default;
  // A range held in full (the zero range holds nothing).
  CompactRange(const Range& r);  // NOLINT(runtime/explicit)
  // The bytes from..to of origin's source; origin must be a source origin.
  CompactRange(const rangeOrigin* origin, size_t from, size_t to) {
    if (from <= UINT32_MAX && to <= UINT32_MAX) {
      origin->Ref();
      origin_ = origin;
      from_ = static_cast<uint32_t>(from);
      to_ = static_cast<uint32_t>(to);
    } else {
      holdInFull(origin, from, to);
    }
  }

  CompactRange(const CompactRange& o) : origin_(o.origin_), from_(o.from_), to_(o.to_) {
    if (origin_) origin_->Ref();
  }
  CompactRange(CompactRange&& o) noexcept : origin_(o.origin_), from_(o.from_), to_(o.to_) {
    o.origin_ = nullptr;
  }
  CompactRange& operator=(CompactRange o) noexcept {
    std::swap(origin_, o.origin_);
    from_ = o.from_;
    to_ = o.to_;
    return *this;
  }
  ~CompactRange() {
    if (origin_) origin_->Unref();
  }

  // The full range, lines and columns included.
  Range Full() const { return origin_ ? origin_->At(from_, to_) : Range{}; }
  operator Range() const { return Full(); }  // NOLINT(runtime/explicit)
  std::string String() const { return Full().String(); }

  // Held as offsets into origin's source.
  bool InSource(const rangeOrigin* origin) const {
    return origin_ == origin && origin_ != nullptr && origin_->IsSource();
  }
  // The origin of a range held as offsets into a source, or null; with the two offsets.
  const rangeOrigin* SourceOrigin() const {
    return origin_ != nullptr && origin_->IsSource() ? origin_ : nullptr;
  }
  uint32_t From() const { return from_; }
  uint32_t To() const { return to_; }

  // The first range's start and the last range's end (vsk::RangeBetween). A temporary first is
  // reused rather than copied.
  friend CompactRange RangeBetween(const CompactRange& first, const CompactRange& last) {
    return RangeBetween(CompactRange(first), last);
  }
  friend CompactRange RangeBetween(CompactRange&& first, const CompactRange& last) {
    first.ExtendTo(last);
    return std::move(first);
  }
  // Becomes RangeBetween(*this, last) in place.
  void ExtendTo(const CompactRange& last) {
    if (origin_ != nullptr && origin_ == last.origin_ && origin_->IsSource()) {
      to_ = last.to_;
    } else {
      extendInFull(last);
    }
  }
  // The empty range at this range's end (or start).
  CompactRange EmptyAtEdge(bool at_end) const;
  // Moves the start n bytes later when the range is held as offsets into a source and has n
  // bytes; false (and unchanged) otherwise.
  bool MoveStart(size_t n) {
    if (origin_ == nullptr || !origin_->IsSource() || n > to_ - from_) return false;
    from_ += static_cast<uint32_t>(n);
    return true;
  }

 private:
  // The slow forms of the constructor and ExtendTo: the result is held in full.
  void holdInFull(const rangeOrigin* origin, size_t from, size_t to);
  void extendInFull(const CompactRange& last);

  const rangeOrigin* origin_ = nullptr;
  uint32_t from_ = 0;
  uint32_t to_ = 0;
};

// Declared here too, so that vsk::RangeBetween finds the forms for compact ranges.
CompactRange RangeBetween(const CompactRange& first, const CompactRange& last);
CompactRange RangeBetween(CompactRange&& first, const CompactRange& last);

}  // namespace zvk::vsk
