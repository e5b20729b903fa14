/*
 * Builds shared file names and does the arithmetic on byte spans: formatting, slicing,
 * intersecting and joining. Overlap asks Overlaps first to rule out unrelated ranges, and
 * PartitionAround cuts a range at the edges of what Overlap returns.
 */
#include "lib/vsk/pos.h"

#include <algorithm>

namespace zvk::vsk {

FileName::FileName(std::string_view name) {
  if (!name.empty()) rep_ = new Rep{{1}, std::string(name)};
}

const std::string& FileName::str() const {
  // Never deleted, so a reference to the empty name stays valid even while static objects are
  // being destroyed.
  static const std::string* const kEmpty = new std::string;
  return rep_ ? rep_->name : *kEmpty;
}

std::string Range::String() const {
  if (Start.Line == End.Line) {
    return fmt::format("{}:{},{}-{}", Filename, Start.Line, Start.Column, End.Column);
  }
  return fmt::format("{}:{},{}-{},{}", Filename, Start.Line, Start.Column, End.Line, End.Column);
}

bool Range::CanSliceBytes(std::string_view buf) const {
  const auto len = static_cast<int64_t>(buf.size());
  return Start.Byte >= 0 && Start.Byte <= len && End.Byte >= 0 && End.Byte <= len &&
         Start.Byte <= End.Byte;
}

std::string_view Range::SliceBytes(std::string_view buf) const {
  const auto len = static_cast<int64_t>(buf.size());
  const int64_t start = std::clamp<int64_t>(Start.Byte, 0, len);
  // Raising end to start keeps the length from going negative: 7 to 4 over 10 bytes becomes 7 to
  // 7.
  const int64_t end = std::max(start, std::clamp<int64_t>(End.Byte, 0, len));
  return buf.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

bool Range::Overlaps(const Range& other) const {
  if (Filename != other.Filename) return false;
  if (Empty() || other.Empty()) return false;
  // Testing the end offsets too is what makes [0,5) and [5,10) overlap: the second contains 5, the
  // End of the first.
  return ContainsOffset(other.Start.Byte) || ContainsOffset(other.End.Byte) ||
         other.ContainsOffset(Start.Byte) || other.ContainsOffset(End.Byte);
}

Range Range::Overlap(const Range& other) const {
  if (!Overlaps(other)) return Range{Filename, Start, Start};
  // The later start and the earlier end bound the shared part. For [0,5) and [5,10) both are 5, so
  // the result is empty although Overlaps is true.
  return Range{Filename, Start.Byte > other.Start.Byte ? Start : other.Start,
               End.Byte < other.End.Byte ? End : other.End};
}

std::tuple<Range, Range, Range> Range::PartitionAround(const Range& other) const {
  Range overlap = Overlap(other);
  if (overlap.Empty()) return {overlap, overlap, overlap};
  Range before{Filename, Start, overlap.Start};
  Range after{Filename, overlap.End, End};
  return {std::move(before), std::move(overlap), std::move(after)};
}

Range RangeBetween(const Range& first, const Range& last) {
  return Range{first.Filename, first.Start, last.End};
}

Range RangeOver(const Range& a, const Range& b) {
  if (a.Empty()) return b;
  if (b.Empty()) return a;
  return Range{a.Filename, a.Start.Byte < b.Start.Byte ? a.Start : b.Start,
               a.End.Byte > b.End.Byte ? a.End : b.End};
}

}  // namespace zvk::vsk
