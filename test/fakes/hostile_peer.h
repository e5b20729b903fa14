// Hostile HTTP peers on loopback, for tests of the bounds every outbound request must keep: a
// peer that accepts and never answers, one that answers the head and then stalls, one that closes
// in the middle of the body, one that redirects to another host, one that declares a huge body,
// one that answers only after a while or pauses in the middle of its body, one that drips its
// body a few bytes at a time, and a port that refuses connections. A peer may stand in front of a
// real stand-in (the fake service, the blob store) and be hostile only to the requests a rule
// picks, passing the others through, so that one kind of request of a whole program can be met with
// failure; it may also pass the start of the stand-in's answer and then stall. HostileClients are
// the other side: many client connections to a local listener that read its answer slowly, send
// their body slowly, drip their head or sit idle.
//
//   fakes::HostilePeer peer({.Rule = fakes::FirstOf("PUT", "/api/agent/status", 1,
//                                                   fakes::Hostility::kNeverAnswer),
//                            .UpstreamPort = svc->Port()});
//   ... point the agent at peer.URL() ...
//   peer.WaitFor([](const auto& seen) { return seen.size() >= 2; }, 60s);
//
// Header-only, so that library tests can use it without the fakes library.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zvk::fakes {

// What a request meets.
enum class Hostility {
  kPass,               // forwarded to the upstream peer, whose answer goes back
  kNeverAnswer,        // the request (body included) is read, and no answer ever comes
  kNeverRead,          // the connection is accepted and nothing is read or answered
  kStallAfterHeaders,  // a "200 OK" head declaring 1024 bytes, 16 of them, then nothing
  kCloseMidBody,       // a "200 OK" head declaring 1024 bytes, 512 of them, then the close
  kRedirect,           // "307" to RedirectTo followed by the request target
  kHugeBody,           // a "200 OK" head declaring 1 TiB, then bytes for as long as they are read
  kStallMidAnswer,     // forwarded like kPass; the upstream's answer head and the first
                       // StallAfterBodyBytes of its body come back, then nothing
  kAnswerLate,         // the request (body included) is read; AnswerAfter later "200 OK" with
                       // AnswerBody comes, and the connection stays open for the next request
  kPauseMidBody,       // a "200 OK" head declaring AnswerBody's length and its first half at
                       // once, the rest AnswerAfter later; the connection stays open
  kDrip,               // a "200 OK" head declaring AnswerBody's length, then DripBytes of it
                       // every DripEvery (the first at once); the connection stays open
  kCut,                // AnswerBody as a file with a validator, cut by a reset at each next
                       // multiple of CutEvery of its bytes: the n-th answer is reset once byte
                       // n * CutEvery has gone out. With HonourRange, "Range: bytes=N-" whose
                       // If-Range (if any) matches the validator gets "206" from byte N;
                       // otherwise "200" and the whole file from its start
};

// One request as the peer saw it.
struct PeerRequest {
  std::string Method;
  std::string Target;  // as sent: path and query
  std::vector<std::pair<std::string, std::string>> Headers;
  Hostility Met = Hostility::kPass;
  // Body bytes read so far (not counted for passed requests).
  size_t BodyBytes = 0;

  // The first value of a header (names compared without regard to case); "" when absent.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : Headers) {
      if (SameName(k, name)) return v;
    }
    return "";
  }
  static bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  }
  // The target without its query.
  std::string Path() const { return Target.substr(0, Target.find('?')); }
};

struct HostilePeerOptions {
  // Picks what each request meets; absent: Default for every request. Called from the peer's
  // tasks with the requests of this method and path seen before this one (so the first is 0).
  std::function<Hostility(const PeerRequest&, int earlier)> Rule = nullptr;
  Hostility Default = Hostility::kNeverAnswer;
  // The loopback port of the peer behind this one, for kPass.
  int UpstreamPort = 0;
  // For kRedirect: scheme, host and port ("http://127.0.0.2:8080") the target is appended to.
  std::string RedirectTo = {};
  // For kStallMidAnswer: how many bytes of the upstream's answer body come back.
  size_t StallAfterBodyBytes = 0;
  // For kAnswerLate and kPauseMidBody: the wait before the answer (its rest), and its body.
  std::chrono::milliseconds AnswerAfter{0};
  std::string AnswerBody = "{}";
  // For kDrip: how many bytes of AnswerBody go out at a time, and how far apart.
  size_t DripBytes = 1;
  std::chrono::milliseconds DripEvery{1000};
  std::string Host = "127.0.0.1";
  // For kCut: the bytes between resets, whether "Range" is honoured, and the validators sent
  // (an empty one is left out). With ChangedBody, every answer after the first cut is that file,
  // with ETag "\"v2\"" and a later Last-Modified.
  size_t CutEvery = 1 << 20;
  bool HonourRange = true;
  std::string ETag = "\"v1\"";
  std::string LastModified = "Wed, 16 Dec 2026 10:00:00 GMT";
  std::string ChangedBody = {};
};

// A rule: the first `count` requests with this method and path meet `hostility`; every other
// request passes.
inline std::function<Hostility(const PeerRequest&, int)> FirstOf(std::string method,
                                                                 std::string path, int count,
                                                                 Hostility hostility) {
  return [=](const PeerRequest& r, int earlier) {
    return r.Method == method && r.Path() == path && earlier < count ? hostility : Hostility::kPass;
  };
}

class HostilePeer {
 public:
  explicit HostilePeer(HostilePeerOptions opts = {}) : opts_(std::move(opts)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, opts_.Host.c_str(), &a.sin_addr);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 128) != 0) {
      std::abort();
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~HostilePeer() {
    Refuse();
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
  }
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  int Port() const { return port_; }
  // "http://<host>:<port>" followed by `path`.
  std::string URL(std::string_view path = "/") const {
    return "http://" + opts_.Host + ":" + std::to_string(port_) + std::string(path);
  }

  // From now on every connection is refused, and those open are cut.
  void Refuse() {
    {
      std::lock_guard lock(mu_);
      if (refused_) return;
      refused_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
  }

  // Every request so far, in order of arrival.
  std::vector<PeerRequest> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Waits until `pred` holds for the requests so far; false when `bound` passes first.
  bool WaitFor(const std::function<bool(const std::vector<PeerRequest>&)>& pred,
               std::chrono::milliseconds bound) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return pred(seen_); });
  }
  // Waits until the peer has accepted at least `n` connections (whether or not a request came on
  // them: a peer that never reads sees none); false when `bound` passes first.
  bool WaitForConnections(size_t n, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return accepted_ >= n; });
  }
  size_t Connections() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  // Waits until at least `n` requests with this method and path have been seen.
  bool WaitForRequests(std::string_view method, std::string_view path, size_t n,
                       std::chrono::milliseconds bound) const {
    return WaitFor(
        [&](const std::vector<PeerRequest>& seen) {
          return static_cast<size_t>(std::count_if(seen.begin(), seen.end(), [&](const auto& r) {
                   return r.Method == method && r.Path() == path;
                 })) >= n;
        },
        bound);
  }

 private:
  void Accept() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      if (refused_) {
        ::close(fd);
        return;
      }
      open_.insert(fd);
      ++accepted_;
      cv_.notify_all();
      conns_.emplace_back([this, fd] {
        Serve(fd);
        std::lock_guard l(mu_);
        open_.erase(fd);
        ::close(fd);
      });
    }
  }

  static bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads and counts what comes until the client closes (or the peer is stopped).
  void Drain(int fd, std::string& in, size_t index) {
    char buf[16384];
    Count(index, in.size());
    in.clear();
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      Count(index, static_cast<size_t>(n));
    }
  }
  void Count(size_t index, size_t n) {
    std::lock_guard lock(mu_);
    seen_[index].BodyBytes += n;
    cv_.notify_all();
  }
  // Waits until the client closes or the peer is stopped, reading nothing.
  static void Hold(int fd) {
    pollfd p{.fd = fd, .events = POLLRDHUP, .revents = 0};
    while (::poll(&p, 1, -1) < 0) {
    }
  }

  void Serve(int fd) {
    std::string in;
    char buf[16384];
    for (;;) {
      size_t end = in.find("\r\n\r\n");
      while (end == std::string::npos) {
        if (opts_.Default == Hostility::kNeverRead && !opts_.Rule) return Hold(fd);
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
        end = in.find("\r\n\r\n");
      }
      const std::string head = in.substr(0, end + 4);
      in.erase(0, end + 4);
      PeerRequest req = Parse(head);
      size_t index;
      {
        std::lock_guard lock(mu_);
        int earlier = 0;
        for (const auto& r : seen_) earlier += r.Method == req.Method && r.Path() == req.Path();
        req.Met = opts_.Rule ? opts_.Rule(req, earlier) : opts_.Default;
        index = seen_.size();
        seen_.push_back(req);
        cv_.notify_all();
      }
      switch (req.Met) {
        case Hostility::kPass:
          return Pass(fd, head, in);
        case Hostility::kStallMidAnswer:
          Pass(fd, head, in, opts_.StallAfterBodyBytes);
          return Drain(fd, in, index);
        case Hostility::kNeverAnswer:
          return Drain(fd, in, index);
        case Hostility::kNeverRead:
          return Hold(fd);
        case Hostility::kStallAfterHeaders:
          SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n\r\n" + std::string(16, 'x'));
          return Drain(fd, in, index);
        case Hostility::kCloseMidBody:
          // The request's body is read first: closing on unread bytes would reset the
          // connection instead of ending the answer early.
          if (!SkipBody(fd, in, req)) return;
          SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n\r\n" + std::string(512, 'x'));
          return;
        case Hostility::kRedirect:
          if (!SkipBody(fd, in, req)) return;
          if (!SendAll(fd, "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + opts_.RedirectTo +
                               req.Target + "\r\nContent-Length: 0\r\n\r\n")) {
            return;
          }
          continue;  // the connection stays open for the next request
        case Hostility::kAnswerLate: {
          if (!SkipBody(fd, in, req)) return;
          Count(index, SkippedBody(req));
          if (!Pause(fd)) return;
          if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                           "Content-Length: " +
                               std::to_string(opts_.AnswerBody.size()) + "\r\n\r\n" +
                               opts_.AnswerBody)) {
            return;
          }
          continue;
        }
        case Hostility::kPauseMidBody: {
          if (!SkipBody(fd, in, req)) return;
          const std::string& b = opts_.AnswerBody;
          const size_t half = b.size() / 2;
          if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(b.size()) +
                               "\r\n\r\n" + b.substr(0, half))) {
            return;
          }
          if (!Pause(fd) || !SendAll(fd, std::string_view(b).substr(half))) return;
          continue;  // the connection stays open for the next request
        }
        case Hostility::kDrip: {
          if (!SkipBody(fd, in, req)) return;
          const std::string& b = opts_.AnswerBody;
          if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(b.size()) +
                               "\r\n\r\n")) {
            return;
          }
          bool open = true;
          for (size_t at = 0; open && at < b.size(); at += opts_.DripBytes) {
            if (at > 0 && !Pause(fd, opts_.DripEvery)) open = false;
            if (open) open = SendAll(fd, std::string_view(b).substr(at, opts_.DripBytes));
          }
          if (!open) return;
          continue;  // the connection stays open for the next request
        }
        case Hostility::kCut: {
          if (!SkipBody(fd, in, req)) return;
          if (!ServeCut(fd, req)) return;
          continue;  // the connection stays open for the next request
        }
        case Hostility::kHugeBody: {
          if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n")) return;
          const std::string block(65536, 'x');
          while (SendAll(fd, block)) {
          }
          return;
        }
      }
    }
  }

  // Answers one request of kCut; false when the answer was cut (the connection is then reset).
  bool ServeCut(int fd, const PeerRequest& req) {
    size_t cuts;
    {
      std::lock_guard lock(mu_);
      cuts = cuts_;
    }
    const bool changed = !opts_.ChangedBody.empty() && cuts > 0;
    const std::string& b = changed ? opts_.ChangedBody : opts_.AnswerBody;
    const std::string etag = changed ? "\"v2\"" : opts_.ETag;
    const std::string modified = changed && !opts_.LastModified.empty()
                                     ? "Thu, 17 Dec 2026 10:00:00 GMT"
                                     : opts_.LastModified;
    size_t from = 0;
    const std::string range = req.Header("Range");
    if (opts_.HonourRange && range.starts_with("bytes=") && range.ends_with("-")) {
      const std::string if_range = req.Header("If-Range");
      const bool same = if_range.empty() || (!etag.empty() && if_range == etag) ||
                        (!modified.empty() && if_range == modified);
      const size_t n = std::strtoull(range.c_str() + 6, nullptr, 10);
      if (same && n < b.size()) from = n;
    }
    std::string head = from > 0 ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                      std::to_string(from) + "-" + std::to_string(b.size() - 1) +
                                      "/" + std::to_string(b.size()) + "\r\n"
                                : std::string("HTTP/1.1 200 OK\r\n");
    head += "Content-Length: " + std::to_string(b.size() - from) + "\r\n";
    if (!etag.empty()) head += "ETag: " + etag + "\r\n";
    if (!modified.empty()) head += "Last-Modified: " + modified + "\r\n";
    head += "\r\n";
    const size_t cut_at = (cuts + 1) * opts_.CutEvery;
    if (cut_at >= b.size()) return SendAll(fd, head + b.substr(from));
    (void)SendAll(fd, head + b.substr(from, cut_at > from ? cut_at - from : 0));
    {
      std::lock_guard lock(mu_);
      ++cuts_;
    }
    // Closing with a zero linger resets the connection.
    const linger reset{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    return false;
  }

  // The body length a request declares with Content-Length (0 when it declares none).
  static size_t SkippedBody(const PeerRequest& req) {
    const std::string cl = req.Header("Content-Length");
    return cl.empty() ? 0 : std::strtoull(cl.c_str(), nullptr, 10);
  }
  // Waits AnswerAfter (or `wait`); false when the client closed or the peer was stopped first.
  bool Pause(int fd, std::optional<std::chrono::milliseconds> wait = std::nullopt) const {
    pollfd p{.fd = fd, .events = POLLRDHUP, .revents = 0};
    const auto until = std::chrono::steady_clock::now() + wait.value_or(opts_.AnswerAfter);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) return false;
    }
  }

  // Reads the body a request declares with Content-Length (none when it declares none).
  static bool SkipBody(int fd, std::string& in, const PeerRequest& req) {
    const std::string cl = req.Header("Content-Length");
    size_t want = cl.empty() ? 0 : std::strtoull(cl.c_str(), nullptr, 10);
    char buf[16384];
    while (in.size() < want) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
    }
    in.erase(0, want);
    return true;
  }

  // Sends the request to the upstream peer with "Connection: close" and pumps bytes both ways
  // until the upstream has answered and closed, or, with `body_limit`, until the answer's head
  // and that many bytes of its body have gone back.
  void Pass(int fd, const std::string& head, const std::string& rest,
            std::optional<size_t> body_limit = std::nullopt) {
    const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(opts_.UpstreamPort));
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(up);
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (refused_) {
        ::close(up);
        return;
      }
      open_.insert(up);
    }
    std::string out;
    size_t pos = head.find("\r\n") + 2;
    out += head.substr(0, pos);
    while (pos < head.size() - 2) {
      const size_t eol = head.find("\r\n", pos);
      const std::string line = head.substr(pos, eol - pos);
      pos = eol + 2;
      if (PeerRequest::SameName(line.substr(0, line.find(':')), "Connection")) continue;
      out += line + "\r\n";
    }
    out += "Connection: close\r\n\r\n" + rest;
    bool ok = SendAll(up, out);
    pollfd p[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                   {.fd = up, .events = POLLIN, .revents = 0}};
    char buf[16384];
    std::string answer_head;  // the answer so far, until its head has ended
    bool in_body = false;
    while (ok) {
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents != 0) {
        const ssize_t n = ::recv(up, buf, sizeof buf, 0);
        if (n <= 0) break;
        std::string_view got(buf, static_cast<size_t>(n));
        bool done = false;
        if (body_limit) {
          size_t head_here = 0;  // bytes of `got` that end the head
          if (!in_body) {
            const size_t seen = answer_head.size();
            answer_head.append(got);
            const size_t end = answer_head.find("\r\n\r\n");
            in_body = end != std::string::npos;
            head_here = in_body ? end + 4 - seen : got.size();
          }
          if (in_body) {
            const size_t body = std::min(*body_limit, got.size() - head_here);
            *body_limit -= body;
            got = got.substr(0, head_here + body);
            done = *body_limit == 0;
          }
        }
        if (!SendAll(fd, got) || done) break;
      }
      if (p[0].revents != 0) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
          ::shutdown(up, SHUT_WR);
          p[0].fd = -1;
        } else {
          ok = SendAll(up, std::string_view(buf, static_cast<size_t>(n)));
        }
      }
    }
    {
      std::lock_guard lock(mu_);
      open_.erase(up);
    }
    ::close(up);
  }

  static PeerRequest Parse(const std::string& head) {
    PeerRequest r;
    size_t eol = head.find("\r\n");
    const std::string first = head.substr(0, eol);
    const size_t sp = first.find(' ');
    r.Method = first.substr(0, sp);
    const size_t sp2 = first.find(' ', sp + 1);
    r.Target = first.substr(sp + 1, sp2 - sp - 1);
    size_t pos = eol + 2;
    while (pos < head.size() - 2) {
      eol = head.find("\r\n", pos);
      const std::string line = head.substr(pos, eol - pos);
      pos = eol + 2;
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      r.Headers.emplace_back(line.substr(0, colon), value);
    }
    return r;
  }

  const HostilePeerOptions opts_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool refused_ = false;
  size_t accepted_ = 0;
  std::set<int> open_;  // connections (and upstream sockets) to cut at Refuse
  std::vector<std::thread> conns_;
  std::vector<PeerRequest> seen_;
  size_t cuts_ = 0;  // answers of kCut cut so far
};

// What a hostile client of a local listener does (HostileClients).
enum class ClientHostility {
  kSlowReader,  // sends Request whole at once, then takes ReadBytes of the answer every Every
  kSlowWriter,  // sends Request (a head and the start of its body) at once, then DripBytes
                // more of the body every Every
  kIdle,        // connects and sends nothing
  kHeadDrip,    // sends Request one byte every Every
};

struct HostileClientOptions {
  ClientHostility Kind = ClientHostility::kIdle;
  std::string Request = {};
  size_t ReadBytes = 1;
  size_t DripBytes = 1;
  std::chrono::milliseconds Every{1000};
  // SO_RCVBUF of each connection, set before it connects (small, so that a slow reader is felt by
  // the server after a few bytes).
  int ReceiveBuffer = 4096;
};

// Many hostile client connections to one listener on loopback, all of one kind, driven by one
// task; a connection counts as closed once the listener has ended it (end of stream or reset,
// seen by a read or a write). Each connection is made before the constructor returns, in order.
//
//   fakes::HostileClients readers("127.0.0.1", port, 64,
//                                 {.Kind = fakes::ClientHostility::kSlowReader,
//                                  .Request = "GET /big HTTP/1.1\r\nHost: a\r\n\r\n"});
//   readers.WaitClosed(64, 60s);
class HostileClients {
 public:
  HostileClients(const std::string& host, int port, int n, HostileClientOptions opts)
      : opts_(std::move(opts)) {
    for (int i = 0; i < n; ++i) {
      Client c;
      c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &opts_.ReceiveBuffer, sizeof opts_.ReceiveBuffer);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
      a.sin_port = htons(static_cast<uint16_t>(port));
      if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) c.closed = true;
      if (!c.closed && opts_.Kind != ClientHostility::kIdle &&
          opts_.Kind != ClientHostility::kHeadDrip) {
        c.closed = !SendAll(c.fd, opts_.Request);
      }
      c.settled = c.closed;
      clients_.push_back(c);
      if (c.closed) ++closed_, ++settled_;
    }
    task_ = std::thread([this] { Run(); });
  }
  ~HostileClients() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    task_.join();
    for (const Client& c : clients_) ::close(c.fd);
  }
  HostileClients(const HostileClients&) = delete;
  HostileClients& operator=(const HostileClients&) = delete;

  // Connections the listener has ended so far.
  size_t Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Answer bytes taken by all connections so far.
  size_t Taken() const {
    std::lock_guard lock(mu_);
    return taken_;
  }
  // Waits until at least `n` connections have seen the start of an answer or their end; false
  // after `bound`.
  bool WaitAnswered(size_t n, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return settled_ >= n; });
  }
  // Waits until the connections have taken at least `n` answer bytes; false after `bound`.
  bool WaitTaken(size_t n, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return taken_ >= n; });
  }
  // Waits until at least `n` connections are closed; false after `bound`.
  bool WaitClosed(size_t n, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return closed_ >= n; });
  }

 private:
  struct Client {
    int fd = -1;
    bool closed = false;
    bool settled = false;  // an answer has begun, or the connection has ended
    size_t sent = 0;       // of Request, for kHeadDrip
  };

  static bool SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One step of one connection; false once the listener has ended it.
  bool Step(Client& c, size_t& taken) {
    char buf[65536];
    if (opts_.Kind == ClientHostility::kSlowReader) {
      // A reader that takes nothing only looks at what waits, to see the answer begin or end.
      const int flags = opts_.ReadBytes == 0 ? MSG_PEEK | MSG_DONTWAIT : MSG_DONTWAIT;
      const size_t want = std::clamp<size_t>(opts_.ReadBytes, 1, sizeof buf);
      const ssize_t n = ::recv(c.fd, buf, want, flags);
      if (n > 0) c.settled = true;
      if (n > 0 && opts_.ReadBytes > 0) taken += static_cast<size_t>(n);
      // Bytes that wait to be read come before a reset or an end: the state tells of them.
      tcp_info info{};
      socklen_t len = sizeof info;
      if (::getsockopt(c.fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
          (info.tcpi_state == TCP_CLOSE || info.tcpi_state == TCP_CLOSE_WAIT)) {
        return false;
      }
      return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
    // The others take whatever comes (an answer ends them anyway) and see the end of the stream.
    for (;;) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
      if (n < 0) break;
      taken += static_cast<size_t>(n);
    }
    std::string_view more;
    if (opts_.Kind == ClientHostility::kSlowWriter) more = drip_;
    if (opts_.Kind == ClientHostility::kHeadDrip && c.sent < opts_.Request.size()) {
      more = std::string_view(opts_.Request).substr(c.sent, 1);
    }
    if (more.empty()) return true;
    const ssize_t n = ::send(c.fd, more.data(), more.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (n > 0) c.sent += static_cast<size_t>(n);
    return true;
  }

  void Run() {
    for (;;) {
      size_t taken = 0;
      size_t ended = 0;
      size_t settled = 0;
      for (Client& c : clients_) {
        if (c.closed) continue;
        const bool was_settled = c.settled;
        if (!Step(c, taken)) {
          c.closed = true;
          c.settled = true;
          ++ended;
        }
        if (c.settled && !was_settled) ++settled;
      }
      std::unique_lock lock(mu_);
      taken_ += taken;
      closed_ += ended;
      settled_ += settled;
      if (ended > 0 || settled > 0 || taken > 0) cv_.notify_all();
      if (cv_.wait_for(lock, opts_.Every, [&] { return stop_; })) return;
    }
  }

  const HostileClientOptions opts_;
  const std::string drip_ = std::string(opts_.DripBytes, 'w');
  std::vector<Client> clients_;  // the task's own once it runs
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  size_t closed_ = 0;
  size_t settled_ = 0;
  size_t taken_ = 0;
  std::thread task_;
};

// A loopback port that refuses every connection: a socket bound to it without listening keeps
// the kernel from handing the port to anyone else while the object lives.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int Port() const { return port_; }
  std::string URL(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace zvk::fakes
