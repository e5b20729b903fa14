// The byte stream a session runs over: a connected socket, or anything else that reads, writes and
// closes in order.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "lib/base/error.h"
#include "lib/braidline/const.h"

namespace zvk::braidline {

// A reliable, ordered, bidirectional byte stream. Read and Write may be called concurrently from
// two tasks (one each); Close may be called from any task and must wake a blocked Read or Write.
class Conn : public Writer {
 public:
  // Reads at least one byte unless an error occurs; kErrEOF at the end of the stream.
  virtual IOResult Read(std::span<char> buf) = 0;
  // Writes all of `data` unless an error occurs.
  IOResult Write(std::span<const char> data) override = 0;
  virtual Result<void> Close() = 0;
  // The connection's own addresses, when it has them (both or neither).
  virtual std::optional<Addr> LocalAddr() const { return std::nullopt; }
  virtual std::optional<Addr> RemoteAddr() const { return std::nullopt; }
};

// A connection over a file descriptor, which it owns. For sockets, Close shuts the socket down
// (waking blocked readers and writers, and ending the stream for the peer) and the descriptor is
// released when the object is destroyed; other descriptors are closed at once.
class FdConn : public Conn {
 public:
  explicit FdConn(int fd);
  ~FdConn() override;
  FdConn(const FdConn&) = delete;
  FdConn& operator=(const FdConn&) = delete;

  IOResult Read(std::span<char> buf) override;
  IOResult Write(std::span<const char> data) override;
  Result<void> Close() override;
  std::optional<Addr> LocalAddr() const override { return local_; }
  std::optional<Addr> RemoteAddr() const override { return remote_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool socket_ = false;
  std::optional<Addr> local_, remote_;
};

// Wraps a connected descriptor.
std::shared_ptr<Conn> NewFdConn(int fd);

}  // namespace zvk::braidline
