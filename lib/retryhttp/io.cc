/*
 * Implements the byte sources bodies are read from, one over shared in-memory text and one over a
 * file descriptor, and the loops that drain them. Both sources keep a position that Read advances
 * and Seek moves: the first holds it in the object, the second leaves it to the kernel's file
 * offset. ReadAll and Copy pull up to 32 KiB at a time through the Reader interface until a read
 * returns 0, and end at the first error.
 */
#include "lib/retryhttp/io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zvk::retryhttp {

Result<size_t> BytesReader::Read(std::span<char> buf) {
  const size_t n = std::min(buf.size(), Len());
  if (n > 0) std::memcpy(buf.data(), data_->data() + pos_, n);
  pos_ += n;
  return n;
}

Result<int64_t> BytesReader::Seek(int64_t offset, Whence whence) {
  int64_t base = 0;
  if (whence == Whence::kCurrent) base = static_cast<int64_t>(pos_);
  if (whence == Whence::kEnd) base = static_cast<int64_t>(data_->size());
  const int64_t at = base + offset;
  if (at < 0) return Fail("bytes.Reader.Seek: negative position");
  // A position past the end is accepted: Len() is then 0, so the next Read copies nothing and
  // reports the end.
  pos_ = static_cast<size_t>(at);
  return at;
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<FileReader>> FileReader::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  return std::make_unique<FileReader>(fd);
}

Result<size_t> FileReader::Read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    // A signal arrived before any byte was read; that is no failure, so the call is repeated.
    if (errno == EINTR) continue;
    return Fail(fmt::format("read: {}", std::strerror(errno)));
  }
}

Result<int64_t> FileReader::Seek(int64_t offset, Whence whence) {
  const int w = whence == Whence::kStart     ? SEEK_SET
                : whence == Whence::kCurrent ? SEEK_CUR
                                             : SEEK_END;
  const off_t at = ::lseek(fd_, offset, w);
  if (at < 0) return Fail(fmt::format("seek: {}", std::strerror(errno)));
  return static_cast<int64_t>(at);
}

Result<void> FileReader::Close() {
  if (fd_ < 0) return Fail("close: file already closed");
  const int rc = ::close(fd_);
  // Cleared even when close failed, so the destructor cannot close a descriptor number the process
  // may have reused since.
  fd_ = -1;
  if (rc != 0) return Fail(fmt::format("close: {}", std::strerror(errno)));
  return {};
}

size_t FileReader::Len() const {
  struct stat st {};
  if (fd_ < 0 || fstat(fd_, &st) != 0) return 0;
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  // 0 also stands for a length that cannot be told, as with a pipe, where lseek fails.
  return at >= 0 && at < st.st_size ? static_cast<size_t>(st.st_size - at) : 0;
}

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[32 * 1024];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

Result<int64_t> Copy(Writer& w, Reader& r) {
  int64_t total = 0;
  char buf[32 * 1024];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return total;
    auto wn = w.Write(std::string_view(buf, *n));
    if (!wn) return Fail(wn.error());
    total += static_cast<int64_t>(*n);
  }
}

Result<void> CloseIfCloser(Reader& r) {
  if (auto* c = dynamic_cast<Closer*>(&r)) return c->Close();
  return {};
}

}  // namespace zvk::retryhttp
