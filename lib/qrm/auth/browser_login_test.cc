#include "lib/qrm/auth/browser_login.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "test/fakes/qrm_platform.h"
#include "test/fakes/raw_http.h"
#include "test/fakes/scoped_env.h"

namespace zvk::qrm::auth {
namespace {

// A port on 127.0.0.1 that was free a moment ago.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool CanConnect(in_addr addr, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr = addr;
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

in_addr Loopback() {
  in_addr a{};
  a.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// An IPv4 address of this machine that is not a loopback address, if there is one.
std::optional<in_addr> OtherAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<in_addr> out;
  for (ifaddrs* i = list; i && !out; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    in_addr a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
    if ((ntohl(a.s_addr) >> 24) != 127) out = a;
  }
  ::freeifaddrs(list);
  return out;
}

class BrowserLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = fakes::QRMPlatform::Start();
    ASSERT_TRUE(p);
    platform_ = std::move(*p);
    port_ = FreePort();
    cfg_.ClientID = "login-client";
    cfg_.AuthURL = platform_->URL() + "/oauth2/auth";
    cfg_.TokenURL = platform_->URL() + "/oauth2/token";
    cfg_.RedirectURL = "http://localhost:" + std::to_string(port_) + "/oidc/callback";
    cfg_.Scopes = {"openid", "offline_access"};
    cfg_.Client = oauth2::NewHTTPClient(oauth2::TLSConfig{platform_->CertFile()});
    // The stand-in browser follows the authorization URL and its redirect to the callback.
    follow_.Opener = {"curl", "-sS", "-L", "--cacert", platform_->CertFile(), "-o", "/dev/null"};
    follow_.Wait = std::chrono::seconds(30);
  }

  std::unique_ptr<fakes::QRMPlatform> platform_;
  int port_ = 0;
  oauth2::Config cfg_;
  LoginOptions follow_;
};

TEST_F(BrowserLoginTest, TwoLoginsInARowGetTokens) {
  for (int i = 0; i < 2; ++i) {
    auto t = GetTokenFromBrowser(Background(), cfg_, follow_);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->AccessToken, platform_->IssuedAccessTokens().back());
    EXPECT_FALSE(t->RefreshToken.empty());
  }
  auto auth = platform_->Requests("/oauth2/auth");
  ASSERT_EQ(auth.size(), 2u);
  for (const char* want : {"response_type=code", "client_id=login-client", "access_type=offline",
                           "audience=", "scope=openid+offline_access", "state="}) {
    EXPECT_NE(auth[0].Query.find(want), std::string::npos) << want << " in " << auth[0].Query;
  }
  EXPECT_EQ(auth[0].Query.find("code_challenge"), std::string::npos);
}

TEST_F(BrowserLoginTest, WrongStateEndsInExchangeFailure) {
  platform_->SetCallbackState("not-the-state");
  auto t = GetTokenFromBrowser(Background(), cfg_, follow_);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Message().starts_with("failed to exchange code for token: "))
      << t.error().Message();
}

TEST_F(BrowserLoginTest, ListensOnLoopbackOnlyAndAnswersBadCallbacks) {
  LoginOptions idle{std::chrono::seconds(30), {"true"}};
  std::optional<in_addr> other = OtherAddress();
  bool other_reached = false;
  std::string answer;
  std::thread browser([&] {
    for (int i = 0; i < 3000 && !CanConnect(Loopback(), port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (other) other_reached = CanConnect(*other, port_);
    httplib::Client c("127.0.0.1", port_);
    if (auto res = c.Get("/oidc/callback?state=x")) answer = res->body;
  });
  auto t = GetTokenFromBrowser(Background(), cfg_, idle);
  browser.join();
  EXPECT_FALSE(other_reached);
  EXPECT_EQ(answer, "Login is not successful. You may close the browser and try again.\n");
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Message().starts_with("failed to exchange code for token: "));
}

// A request head above 1 MiB is refused with 431 and never taken for the callback; the login
// goes on waiting for a proper one.
TEST_F(BrowserLoginTest, RefusesARequestHeadAboveOneMebibyte) {
  LoginOptions idle{std::chrono::seconds(30), {"true"}};
  std::string refused, answer;
  std::thread browser([&] {
    for (int i = 0; i < 3000 && !CanConnect(Loopback(), port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Exactly one byte more than the bound, without the blank line that would end the head.
    std::string head = "GET /oidc/callback?state=x&code=y HTTP/1.1\r\nHost: localhost\r\n";
    const std::string field = "X-Pad: " + std::string(990, 'p') + "\r\n";
    while (head.size() + field.size() <= (size_t{1} << 20)) head += field;
    head += "X-Last: " + std::string((size_t{1} << 20) + 1 - head.size() - 8, 'q');
    ASSERT_EQ(head.size(), (size_t{1} << 20) + 1);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = Loopback();
    a.sin_port = htons(static_cast<uint16_t>(port_));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    for (std::string_view rest = head; !rest.empty();) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) refused.append(buf, n);
    ::close(fd);
    httplib::Client c("127.0.0.1", port_);
    if (auto res = c.Get("/oidc/callback?state=x")) answer = res->body;
  });
  auto t = GetTokenFromBrowser(Background(), cfg_, idle);
  browser.join();
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << refused;
  EXPECT_EQ(answer, "Login is not successful. You may close the browser and try again.\n");
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Message().starts_with("failed to exchange code for token: "));
}

// The 1 MiB bound holds for a whole head too, however it arrives: a complete head of 1 MiB and
// 8 KiB is refused with 431 and never taken for the callback.
TEST_F(BrowserLoginTest, RefusesACompleteHeadAboveOneMebibyte) {
  LoginOptions idle{std::chrono::seconds(30), {"true"}};
  fakes::RawAnswer refused;
  std::string answer;
  std::thread browser([&] {
    for (int i = 0; i < 3000 && !CanConnect(Loopback(), port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string head = "GET /oidc/callback?state=x&code=y HTTP/1.1\r\nHost: localhost\r\n";
    while (head.size() < (size_t{1} << 20) + 8192) head += "X-Pad: " + std::string(990, 'p') + "\r\n";
    head += "\r\n";
    fakes::RawConn conn("127.0.0.1", port_);
    (void)conn.Send(head);
    refused = conn.ReadAnswer();
    httplib::Client c("127.0.0.1", port_);
    if (auto res = c.Get("/oidc/callback?state=x")) answer = res->body;
  });
  auto t = GetTokenFromBrowser(Background(), cfg_, idle);
  browser.join();
  EXPECT_EQ(refused.Status, 431);
  EXPECT_EQ(answer, "Login is not successful. You may close the browser and try again.\n");
  ASSERT_FALSE(t);
}

// A field too large for the parser is answered 431, and a body sent to the callback (a chunked one
// with a trailer too large, here) is refused from the head with 413, unread; the listener lives
// on and answers the next client.
TEST_F(BrowserLoginTest, AnswersAFieldTooLargeWith431AndGoesOn) {
  LoginOptions idle{std::chrono::seconds(30), {"true"}};
  std::vector<int> statuses;
  std::string answer;
  std::thread browser([&] {
    for (int i = 0; i < 3000 && !CanConnect(Loopback(), port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string line = "GET /oidc/callback?state=x&code=y HTTP/1.1\r\nHost: localhost\r\n";
    for (const std::string& request : std::vector<std::string>{
             line + "X-Big: " + std::string(65534, 'a') + "\r\n\r\n",
             line + "X-Big: " + std::string(70000, 'a') + "\r\n\r\n",
             line + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: " + std::string(70000, 't') +
                 "\r\n\r\n",
         }) {
      fakes::RawConn conn("127.0.0.1", port_);
      (void)conn.Send(request);
      statuses.push_back(conn.ReadAnswer().Status);
    }
    httplib::Client c("127.0.0.1", port_);
    if (auto res = c.Get("/oidc/callback?state=x")) answer = res->body;
  });
  auto t = GetTokenFromBrowser(Background(), cfg_, idle);
  browser.join();
  EXPECT_EQ(statuses, (std::vector<int>{431, 431, 413}));
  EXPECT_EQ(answer, "Login is not successful. You may close the browser and try again.\n");
  ASSERT_FALSE(t);
}

// The deadline covers the whole head: a client that sends a byte a second is dropped once it
// passes, although it never falls silent.
TEST_F(BrowserLoginTest, AHeadSentAByteASecondIsDroppedAtTheDeadline) {
  LoginOptions idle{std::chrono::seconds(60), {"true"}};
  idle.CallbackHeadDeadline = std::chrono::milliseconds(1500);
  bool dropped = false;
  std::string answer;
  std::thread browser([&] {
    for (int i = 0; i < 3000 && !CanConnect(Loopback(), port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
      // A head that never ends, a byte every half second.
      auto conn = std::make_shared<fakes::RawConn>("127.0.0.1", port_);
      std::jthread drip([conn] {
        if (!conn->Send("GET /oidc/callback?state=x HTTP/1.1\r\nX-Slow: ")) return;
        while (conn->Send("s")) std::this_thread::sleep_for(std::chrono::milliseconds(500));
      });
      dropped = conn->WaitClosed();
    }
    httplib::Client c("127.0.0.1", port_);
    if (auto res = c.Get("/oidc/callback?state=x")) answer = res->body;
  });
  auto t = GetTokenFromBrowser(Background(), cfg_, idle);
  browser.join();
  EXPECT_TRUE(dropped);
  EXPECT_EQ(answer, "Login is not successful. You may close the browser and try again.\n");
  ASSERT_FALSE(t);
}

// More clients sending a byte a second than the listener takes connections do not lock out the
// browser's redirect: the login completes.
TEST_F(BrowserLoginTest, SlowClientsDoNotLockOutTheRedirect) {
  const std::string ready = ::testing::TempDir() + "/slow_clients_ready_" + std::to_string(port_);
  std::remove(ready.c_str());
  LoginOptions gated = follow_;
  // The stand-in browser goes once the slow clients are connected.
  std::string follow;
  for (const std::string& a : follow_.Opener) follow += "'" + a + "' ";
  gated.Opener = {"sh", "-c",
                  "while [ ! -e '" + ready + "' ]; do sleep 0.05; done; exec " + follow + "\"$1\"",
                  "opener"};
  fakes::Drippers slow;
  std::thread clients([&] {
    for (int i = 0; i < 3000 && !CanConnect(Loopback(), port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int i = 0; i < 20; ++i) {
      (void)slow.Add("127.0.0.1", port_, "G",
                     "ET /oidc/callback?state=x HTTP/1.1\r\nHost: localhost\r\n\r\n");
    }
    std::ofstream(ready) << "go";
  });
  auto t = GetTokenFromBrowser(Background(), cfg_, gated);
  clients.join();
  std::remove(ready.c_str());
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->AccessToken, platform_->IssuedAccessTokens().back());
}

// Without random bytes there is no login state: the login fails before it listens or opens
// anything.
TEST_F(BrowserLoginTest, FailsWhenNoRandomBytesAreAvailable) {
  LoginOptions opts{std::chrono::seconds(30), {"/nonexistent/opener"}};
  opts.RandomBytes = [](std::span<unsigned char>) { return false; };
  auto t = GetTokenFromBrowser(Background(), cfg_, opts);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "failed to make the login state: no random bytes are available");
  EXPECT_TRUE(platform_->Requests("/oauth2/auth").empty());
}

TEST_F(BrowserLoginTest, TimeoutInterruptAndBusyPort) {
  LoginOptions idle{std::chrono::milliseconds(200), {"true"}};
  auto t = GetTokenFromBrowser(Background(), cfg_, idle);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "timed out waiting for response from provider");
  EXPECT_FALSE(CanConnect(Loopback(), port_));

  struct sigaction before {};
  ::sigaction(SIGINT, nullptr, &before);
  idle.Wait = std::chrono::seconds(30);
  std::thread interrupter([&] {
    for (int i = 0; i < 3000 && !CanConnect(Loopback(), port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(::getpid(), SIGINT);
  });
  t = GetTokenFromBrowser(Background(), cfg_, idle);
  interrupter.join();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "interrupted");
  struct sigaction after {};
  ::sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);

  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  // The probes above leave connections to the port in TIME_WAIT, which would refuse a plain bind.
  const int on = 1;
  ASSERT_EQ(::setsockopt(busy, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr = Loopback();
  a.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  t = GetTokenFromBrowser(Background(), cfg_, idle);
  ::close(busy);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Message().starts_with("failed to start callback server: "))
      << t.error().Message();
}

TEST_F(BrowserLoginTest, AnOpenerThatOutlivesTheLoginIsReapedWhenItEnds) {
  // A stand-in "xdg-open" on PATH: it tells its pid, plays the browser, then stays until the test
  // releases it, so that it ends after the login has returned.
  fakes::TempDir dir;
  const std::string pid_file = dir.path() + "/pid", release = dir.path() + "/release";
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  {
    std::ofstream script(dir.path() + "/xdg-open");
    script << "#!/bin/sh\n"
           << "echo $$ > '" << pid_file << ".tmp' && mv '" << pid_file << ".tmp' '" << pid_file
           << "'\n"
           << "curl -sS -L --cacert '" << platform_->CertFile() << "' -o /dev/null \"$1\"\n"
           << "read line < '" << release << "'\n";
  }
  ASSERT_EQ(::chmod((dir.path() + "/xdg-open").c_str(), 0755), 0);
  const char* path = std::getenv("PATH");
  fakes::ScopedEnv on_path("PATH", dir.path() + ":" + (path != nullptr ? path : ""));

  LoginOptions opts;
  opts.Wait = std::chrono::seconds(30);
  ASSERT_EQ(opts.Opener, std::vector<std::string>{"xdg-open"});
  auto t = GetTokenFromBrowser(Background(), cfg_, opts);
  ASSERT_TRUE(t) << t.error().Message();

  std::ifstream in(pid_file);
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid);
  const std::string proc = "/proc/" + std::to_string(pid);
  ASSERT_EQ(::access(proc.c_str(), F_OK), 0) << "the opener ended before the login returned";

  // Releasing the opener ends it; a process that ended but was not reaped keeps its /proc entry.
  // The pipe stays open here until the opener is gone, so its line cannot be lost.
  const int fifo = ::open(release.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  ASSERT_EQ(::write(fifo, "go\n", 3), 3);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::access(proc.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(fifo);
  EXPECT_NE(::access(proc.c_str(), F_OK), 0) << "the opener " << pid << " was not reaped";
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST_F(BrowserLoginTest, MissingOpener) {
  LoginOptions missing{std::chrono::seconds(1), {"/nonexistent/opener"}};
  auto t = GetTokenFromBrowser(Background(), cfg_, missing);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Message().starts_with("failed to open browser at URL \""))
      << t.error().Message();
}

}  // namespace
}  // namespace zvk::qrm::auth
