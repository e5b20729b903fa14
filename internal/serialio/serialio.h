// Serialises access to a writer: each write is whole and ordered among concurrent writers.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "lib/retryhttp/io.h"

namespace zvk::serialio {

class SerialIO final : public retryhttp::Writer,
                       public retryhttp::Reader,
                       public retryhttp::Closer {
 public:
  explicit SerialIO(std::shared_ptr<retryhttp::Writer> w) : i_(std::move(w)) {}

  Result<size_t> Write(std::string_view bytes) override {
    std::unique_lock lock(l_);
    return i_->Write(bytes);
  }
  // Reads from the wrapped value when it can be read from; otherwise 0 and no error.
  Result<size_t> Read(std::span<char> buf) override {
    auto* r = dynamic_cast<retryhttp::Reader*>(i_.get());
    if (r == nullptr) return size_t{0};
    std::shared_lock lock(l_);
    return r->Read(buf);
  }
  Result<void> Close() override {
    auto* c = dynamic_cast<retryhttp::Closer*>(i_.get());
    if (c == nullptr) return {};
    std::unique_lock lock(l_);
    return c->Close();
  }

 private:
  std::shared_ptr<retryhttp::Writer> i_;
  std::shared_mutex l_;
};

inline std::shared_ptr<SerialIO> New(std::shared_ptr<retryhttp::Writer> w) {
  return std::make_shared<SerialIO>(std::move(w));
}

}  // namespace zvk::serialio
