/*
 * Tests both muxers against each other over a real Unix socket in one process. Each test builds a
 * connected pair, registers listeners and knocks, then opens streams from the opposite end and
 * checks by content or error text where they arrive. The order of knock and dial matters, since it
 * decides the routing.
 */
#include "lib/plugin/grpc_mux.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/plugin/conn_testing.h"
#include "lib/plugin/unix_socket.h"

namespace zvk::plugin {
namespace {

using conntest::ReadN;

void Send(braidline::Conn& c, std::string_view text) {
  EXPECT_FALSE(c.Write(std::span<const char>(text.data(), text.size())).err);
}

struct Muxers {
  mvlog::LoggerPtr logger = mvlog::New({.Level = mvlog::Level::kOff});
  std::shared_ptr<GRPCServerMuxer> server;
  std::shared_ptr<GRPCClientMuxer> client;
  Muxers() {
    auto l = serverListener_unix(UnixSocketConfig{});
    EXPECT_TRUE(l.has_value());
    // The server muxer's thread is what accepts the connection dialled next, so both ends can be
    // set up from a single thread.
    server = NewGRPCServerMuxer(logger, *l);
    auto c = NewGRPCClientMuxer(logger, runner::NetAddr{"unix", (*l)->Address()});
    EXPECT_TRUE(c.has_value());
    client = *c;
  }
};

TEST(GRPCServerMuxer, KnockedStreamGoesToItsListenerTheNextToTheMainConnection) {
  Muxers m;
  auto [done, cancel] = WithCancel(Background());
  auto l3 = m.server->Listener(3, done);
  ASSERT_TRUE(l3.has_value());
  // The knock is queued before either stream is dialled, so the first stream accepted is paired
  // with identifier 3 and the second finds no knock.
  ASSERT_TRUE(m.server->AcceptKnock(3).has_value());
  auto s1 = m.client->Dial();
  auto s2 = m.client->Dial();
  ASSERT_TRUE(s1 && s2);
  Send(**s1, "one");
  Send(**s2, "two");

  std::string main_text;
  // The main accept needs its own thread: it blocks on handing "one" to the brokered listener
  // until the Accept below takes it, and only then goes on to "two".
  std::thread main([&] {
    auto c = m.server->Accept();
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    main_text = ReadN(**c, 3);
  });
  auto b = (*l3)->Accept();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(ReadN(**b, 3), "one");
  main.join();
  EXPECT_EQ(main_text, "two");
  cancel();
  EXPECT_FALSE((*l3)->Accept().has_value());
}

TEST(GRPCServerMuxer, KnockWithoutListenerFailsTheMainAccept) {
  Muxers m;
  ASSERT_TRUE(m.server->AcceptKnock(4).has_value());
  auto s = m.client->Dial();
  ASSERT_TRUE(s.has_value());
  // The stream is accepted, the pending knock for 4 finds no listener, and so the error comes out
  // of the main accept.
  auto c = m.server->Accept();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "received knock on ID 4 that doesn't have a listener");
}

TEST(GRPCClientMuxer, ListenerTakesOneStreamPerKnock) {
  Muxers m;
  EXPECT_EQ(m.client->AcceptKnock(7).error().Message(), "no listener for id 7");

  auto [ended, end] = WithCancel(Background());
  // The context ends before the listener is made, so Accept reports EOF without any knock or
  // stream.
  end();
  auto closed = m.client->Listener(8, ended);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ((*closed)->Accept().error().Message(), "EOF");

  auto [done, cancel] = WithCancel(Background());
  auto l = m.client->Listener(9, done);
  ASSERT_TRUE(l.has_value());
  // This leaves the single permit that the Accept below uses up. Once cancel has run, no permit is
  // left and the second Accept fails.
  ASSERT_TRUE(m.client->AcceptKnock(9).has_value());
  auto s = m.server->Dial();
  ASSERT_TRUE(s.has_value());
  Send(**s, "hi");
  auto c = (*l)->Accept();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(ReadN(**c, 2), "hi");
  cancel();
  EXPECT_FALSE((*l)->Accept().has_value());  // ends with its done signal
}

}  // namespace
}  // namespace zvk::plugin
