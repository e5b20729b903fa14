// A writer that lets at most a fixed number of bytes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "lib/base/error.h"

namespace zvk::limitio {

// Returned when a write would pass the byte limit. Recognise it with Is, also when wrapped.
inline const Error ErrLimitOverrun("byte limit reached");

// The outcome of a write: how many bytes were written, and the error when not all were or the
// destination failed. Both may be set.
struct WriteResult {
  size_t n = 0;
  std::optional<Error> err;
};

// A destination for bytes.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual WriteResult Write(std::span<const char> p) = 0;
};

// Passes writes to a wrapped sink until the total would exceed the limit. A write that does not
// fit is refused whole (nothing of it is written) and leaves the writer usable for smaller writes.
// Safe for concurrent use: writes are serialised.
class Writer : public Sink {
 public:
  // `wrapped` must outlive the writer.
  Writer(Sink& wrapped, int64_t limit) : limit_(limit), wrapped_(wrapped) {}

  WriteResult Write(std::span<const char> p) override;

 private:
  const int64_t limit_;
  int64_t count_ = 0;  // guarded by mu_
  Sink& wrapped_;
  std::mutex mu_;
};

inline Writer NewWriter(Sink& wrapped, int64_t limit) { return Writer(wrapped, limit); }

}  // namespace zvk::limitio
