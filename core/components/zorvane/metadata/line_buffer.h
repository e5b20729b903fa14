// Splits a byte stream that arrives in chunks into lines, holding back an incomplete last line.
// A line longer than the bound is dropped with one warning; reading goes on after its end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/mvlog/logger.h"

namespace zvk::metadata {

class LineBuffer {
 public:
  static constexpr std::size_t kDefaultMaxLine = 4 << 20;

  explicit LineBuffer(mvlog::LoggerPtr log, std::size_t max_line = kDefaultMaxLine)
      : log_(std::move(log)), max_(max_line) {}

  // Calls on_line(line) for each complete line of `chunk` joined to what was held back, without
  // its "\n". on_line returns false to stop: the rest of the chunk and the held-back bytes are
  // dropped.
  template <class F>
  void Feed(std::string_view chunk, F&& on_line) {
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        Hold(chunk);
        return;
      }
      std::string_view piece = chunk.substr(0, nl);
      chunk.remove_prefix(nl + 1);
      if (skipping_) {
        skipping_ = false;
        continue;
      }
      bool go;
      if (held_.empty()) {
        go = on_line(piece);
      } else {
        held_.append(piece);
        if (held_.size() > max_) {
          Drop();
          skipping_ = false;
          continue;
        }
        std::string line = std::move(held_);
        held_.clear();
        go = on_line(std::string_view(line));
      }
      if (!go) {
        held_.clear();
        return;
      }
    }
  }

  // Hands the held-back tail, if any, to on_line as a last line.
  template <class F>
  void Finish(F&& on_line) {
    if (held_.empty() || skipping_) return;
    std::string line = std::move(held_);
    held_.clear();
    on_line(std::string_view(line));
  }

  void Clear() {
    held_.clear();
    skipping_ = false;
  }

 private:
  void Hold(std::string_view rest) {
    if (skipping_) return;
    if (held_.size() + rest.size() > max_) {
      Drop();
      return;
    }
    held_.append(rest);
  }
  void Drop() {
    held_.clear();
    held_.shrink_to_fit();
    skipping_ = true;
    if (!warned_) {
      warned_ = true;
      log_->Warn("Dropped an over-long output line", "limit_bytes", static_cast<int64_t>(max_));
    }
  }

  mvlog::LoggerPtr log_;
  std::size_t max_;
  std::string held_;
  bool skipping_ = false;  // inside an over-long line, until its end
  bool warned_ = false;
};

}  // namespace zvk::metadata
