#include "lib/httpserver/httpserver.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "test/fakes/hostile_peer.h"
#include "test/fakes/raw_http.h"

namespace zvk::httpserver {
namespace {

using ::testing::HasSubstr;

// What the handler saw.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  std::vector<std::string> bodies;
  std::vector<std::string> errors;

  // Waits until the handler has run `n` times in all (a generous bound, never the event).
  bool WaitCalls(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return calls >= n; });
  }
};

// Reads the whole body and answers with its size, or 400 with the read's error.
Handler Reading(Seen& seen) {
  return [&seen](Request& req, Response& res) {
    std::string body;
    char buf[7];
    for (;;) {
      auto n = req.ReadBody(buf);
      std::lock_guard lock(seen.mu);
      if (!n) {
        ++seen.calls;
        seen.errors.push_back(n.error().Message());
        seen.cv.notify_all();
        res.Status = 400;
        return;
      }
      if (*n == 0) break;
      body.append(buf, *n);
    }
    std::lock_guard lock(seen.mu);
    ++seen.calls;
    res.Body = "got " + std::to_string(body.size());
    seen.bodies.push_back(std::move(body));
    seen.cv.notify_all();
  };
}

std::unique_ptr<Server> MustStart(Options o) {
  auto s = Server::Start(std::move(o));
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

TEST(HttpServer, RefusesAmbiguousFramingBeforeAnyHandler) {
  Seen seen;
  auto srv = MustStart({.OnRequest = Reading(seen)});
  struct Case {
    std::string fields;
    int status;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Transfer-Encoding: chunked\r\nContent-Length: 10\r\n", 400},
           {"Content-Length: 10\r\nTransfer-Encoding: chunked\r\n", 400},
           {"Content-Length: 10\r\nContent-Length: 12\r\n", 400},
           {"Content-Length: 10, 12\r\n", 400},
           {"Transfer-Encoding: gzip\r\nContent-Length: 10\r\n", 400},
           {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
           {"Transfer-Encoding: gzip\r\n", 501},
           {"Transfer-Encoding: gzip, chunked\r\n", 501},
           {"Transfer-Encoding: identity\r\n", 501},
           // An empty or repeated Transfer-Encoding is framing a next hop could read otherwise.
           {"Transfer-Encoding: \r\nContent-Length: 10\r\n", 400},
           {"Content-Length: 10\r\nTransfer-Encoding:\r\n", 400},
           {"Transfer-Encoding: ,\r\n", 400},
           {"Transfer-Encoding: chunked\r\nTransfer-Encoding: \r\n", 400},
       }) {
    SCOPED_TRACE(c.fields);
    fakes::RawConn conn("127.0.0.1", srv->Port());
    ASSERT_TRUE(conn.Send("PUT /x HTTP/1.1\r\nHost: a\r\n" + c.fields + "\r\n" +
                          "a\r\n0123456789\r\n0\r\n\r\nPUT /smuggled HTTP/1.1\r\n\r\n"));
    auto a = conn.ReadAnswer();
    EXPECT_EQ(a.Status, c.status);
    EXPECT_EQ(a.Header("Connection"), "close");
    EXPECT_TRUE(conn.WaitClosed());
  }
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.calls, 0);
}

TEST(HttpServer, HandsBodiesOnExactlyAsReceived) {
  Seen seen;
  auto srv = MustStart({.BodyWindow = 5, .OnRequest = Reading(seen)});
  // Bytes of a gzip stream, cut off inside: never decoded, so handed on as they are.
  const std::string encoded("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x07", 16);
  fakes::RawConn conn("127.0.0.1", srv->Port());
  // Two requests in one write, then a chunked one: each framed on its own.
  ASSERT_TRUE(conn.Send("PUT /a HTTP/1.1\r\nHost: a\r\nContent-Encoding: gzip\r\nContent-Length: " +
                        std::to_string(encoded.size()) + "\r\n\r\n" + encoded +
                        "POST /b HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\n\r\n"));
  EXPECT_EQ(conn.ReadAnswer().Body, "got 16");
  EXPECT_EQ(conn.ReadAnswer().Body, "got 7");
  std::lock_guard lock(seen.mu);
  EXPECT_TRUE(seen.errors.empty());
  ASSERT_EQ(seen.bodies.size(), 2u);
  EXPECT_EQ(seen.bodies[0], encoded);
  EXPECT_EQ(seen.bodies[1], "abcdefg");
}

TEST(HttpServer, StreamsAnswersWithAndWithoutALength) {
  auto srv = MustStart({.OnRequest = [](Request& req, Response& res) {
    auto left = std::make_shared<int>(3);
    res.Stream = [left](std::span<char> buf) -> Result<size_t> {
      if ((*left)-- == 0) return size_t{0};
      buf[0] = 'x';
      return size_t{1};
    };
    if (req.Target() == "/known") res.StreamLength = 3;
  }});
  fakes::RawConn conn("127.0.0.1", srv->Port());
  ASSERT_TRUE(conn.Send("GET /known HTTP/1.1\r\nHost: a\r\n\r\nGET /chunked HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto known = conn.ReadAnswer();
  EXPECT_EQ(known.Header("Content-Length"), "3");
  EXPECT_EQ(known.Body, "xxx");
  auto chunked = conn.ReadAnswer();
  EXPECT_EQ(chunked.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(chunked.Body, "xxx");
}

// A body that ends before its framing says is answered 400 and never reaches a handler, so
// nothing of it can be handed on.
TEST(HttpServer, ABodyThatEndsEarlyNeverReachesAHandler) {
  Seen seen;
  auto srv = MustStart({.BodyWindow = 8, .OnRequest = Reading(seen)});
  for (std::string framing : {"Content-Length: 100\r\n\r\n" + std::string(50, 'b'),
                              std::string("Transfer-Encoding: chunked\r\n\r\n20\r\n") +
                                  std::string(20, 'c')}) {
    fakes::RawConn conn("127.0.0.1", srv->Port());
    ASSERT_TRUE(conn.Send("PUT /x HTTP/1.1\r\nHost: a\r\n" + framing));
    conn.ShutdownWrite();
    EXPECT_EQ(conn.ReadAnswer().Status, 400);
    EXPECT_TRUE(conn.WaitClosed());
  }
  fakes::RawConn next("127.0.0.1", srv->Port());
  ASSERT_TRUE(next.Send("PUT /x HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nok"));
  EXPECT_EQ(next.ReadAnswer().Body, "got 2");
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_TRUE(seen.errors.empty());
}

// A field larger than the parser's field storage (a value of 65,533 bytes is its largest), in the
// head or in a chunked body's trailer, is answered 431 like any head too large; the server lives
// and answers the next client.
TEST(HttpServer, AFieldTooLargeForTheParserIsAnswered431) {
  Seen seen;
  auto srv = MustStart({.HeadLimit = size_t{1} << 20, .OnRequest = Reading(seen)});
  const std::string chunked = "PUT /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string request;
    int status;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"GET /x HTTP/1.1\r\nX-Big: " + std::string(65533, 'a') + "\r\n\r\n", 200},
           {"GET /x HTTP/1.1\r\nX-Big: " + std::string(65534, 'a') + "\r\n\r\n", 431},
           {"GET /x HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
           {"GET /x HTTP/1.1\r\nX" + std::string(70000, 'n') + ": v\r\n\r\n", 431},
           {chunked + "3\r\nabc\r\n0\r\nX-Trailer: " + std::string(70000, 't') + "\r\n\r\n", 431},
           {chunked + "3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n", 200},
       }) {
    SCOPED_TRACE(c.request.substr(0, 40));
    fakes::RawConn conn("127.0.0.1", srv->Port());
    (void)conn.Send(c.request);
    EXPECT_EQ(conn.ReadAnswer().Status, c.status);
    fakes::RawConn next("127.0.0.1", srv->Port());
    ASSERT_TRUE(next.Send("GET /next HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(next.ReadAnswer().Status, 200);
  }
}

// An exception from a handler (on a worker) or from the admission (on the I/O thread) ends that
// one connection; the server goes on serving.
TEST(HttpServer, AnExceptionEndsOnlyItsConnection) {
  auto srv = MustStart({.OnRequest =
                            [](Request& req, Response& res) {
                              if (req.Target() == "/throw") throw std::runtime_error("handler");
                              res.Body = "fine";
                            },
                        .Admit =
                            [](const Request& req) {
                              if (req.Target() == "/refuse") throw std::length_error("admission");
                              return Admission{};
                            }});
  for (const std::string target : {"/throw", "/refuse"}) {
    SCOPED_TRACE(target);
    fakes::RawConn conn("127.0.0.1", srv->Port());
    ASSERT_TRUE(conn.Send("GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_TRUE(conn.WaitClosed());
    fakes::RawConn next("127.0.0.1", srv->Port());
    ASSERT_TRUE(next.Send("GET /next HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(next.ReadAnswer().Body, "fine");
  }
}

// Only origin-form paths reach a handler: any other target, or a path a later hop would read
// differently, is answered 400.
TEST(HttpServer, TakesOnlyPlainOriginFormTargets) {
  Seen seen;
  auto srv = MustStart({.OnRequest = Reading(seen)});
  struct Case {
    std::string target;
    bool ok;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/", true},
           {"/a/b/", true},
           {"/a/..b/%2fc?x=../y&z=//", true},
           {"*", false},
           {"x/y", false},
           {"@127.0.0.1:1/x", false},
           {"http://127.0.0.1:1/x", false},
           {"//127.0.0.1:1/x", false},
           {"/a//b", false},
           {"/a/../b", false},
           {"/a/./b", false},
           {"/..", false},
           {"/a/%2e%2E/b", false},
           {"/a/%2E", false},
           {"/a\\b", false},
           {"/a%5Cb", false},
           {"/a#f", false},
           {"/a%41", true},
           {"/api/v2/a%zzb", false},
           {"/a%2", false},
           {"/a%", false},
       }) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(OriginFormTarget(c.target), c.ok);
    fakes::RawConn conn("127.0.0.1", srv->Port());
    ASSERT_TRUE(conn.Send("GET " + c.target + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(conn.ReadAnswer().Status, c.ok ? 200 : 400);
  }
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.calls, 4);
}

TEST(HttpServer, BoundsTheHeadBySizeAndFieldCount) {
  Seen seen;
  auto srv = MustStart({.HeadLimit = 4096, .MaxFields = 100, .OnRequest = Reading(seen)});
  std::string many;
  for (int i = 0; i < 101; ++i) many += "X" + std::to_string(i) + ": v\r\n";
  std::string hundred_thousand;
  for (int i = 0; i < 100000; ++i) hundred_thousand += "X" + std::to_string(i) + ": v\r\n";
  for (const std::string& fields :
       {"X-Big: " + std::string(5000, 'a') + "\r\n", many, hundred_thousand}) {
    fakes::RawConn conn("127.0.0.1", srv->Port());
    (void)conn.Send("GET / HTTP/1.1\r\nHost: a\r\n" + fields + "\r\n");
    EXPECT_EQ(conn.ReadAnswer().Status, 431);
  }
  // A head that grows past the limit without ending is refused as soon as it does.
  {
    fakes::RawConn conn("127.0.0.1", srv->Port());
    ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(5000, 'a')));
    EXPECT_EQ(conn.ReadAnswer().Status, 431);
  }
  // The request line counts towards the limit too.
  {
    fakes::RawConn conn("127.0.0.1", srv->Port());
    ASSERT_TRUE(conn.Send("GET /" + std::string(3000, 't') + " HTTP/1.1\r\nX-Big: " +
                          std::string(1500, 'a')));
    EXPECT_EQ(conn.ReadAnswer().Status, 431);
  }
  // Up to the limits is served.
  std::string fits;
  for (int i = 0; i < 99; ++i) fits += "X" + std::to_string(i) + ": v\r\n";
  fakes::RawConn conn("127.0.0.1", srv->Port());
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: a\r\n" + fits + "\r\n"));
  EXPECT_EQ(conn.ReadAnswer().Status, 200);
}

TEST(HttpServer, SlowClientsCostASocketNotAWorker) {
  Seen seen;
  auto srv = MustStart({.MaxConnections = 4, .Workers = 1, .OnRequest = Reading(seen)});
  fakes::Drippers drippers;
  // More slow clients than connections are allowed, in the head and in the body, and more of
  // them than there are workers.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(drippers.Add("127.0.0.1", srv->Port(), "G", "ET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(drippers.Add("127.0.0.1", srv->Port(),
                             "PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nx",
                             std::string(99, 'x')));
  }
  for (int i = 0; i < 3; ++i) {
    fakes::RawConn conn("127.0.0.1", srv->Port());
    ASSERT_TRUE(conn.Send("PUT /x HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nok"));
    auto a = conn.ReadAnswer();
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.Body, "got 2");
    EXPECT_LE(srv->OpenConnections(), 4u);
  }
}

// Waits until `done` holds, polling; false after a generous bound.
template <class F>
bool WaitUntil(F done) {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > bound) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// As many clients as there are workers, each sending a whole window of its body and then a
// byte a second, hold a connection each and no worker: a normal request is answered meanwhile.
TEST(HttpServer, SlowBodiesPastTheFirstWindowHoldNoWorker) {
  Seen seen;
  auto srv = MustStart({.BodyStall = std::chrono::minutes(10), .OnRequest = Reading(seen)});
  fakes::Drippers drippers;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(drippers.Add("127.0.0.1", srv->Port(),
                             "PUT /slow HTTP/1.1\r\nHost: a\r\nContent-Length: 1048576\r\n\r\n" +
                                 std::string((size_t{64} << 10) + 1, 's'),
                             std::string(100, 's')));
  }
  ASSERT_TRUE(WaitUntil([&] { return srv->OpenConnections() == 8; }));
  // One after the other, so that the later ones come once the slow windows are in.
  for (int i = 0; i < 10; ++i) {
    fakes::RawConn conn("127.0.0.1", srv->Port());
    ASSERT_TRUE(conn.Send("PUT /x HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nok"));
    auto a = conn.ReadAnswer();
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.Body, "got 2");
  }
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.calls, 10);
}

// At the connection cap, the connection whose client has gone longest without sending gives way:
// an older connection that is still sending stays, an idle younger one goes.
TEST(HttpServer, AConnectionThatSendsOutlastsAnIdleOne) {
  Seen seen;
  auto srv = MustStart({.MaxConnections = 2, .OnRequest = Reading(seen)});
  fakes::RawConn sending("127.0.0.1", srv->Port());
  ASSERT_TRUE(WaitUntil([&] { return srv->OpenConnections() == 1; }));
  fakes::RawConn idle("127.0.0.1", srv->Port());
  ASSERT_TRUE(WaitUntil([&] { return srv->OpenConnections() == 2; }));
  // The older connection sends its head; once told to continue, the server has taken it.
  ASSERT_TRUE(sending.Send(
      "PUT /x HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  ASSERT_EQ(sending.ReadAnswer().Status, 100);
  fakes::RawConn newcomer("127.0.0.1", srv->Port());
  EXPECT_TRUE(idle.WaitClosed());
  ASSERT_TRUE(newcomer.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(newcomer.ReadAnswer().Status, 200);
  ASSERT_TRUE(sending.Send("hello"));
  EXPECT_EQ(sending.ReadAnswer().Body, "got 5");
}

// A body larger than the memory window waits in an unnamed 0600 file in the spool directory
// while its handler runs, arrives there byte for byte, and is gone with the request.
TEST(HttpServer, KeepsALargeBodyInAPrivateFileUntilItsHandlerHasRun) {
  const std::filesystem::path spool =
      std::filesystem::path(::testing::TempDir()) / ("spool-" + std::to_string(::getpid()));
  std::filesystem::create_directories(spool);
  // The descriptors of this process that point into the spool directory, with their modes.
  auto spooled = [&] {
    std::vector<unsigned> modes;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(e.path(), ec);
      if (ec || !target.string().starts_with(spool.string() + "/")) continue;
      struct stat st {};
      if (::stat(e.path().c_str(), &st) == 0) modes.push_back(st.st_mode & 0777);
    }
    return modes;
  };
  std::vector<unsigned> during;
  Seen seen;
  Handler reading = Reading(seen);
  auto srv = MustStart({.BodyWindow = 1024,
                        .SpoolDir = spool.string(),
                        .OnRequest = [&](Request& req, Response& res) {
                          during = spooled();
                          reading(req, res);
                        }});
  std::string body(3 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  fakes::RawConn conn("127.0.0.1", srv->Port());
  ASSERT_TRUE(conn.Send("PUT /x HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body));
  EXPECT_EQ(conn.ReadAnswer().Body, "got " + std::to_string(body.size()));
  EXPECT_EQ(during, std::vector<unsigned>{0600});
  {
    std::lock_guard lock(seen.mu);
    ASSERT_EQ(seen.bodies.size(), 1u);
    EXPECT_TRUE(seen.bodies[0] == body);
  }
  srv->Stop();
  EXPECT_TRUE(spooled().empty());
  EXPECT_TRUE(std::filesystem::is_empty(spool));
  std::filesystem::remove_all(spool);
}

// Opt-in (--gtest_also_run_disabled_tests), for its size: a 600 MiB upload passes whole through
// the spool file.
TEST(HttpServer, DISABLED_A600MiBUploadPasses) {
  const std::filesystem::path spool =
      std::filesystem::path(::testing::TempDir()) / ("spool-big-" + std::to_string(::getpid()));
  std::filesystem::create_directories(spool);
  auto srv = MustStart({.SpoolDir = spool.string(), .OnRequest = [](Request& req, Response& res) {
                          std::vector<char> buf(size_t{1} << 20);
                          uint64_t total = 0;
                          for (;;) {
                            auto n = req.ReadBody(buf);
                            if (!n || *n == 0) break;
                            total += *n;
                          }
                          res.Body = "got " + std::to_string(total);
                        }});
  const uint64_t size = uint64_t{600} << 20;
  fakes::RawConn conn("127.0.0.1", srv->Port());
  ASSERT_TRUE(conn.Send("PUT /x HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(size) +
                        "\r\n\r\n"));
  const std::string piece(size_t{1} << 20, 'u');
  for (uint64_t sent = 0; sent < size; sent += piece.size()) ASSERT_TRUE(conn.Send(piece));
  EXPECT_EQ(conn.ReadAnswer(std::chrono::minutes(10)).Body, "got " + std::to_string(size));
  srv->Stop();
  EXPECT_TRUE(std::filesystem::is_empty(spool));
  std::filesystem::remove_all(spool);
}

TEST(HttpServer, DeadlinesEndASlowHeadAndAStalledBody) {
  Seen seen;
  auto srv = MustStart({.HeadDeadline = std::chrono::milliseconds(200),
                        .BodyStall = std::chrono::milliseconds(200),
                        .OnRequest = Reading(seen)});
  fakes::RawConn head("127.0.0.1", srv->Port());
  ASSERT_TRUE(head.Send("GET / HT"));
  fakes::RawConn body("127.0.0.1", srv->Port());
  ASSERT_TRUE(body.Send("PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_TRUE(head.WaitClosed());
  EXPECT_TRUE(body.WaitClosed());
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.calls, 0);
}

TEST(HttpServer, Sends100ContinueOnlyForABodyItWillRead) {
  Seen seen;
  auto srv = MustStart({.OnRequest = Reading(seen), .Admit = [](const Request& req) {
                          Admission verdict{.Refusal = std::nullopt, .BodyLimit = 10};
                          if (req.ContentLength().value_or(0) > 10) {
                            verdict.Refusal.emplace();
                            verdict.Refusal->Status = 413;
                            verdict.Refusal->Body = "too large";
                          }
                          return verdict;
                        }});
  fakes::RawConn big("127.0.0.1", srv->Port());
  ASSERT_TRUE(
      big.Send("PUT /x HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n"));
  auto refused = big.ReadAnswer();
  EXPECT_EQ(refused.Status, 413);
  EXPECT_EQ(refused.Body, "too large");
  EXPECT_EQ(refused.Header("Connection"), "close");

  fakes::RawConn small("127.0.0.1", srv->Port());
  ASSERT_TRUE(
      small.Send("PUT /x HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_EQ(small.ReadAnswer().Status, 100);
  ASSERT_TRUE(small.Send("hello"));
  auto a = small.ReadAnswer();
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body, "got 5");

  // A chunked body that grows past the limit fails the read at once, without waiting for more.
  fakes::RawConn chunked("127.0.0.1", srv->Port());
  ASSERT_TRUE(chunked.Send(
      "PUT /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n8\r\n"));
  EXPECT_EQ(chunked.ReadAnswer().Status, 400);
  std::lock_guard lock(seen.mu);
  ASSERT_EQ(seen.errors.size(), 1u);
  EXPECT_EQ(seen.errors[0], "request body is larger than 10 bytes");
}

// A refusal given before the body is read ends the connection once it has gone out, although the
// client is still sending.
TEST(HttpServer, AnAnswerBeforeTheBodyEndsTheConnectionAfterIt) {
  auto srv = MustStart({.OnRequest = [](Request&, Response&) {},
                        .Admit =
                            [](const Request&) {
                              Admission verdict;
                              verdict.Refusal.emplace();
                              verdict.Refusal->Status = 401;
                              verdict.Refusal->Body = "no";
                              return verdict;
                            }});
  fakes::RawConn conn("127.0.0.1", srv->Port());
  ASSERT_TRUE(conn.Send("PUT /x HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000\r\n\r\n" +
                        std::string(100000, 'b')));
  auto a = conn.ReadAnswer();
  EXPECT_EQ(a.Status, 401);
  EXPECT_EQ(a.Header("Connection"), "close");
  EXPECT_TRUE(conn.WaitClosed());
}

TEST(HttpServer, StopEndsConnectionsAndFreesThePort) {
  Seen seen;
  // Both servers reuse the address: the connection the first one closed stays bound to the port
  // (until its peer closes and for TIME_WAIT after), which only its listener's option lets a new
  // listener share. A listener left open would still hold the port.
  auto srv = MustStart({.ReuseAddress = true, .OnRequest = Reading(seen)});
  const int port = srv->Port();
  fakes::RawConn idle("127.0.0.1", port);
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\n"));
  srv->Stop();
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(MustStart({.Port = port, .ReuseAddress = true, .OnRequest = Reading(seen)}));
}

// Programs the process starts inherit neither the listener nor a connection.
TEST(HttpServer, SocketsAreCloseOnExec) {
  Seen seen;
  auto srv = MustStart({.OnRequest = Reading(seen)});
  fakes::RawConn conn("127.0.0.1", srv->Port());
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_EQ(conn.ReadAnswer().Status, 200);
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in own{};
    socklen_t len = sizeof own;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) != 0) continue;
    if (own.sin_family != AF_INET || ntohs(own.sin_port) != srv->Port()) continue;
    ++found;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  EXPECT_EQ(found, 2);  // the listener and the connection
}

// An answer of `size` bytes that hands out as much as it is asked for, counting what it handed
// out in `pulled`.
std::function<Result<size_t>(std::span<char>)> Endless(
    std::shared_ptr<std::atomic<uint64_t>> pulled, uint64_t size) {
  return [pulled, size](std::span<char> buf) -> Result<size_t> {
    const uint64_t left = size - pulled->load();
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), left));
    std::fill_n(buf.data(), n, 'b');
    *pulled += n;
    return n;
  };
}

// Hostile clients of every kind, in numbers below, at and above the connection cap, against the
// options of both listeners (the proxy's and the login's caps and workers): each costs at most a
// connection and never a worker, so a normal request is answered; at the cap the connections
// that wait longest without progress give way, and never more connections are open than the
// cap. The deadlines are long, so that only the cap's rule ends a connection here.
TEST(HttpServer, HostileClientsCostAConnectionAndGiveWayByTheRule) {
  using fakes::ClientHostility;
  using std::chrono::seconds;
  struct Listener {
    std::string name;
    size_t max_connections, workers;
  };
  const std::vector<Listener> listeners = {{"proxy", 64, 8}, {"login", 16, 2}};
  const std::string big = "GET /big HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Kind {
    std::string name;
    fakes::HostileClientOptions opts;
  };
  const std::vector<Kind> kinds = {
      {"reader at 1 B/s",
       {.Kind = ClientHostility::kSlowReader, .Request = big, .ReadBytes = 1, .Every = seconds(1)}},
      {"reader at 3 KB/s",
       {.Kind = ClientHostility::kSlowReader,
        .Request = big,
        .ReadBytes = 3072,
        .Every = seconds(1)}},
      {"slow writer",
       {.Kind = ClientHostility::kSlowWriter,
        .Request = "PUT /up HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\nw",
        .Every = seconds(1)}},
      {"idle", {.Kind = ClientHostility::kIdle, .Every = seconds(1)}},
      {"head drip", {.Kind = ClientHostility::kHeadDrip, .Request = big, .Every = seconds(1)}},
  };
  struct Cell {
    std::string name;
    std::vector<std::string> faults;
  };
  std::vector<Cell> cells;
  for (const Listener& l : listeners) {
    for (const Kind& k : kinds) {
      for (int n : {8, 64, 65, 200}) {
        cells.push_back({fmt::format("{} x {} x {}", l.name, k.name, n), {}});
      }
    }
  }
  std::vector<std::jthread> runs;
  size_t i = 0;
  for (const Listener& l : listeners) {
    for (const Kind& k : kinds) {
      for (int n : {8, 64, 65, 200}) {
        Cell& cell = cells[i++];
        runs.emplace_back([&cell, l, k, n] {
          auto fault = [&](std::string what) { cell.faults.push_back(std::move(what)); };
          Options o{.HeadLimit = size_t{1} << 20,
                    .HeadDeadline = std::chrono::minutes(10),
                    .BodyStall = std::chrono::minutes(10),
                    .WriteDeadline = std::chrono::minutes(10),
                    .AnswerBuffer = size_t{16} << 10,
                    .SendBuffer = 4096,
                    .MaxConnections = l.max_connections,
                    .Workers = l.workers,
                    .SpoolReserve = 0};
          o.OnRequest = [](Request& req, Response& res) {
            if (req.Path() == "/big") {
              res.Stream = Endless(std::make_shared<std::atomic<uint64_t>>(0), uint64_t{1} << 30);
              res.StreamLength = uint64_t{1} << 30;
              return;
            }
            res.Body = "ok";
          };
          auto s = Server::Start(std::move(o));
          if (!s) return fault(s.error().Message());
          auto& srv = **s;
          fakes::HostileClients hostile("127.0.0.1", srv.Port(), n, k.opts);
          // The readers' requests have been taken: each has its answer under way, or is gone.
          if (k.opts.Kind == ClientHostility::kSlowReader &&
              !hostile.WaitAnswered(static_cast<size_t>(n), std::chrono::seconds(60))) {
            return fault("the readers were never answered");
          }
          fakes::RawConn normal("127.0.0.1", srv.Port());
          if (!normal.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n")) return fault("cannot send");
          auto a = normal.ReadAnswer();
          if (a.Status != 200 || a.Body != "ok") {
            fault(fmt::format("the normal request got {} \"{}\"", a.Status, a.Body));
          }
          if (srv.OpenConnections() > l.max_connections) {
            fault(fmt::format("{} connections open", srv.OpenConnections()));
          }
          const size_t over = static_cast<size_t>(n) + 1 > l.max_connections
                                  ? static_cast<size_t>(n) + 1 - l.max_connections
                                  : 0;
          if (!hostile.WaitClosed(over, std::chrono::seconds(60))) {
            fault(fmt::format("{} of {} hostile connections closed, {} expected", hostile.Closed(),
                              n, over));
          }
        });
      }
    }
  }
  runs.clear();
  for (const Cell& c : cells) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.faults, ::testing::IsEmpty());
  }
}

// Of the connections at the cap that wait to write an answer, the one whose client has taken
// nothing for longest gives way to a newcomer; the one whose client reads stays. A client that
// takes nothing for the write deadline is reset.
TEST(HttpServer, AReaderThatTakesItsAnswerOutlastsAStalledOne) {
  Handler endless = [](Request&, Response& res) {
    res.Stream = Endless(std::make_shared<std::atomic<uint64_t>>(0), uint64_t{1} << 40);
  };
  auto srv = MustStart({.AnswerBuffer = size_t{16} << 10,
                        .SendBuffer = 4096,
                        .MaxConnections = 2,
                        .Workers = 1,
                        .OnRequest = endless});
  const std::string get = "GET /big HTTP/1.1\r\nHost: a\r\n\r\n";
  fakes::HostileClients reading("127.0.0.1", srv->Port(), 1,
                                {.Kind = fakes::ClientHostility::kSlowReader,
                                 .Request = get,
                                 .ReadBytes = 64 << 10,
                                 .Every = std::chrono::milliseconds(1)});
  fakes::HostileClients stalled("127.0.0.1", srv->Port(), 1,
                                {.Kind = fakes::ClientHostility::kSlowReader,
                                 .Request = get,
                                 .ReadBytes = 0,
                                 .Every = std::chrono::milliseconds(10)});
  // Once the stalled one has its answer under way, the reader takes more than every buffer on
  // the way holds, so that it has made progress since the other last did.
  ASSERT_TRUE(stalled.WaitAnswered(1, std::chrono::seconds(60)));
  const size_t before = reading.Taken();
  ASSERT_TRUE(reading.WaitTaken(before + (size_t{1} << 20), std::chrono::seconds(60)));
  fakes::RawConn newcomer("127.0.0.1", srv->Port());
  EXPECT_TRUE(stalled.WaitClosed(1, std::chrono::seconds(60)));
  ASSERT_TRUE(newcomer.Send("GET /other HTTP/1.1\r\nHost: a\r\n\r\n"));
  const size_t after = reading.Taken();
  EXPECT_TRUE(reading.WaitTaken(after + (size_t{1} << 20), std::chrono::seconds(60)));
  EXPECT_EQ(reading.Closed(), 0u);
  EXPECT_LE(srv->OpenConnections(), 2u);

  // The write deadline resets a reader that takes nothing.
  auto timed = MustStart({.WriteDeadline = std::chrono::milliseconds(300),
                          .AnswerBuffer = size_t{16} << 10,
                          .SendBuffer = 4096,
                          .OnRequest = endless});
  fakes::HostileClients idle_reader("127.0.0.1", timed->Port(), 1,
                                    {.Kind = fakes::ClientHostility::kSlowReader,
                                     .Request = get,
                                     .ReadBytes = 0,
                                     .Every = std::chrono::milliseconds(10)});
  EXPECT_TRUE(idle_reader.WaitClosed(1, std::chrono::seconds(60)));
}

// A streamed answer is pulled only as its client takes it: what has been pulled never runs
// ahead of what the client read by more than the answer buffer and the sockets' buffers, and a
// large answer arrives whole.
TEST(HttpServer, StreamsALargeAnswerInBoundedMemory) {
  auto pulled = std::make_shared<std::atomic<uint64_t>>(0);
  const uint64_t size = uint64_t{16} << 20;
  auto srv = MustStart({.AnswerBuffer = size_t{64} << 10,
                        .SendBuffer = 64 << 10,
                        .OnRequest = [pulled, size](Request&, Response& res) {
                          res.Stream = Endless(pulled, size);
                          res.StreamLength = size;
                        }});
  fakes::HostileClients reader("127.0.0.1", srv->Port(), 1,
                               {.Kind = fakes::ClientHostility::kSlowReader,
                                .Request = "GET /big HTTP/1.1\r\nHost: a\r\n\r\n",
                                .ReadBytes = 64 << 10,
                                .Every = std::chrono::milliseconds(1),
                                .ReceiveBuffer = 64 << 10});
  // The answer buffer, a piece being pulled, and what the two sockets hold (generously).
  const uint64_t ahead = (uint64_t{64} << 10) + (uint64_t{64} << 10) + (uint64_t{1} << 20);
  while (pulled->load() < size && reader.Closed() == 0) {
    const uint64_t taken = reader.Taken();
    const uint64_t p = pulled->load();
    ASSERT_LE(p, taken + ahead) << "pulled " << p << " with " << taken << " taken";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(reader.WaitTaken(size, std::chrono::seconds(60)));
  EXPECT_EQ(pulled->load(), size);
  EXPECT_EQ(reader.Closed(), 0u);
}

// Spooled bodies share one budget: a declared body that can never fit is refused with 507 and
// one that does not fit beside others' with 503, before any of it is read; a chunked body that
// grows past it is refused as it does; a budget left by a body is there for the next one; a
// body that would leave less than the reserve free in the spool directory is refused with 507.
TEST(HttpServer, SpooledBodiesShareOneBudget) {
  Seen seen;
  const size_t window = 1024;
  auto srv = MustStart(
      {.BodyWindow = window, .SpoolBudget = 100000, .SpoolReserve = 0, .OnRequest = Reading(seen)});
  auto put = [](size_t length) {
    return "PUT /x HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  {
    fakes::RawConn never("127.0.0.1", srv->Port());
    ASSERT_TRUE(never.Send(put(window + 100001)));
    EXPECT_EQ(never.ReadAnswer().Status, 507);
  }
  // One body holds most of the budget while it arrives.
  fakes::RawConn holder("127.0.0.1", srv->Port());
  ASSERT_TRUE(holder.Send(put(window + 80000) + std::string(window + 1000, 'h')));
  ASSERT_TRUE(WaitUntil([&] { return srv->SpooledBytes() == 1000; }));
  {
    fakes::RawConn beside("127.0.0.1", srv->Port());
    ASSERT_TRUE(beside.Send(put(window + 30000)));
    EXPECT_EQ(beside.ReadAnswer().Status, 503);
    fakes::RawConn chunked("127.0.0.1", srv->Port());
    ASSERT_TRUE(chunked.Send("PUT /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const std::string piece = "2710\r\n" + std::string(10000, 'c') + "\r\n";
    for (int i = 0; i < 5 && chunked.Send(piece); ++i) {
    }
    EXPECT_EQ(chunked.ReadAnswer().Status, 503);
  }
  ASSERT_TRUE(holder.Send(std::string(79000, 'h')));
  EXPECT_EQ(holder.ReadAnswer().Body, "got " + std::to_string(window + 80000));
  ASSERT_TRUE(WaitUntil([&] { return srv->SpooledBytes() == 0; }));
  {
    fakes::RawConn after("127.0.0.1", srv->Port());
    ASSERT_TRUE(after.Send(put(window + 30000) + std::string(window + 30000, 'a')));
    EXPECT_EQ(after.ReadAnswer().Body, "got " + std::to_string(window + 30000));
  }
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.calls, 2);
  // No file system has this much free beyond its reserve.
  auto reserved = MustStart(
      {.BodyWindow = window, .SpoolReserve = uint64_t{1} << 62, .OnRequest = Reading(seen)});
  fakes::RawConn full("127.0.0.1", reserved->Port());
  ASSERT_TRUE(full.Send(put(window + 1)));
  EXPECT_EQ(full.ReadAnswer().Status, 507);
}

}  // namespace
}  // namespace zvk::httpserver
