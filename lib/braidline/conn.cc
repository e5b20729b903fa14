/*
 * Wraps a file descriptor as a connection whose reads and writes retry when a signal interrupts
 * them and return errors as values. The constructor finds out once whether the descriptor is a
 * socket, and that decides how data is written, whether addresses are recorded and what Close
 * does. Close only shuts a socket down and leaves closing it to the destructor; other descriptors
 * are closed at once.
 */
#include "lib/braidline/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zvk::braidline {
namespace {

zvk::Error SysError(std::string_view op, int err) {
  return zvk::Error(fmt::format("{}: {}", op, std::strerror(err)));
}

std::optional<Addr> SockAddr(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) {
    return std::nullopt;
  }
  char buf[INET6_ADDRSTRLEN] = {};
  switch (ss.ss_family) {
    case AF_UNIX: {
      const auto* un = reinterpret_cast<const sockaddr_un*>(&ss);
      // The returned length bounds the path, which may lack a terminating NUL; an unnamed socket
      // gives n = 0 and an empty path.
      size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
      std::string path(un->sun_path, strnlen(un->sun_path, n));
      if (n > 0 && un->sun_path[0] == '\0') {
        path.assign(1, '@');  // abstract socket
        // Abstract names are delimited by length alone: the four bytes "\0abc" become "@abc".
        path.append(un->sun_path + 1, n - 1);
      }
      return Addr("unix", path);
    }
    case AF_INET: {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
      ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
      return Addr("tcp", fmt::format("{}:{}", buf, ntohs(in->sin_port)));
    }
    case AF_INET6: {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
      // Brackets keep the address's own colons apart from the port, as in [::1]:80.
      return Addr("tcp", fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port)));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

FdConn::FdConn(int fd) : fd_(fd) {
  struct stat st {};
  socket_ = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  if (socket_) {
    local_ = SockAddr(fd, false);
    remote_ = SockAddr(fd, true);
    // Addresses are kept as a pair or not at all, so a socket without a peer has neither.
    if (!local_ || !remote_) local_.reset(), remote_.reset();
  }
}

FdConn::~FdConn() {
  if (fd_ >= 0) ::close(fd_);
}

IOResult FdConn::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return {static_cast<size_t>(n), std::nullopt};
    // Zero bytes mean end of input only when some were asked for.
    if (n == 0) return {0, buf.empty() ? std::nullopt : std::optional(kErrEOF)};
    if (errno == EINTR) continue;
    return {0, SysError("read", errno)};
  }
}

IOResult FdConn::Write(std::span<const char> data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE; plain
    // write has no such flag.
    ssize_t n = socket_ ? ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL)
                        : ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Reports the bytes already written along with the error.
      return {done, SysError("write", errno)};
    }
    done += static_cast<size_t>(n);
  }
  return {done, std::nullopt};
}

Result<void> FdConn::Close() {
  if (socket_) {
    // Shutting down (rather than closing) wakes blocked calls without letting the descriptor
    // number be reused while another task may still be inside read or write.
    if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN)
      return Fail(SysError("shutdown", errno));
    return {};
  }
  int fd = fd_;
  // Cleared first, so neither a second Close nor the destructor closes a number that may have been
  // reused.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return Fail(SysError("close", errno));
  return {};
}

std::shared_ptr<Conn> NewFdConn(int fd) { return std::make_shared<FdConn>(fd); }

}  // namespace zvk::braidline
