#include "lib/plugin/tls_conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "lib/braidline/conn.h"
#include "lib/plugin/conn_testing.h"
#include "lib/plugin/handshake.h"

namespace zvk::plugin {
namespace {

using conntest::ReadN;
using ::testing::HasSubstr;

// A generous upper bound for what normally takes milliseconds.
constexpr auto kBound = std::chrono::seconds(20);

struct Pair {
  std::shared_ptr<braidline::Conn> a, b;
};

Pair SocketPair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {braidline::NewFdConn(sv[0]), braidline::NewFdConn(sv[1])};
}

// The two ends' configurations of mutual TLS, as automatic mutual TLS makes them.
struct MutualTLS {
  TLSConfig client, server;
};

MutualTLS MakeMutualTLS() {
  auto c = generateCert();
  auto s = generateCert();
  EXPECT_TRUE(c && s);
  return {.client = {.CertPEM = c->CertPEM,
                     .KeyPEM = c->KeyPEM,
                     .RootCAs = {s->CertDER},
                     .ServerName = "localhost"},
          .server = {.CertPEM = s->CertPEM,
                     .KeyPEM = s->KeyPEM,
                     .ClientCAs = {c->CertDER},
                     .RequireClientCert = true}};
}

// Both ends of a fresh connection read and write at once, each from two tasks as a session's
// reader and writer do, many times over: every exchange completes. An OpenSSL call of one task
// that consumes input the other task waits for must wake that task.
TEST(TLSConn, ReaderAndWriterOfFreshConnectionsExchangeAtOnce) {
  const MutualTLS tls = MakeMutualTLS();
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    // Small messages meet the handshake's end; large ones fill the socket both ways.
    const size_t size = round % 3 == 2 ? 512 * 1024 : 100;
    const std::string to_server(size, static_cast<char>('a' + round % 26));
    const std::string to_client(size, static_cast<char>('A' + round % 26));
    Pair p = SocketPair();
    auto server_end = std::async(std::launch::async, [&] { return TLSServer(p.b, tls.server); });
    auto client = TLSClient(p.a, tls.client);
    ASSERT_EQ(server_end.wait_for(kBound), std::future_status::ready) << "handshake stalled";
    auto server = server_end.get();
    ASSERT_TRUE(client) << client.error().Message();
    ASSERT_TRUE(server) << server.error().Message();

    auto write = [](std::shared_ptr<braidline::Conn> c, const std::string& data) {
      return std::async(std::launch::async, [c, &data] { return c->Write(data).err; });
    };
    auto read = [](std::shared_ptr<braidline::Conn> c, size_t n) {
      return std::async(std::launch::async, [c, n] { return ReadN(*c, n); });
    };
    auto client_writes = write(*client, to_server);
    auto client_reads = read(*client, size);
    auto server_writes = write(*server, to_client);
    auto server_reads = read(*server, size);
    bool stalled = false;
    for (auto* f : {&client_reads, &server_reads}) {
      stalled |= f->wait_for(kBound) != std::future_status::ready;
    }
    for (auto* f : {&client_writes, &server_writes}) {
      stalled |= f->wait_for(kBound) != std::future_status::ready;
    }
    // Closing wakes whatever stalled, so that the round ends either way.
    (void)(*client)->Close();
    (void)(*server)->Close();
    ASSERT_FALSE(stalled) << "an exchange stalled";
    EXPECT_FALSE(client_writes.get());
    EXPECT_FALSE(server_writes.get());
    EXPECT_TRUE(client_reads.get() == to_client);
    EXPECT_TRUE(server_reads.get() == to_server);
  }
}

// A handshake that fails fails both ends' making of the connection, not a later read.
TEST(TLSConn, FailedHandshakeFailsBothEnds) {
  const MutualTLS tls = MakeMutualTLS();
  TLSConfig stranger = tls.client;
  stranger.RootCAs = {generateCert()->CertDER};
  Pair p = SocketPair();
  auto server = std::async(std::launch::async, [&] { return TLSServer(p.b, tls.server); });
  auto client = TLSClient(p.a, stranger);
  ASSERT_FALSE(client);
  EXPECT_THAT(client.error().Message(), HasSubstr("tls: handshake: "));
  EXPECT_THAT(client.error().Message(), HasSubstr("certificate verify failed"));
  ASSERT_EQ(server.wait_for(kBound), std::future_status::ready);
  auto s = server.get();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), HasSubstr("tls: handshake: "));
}

// A listener handing out prepared connections in turn, then waiting until closed.
class OneConnListener : public Listener {
 public:
  explicit OneConnListener(std::shared_ptr<braidline::Conn> c) { conns_.push_back(std::move(c)); }
  explicit OneConnListener(std::vector<std::shared_ptr<braidline::Conn>> c)
      : conns_(std::move(c)) {}
  Result<std::shared_ptr<braidline::Conn>> Accept() override {
    if (next_ < conns_.size()) return conns_[next_++];
    closed_.wait(false);
    return Fail(kErrListenerClosed);
  }
  Result<void> Close() override {
    closed_ = true;
    closed_.notify_all();
    return {};
  }
  std::string Network() const override { return "unix"; }
  std::string Address() const override { return "test"; }

 private:
  std::vector<std::shared_ptr<braidline::Conn>> conns_;
  size_t next_ = 0;
  std::atomic<bool> closed_{false};
};

// A stranger whose handshake fails costs only its own connection: Accept goes on to the next
// peer instead of ending the listener's serving.
TEST(TLSListener, AFailedHandshakeIsDroppedAndTheNextPeerAccepted) {
  const MutualTLS tls = MakeMutualTLS();
  TLSConfig stranger = tls.client;  // a client certificate the server does not trust
  auto other = generateCert();
  ASSERT_TRUE(other);
  stranger.CertPEM = other->CertPEM;
  stranger.KeyPEM = other->KeyPEM;
  Pair bad = SocketPair(), good = SocketPair();
  auto l = TLSListener(std::make_shared<OneConnListener>(
                           std::vector<std::shared_ptr<braidline::Conn>>{bad.b, good.b}),
                       std::make_shared<TLSConfig>(tls.server));
  auto accepted = std::async(std::launch::async, [&] { return l->Accept(); });
  auto refused = std::async(std::launch::async, [&] { return TLSClient(bad.a, stranger); });
  ASSERT_EQ(refused.wait_for(kBound), std::future_status::ready);
  (void)refused.get();
  (void)bad.a->Close();
  auto client = TLSClient(good.a, tls.client);
  ASSERT_TRUE(client) << client.error().Message();
  ASSERT_EQ(accepted.wait_for(kBound), std::future_status::ready);
  auto c = accepted.get();
  ASSERT_TRUE(c) << c.error().Message();
  const std::string ping = "ping";
  ASSERT_FALSE((*client)->Write(ping).err);
  EXPECT_EQ(ReadN(**c, 4), "ping");
  (void)l->Close();
}

// Closing the listener ends Accept even while a peer that never speaks holds its handshake.
TEST(TLSListener, CloseEndsAHandshakeInProgress) {
  const MutualTLS tls = MakeMutualTLS();
  Pair p = SocketPair();  // p.a stays silent
  auto l =
      TLSListener(std::make_shared<OneConnListener>(p.b), std::make_shared<TLSConfig>(tls.server));
  auto accepted = std::async(std::launch::async, [&] { return l->Accept(); });
  ASSERT_TRUE(l->Close());
  ASSERT_EQ(accepted.wait_for(kBound), std::future_status::ready);
  auto c = accepted.get();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(kErrListenerClosed)) << c.error().Message();
}

}  // namespace
}  // namespace zvk::plugin
