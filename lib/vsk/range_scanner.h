// RangeScanner walks a byte buffer piece by piece (for example line by line) and reports the
// Range of each piece.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/vsk/pos.h"

namespace zvk::vsk {

// What a split function decides for the not yet scanned rest of the buffer.
struct SplitResult {
  size_t Advance = 0;                     // bytes to move past
  std::optional<std::string_view> Token;  // a view into the rest; absent when there is none
  std::optional<Error> Err;
};

// Receives the rest of the buffer and an end-of-input flag (always true here: the whole buffer
// is in memory).
using SplitFunc = std::function<SplitResult(std::string_view data, bool at_eof)>;

// The line splitter: a token is one line without its line ending ("\n", or "\r\n" whose "\r" is
// dropped); the advance includes the line ending; a last line without one is a token too.
SplitResult ScanLines(std::string_view data, bool at_eof);

// One scan over one buffer; the buffer is not copied and must outlive the scanner. One thread.
class RangeScanner {
 public:
  RangeScanner(std::string_view b, std::string filename, Pos start, SplitFunc cb)
      : filename_(std::move(filename)), b_(b), cb_(std::move(cb)), pos_(start) {}

  // Advances to the next piece; true when one was found. Once an error is recorded every later
  // call returns false.
  bool Scan();

  // The range of the piece found by the last successful Scan. It covers the token only, not what
  // the split function skipped (such as a line ending).
  const vsk::Range& Range() const { return cur_; }
  // The token bytes of that piece (a view into the buffer).
  std::string_view Bytes() const { return tok_; }
  // The split function's error that ended the scan, if any.
  const std::optional<Error>& Err() const { return err_; }

 private:
  FileName filename_;
  std::string_view b_;
  SplitFunc cb_;
  Pos pos_;
  vsk::Range cur_;
  std::string_view tok_;
  std::optional<Error> err_;
};

// A scanner that starts at InitialPos.
RangeScanner NewRangeScanner(std::string_view b, std::string filename, SplitFunc cb);

// A scanner that starts at `start`; start.Byte is also the buffer offset where scanning begins.
RangeScanner NewRangeScannerFragment(std::string_view b, std::string filename, Pos start,
                                     SplitFunc cb);

}  // namespace zvk::vsk
