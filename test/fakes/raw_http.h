// HTTP at the level of bytes, for tests of servers and proxies: a raw client connection that
// sends exactly what a test writes (ambiguous framing, cut bodies, one byte at a time) and reads
// answers, and a recording upstream that keeps every byte each of its connections received and
// answers each request it can frame, so a test can check what a proxy sent on, byte for byte and
// connection by connection.
//
//   fakes::RecordingUpstream up;
//   fakes::RawConn c("127.0.0.1", port);
//   c.Send("PUT /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc");
//   auto answer = c.ReadAnswer();
//   up.WaitFor([](const auto& reqs) { return reqs.size() == 1; });
//
// Header-only, so that library tests can use it without the fakes library.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zvk::fakes {

namespace rawhttp {

inline bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The fields of a head (after its first line).
inline std::vector<std::pair<std::string, std::string>> ParseFields(std::string_view head) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const size_t end = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(pos + 2, end == std::string_view::npos ? end : end - pos - 2);
    pos = end;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    out.emplace_back(std::string(line.substr(0, colon)), std::string(v));
  }
  return out;
}

inline std::string FieldOf(const std::vector<std::pair<std::string, std::string>>& fields,
                           std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (SameName(k, name)) return v;
  }
  return "";
}

// Decodes a complete chunked body at the start of `in`: the payload and the bytes it took; none
// when `in` does not hold all of it yet.
inline std::optional<std::pair<std::string, size_t>> Dechunk(std::string_view in) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t eol = in.find("\r\n", pos);
    if (eol == std::string_view::npos) return std::nullopt;
    const size_t n = std::strtoul(std::string(in.substr(pos, eol - pos)).c_str(), nullptr, 16);
    pos = eol + 2;
    if (n == 0) {
      const size_t end = in.find("\r\n", pos);  // no trailers expected
      if (end == std::string_view::npos) return std::nullopt;
      return std::pair{out, end + 2};
    }
    if (in.size() < pos + n + 2) return std::nullopt;
    out.append(in.substr(pos, n));
    pos += n + 2;
  }
}

}  // namespace rawhttp

// An answer as read by RawConn.
struct RawAnswer {
  int Status = 0;  // 0: no answer came
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::string Header(std::string_view name) const { return rawhttp::FieldOf(Headers, name); }
};

// One client connection on loopback.
class RawConn {
 public:
  RawConn(const std::string& host, int port) {
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
      fd_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = a6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, host.c_str(), &a.sin_addr);
      a.sin_port = htons(static_cast<uint16_t>(port));
      connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
  }
  // "host:port" or "[::1]:port".
  static std::unique_ptr<RawConn> To(const std::string& addr) {
    const size_t colon = addr.rfind(':');
    std::string host = addr.substr(0, colon);
    if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
    return std::make_unique<RawConn>(host, std::atoi(addr.c_str() + colon + 1));
  }
  ~RawConn() {
    if (fd_ >= 0) close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Connected() const { return connected_; }
  // False when the peer no longer takes bytes.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void ShutdownWrite() { shutdown(fd_, SHUT_WR); }

  // Reads one answer (head, and a body by Content-Length, chunks, or up to the close); Status 0
  // when none comes within `wait`. Bytes past it stay for the next call.
  RawAnswer ReadAnswer(std::chrono::milliseconds wait = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    RawAnswer a;
    size_t head_end;
    while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(deadline)) return a;
    }
    const std::string head = in_.substr(0, head_end + 4);
    a.Headers = rawhttp::ParseFields(head.substr(0, head_end + 2));
    a.Status = std::atoi(head.c_str() + head.find(' ') + 1);
    in_.erase(0, head_end + 4);
    if (a.Status / 100 == 1 || a.Status == 204 || a.Status == 304) return a;
    if (const std::string cl = a.Header("Content-Length"); !cl.empty()) {
      const size_t n = std::strtoul(cl.c_str(), nullptr, 10);
      while (in_.size() < n) {
        if (!Fill(deadline)) break;
      }
      a.Body = in_.substr(0, n);
      in_.erase(0, a.Body.size());
    } else if (rawhttp::SameName(a.Header("Transfer-Encoding"), "chunked")) {
      std::optional<std::pair<std::string, size_t>> body;
      while (!(body = rawhttp::Dechunk(in_))) {
        if (!Fill(deadline)) return a;
      }
      a.Body = body->first;
      in_.erase(0, body->second);
    } else {
      while (Fill(deadline)) {
      }
      a.Body = std::move(in_);
      in_.clear();
    }
    return a;
  }

  // True once the server has closed the connection (end of stream or reset), reading and
  // dropping whatever comes first; false when it is still open after `wait`.
  bool WaitClosed(std::chrono::milliseconds wait = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (Fill(deadline)) in_.clear();
    return eof_;
  }

 private:
  // Reads more into in_; false at the end of the stream, on error or past the deadline.
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string in_;
};

// Clients that each send one byte a second until the object goes.
class Drippers {
 public:
  ~Drippers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // Connects, sends `start` at once, then `drip` a byte a second; returns once `start` went out
  // (false when it could not).
  bool Add(const std::string& host, int port, std::string start, std::string drip) {
    auto conn = std::make_shared<RawConn>(host, port);
    if (!conn->Connected() || !conn->Send(start)) return false;
    threads_.emplace_back([this, conn, drip] {
      for (char c : drip) {
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stop_; })) return;
        lock.unlock();
        if (!conn->Send(std::string_view(&c, 1))) return;
      }
    });
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// A request as the recording upstream framed it.
struct FramedRequest {
  int Conn = 0;  // the connection it came on, numbered from 0 by arrival
  std::string Method;
  std::string Target;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;  // exactly as sent, chunked framing removed
  std::string Header(std::string_view name) const { return rawhttp::FieldOf(Headers, name); }
};

// What one connection to the recording upstream carried.
struct UpstreamConn {
  std::string Raw;      // every byte received
  bool Closed = false;  // the peer has closed it
  // Bytes left over that did not make a complete request when it closed (a request cut short).
  std::string Unframed;
};

// An upstream on 127.0.0.1 that records and answers "200 OK" with "ok" to every request it can
// frame by Content-Length or chunks, on kept-alive connections.
class RecordingUpstream {
 public:
  RecordingUpstream() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 64);
    accept_ = std::thread([this] { Accept(); });
  }
  ~RecordingUpstream() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    accept_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      for (int c : fds_) shutdown(c, SHUT_RDWR);
      conns.swap(threads_);
    }
    for (auto& t : conns) t.join();
    close(fd_);
  }
  RecordingUpstream(const RecordingUpstream&) = delete;
  RecordingUpstream& operator=(const RecordingUpstream&) = delete;

  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<FramedRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<UpstreamConn> Conns() {
    std::lock_guard lock(mu_);
    return conns_;
  }
  // Waits until `done` holds for the requests and connections seen; false after `wait`.
  bool WaitFor(
      const std::function<bool(const std::vector<FramedRequest>&,
                               const std::vector<UpstreamConn>&)>& done,
      std::chrono::milliseconds wait = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return done(requests_, conns_); });
  }

 private:
  void Accept() {
    while (!stop_) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::lock_guard lock(mu_);
      const int id = static_cast<int>(conns_.size());
      conns_.emplace_back();
      fds_.push_back(c);
      threads_.emplace_back([this, c, id] { Serve(c, id); });
    }
  }

  void Serve(int fd, int id) {
    std::string pending;
    char buf[65536];
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      {
        std::lock_guard lock(mu_);
        conns_[id].Raw.append(buf, static_cast<size_t>(n));
      }
      while (auto req = Frame(pending, id)) {
        {
          std::lock_guard lock(mu_);
          requests_.push_back(std::move(*req));
          cv_.notify_all();
        }
        const std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        if (send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) <= 0) break;
      }
    }
    std::lock_guard lock(mu_);
    conns_[id].Closed = true;
    conns_[id].Unframed = pending;
    cv_.notify_all();
    std::erase(fds_, fd);
    close(fd);
  }

  // Takes one complete request off the front of `in`.
  static std::optional<FramedRequest> Frame(std::string& in, int conn) {
    const size_t head_end = in.find("\r\n\r\n");
    if (head_end == std::string::npos) return std::nullopt;
    FramedRequest r;
    r.Conn = conn;
    const std::string line = in.substr(0, in.find("\r\n"));
    const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    r.Method = line.substr(0, sp1);
    r.Target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    r.Headers = rawhttp::ParseFields(std::string_view(in).substr(0, head_end + 2));
    const std::string_view rest = std::string_view(in).substr(head_end + 4);
    size_t used = 0;
    if (rawhttp::SameName(r.Header("Transfer-Encoding"), "chunked")) {
      auto body = rawhttp::Dechunk(rest);
      if (!body) return std::nullopt;
      r.Body = body->first;
      used = body->second;
    } else {
      const size_t n = std::strtoul(r.Header("Content-Length").c_str(), nullptr, 10);
      if (rest.size() < n) return std::nullopt;
      r.Body = std::string(rest.substr(0, n));
      used = n;
    }
    in.erase(0, head_end + 4 + used);
    return r;
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FramedRequest> requests_;
  std::vector<UpstreamConn> conns_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

}  // namespace zvk::fakes
