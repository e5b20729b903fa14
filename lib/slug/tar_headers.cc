#include "lib/slug/tar_headers.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>

namespace zvk::slug::internal {
namespace {

constexpr int64_t kBlock = 512;
// Extended records larger than this are not looked into; the scan stops there, so the entry
// they belong to is never matched and extraction fails rather than guessing.
constexpr size_t kMaxRecords = 1 << 20;
// The tar library reads ahead by at most a chunk of the stream, so only this many entries can be
// waiting to be taken; more means it passes over headers, and the scan stops (see Overrun).
constexpr size_t kMaxWaiting = 4096;
// Headers that describe one entry: a handful in any real archive.
constexpr size_t kMaxGroup = 64;

// Headers that describe the next one rather than an entry of their own: PAX records, GNU long
// names, and the volume, ACL and old extended headers that the tar library also reads as such.
bool IsMeta(unsigned char flag) {
  return flag == 'x' || flag == 'g' || flag == 'L' || flag == 'K' || flag == 'V' || flag == 'A' ||
         flag == 'X';
}

// The name of a header: the name field, after the prefix field in the POSIX form.
std::string HeaderName(const std::array<unsigned char, 512>& h) {
  auto field = [&](size_t off, size_t len) {
    const char* p = reinterpret_cast<const char*>(h.data()) + off;
    return std::string(p, strnlen(p, len));
  };
  std::string name = field(0, 100);
  if (std::memcmp(h.data() + 257, "ustar\0", 6) == 0) {
    std::string prefix = field(345, 155);
    if (!prefix.empty()) name = prefix + "/" + name;
  }
  return name;
}

// A numeric header field: octal text (leading spaces allowed, ended by a space or NUL) or, with
// the high bit of the first byte set, a big-endian binary number. -1 when invalid.
int64_t ParseNumber(std::span<const unsigned char> f) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (f.empty()) return -1;
  if (f[0] & 0x80) {
    if (f[0] == 0xff) return -1;  // negative
    int64_t v = f[0] & 0x7f;
    for (size_t i = 1; i < f.size(); ++i) {
      if (v > (kMax >> 8)) return -1;
      v = (v << 8) | f[i];
    }
    return v;
  }
  size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  int64_t v = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (v > (kMax >> 3)) return -1;
    v = (v << 3) | (f[i] - '0');
  }
  if (i < f.size() && f[i] != ' ' && f[i] != 0) return -1;
  return v;
}

int64_t Padded(int64_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

}  // namespace

void TarHeaderScan::Feed(std::span<const char> data) {
  while (!data.empty()) {
    switch (state_) {
      case State::kEnd:
        pos_ += static_cast<int64_t>(data.size());
        return;
      case State::kHeader: {
        const size_t n = std::min(hdr_.size() - hdr_fill_, data.size());
        std::copy_n(data.data(), n, hdr_.data() + hdr_fill_);
        hdr_fill_ += n;
        pos_ += static_cast<int64_t>(n);
        data = data.subspan(n);
        if (hdr_fill_ == hdr_.size()) {
          hdr_fill_ = 0;
          OnHeader();
        }
        break;
      }
      case State::kData: {
        const size_t n =
            static_cast<size_t>(std::min<int64_t>(data_left_, static_cast<int64_t>(data.size())));
        if (keep_data_) {
          if (records_.size() + n > kMaxRecords) {
            state_ = State::kEnd;
            break;
          }
          records_.append(data.data(), n);
        }
        pos_ += static_cast<int64_t>(n);
        data_left_ -= static_cast<int64_t>(n);
        data = data.subspan(n);
        if (data_left_ == 0) {
          state_ = State::kHeader;
          if (keep_data_) OnExtendedRecords();
        }
        break;
      }
    }
  }
}

void TarHeaderScan::OnHeader() {
  const int64_t at = pos_ - kBlock;
  if (std::all_of(hdr_.begin(), hdr_.end(), [](unsigned char c) { return c == 0; })) {
    state_ = State::kEnd;  // the end-of-archive blocks
    return;
  }
  const unsigned char flag = hdr_[156];
  int64_t size = ParseNumber(std::span<const unsigned char>(hdr_).subspan(124, 12));
  if (!in_group_) {
    cur_ = Group();
    cur_.start = at;
    in_group_ = true;
  }
  if (cur_.flags.size() >= kMaxGroup) {
    overrun_ = true;
    state_ = State::kEnd;
    return;
  }
  cur_.flags.push_back(static_cast<char>(flag));
  cur_.name = HeaderName(hdr_);
  keep_data_ = false;
  if (IsMeta(flag)) {
    keep_data_ = flag == 'x';
    records_.clear();
  } else {
    cur_.last = at;
    if (groups_.size() >= kMaxWaiting) {
      overrun_ = true;
      state_ = State::kEnd;
      return;
    }
    groups_.push_back(std::move(cur_));
    in_group_ = false;
    if (size_override_) size = *size_override_;
    size_override_.reset();
    // Links, devices, directories and pipes carry no data whatever their size field says; an
    // old GNU sparse header is followed by headers of its own, and is refused anyway.
    if (flag >= '2' && flag <= '6') size = 0;
    if (flag == 'S') size = -1;
  }
  if (size < 0) {
    state_ = State::kEnd;
    return;
  }
  data_left_ = Padded(size);
  if (data_left_ > 0) {
    state_ = State::kData;
  } else if (keep_data_) {
    OnExtendedRecords();
  }
}

// PAX records: "<length> <key>=<value>\n", the length counting the whole record.
void TarHeaderScan::OnExtendedRecords() {
  std::string_view rest = records_;
  while (!rest.empty()) {
    size_t len = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), len);
    if (ec != std::errc() || len == 0 || len > rest.size()) break;
    std::string_view rec = rest.substr(0, len);
    rest.remove_prefix(len);
    const size_t sp = rec.find(' ');
    const size_t eq = rec.find('=');
    if (sp == std::string_view::npos || eq == std::string_view::npos || eq < sp) break;
    const std::string_view key = rec.substr(sp + 1, eq - sp - 1);
    std::string_view value = rec.substr(eq + 1);
    if (value.ends_with('\n')) value.remove_suffix(1);
    if (key == "size") {
      int64_t v = 0;
      auto [vp, vec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (vec == std::errc() && vp == value.data() + value.size() && v >= 0) size_override_ = v;
    } else if (key.starts_with("GNU.sparse.")) {
      cur_.sparse = true;
    }
  }
  records_.clear();
}

std::optional<TarHeaderScan::Group> TarHeaderScan::Take(int64_t offset) {
  while (!groups_.empty() && groups_.front().last < offset) groups_.pop_front();
  if (groups_.empty()) return std::nullopt;
  if (groups_.front().start != offset && groups_.front().last != offset) return std::nullopt;
  Group g = std::move(groups_.front());
  groups_.pop_front();
  return g;
}

std::optional<TarHeaderScan::Group> TarHeaderScan::Unclaimed() const {
  if (!groups_.empty()) return groups_.front();
  if (in_group_) return cur_;
  return std::nullopt;
}

}  // namespace zvk::slug::internal
