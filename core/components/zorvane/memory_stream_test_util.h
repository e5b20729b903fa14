// An output stream for step tests: keeps everything written as one text, each system message in
// brackets, so a test sees plain output and messages in the order they came.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "internal/stream/stream.h"

namespace zvk::zorvane::steptest {

class MemoryStream final : public stream::StreamWriter {
 public:
  Result<size_t> Write(std::string_view b) override {
    std::lock_guard lock(mu_);
    text_.append(b);
    return b.size();
  }
  Result<void> Close() override { return {}; }
  void WriteSystemMessageText(std::string_view m) override {
    std::lock_guard lock(mu_);
    text_ += "[" + std::string(m) + "]";
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace zvk::zorvane::steptest
