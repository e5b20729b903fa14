// Byte readers and writers that request and response bodies are made of, and the small helpers
// around them (in-memory readers, whole reads, copies).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace zvk::retryhttp {

// Something that hands out bytes. Read fills at most buf.size() bytes and returns how many; 0
// means the end (for a non-empty buffer).
class Reader {
 public:
  virtual ~Reader() = default;
  [[nodiscard]] virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// Something that takes bytes. Write takes all of them or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  [[nodiscard]] virtual Result<size_t> Write(std::string_view bytes) = 0;
};

// Optional capabilities; code that receives a Reader probes for them with dynamic_cast.
class Closer {
 public:
  virtual ~Closer() = default;
  [[nodiscard]] virtual Result<void> Close() = 0;
};
class LenReader {
 public:
  virtual ~LenReader() = default;
  // The number of bytes not read yet.
  virtual size_t Len() const = 0;
};
enum class Whence { kStart, kCurrent, kEnd };
class Seeker {
 public:
  virtual ~Seeker() = default;
  [[nodiscard]] virtual Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
};

class ReadCloser : public virtual Reader, public Closer {};
class ReadSeeker : public virtual Reader, public Seeker {};

// Reads an in-memory text. Copies of a BytesReader read independently from the position the
// original had when copied.
class BytesReader final : public ReadSeeker, public LenReader {
 public:
  explicit BytesReader(std::string data)
      : data_(std::make_shared<const std::string>(std::move(data))) {}
  BytesReader(std::shared_ptr<const std::string> data, size_t pos)
      : data_(std::move(data)), pos_(pos) {}

  Result<size_t> Read(std::span<char> buf) override;
  Result<int64_t> Seek(int64_t offset, Whence whence) override;
  size_t Len() const override { return pos_ < data_->size() ? data_->size() - pos_ : 0; }
  size_t Pos() const { return pos_; }
  const std::shared_ptr<const std::string>& Data() const { return data_; }

 private:
  std::shared_ptr<const std::string> data_;
  size_t pos_ = 0;
};

// Reads an open file descriptor it owns (closed by Close or on destruction). Len is the size
// less the current offset.
class FileReader final : public ReadSeeker, public ReadCloser, public LenReader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  static Result<std::unique_ptr<FileReader>> Open(const std::string& path);

  Result<size_t> Read(std::span<char> buf) override;
  Result<int64_t> Seek(int64_t offset, Whence whence) override;
  Result<void> Close() override;
  size_t Len() const override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads to the end.
[[nodiscard]] Result<std::string> ReadAll(Reader& r);
// Copies until the reader's end; returns the number of bytes written.
[[nodiscard]] Result<int64_t> Copy(Writer& w, Reader& r);
// Closes `r` when it can be closed; otherwise does nothing.
Result<void> CloseIfCloser(Reader& r);

// A writer appending to a text.
class StringWriter final : public Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    out.append(bytes);
    return bytes.size();
  }
  std::string out;
};

}  // namespace zvk::retryhttp
