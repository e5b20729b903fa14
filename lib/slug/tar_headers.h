// Follows the 512-byte headers of a tar stream as it passes by, to learn each entry's raw type
// flag, which the tar library does not pass on (it maps unknown types to regular files and hides
// GNU sparse entries behind their expanded content).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>

namespace zvk::slug::internal {

class TarHeaderScan {
 public:
  // The headers of one entry: extended and long-name headers, then the entry's own header.
  struct Group {
    int64_t start = 0;    // offset of the group's first header
    int64_t last = 0;     // offset of the entry's own header
    std::string flags;    // the raw type flag of each header, in order
    std::string name;     // the name field of the last header seen
    bool sparse = false;  // extended records of a GNU sparse file
  };

  // The next bytes of the stream, in order.
  void Feed(std::span<const char> data);
  // The group whose first or last header lies at `offset`; groups before it are dropped.
  // Empty when no header was seen there.
  std::optional<Group> Take(int64_t offset);
  // At the end: a group that was never taken, or one whose entry header never came. The tar
  // library passes some header types over in silence; this is how they are found.
  std::optional<Group> Unclaimed() const;
  // True when more headers went by without being taken, or described one entry, than the scan
  // keeps.
  bool Overrun() const { return overrun_; }

 private:
  enum class State { kHeader, kData, kEnd };
  void OnHeader();
  void OnExtendedRecords();

  State state_ = State::kHeader;
  int64_t pos_ = 0;        // stream offset of the next byte fed
  int64_t data_left_ = 0;  // bytes of entry data (with padding) still to pass
  std::array<unsigned char, 512> hdr_{};
  size_t hdr_fill_ = 0;
  bool keep_data_ = false;  // collecting an extended header's records
  std::string records_;
  std::optional<int64_t> size_override_;  // "size" record for the entry that follows
  Group cur_;
  bool in_group_ = false;
  bool overrun_ = false;
  std::deque<Group> groups_;
};

}  // namespace zvk::slug::internal
