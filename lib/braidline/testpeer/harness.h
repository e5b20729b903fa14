// Test helpers: a raw peer that writes and reads frame bytes itself (never through the package's
// encoder), and a log writer that keeps what the session wrote.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "lib/braidline/session.h"

namespace zvk::braidline::testing {

// Frame types as the wire spells them, for frames the raw peer sends and reads.
inline constexpr uint8_t kData = 0, kWindow = 1, kPing = 2, kGoAwayT = 3;

class CaptureWriter : public Writer {
 public:
  IOResult Write(std::span<const char> data) override {
    std::lock_guard lock(mu_);
    text_.append(data.data(), data.size());
    return {data.size(), std::nullopt};
  }
  // The lines written, with their date-and-time prefix checked and removed.
  std::vector<std::string> Lines() const {
    static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text_.size()) {
      size_t end = text_.find('\n', start);
      if (end == std::string::npos) end = text_.size();
      std::string line = text_.substr(start, end - start);
      std::smatch m;
      if (std::regex_search(line, m, prefix))
        line = line.substr(m.length());
      else
        line = "<no date prefix> " + line;
      out.push_back(line);
      start = end + 1;
    }
    return out;
  }
  bool Has(const std::string& line) const {
    for (const auto& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

struct RawFrame {
  uint8_t version = 0, type = 0;
  uint16_t flags = 0;
  uint32_t id = 0, length = 0;
  std::string payload;
};

// The raw end of a socketpair whose other end runs a session.
class RawPeer {
 public:
  explicit RawPeer(int fd) : fd_(fd) {}
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  void SendRaw(const std::string& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  static std::string Encode(uint8_t version, uint8_t type, uint16_t flags, uint32_t id,
                            uint32_t length) {
    std::string b(12, '\0');
    b[0] = static_cast<char>(version);
    b[1] = static_cast<char>(type);
    b[2] = static_cast<char>(flags >> 8);
    b[3] = static_cast<char>(flags & 0xff);
    for (int i = 0; i < 4; ++i) {
      b[4 + i] = static_cast<char>((id >> (24 - 8 * i)) & 0xff);
      b[8 + i] = static_cast<char>((length >> (24 - 8 * i)) & 0xff);
    }
    return b;
  }
  void Send(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
            const std::string& payload = "") const {
    SendRaw(Encode(0, type, flags, id, length) + payload);
  }
  void Data(uint32_t id, const std::string& payload, uint16_t flags = 0) const {
    Send(0, flags, id, static_cast<uint32_t>(payload.size()), payload);
  }

  // Reads exactly n bytes, or fewer when the stream ends or nothing comes within `timeout`.
  std::string ReadBytes(size_t n, std::chrono::milliseconds timeout) const {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      ssize_t got = ::recv(fd_, buf, std::min(sizeof(buf), n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // The next frame (with the payload of a data frame), or none within `timeout`.
  std::optional<RawFrame> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::string h = ReadBytes(12, timeout);
    if (h.size() < 12) return std::nullopt;
    auto u = [&](int i) { return static_cast<uint32_t>(static_cast<uint8_t>(h[i])); };
    RawFrame f;
    f.version = static_cast<uint8_t>(u(0));
    f.type = static_cast<uint8_t>(u(1));
    f.flags = static_cast<uint16_t>(u(2) << 8 | u(3));
    f.id = u(4) << 24 | u(5) << 16 | u(6) << 8 | u(7);
    f.length = u(8) << 24 | u(9) << 16 | u(10) << 8 | u(11);
    if (f.type == 0 && f.length > 0) f.payload = ReadBytes(f.length, timeout);
    return f;
  }
  // True when the session closed the connection (end of stream) within `timeout`, discarding
  // frames that came before.
  bool WaitEOF(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      if (::recv(fd_, buf, sizeof(buf), 0) <= 0) return true;
    }
    return false;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A session on one end of a socketpair and a raw peer on the other.
struct RawHarness {
  std::shared_ptr<CaptureWriter> log = std::make_shared<CaptureWriter>();
  std::unique_ptr<RawPeer> peer;
  std::shared_ptr<Session> session;
  int sessionFd = -1;  // the session's end of the socket pair

  explicit RawHarness(bool client, const std::function<void(Config&)>& tweak = nullptr) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    peer = std::make_unique<RawPeer>(sv[1]);
    sessionFd = sv[0];
    auto config = DefaultConfig();
    config->LogOutput = log;
    config->EnableKeepAlive = false;
    if (tweak) tweak(*config);
    auto s = client ? Client(NewFdConn(sv[0]), config) : Server(NewFdConn(sv[0]), config);
    if (!s) std::abort();
    session = *s;
  }
  ~RawHarness() {
    if (session) (void)session->Close();
  }
};

// Client and server sessions over one socketpair, in one process.
struct Pair {
  std::shared_ptr<CaptureWriter> log = std::make_shared<CaptureWriter>();
  std::shared_ptr<Session> client, server;

  explicit Pair(const std::function<void(Config&)>& tweak = nullptr) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    auto config = DefaultConfig();
    config->LogOutput = log;
    if (tweak) tweak(*config);
    client = *Client(NewFdConn(sv[0]), config);
    server = *Server(NewFdConn(sv[1]), config);
  }
  ~Pair() {
    (void)client->Close();
    (void)server->Close();
  }
  // Opens a stream on the client and accepts it on the server.
  std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> Open() const {
    auto c = client->OpenStream();
    auto s = server->AcceptStream();
    if (!c || !s) std::abort();
    return {*c, *s};
  }
};

inline std::string ReadAll(Stream& s) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto r = s.Read(buf);
    out.append(buf, r.n);
    if (r.err) return out;
  }
}

}  // namespace zvk::braidline::testing
