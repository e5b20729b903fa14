// Places in configuration source: a point (Pos) and a span of one named file (Range).
//
// Byte offsets alone decide every comparison; lines and columns are carried for display. Columns
// count extended grapheme clusters from the start of the line, not bytes or code points.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace zvk::vsk {

// One point in a source buffer.
struct Pos {
  int64_t Line = 0;    // from 1
  int64_t Column = 0;  // from 1, in grapheme clusters
  int64_t Byte = 0;    // from 0

  friend bool operator==(const Pos&, const Pos&) = default;
};

// A file name as ranges hold it: every copy shares one immutable string, so a range costs a
// pointer for its file whatever the name's length. Converts to and from strings.
class FileName {
 public:
  FileName() = default;
  FileName(std::string_view name);  // NOLINT(runtime/explicit)
  FileName(const std::string& name) : FileName(std::string_view(name)) {}  // NOLINT
  FileName(const char* name) : FileName(std::string_view(name)) {}         // NOLINT
  FileName(const FileName& other) : rep_(other.rep_) {
    if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  FileName(FileName&& other) noexcept : rep_(other.rep_) { other.rep_ = nullptr; }
  FileName& operator=(FileName other) noexcept {
    std::swap(rep_, other.rep_);
    return *this;
  }
  ~FileName() {
    if (rep_ && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete rep_;
  }

  const std::string& str() const;
  operator const std::string&() const { return str(); }  // NOLINT(runtime/explicit)
  operator std::string_view() const { return str(); }    // NOLINT(runtime/explicit)
  bool empty() const { return rep_ == nullptr; }

  friend bool operator==(const FileName& a, const FileName& b) {
    return a.rep_ == b.rep_ || a.str() == b.str();
  }
  friend bool operator==(const FileName& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const FileName& a, const char* b) { return a.str() == b; }
  friend bool operator==(const FileName& a, const std::string& b) { return a.str() == b; }

 private:
  struct Rep {
    std::atomic<int64_t> refs;
    std::string name;
  };
  Rep* rep_ = nullptr;  // null for the empty name
};

// The start of a whole file.
inline constexpr Pos InitialPos{1, 1, 0};

// A span of one source file: Start inclusive, End exclusive. The zero Range stands for "no range".
struct Range {
  FileName Filename;
  Pos Start;
  Pos End;

  friend bool operator==(const Range&, const Range&) = default;

  // Start.Byte <= offset < End.Byte.
  bool ContainsPos(const Pos& pos) const { return ContainsOffset(pos.Byte); }
  bool ContainsOffset(int64_t offset) const { return offset >= Start.Byte && offset < End.Byte; }

  // A separately held copy, for the optional subject and context of a diagnostic.
  std::optional<Range> Ptr() const { return *this; }

  // "file:L,C-C" on one line, "file:L,C-L,C" across lines.
  std::string String() const;

  bool Empty() const { return Start.Byte == End.Byte; }

  // True when both offsets lie within buf and Start does not come after End.
  bool CanSliceBytes(std::string_view buf) const;

  // The bytes of buf that the range covers, offsets clamped into buf (never fails). A view into
  // buf.
  std::string_view SliceBytes(std::string_view buf) const;

  // Same file, neither empty, and one contains the other's start or end offset (so ranges that
  // only touch overlap).
  bool Overlaps(const Range& other) const;

  // The part both share; an empty range at this range's start when they do not overlap.
  Range Overlap(const Range& other) const;

  // Before, overlap and after, relative to this range. When the overlap is empty all three are
  // that empty range.
  std::tuple<Range, Range, Range> PartitionAround(const Range& other) const;
};

// The first range's file and start with the last range's end. No checks.
Range RangeBetween(const Range& first, const Range& last);

// The smallest range covering both; an empty argument yields the other one unchanged.
Range RangeOver(const Range& a, const Range& b);

}  // namespace zvk::vsk

template <>
struct fmt::formatter<zvk::vsk::FileName> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const zvk::vsk::FileName& f, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(f.str(), ctx);
  }
};

template <>
struct fmt::formatter<zvk::vsk::Range> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const zvk::vsk::Range& r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(r.String(), ctx);
  }
};
