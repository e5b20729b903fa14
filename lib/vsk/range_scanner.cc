/*
 * Turns the pieces a split function picks from a buffer into ranges with line, column and byte.
 * Each Scan hands the callback the rest of the buffer, then walks the consumed bytes by grapheme
 * cluster to move the position. That position is carried to the next call, so pieces must be taken
 * in order.
 */
#include "lib/vsk/range_scanner.h"

#include "lib/vsk/grapheme.h"

namespace zvk::vsk {

SplitResult ScanLines(std::string_view data, bool at_eof) {
  if (at_eof && data.empty()) return {};
  if (const size_t i = data.find('\n'); i != std::string_view::npos) {
    std::string_view line = data.substr(0, i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The advance counts the newline, but the token does not: "ab\r\ncd" gives 4 and "ab".
    return {i + 1, line, std::nullopt};
  }
  if (at_eof) {
    std::string_view line = data;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return {data.size(), line, std::nullopt};
  }
  return {};
}

bool RangeScanner::Scan() {
  if (err_ || pos_.Byte < 0 || pos_.Byte >= static_cast<int64_t>(b_.size())) return false;
  const std::string_view rest = b_.substr(static_cast<size_t>(pos_.Byte));
  SplitResult r = cb_(rest, true);
  if (r.Err) {
    err_ = std::move(r.Err);
    // An empty range at the current position marks where the split function failed.
    cur_ = vsk::Range{filename_, pos_, pos_};
    tok_ = {};
    return false;
  }
  // A split function that makes no progress ends the scan (a token without progress would be
  // reported again on every call).
  if (r.Advance == 0) return false;
  tok_ = r.Token.value_or(std::string_view{});
  Pos start = pos_, end = pos_, next = pos_;
  // A split function that asks to advance past the buffer is clamped to it.
  const std::string_view adv = rest.substr(0, std::min(r.Advance, rest.size()));
  size_t consumed = 0;
  ForEachGrapheme(adv, [&](std::string_view cluster) {
    next.Byte += static_cast<int64_t>(cluster.size());
    next.Column++;
    if (cluster[0] == '\r' || cluster[0] == '\n') {
      next.Column = 1;
      next.Line++;
    }
    if (consumed < tok_.size()) end = next;
    consumed += cluster.size();
  });
  cur_ = vsk::Range{filename_, start, end};
  pos_ = next;
  return true;
}

RangeScanner NewRangeScanner(std::string_view b, std::string filename, SplitFunc cb) {
  return NewRangeScannerFragment(b, std::move(filename), InitialPos, std::move(cb));
}

RangeScanner NewRangeScannerFragment(std::string_view b, std::string filename, Pos start,
                                     SplitFunc cb) {
  return RangeScanner(b, std::move(filename), start, std::move(cb));
}

}  // namespace zvk::vsk
