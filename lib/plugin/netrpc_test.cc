/*
 * Exercises the broker, the RPC client and server, and the Unix listener over real sockets, with
 * threads playing the second party where a call would block. Sessions come from a socketpair,
 * listeners from private directories that are removed again. Declaration order matters in the
 * threaded tests: a jthread joins before the objects declared above it go away, so its work must
 * be able to end by then. One test waits out the full accept timeout, and one is skipped unless
 * run as root.
 */
#include "lib/plugin/netrpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "lib/plugin/unix_socket.h"

namespace zvk::plugin {
namespace {

using ::testing::StartsWith;

// Two ends of one multiplexed connection.
struct SessionPair {
  SessionPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The two ends take opposite roles, so either one can open streams that the other accepts.
    client = *braidline::Client(braidline::NewFdConn(fds[0]));
    server = *braidline::Server(braidline::NewFdConn(fds[1]));
  }
  ~SessionPair() {
    (void)client->Close();
    (void)server->Close();
  }
  std::shared_ptr<braidline::Session> client, server;
};

TEST(MuxBroker, DialMeetsAcceptAndIdsCount) {
  SessionPair p;
  MuxBroker host(p.client), plugin(p.server);
  // This thread is joined before the session pair is destroyed, and Run returns only when its
  // session ends. That is why the test closes both sessions itself at the end.
  std::jthread run([&] { plugin.Run(); });
  EXPECT_EQ(plugin.NextId(), 1u);
  EXPECT_EQ(plugin.NextId(), 2u);
  EXPECT_EQ(host.NextId(), 1u) << "each side counts on its own";

  // Dial waits for the acknowledgement that Accept sends, so the two have to run at the same time.
  auto accepted = std::async(std::launch::async, [&] { return plugin.Accept(2); });
  auto dialed = host.Dial(2);
  ASSERT_TRUE(dialed) << dialed.error().Message();
  auto a = accepted.get();
  ASSERT_TRUE(a);
  ASSERT_FALSE((*dialed)->Write(std::string_view("ping")).err);
  std::array<char, 4> buf{};
  EXPECT_EQ((*a)->Read(buf).n, 4u);
  (void)p.client->Close();
  (void)p.server->Close();
}

TEST(MuxBroker, DialFailsOnABadAck) {
  SessionPair p;
  MuxBroker host(p.client);
  // Plays the accepting side by hand: it reads the four identifier bytes and acknowledges a
  // different number.
  std::jthread peer([&] {
    auto s = p.server->AcceptStream();
    if (!s) return;
    std::array<char, 4> id{};
    size_t got = 0;
    // A stream read may return fewer bytes than asked for, so the identifier is gathered piece by
    // piece.
    while (got < 4) {
      auto r = (*s)->Read(std::span<char>(id).subspan(got));
      got += r.n;
      if (r.err) return;
    }
    // The lowest byte comes first: 7, 0, 0, 0 reads as 7, while the opposite order would give
    // 117440512 and another message.
    const std::array<char, 4> seven = {7, 0, 0, 0};
    (void)(*s)->Write(seven);
  });
  auto d = host.Dial(3);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "bad ack: 7 (expected 3)");
}

TEST(MuxBroker, AcceptTimesOut) {
  SessionPair p;
  MuxBroker plugin(p.server);
  const auto start = std::chrono::steady_clock::now();
  // Nobody dials 9 and Run is not started, so the wait lasts the whole kTimeout of 5 s. The check
  // below allows 100 ms less.
  auto a = plugin.Accept(9);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "timeout waiting for accept");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
}

// An output pipe that stays silent: Read blocks until Close and then returns 0, which copyStream
// takes as the end. Returning 0 at once would end the copies while the connection is still in use.
class Idle : public runner::Reader {
 public:
  Result<size_t> Read(std::span<char>) override {
    done_.Wait();
    return 0;
  }
  void Close() override { done_.Raise(); }

 private:
  Event done_;
};

TEST(RPCServer, QuitTwiceRaisesDoneOnceAndCloseReturnsTheQuitResult) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto done = std::make_shared<Event>();
  // The one_host flag is left false and Serve is not called, so only a quit request can raise the
  // done signal here.
  RPCServer server({}, std::make_shared<Idle>(), std::make_shared<Idle>(), done);
  std::jthread serving([&] { server.ServeConn(braidline::NewFdConn(fds[1])); });
  auto client = NewRPCClient(braidline::NewFdConn(fds[0]), {});
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Ping());
  // The client's own plugin set is empty, so this fails on the host side before any request is
  // sent.
  auto d = (*client)->Dispense("x");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "unknown plugin type: x");
  EXPECT_FALSE(done->Raised());
  EXPECT_TRUE((*client)->Close());
  EXPECT_TRUE(done->WaitFor(std::chrono::seconds(5)));
  // The control client is already closed, so the quit call fails with kErrShutdown and Close
  // cannot report success.
  auto again = (*client)->Close();
  ASSERT_FALSE(again) << "the second quit finds the connection gone";
}

TEST(Listener, SocketPlacesAndCleanup) {
  // Without a directory: a fresh private one, removed with the socket.
  auto l = serverListener_unix({});
  ASSERT_TRUE(l) << l.error().Message();
  const std::filesystem::path sock((*l)->Address());
  EXPECT_THAT(sock.filename().string(), StartsWith("plugin"));
  EXPECT_EQ(std::filesystem::status(sock.parent_path()).permissions(),
            std::filesystem::perms::owner_all);
  ASSERT_TRUE((*l)->Close());
  EXPECT_FALSE(std::filesystem::exists(sock.parent_path()));

  // With PLUGIN_UNIX_SOCKET_DIR: there, and the directory stays.
  auto dir = MakePrivateDir("", "plugin-test");
  ASSERT_TRUE(dir);
  auto in = serverListener_unix({.socketDir = *dir});
  ASSERT_TRUE(in);
  EXPECT_EQ(std::filesystem::path((*in)->Address()).parent_path(), *dir);
  // Dropping the listener without calling Close has to remove its socket file as well.
  in->reset();
  EXPECT_TRUE(std::filesystem::is_empty(*dir)) << "the socket file is gone";

  auto bad = serverListener_unix({.Group = "no-such-group-here", .socketDir = *dir});
  ASSERT_FALSE(bad);
  // Searching backwards from position 0 is a prefix test; the system's own error text after it is
  // left open.
  EXPECT_EQ(bad.error().Message().rfind("failed to find gid from \"no-such-group-here\": ", 0), 0u)
      << bad.error().Message();
  EXPECT_TRUE(std::filesystem::is_empty(*dir));
  std::filesystem::remove_all(*dir);
}

TEST(Listener, PrivateDirectoryFailureNamesTheDirectoryAndItsVariable) {
  const char* old = std::getenv("TMPDIR");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ASSERT_EQ(::setenv("TMPDIR", "/nonexistent/zvk-tmp", 1), 0);
  // All three calls run before TMPDIR is put back, and the assertions come after that, so a
  // failing one cannot leave the variable changed for later tests.
  auto from_env = MakePrivateDir("", "plugin-dir");
  auto listener = serverListener_unix({});
  auto given = MakePrivateDir("/nonexistent/given", "plugin-dir");
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_FALSE(from_env);
  EXPECT_EQ(from_env.error().Message(),
            "failed creating a private directory in \"/nonexistent/zvk-tmp\" (TMPDIR): mkdtemp: "
            "No such file or directory");
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().Message(), from_env.error().Message());
  // A directory passed by the caller did not come from the environment, so its message names no
  // variable.
  ASSERT_FALSE(given);
  EXPECT_EQ(given.error().Message(),
            "failed creating a private directory in \"/nonexistent/given\": mkdtemp: No such "
            "file or directory");
}

TEST(Listener, RefusesPeersOfOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto dir = MakePrivateDir("", "plugin-test");
  ASSERT_TRUE(dir);
  ::chmod(dir->c_str(), 0777);
  // The directory was opened to everyone above and the socket is opened below, so the other user
  // can connect and the refusal has to come from the listener, not from file permissions.
  auto l = serverListener_unix({.socketDir = *dir});
  ASSERT_TRUE(l);
  const std::string path = (*l)->Address();
  ::chmod(path.c_str(), 0777);

  // Another user connects and waits to be dropped; then this user connects.
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  pid_t child = ::fork();
  // The group is changed first, since setgid would be refused once setuid has given up root. The
  // exit codes tell the failing step: 2 for the identity, 3 for the connect, 4 for a read that did
  // not see the end.
  if (child == 0) {
    // Plain system calls only: the parent has other threads.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) _exit(3);
    char b;
    _exit(::read(fd, &b, 1) == 0 ? 0 : 4);  // the listener closed it
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child has exited by now, so its connection was already dealt with; a zero wait just looks
  // whether Accept returned it.
  EXPECT_EQ(accepted.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the refused peer never comes out of Accept";
  auto own = Dial({"unix", path});
  ASSERT_TRUE(own);
  ASSERT_TRUE(accepted.get());
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  (void)(*l)->Close();
  std::filesystem::remove_all(*dir);
}

}  // namespace
}  // namespace zvk::plugin
