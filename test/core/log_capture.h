// A log sink for the core program's output streams that tests read back.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "lib/mvlog/logger.h"

namespace zvk::coretest {

class Capture : public mvlog::Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
    return bytes.size();
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace zvk::coretest
