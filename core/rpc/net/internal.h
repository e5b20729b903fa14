// Helpers shared by the files of this package.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace zvk::rpc::net {
class Conn;
}

namespace zvk::rpc::net::internal {

// An eventfd that becomes readable when a context ends, so that a poll also waits for it.
class Waker {
 public:
  explicit Waker(const Context& ctx);
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
  ContextCallback cb_;
};

// Waits until `fd` has one of `events` (or an error or hang-up) or `ctx` ends (its error).
[[nodiscard]] Result<void> WaitFd(const Context& ctx, const Waker& waker, int fd, short events);

// `what`: the text of errno.
Error Errno(std::string_view what);

// Puts `bytes` in front of what a TCP connection made by NewTCPConn reads next.
[[nodiscard]] Result<void> Unread(Conn& conn, std::string bytes);

// "host:port" or "[v6]:port" split into host and port; both parts must be there.
[[nodiscard]] Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace zvk::rpc::net::internal
