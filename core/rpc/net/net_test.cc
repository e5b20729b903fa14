#include "core/rpc/net/net.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "lib/base/gofmt.h"
#include "test/fakes/hostile_peer.h"
#include "test/fakes/scoped_env.h"
#include "test/fakes/test_cert.h"

namespace zvk::rpc::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A loopback listener whose connections a test function serves, one task each.
class Listener {
 public:
  explicit Listener(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++accepted;
        conns_.emplace_back([this, c] {
          serve_(c);
          ::close(c);
        });
      }
    });
  }
  ~Listener() {
    thread_.request_stop();
    thread_.join();
    conns_.clear();
    ::close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> accepted{0};

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::vector<std::jthread> conns_;
  std::jthread thread_;
};

std::string ReadHead(int fd) {
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) head.push_back(c);
  return head;
}

void Send(int fd, std::string_view s) { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// Reads from a connection until `n` bytes arrived, polling its socket.
std::string ReadN(Conn& c, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    auto r = c.Read(std::span<char>(buf, std::min(sizeof buf, n - out.size())));
    if (!r || r->Eof) break;
    if (r->Wants != IoStep::Want::kNone) {
      pollfd p{c.Fd(), POLLIN, 0};
      ::poll(&p, 1, 5000);
      continue;
    }
    out.append(buf, r->N);
  }
  return out;
}

url::URL U(std::string_view s) { return *url::Parse(s); }

TEST(NewDialer, TakesAddressAndCredentialsFromTheProxySetting) {
  struct Case {
    std::string setting, addr, log, auth;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", "", "", ""},
           {"http://proxy.internal:3128", "proxy.internal:3128", "proxy.internal:3128", ""},
           // Credentials in their decoded form; the password has a percent-escaped "%".
           {"http://us%40er:p%25ss@127.0.0.1:3128", "127.0.0.1:3128", "127.0.0.1:3128",
            "Basic dXNAZXI6cCVzcw=="},
           {"http://user@127.0.0.1:3128", "127.0.0.1:3128", "127.0.0.1:3128", "Basic dXNlcjo="},
           // Not a URL with a host: the setting is the address, and the log never shows a user.
           {"127.0.0.1:3128", "127.0.0.1:3128", "127.0.0.1:3128", ""},
           {"http://user:pa%zz@127.0.0.1:3128", "http://user:pa%zz@127.0.0.1:3128",
            "http://127.0.0.1:3128", ""},
       }) {
    SCOPED_TRACE(c.setting);
    ProxyDialer d = NewDialer(c.setting, nullptr);
    EXPECT_EQ(d.ProxyAddr(), c.addr);
    EXPECT_EQ(d.ProxyForLog(), c.log);
    EXPECT_EQ(d.ProxyAuth(), c.auth);
  }
}

TEST(ProxyDialer, RefusesOtherSchemesBeforeAnyNetworkActivity) {
  Listener l([](int) {});
  ProxyDialer d = NewDialer("", nullptr);
  for (std::string scheme : {"grpc", "TLS", "http"}) {
    url::URL u;
    u.Scheme = scheme;
    u.Host = l.Addr();
    auto conn = d.Dial(Background(), u);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Message(),
              "invalid scheme " + scheme + " for dialing: " + scheme + "://" + l.Addr());
  }
  EXPECT_EQ(l.accepted, 0);
}

TEST(ProxyDialer, ReportsDialFailures) {
  ProxyDialer no_port = NewDialer("http://127.0.0.1", nullptr);
  auto conn = no_port.Dial(Background(), U("tcp://127.0.0.1:1"));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(),
            "error creating tcp connection: address 127.0.0.1: missing port in address");

  auto refused = NewDialer("", nullptr).Dial(Background(), U("tcp://127.0.0.1:1"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), StartsWith("error creating tcp connection: dial tcp"));
}

TEST(ProxyDialer, DialsDirectlyWithoutProxyAndLogs) {
  Listener l([](int fd) { Send(fd, "hello"); });
  std::vector<std::string> lines;
  ProxyDialer d = NewDialer("", [&](std::string_view msg, mvlog::Args pairs) {
    std::string line(msg);
    for (const auto& v : pairs) line += " " + mvlog::Text(v);
    lines.push_back(line);
  });
  auto conn = d.Dial(Background(), U("tcp://" + l.Addr()));
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(ReadN(**conn, 5), "hello");
  EXPECT_THAT(lines, ::testing::ElementsAre("Connecting to broker host " + l.Addr(),
                                            "Keep alive is enabled host " + l.Addr()));
}

TEST(HTTPConnect, RefusedTunnelFailsWithTheStatusAndSendsCredentials) {
  std::string seen;
  std::mutex mu;
  for (int code : {407, 403}) {
    SCOPED_TRACE(code);
    Listener proxy([&, code](int fd) {
      std::string head = ReadHead(fd);
      {
        std::lock_guard lock(mu);
        seen = head;
      }
      Send(fd, "HTTP/1.1 " + std::to_string(code) + " No\r\nContent-Length: 100\r\n\r\n");
    });
    std::vector<std::string> logged;
    ProxyDialer d =
        NewDialer("http://agent:s3cret@" + proxy.Addr(), [&](std::string_view m, mvlog::Args a) {
          std::string line(m);
          for (const auto& v : a) line += " " + mvlog::Text(v);
          logged.push_back(line);
        });
    auto conn = d.Dial(Background(), U("tls://broker.example:443"));
    ASSERT_FALSE(conn);
    EXPECT_EQ(
        conn.error().Message(),
        "http connect failed: unexpected status code during HTTP CONNECT: " + std::to_string(code));
    std::lock_guard lock(mu);
    EXPECT_EQ(seen,
              "CONNECT broker.example:443 HTTP/1.1\r\nHost: broker.example:443\r\n"
              "Proxy-Authorization: Basic YWdlbnQ6czNjcmV0\r\n\r\n");
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged[0],
              "Connecting to broker via proxy host broker.example:443 proxy " + proxy.Addr());
  }
}

TEST(HTTPConnect, BoundsTheReplyHeadAndKeepsBytesAfterIt) {
  Listener endless([](int fd) {
    ReadHead(fd);
    Send(fd, "HTTP/1.1 200 OK\r\n");
    const std::string line = "X-Pad: " + std::string(1000, 'a') + "\r\n";
    for (int i = 0; i < 20; ++i) Send(fd, line);
    Send(fd, "\r\n");
  });
  auto conn = NewDialer(endless.Addr(), nullptr).Dial(Background(), U("tcp://127.0.0.1:9"));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(),
            "http connect failed: reading request from conn: proxy reply header exceeds 16384 "
            "bytes");

  // The reply and the target's first bytes in one write: the bytes are the tunnel's first.
  Listener coalesced([](int fd) {
    ReadHead(fd);
    Send(fd, "HTTP/1.1 200 Connection established\r\n\r\nfirst bytes");
    char c;
    if (::read(fd, &c, 1) == 1) Send(fd, std::string(1, c) + " echoed");
  });
  auto tunnel = NewDialer(coalesced.Addr(), nullptr).Dial(Background(), U("tcp://127.0.0.1:9"));
  ASSERT_TRUE(tunnel) << tunnel.error().Message();
  EXPECT_EQ(ReadN(**tunnel, 11), "first bytes");
  ASSERT_TRUE((*tunnel)->Write("x"));
  EXPECT_EQ(ReadN(**tunnel, 8), "x echoed");
}

TEST(ProxyDialer, DialEndsWhenTheContextEnds) {
  Listener silent([](int fd) {
    char c;
    while (::read(fd, &c, 1) == 1) {
    }
  });
  auto [ctx, cancel] = WithTimeout(Background(), 200ms);
  const auto start = SteadyClock::now();
  auto conn = NewDialer(silent.Addr(), nullptr).Dial(ctx, U("tcp://127.0.0.1:9"));
  cancel();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(kDeadlineExceeded)) << conn.error().Message();
  EXPECT_LT(SteadyClock::now() - start, 10s);
}

// A loopback port whose accept queue is full: the kernel drops every further connection attempt,
// so a connect to it gets no answer at all (as to an address that swallows packets).
class FullBacklog {
 public:
  FullBacklog() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    // One connection that is never accepted fills a queue of length 0; a listening socket's
    // TCP_INFO tells the queue's length (unacked) and its limit (sacked).
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    const auto until = SteadyClock::now() + 30s;
    for (;;) {
      tcp_info info{};
      socklen_t n = sizeof info;
      if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &n) != 0) std::abort();
      if (info.tcpi_unacked > info.tcpi_sacked) break;
      if (SteadyClock::now() > until) std::abort();
      std::this_thread::sleep_for(1ms);
    }
  }
  ~FullBacklog() {
    ::close(filler_);
    ::close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

// Each step of a dial ends within its own bound even when the dial's context never ends: a
// connect nobody answers, a proxy that takes CONNECT and never replies, and a broker that accepts
// and never speaks TLS.
TEST(ProxyDialer, EachStepEndsWithinItsBound) {
  FullBacklog unanswered;
  fakes::HostilePeer mute_proxy({.Default = fakes::Hostility::kNeverAnswer});
  fakes::HostilePeer mute_broker({.Default = fakes::Hostility::kNeverRead});
  const std::string mute_broker_addr = "127.0.0.1:" + std::to_string(mute_broker.Port());
  constexpr auto kLong = std::chrono::nanoseconds(10min);
  struct Case {
    std::string name, proxy, target;
    DialerOptions options;
    std::string error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"connect",
            "",
            "tcp://" + unanswered.Addr(),
            {.ConnectTimeout = 200ms, .TunnelTimeout = kLong, .HandshakeTimeout = kLong},
            "error creating tcp connection: dial tcp " + unanswered.Addr() +
                " did not finish within 200ms: context deadline exceeded"},
           {"connect through a proxy",
            unanswered.Addr(),
            "tcp://127.0.0.1:9",
            {.ConnectTimeout = 200ms, .TunnelTimeout = kLong, .HandshakeTimeout = kLong},
            "error creating tcp connection: dial tcp " + unanswered.Addr() +
                " did not finish within 200ms: context deadline exceeded"},
           {"tunnel",
            "127.0.0.1:" + std::to_string(mute_proxy.Port()),
            "tls://127.0.0.1:9",
            {.ConnectTimeout = kLong, .TunnelTimeout = 200ms, .HandshakeTimeout = kLong},
            "http connect failed: proxy CONNECT did not finish within 200ms: reading request from "
            "conn: context deadline exceeded"},
           {"tls",
            "",
            "tls://" + mute_broker_addr,
            {.ConnectTimeout = kLong, .TunnelTimeout = kLong, .HandshakeTimeout = 200ms},
            "upgrade to tls failed: failed to perform tls handshake: tls handshake did not finish "
            "within 200ms: context deadline exceeded"},
       }) {
    SCOPED_TRACE(c.name);
    auto conn = NewDialer(c.proxy, nullptr, "", c.options).Dial(Background(), U(c.target));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Message(), c.error);
    EXPECT_TRUE(conn.error().Is(kDeadlineExceeded));
  }
  EXPECT_EQ(mute_proxy.Requests().size(), 1u);
  EXPECT_EQ(mute_broker.Connections(), 1u);
}

// A TLS server on loopback that echoes what it reads.
void ServeTLSEcho(int fd, const std::string& cert, const std::string& key) {
  auto tls = ServerTLS(Background(), NewTCPConn(::dup(fd)), cert, key);
  if (!tls) return;
  std::string got = ReadN(**tls, 4);
  for (size_t off = 0; off < got.size();) {
    auto w = (*tls)->Write(std::string_view(got).substr(off));
    if (!w) return;
    off += w->N;
  }
  while ((*tls)->Pending()) {
    if (!(*tls)->Flush()) return;
  }
  ReadN(**tls, 1);  // until the client goes
}

TEST(ProxyDialer, UpgradesToTLSAndVerifiesTheBrokerName) {
  auto cert = fakes::MakeTempTestCert("zvk-broker-tls");
  ASSERT_TRUE(cert) << cert.error().Message();
  Listener broker([&](int fd) { ServeTLSEcho(fd, cert->CertFile, cert->KeyFile); });
  const std::string port = broker.Addr().substr(broker.Addr().rfind(':') + 1);

  auto ok = NewDialer("", nullptr, cert->CertFile).Dial(Background(), U("tls://localhost:" + port));
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_TRUE((*ok)->Write("ping"));
  EXPECT_EQ(ReadN(**ok, 4), "ping");
  (void)(*ok)->Close();

  // A certificate for another name: generated with openssl for "other.example".
  fakes::TempDir dir;
  const std::string other_cert = dir.path() + "/other.pem", other_key = dir.path() + "/other.key";
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "
      "/CN=other.example -addext subjectAltName=DNS:other.example -keyout " +
      other_key + " -out " + other_cert + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Listener other([&](int fd) { ServeTLSEcho(fd, other_cert, other_key); });
  auto bad = NewDialer("", nullptr, other_cert).Dial(Background(), U("tls://" + other.Addr()));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(),
              StartsWith("upgrade to tls failed: failed to perform tls handshake: tls: failed to "
                         "verify certificate:"));

  // Not trusted at all: the system roots do not know the test certificate.
  auto untrusted = NewDialer("", nullptr).Dial(Background(), U("tls://localhost:" + port));
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().Message(),
              HasSubstr("failed to perform tls handshake: tls: failed to verify certificate"));
  std::filesystem::remove_all(cert->Dir);
}

TEST(RelayListener, HandsOverOnceAndRefusesAfterClose) {
  RelayListener l;
  EXPECT_THAT(l.String(), StartsWith("pre-dialed:0x"));

  // Nobody accepts: the hand-over gives up after its wait.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto unaccepted = l.RelayConnection(NewTCPConn(sv[0]));
  ASSERT_FALSE(unaccepted);
  EXPECT_TRUE(unaccepted.error().Is(ErrFailedToAccept));
  ::close(sv[1]);

  // Accepted: the hand-over returns once the connection is finished.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::atomic<bool> relayed{false};
  std::jthread relay([&] {
    EXPECT_TRUE(l.RelayConnection(NewTCPConn(sv[0])));
    relayed = true;
  });
  auto conn = l.Accept();
  ASSERT_TRUE(conn);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(relayed);
  ::close(sv[1]);  // the peer goes: the read sees the end
  char buf[8];
  auto r = (*conn)->Read(buf);
  while (r && r->Wants != IoStep::Want::kNone) {
    pollfd p{(*conn)->Fd(), POLLIN, 0};
    ::poll(&p, 1, 1000);
    r = (*conn)->Read(buf);
  }
  ASSERT_TRUE(r && r->Eof);
  relay.join();
  EXPECT_TRUE(relayed);
  (void)(*conn)->Close();

  ASSERT_TRUE(l.Close());
  auto again = l.Close();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrNetClosing));
  EXPECT_TRUE(l.Accept().error().Is(kErrNetClosing));
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const auto start = SteadyClock::now();
  auto late = l.RelayConnection(NewTCPConn(sv[0]));
  EXPECT_LT(SteadyClock::now() - start, 5s);  // at once, not after a wait for a connection
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(kErrNetClosing));
  ::close(sv[1]);
}

// The gRPC side closes its end while the connection's peer reads nothing and every buffer on the
// way is full: the pump gives the rest its linger and then ends, so that the link is redialled.
TEST(Pump, EndsWhenTheLocalEndClosesAndThePeerReadsNothing) {
  int conn_pair[2], local_pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, conn_pair), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, local_pair), 0);
  const std::string block(65536, 'x');
  auto fill = [&](int fd) {
    while (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
  };
  fill(conn_pair[0]);   // the peer (conn_pair[1]) never reads: the connection takes nothing more
  fill(local_pair[1]);  // what gRPC wrote last, more than the pump can hold
  ::close(local_pair[1]);

  auto conn = NewTCPConn(conn_pair[0]);
  auto [stop, cancel] = WithCancel(Background());
  auto [done, finish] = WithCancel(Background());
  std::jthread pump([&, stop = stop, finish = finish] {
    Pump(*conn, local_pair[0], stop, 200ms);
    finish();
  });
  const bool ended = done.WaitFor(60s);
  cancel();  // a pump that never ends on its own is stopped, so that the test can end
  pump.join();
  EXPECT_TRUE(ended) << "the pump kept waiting for a peer that reads nothing";
  ::close(local_pair[0]);
  ::close(conn_pair[1]);
}

TEST(ReconnecterAction, Text) {
  EXPECT_EQ(String(ReconnecterAction::kBackoff), "backoff");
  EXPECT_EQ(String(ReconnecterAction::kRetry), "retry");
  EXPECT_EQ(String(ReconnecterAction::kExit), "exit");
  EXPECT_EQ(String(static_cast<ReconnecterAction>(7)), "ReconnecterAction(7)");
}

// A redial loop whose waits are recorded instead of slept.
struct Loop {
  std::vector<std::chrono::nanoseconds> waits;
  double random = 0.999;
  std::function<Result<std::shared_ptr<Conn>>(int attempt)> dial;
  std::function<Result<void>(Reconnecter&)> relay = [](Reconnecter&) { return Result<void>{}; };
  int attempts = 0;

  void Run(int max_attempts) {
    auto [ctx, cancel] = WithCancel(Background());
    Reconnecter* self = nullptr;
    Reconnecter r(
        U("tcp://127.0.0.1:1"),
        [&](const Context&, const url::URL&) {
          if (++attempts >= max_attempts) cancel();
          return dial(attempts);
        },
        [&](std::shared_ptr<Conn>) { return relay(*self); }, ReconnecterAction::kRetry, 1s,
        telemetry::Telemetry(),
        {.Sleep =
             [&](const Context&, std::chrono::nanoseconds d) {
               waits.push_back(d);
               return true;
             },
         .Random = [&] { return random; }});
    self = &r;
    r.Run(ctx);
  }
};

Result<std::shared_ptr<Conn>> Refused(int) { return Fail(Error("refused")); }

std::shared_ptr<Conn> Dummy() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  ::close(sv[1]);
  return NewTCPConn(sv[0]);
}

TEST(Reconnecter, BacksOffDoublingUpToTheLongestWaitWithJitter) {
  Loop loop;
  loop.dial = Refused;
  loop.Run(11);
  // The first dial is immediate; each failure waits the delay plus less than max(delay/10, 3s).
  const std::vector<int64_t> delays = {1, 2, 4, 8, 16, 32, 64, 128, 128, 128};
  ASSERT_EQ(loop.waits.size(), delays.size());
  for (size_t i = 0; i < delays.size(); ++i) {
    SCOPED_TRACE(i);
    const std::chrono::nanoseconds delay = std::chrono::seconds(delays[i]);
    const auto span = std::max<std::chrono::nanoseconds>(delay / 10, 3s);
    EXPECT_GE(loop.waits[i], delay);
    EXPECT_LT(loop.waits[i], delay + span);
    EXPECT_GT(loop.waits[i], delay + span * 0.99);
  }
}

TEST(Reconnecter, BrokerVerdictsSteerTheNextDial) {
  // A connection on which the broker reported success: redial at once, then back off from 1 s.
  Loop ok;
  ok.random = 0;
  ok.dial = [](int attempt) -> Result<std::shared_ptr<Conn>> {
    if (attempt <= 3) return Fail(Error("refused"));
    return Dummy();
  };
  ok.relay = [&ok](Reconnecter& r) {
    if (ok.attempts == 4) r.OnNextDisconnect(ReconnecterAction::kRetry);
    return Result<void>{};
  };
  ok.Run(7);
  // 3 failures (1, 2, 4), the connection with the success verdict (no wait after it), then
  // connections without a verdict: the delay starts again from 1 s.
  EXPECT_THAT(ok.waits, ::testing::ElementsAre(1s, 2s, 4s, 1s, 2s));

  // Permission denied ends the loop once the connection is over.
  Loop denied;
  denied.dial = [](int) -> Result<std::shared_ptr<Conn>> { return Dummy(); };
  denied.relay = [](Reconnecter& r) {
    r.OnNextDisconnect(ReconnecterAction::kExit);
    return Result<void>{};
  };
  denied.Run(100);
  EXPECT_EQ(denied.attempts, 1);

  // A hand-over the server missed is dialled again with the back-off; a closed listener ends
  // the loop.
  Loop missed;
  missed.random = 0;
  missed.dial = [](int) -> Result<std::shared_ptr<Conn>> { return Dummy(); };
  missed.relay = [](Reconnecter&) -> Result<void> { return Fail(ErrFailedToAccept); };
  missed.Run(4);
  EXPECT_EQ(missed.attempts, 4);
  EXPECT_THAT(missed.waits, ::testing::ElementsAre(1s, 2s, 4s));

  Loop closed;
  closed.dial = [](int) -> Result<std::shared_ptr<Conn>> { return Dummy(); };
  closed.relay = [](Reconnecter&) -> Result<void> { return Fail(kErrNetClosing); };
  closed.Run(100);
  EXPECT_EQ(closed.attempts, 1);
  EXPECT_TRUE(closed.waits.empty());
}

}  // namespace
}  // namespace zvk::rpc::net
