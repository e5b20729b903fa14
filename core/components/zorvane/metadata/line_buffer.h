// Splits a byte stream that arrives in chunks into lines, holding back an incomplete last line.
// A line longer than the bound is dropped with one warning; reading goes on after its end.
#pragma once

#include <algorithm>
#include <array>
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
      if (!Next(chunk, on_line)) return;
    }
  }

  // Feed for a reader that passes over every line holding none of `marks`: only lines with a
  // mark are split out and handed to on_line, the others cost one search per mark over the whole
  // chunk. A mark should begin with a byte that is rare in the output, since the search stops at
  // every occurrence of that byte.
  template <std::size_t N, class F>
  void FeedMarked(std::string_view chunk, const std::array<std::string_view, N>& marks,
                  F&& on_line) {
    // A held line's rest comes first, whole, as Feed hands it.
    while (!chunk.empty() && (skipping_ || !held_.empty())) {
      if (!Next(chunk, on_line)) return;
    }
    const std::size_t last = chunk.rfind('\n');
    if (last == std::string_view::npos) {
      Hold(chunk);
      return;
    }
    const std::string_view lines = chunk.substr(0, last + 1);
    MarkSearch<N> search(lines, marks);
    for (std::size_t at = search.From(0); at != std::string_view::npos; at = search.From(at)) {
      const std::size_t begin = at == 0 ? 0 : lines.rfind('\n', at - 1) + 1;  // npos + 1 is 0
      const std::size_t end = lines.find('\n', at);
      if (!on_line(lines.substr(begin, end - begin))) {
        held_.clear();
        return;
      }
      at = end + 1;
    }
    Hold(chunk.substr(last + 1));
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
  // Hands on the first line of `chunk` joined to what was held back, or holds `chunk` back when
  // it has no line break; takes what it used off `chunk`. False when on_line asked to stop.
  template <class F>
  bool Next(std::string_view& chunk, F& on_line) {
    std::size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      Hold(chunk);
      chunk = {};
      return true;
    }
    std::string_view piece = chunk.substr(0, nl);
    chunk.remove_prefix(nl + 1);
    if (skipping_) {
      skipping_ = false;
      return true;
    }
    bool go;
    if (held_.empty()) {
      go = on_line(piece);
    } else {
      held_.append(piece);
      if (held_.size() > max_) {
        Drop();
        skipping_ = false;
        return true;
      }
      std::string line = std::move(held_);
      held_.clear();
      go = on_line(std::string_view(line));
    }
    if (!go) {
      held_.clear();
      return false;
    }
    return true;
  }

  // The first place at or after a given one where a mark starts in one text. Each mark's next
  // place is remembered, so a text searched front to back is read once per mark.
  template <std::size_t N>
  class MarkSearch {
   public:
    MarkSearch(std::string_view text, const std::array<std::string_view, N>& marks)
        : text_(text), marks_(marks) {
      for (std::size_t k = 0; k < N; ++k) next_[k] = text_.find(marks_[k]);
    }
    std::size_t From(std::size_t from) {
      std::size_t first = std::string_view::npos;
      for (std::size_t k = 0; k < N; ++k) {
        if (next_[k] != std::string_view::npos && next_[k] < from) {
          next_[k] = text_.find(marks_[k], from);
        }
        first = std::min(first, next_[k]);
      }
      return first;
    }

   private:
    std::string_view text_;
    const std::array<std::string_view, N>& marks_;
    std::array<std::size_t, N> next_{};
  };

  void Hold(std::string_view rest) {
    if (rest.empty()) return;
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
