// libFuzzer target: hands the input to the HTTP server as the bytes a client sends on one end of
// a socket pair, with limits small enough that inputs reach every one of them (head and field
// sizes, field count, body window, spooled bodies and their budget, trailers, admission from the
// head, the answer buffer), and reads what the server answers until it closes. A crash, a
// sanitizer report, an exception that leaves the server (it would end
// the process), a hang, or an answer that does not begin with a status line is a finding.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "lib/httpserver/httpserver.h"

namespace {

[[noreturn]] void Finding(std::string_view what, std::string_view text) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(text.size()), text.data());
  std::abort();
}

zvk::httpserver::Server& TheServer() {
  static std::unique_ptr<zvk::httpserver::Server> srv = [] {
    const auto spool = std::filesystem::temp_directory_path() / "zvk-server-fuzz";
    std::filesystem::create_directories(spool);
    zvk::httpserver::Options o;
    o.HeadLimit = 4096;
    o.MaxFields = 16;
    o.HeadDeadline = std::chrono::seconds(5);
    o.BodyStall = std::chrono::seconds(5);
    o.WriteDeadline = std::chrono::seconds(5);
    o.BodyWindow = 64;
    // Answers held a few bytes at a time, so that every streamed answer is refilled piece by
    // piece; spooled bodies share a budget that a few requests reach.
    o.AnswerBuffer = 8;
    o.Workers = 2;
    o.SpoolDir = spool.string();
    o.SpoolBudget = 4096;
    o.SpoolReserve = 0;
    o.OnRequest = [](zvk::httpserver::Request& req, zvk::httpserver::Response& res) {
      char buf[97];
      size_t total = 0;
      for (;;) {
        auto n = req.ReadBody(buf);
        if (!n) {
          res.Status = 400;
          return;
        }
        if (*n == 0) break;
        total += *n;
      }
      res.Body = std::to_string(total);
      if (req.Path() == "/stream") {
        auto left = std::make_shared<int>(3);
        res.Stream = [left](std::span<char> b) -> zvk::Result<size_t> {
          if ((*left)-- <= 0) return size_t{0};
          b[0] = 's';
          return size_t{1};
        };
      }
    };
    // Every request is admitted or refused from its head: "/deny" as a route that wants
    // credentials, a body above the limit as too large.
    o.Admit = [](const zvk::httpserver::Request& req) {
      zvk::httpserver::Admission a;
      a.BodyLimit = 1024;
      if (req.Path().starts_with("/deny")) {
        a.Refusal.emplace().Status = 401;
      } else if (req.ContentLength().value_or(0) > 1024) {
        a.Refusal.emplace().Status = 413;
      }
      return a;
    };
    auto s = zvk::httpserver::Server::Start(std::move(o));
    if (!s) Finding("server did not start", s.error().Message());
    return std::move(*s);
  }();
  return *srv;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& srv = TheServer();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) Finding("socketpair", "");
  srv.Adopt(fds[1]);
  const int fd = fds[0];
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string_view out(reinterpret_cast<const char*>(data), size);
  std::string in;
  bool write_open = true;
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    if (write_open && out.empty()) {
      ::shutdown(fd, SHUT_WR);
      write_open = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 1000) < 0) continue;
    if (std::chrono::steady_clock::now() > bound) Finding("no end to the connection", in);
    if (write_open && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        out.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN) {
        write_open = false;  // the server closed: what is left is not read
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
      if (n > 0) in.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (!in.empty() && !in.starts_with("HTTP/1.1 ")) Finding("answer without a status line", in);
  return 0;
}
