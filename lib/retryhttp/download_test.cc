#include "lib/retryhttp/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "lib/retryhttp/client.h"
#include "test/fakes/hostile_peer.h"
#include "test/fakes/http_server.h"

namespace zvk::retryhttp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Short figures: 100 bytes in a window of 500 ms of waiting (200 bytes/s).
constexpr ProgressRule kShort{.Head = std::chrono::milliseconds(500),
                              .FloorBytesPerSecond = 200,
                              .Window = 500ms,
                              .Deadline = 1500ms};

// A client that would try for ever: only the download's rule ends it.
std::shared_ptr<Client> EndlessClient() {
  auto c = NewClient();
  c->Logger = std::monostate{};
  c->RetryMax = 1000000;
  c->RetryWaitMin = 10ms;
  c->RetryWaitMax = 10ms;
  return c;
}

// GETs `url` as one download under `rule`; the body is read whole by the response handler, so
// that a body that fails is tried again as the downloads of the agent are.
Result<std::string> Fetch(Client& c, const std::string& url, ProgressRule rule) {
  auto dl = Download::Start(Background(), rule);
  auto req = NewRequestWithContext(dl->ctx(), "GET", url);
  if (!req) return Fail(req.error());
  dl->Bind(req->http());
  std::string body;
  req->SetResponseHandler([&](HttpResponse& r) -> Result<void> {
    auto all = ReadAll(*r.Body);
    if (!all) return Fail(all.error());
    body = std::move(*all);
    return {};
  });
  auto resp = c.Do(*req);
  if (!resp) return Fail(dl->Failure(resp.error()));
  return body;
}

// Runs `fn` on its own task; a call that outlives the generous bound fails the test.
template <class F>
auto Bounded(F fn) {
  auto done = std::async(std::launch::async, std::move(fn));
  EXPECT_EQ(done.wait_for(60s), std::future_status::ready) << "the download did not end";
  return done.get();
}

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// A body that keeps coming above the floor is never cut, though it takes several windows and
// longer than the whole deadline; one below the floor ends with the bytes it brought, and once
// its attempts have used the deadline the download ends, naming the stall.
TEST(Download, BodyFollowsTheFloorRate) {
  const std::string body = Bytes(6000);
  // 200 bytes every 40 ms: 5 kB/s, 25 times the floor, for about 1.2 s; each step carries two
  // windows' worth, so only a stall of a whole window, not a slow machine, could cut it.
  fakes::HostilePeer fast({.Default = fakes::Hostility::kDrip,
                           .AnswerBody = body,
                           .DripBytes = 200,
                           .DripEvery = 40ms});
  auto c = EndlessClient();
  auto got = Bounded([&] { return Fetch(*c, fast.URL("/tool.zip"), kShort); });
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, body);
  EXPECT_EQ(fast.Requests().size(), 1u);

  // One byte every 300 ms: about 2 bytes a window.
  fakes::HostilePeer slow(
      {.Default = fakes::Hostility::kDrip, .AnswerBody = body, .DripBytes = 1, .DripEvery = 300ms});
  auto stalled = Bounded([&] { return Fetch(*c, slow.URL("/tool.zip"), kShort); });
  ASSERT_FALSE(stalled);
  EXPECT_THAT(stalled.error().Message(),
              MatchesRegex("no progress for 1.5s: the transfer stalled after [0-9]+ bytes: fewer "
                           "than 100 bytes in 500ms \\([23] attempts in a row\\)"));
  // Each attempt is charged its window of 500 ms: three at most, whatever the retry policy.
  EXPECT_LE(slow.Requests().size(), 3u);
}

// Each failure text names its cause: no answer, a refused connection, the last status with its
// count.
TEST(Download, FailureNamesTheCause) {
  fakes::HostilePeer silent({.Default = fakes::Hostility::kNeverAnswer});
  fakes::RefusingPort refusing;
  auto c = EndlessClient();
  struct Case {
    std::string name, url, text;
  };
  for (const Case& k : std::vector<Case>{
           {"no answer", silent.URL("/a"),
            "no progress for 1.5s: no answer: net/http: timeout awaiting response headers.*"},
           {"refused", refusing.URL("/a"),
            "no progress for 1.5s: connection refused \\([0-9]+ attempts in a row\\)"},
       }) {
    SCOPED_TRACE(k.name);
    auto got = Bounded([&] { return Fetch(*c, k.url, kShort); });
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), MatchesRegex(k.text));
  }

  // Two 503 answers, and a client that gives up after them: its own text says how many
  // attempts, the download's adds what came.
  std::atomic<int> hits{0};
  fakes::HttpServer busy([&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.status = 503;
  });
  c->RetryMax = 1;
  auto got = Bounded([&] { return Fetch(*c, busy.URL("/a"), kShort); });
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(),
              HasSubstr("giving up after 2 attempt(s): the last answer was 503 Service "
                        "Unavailable (2 times in a row)"));
  EXPECT_EQ(hits.load(), 2);
}

// The download ends with its parent at once, with the parent's cause, not its own.
TEST(Download, EndsWithItsParent) {
  fakes::HostilePeer silent({.Default = fakes::Hostility::kNeverAnswer});
  auto [ctx, cancel] = WithCancel(Background());
  auto dl = Download::Start(ctx, kDownloadProgress);
  auto req = NewRequestWithContext(dl->ctx(), "GET", silent.URL("/a"));
  ASSERT_TRUE(req);
  dl->Bind(req->http());
  std::jthread canceler([&, cancel = cancel] {
    silent.WaitForRequests("GET", "/a", 1, 60s);
    cancel();
  });
  auto c = EndlessClient();
  auto resp = Bounded([&] { return c->Do(*req); });
  ASSERT_FALSE(resp);
  EXPECT_FALSE(dl->Expired());
  EXPECT_TRUE(dl->Failure(resp.error()).Is(kCanceled));
  EXPECT_THAT(dl->Failure(resp.error()).Message(), ::testing::Not(HasSubstr("no progress")));
}

}  // namespace
}  // namespace zvk::retryhttp
