#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/retryhttp/client.h"
#include "lib/retryhttp/http.h"
#include "test/fakes/hostile_peer.h"

namespace zvk::retryhttp {
namespace {

using namespace std::chrono_literals;

// A keep-alive HTTP/1.1 server on loopback that counts the connections the client keeps open.
// Answers are held back until `hold` requests are waiting, so that concurrent requests need a
// connection each.
class ConnCountingServer {
 public:
  explicit ConnCountingServer(int hold) : hold_(hold) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_fd_, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~ConnCountingServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int Open() const { return open_.load(); }

 private:
  void Accept() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++open_;
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      conns_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
      const size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        continue;
      }
      in.erase(0, end + 4);
      {
        std::unique_lock lock(mu_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait_for(lock, 10s, [&] { return waiting_ >= hold_; });
      }
      static constexpr std::string_view kAnswer =
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok";
      if (::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL) < 0) break;
    }
    --open_;
  }

  const int hold_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> open_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
  std::thread acceptor_;
};

// Five requests at once need five connections; afterwards the pool keeps at most the per-host
// idle limit of them.
TEST(Transport, KeepsAtMostTheIdleLimitOfConnectionsPerHost) {
  for (const int limit : {2, 10}) {
    SCOPED_TRACE(limit);
    ConnCountingServer srv(/*hold=*/5);
    auto transport = DefaultPooledTransport();
    transport->Proxy = nullptr;
    transport->MaxIdleConnsPerHost = limit;
    HTTPClient client(transport);
    std::vector<std::thread> callers;
    std::atomic<int> ok{0};
    for (int i = 0; i < 5; ++i) {
      callers.emplace_back([&] {
        auto req = NewHttpRequest(Background(), "GET", srv.URL());
        if (!req) return;
        auto resp = client.Do(*req);
        ASSERT_TRUE(resp) << resp.error().Message();
        auto body = ReadAll(*(*resp)->Body);
        ASSERT_TRUE(body) << body.error().Message();
        if (*body == "ok") ++ok;
        (void)(*resp)->Body->Close();
      });
    }
    for (auto& t : callers) t.join();
    ASSERT_EQ(ok.load(), 5);
    const int want = std::min(limit, 5);
    for (int i = 0; i < 500 && srv.Open() > want; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(srv.Open(), want);
    // What is left stays usable.
    auto req = NewHttpRequest(Background(), "GET", srv.URL());
    ASSERT_TRUE(req);
    auto resp = client.Do(*req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ((*resp)->StatusCode, 200);
  }
}

// A body of unknown length: sent chunked.
class UnsizedReader final : public Reader {
 public:
  explicit UnsizedReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> out) override {
    const size_t n = std::min(out.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, out.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Every request ends against a peer that never answers, stalls, closes early or refuses: the
// wait for the response head is bounded once the body has gone out, whether the body's length
// is known, unknown or there is none, and a stalled or cut body fails its read.
TEST(Transport, EveryRequestIsBoundedAgainstHostilePeers) {
  enum class BodyKind { kNone, kSized, kUnsized };
  struct Case {
    std::string name;
    std::string method;
    BodyKind body;
    size_t size;
    fakes::Hostility hostility;
    std::string head_error;  // empty: the head arrives
    std::string body_error;
  };
  constexpr auto kNever = fakes::Hostility::kNeverAnswer;
  const std::string kHeads = "net/http: timeout awaiting response headers";
  const std::vector<Case> cases = {
      {"get", "GET", BodyKind::kNone, 0, kNever, kHeads, ""},
      {"empty post", "POST", BodyKind::kNone, 0, kNever, kHeads, ""},
      {"sized put", "PUT", BodyKind::kSized, 4096, kNever, kHeads, ""},
      {"large sized put", "PUT", BodyKind::kSized, 1 << 20, kNever, kHeads, ""},
      {"sized patch", "PATCH", BodyKind::kSized, 10, kNever, kHeads, ""},
      {"unsized post", "POST", BodyKind::kUnsized, 4096, kNever, kHeads, ""},
      // More than the connection's buffers hold, to a peer that reads nothing.
      {"put to a peer that never reads", "PUT", BodyKind::kSized, 64 << 20,
       fakes::Hostility::kNeverRead, "net/http: timeout writing request body", ""},
      {"stall after head", "PUT", BodyKind::kSized, 100, fakes::Hostility::kStallAfterHeaders, "",
       "net/http: response body not complete after 300ms"},
      {"close mid-body", "PUT", BodyKind::kSized, 100, fakes::Hostility::kCloseMidBody, "",
       "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::HostilePeer peer({.Default = c.hostility});
    auto t = DefaultPooledTransport();
    t->Proxy = nullptr;
    t->ResponseHeaderTimeout = std::chrono::milliseconds(300);
    t->ResponseBodyTimeout = std::chrono::milliseconds(300);
    HTTPClient http(t);
    // A generous guard, so that a request left waiting fails the test instead of hanging it.
    auto [ctx, cancel] = WithTimeout(Background(), 60s);
    auto req = NewHttpRequest(ctx, c.method, peer.URL("/x"));
    ASSERT_TRUE(req);
    const std::string data(c.size, 'b');
    if (c.body == BodyKind::kSized) {
      (*req)->Body = std::make_shared<BytesReader>(data);
      (*req)->ContentLength = static_cast<int64_t>(data.size());
    } else if (c.body == BodyKind::kUnsized) {
      (*req)->Body = std::make_shared<UnsizedReader>(data);
    }
    auto resp = http.Do(*req);
    if (!c.head_error.empty()) {
      ASSERT_FALSE(resp.has_value());
      EXPECT_THAT(resp.error().Message(), ::testing::EndsWith(c.head_error));
      // The whole body reached the peer before the wait for the head ended; the peer may record
      // it after the client has given up.
      if (c.hostility != fakes::Hostility::kNeverRead) {
        const size_t body = c.body == BodyKind::kSized && c.hostility == kNever ? c.size : 0;
        EXPECT_TRUE(peer.WaitFor(
            [&](const auto& r) { return !r.empty() && r[0].BodyBytes >= body; }, 60s));
      }
      auto seen = peer.Requests();
      ASSERT_EQ(seen.size(), c.hostility == fakes::Hostility::kNeverRead ? 0u : 1u);
      if (c.body == BodyKind::kSized && c.hostility == kNever) {
        EXPECT_EQ(seen[0].BodyBytes, c.size);
      }
    } else {
      ASSERT_TRUE(resp.has_value()) << resp.error().Message();
      auto body = ReadAll(*(*resp)->Body);
      ASSERT_FALSE(body.has_value());
      EXPECT_THAT(body.error().Message(), ::testing::HasSubstr(c.body_error));
    }
    EXPECT_FALSE(ctx.Done());
    cancel();
  }
}

TEST(Transport, RefusedConnectionFailsAtOnce) {
  fakes::RefusingPort port;
  auto t = DefaultPooledTransport();
  t->Proxy = nullptr;
  HTTPClient http(t);
  auto req = NewHttpRequest(Background(), "PUT", port.URL("/x"));
  ASSERT_TRUE(req);
  (*req)->Body = std::make_shared<BytesReader>(std::string("body"));
  (*req)->ContentLength = 4;
  auto resp = http.Do(*req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp.error().Message(),
              ::testing::HasSubstr("dial tcp 127.0.0.1:" + std::to_string(port.Port())));
}

}  // namespace
}  // namespace zvk::retryhttp
