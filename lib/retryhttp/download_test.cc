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

// Resets every 1 MB of a 3.5 MB file: each read of the body survives the cuts.
constexpr ProgressRule kResume{.Head = std::chrono::milliseconds(5000),
                               .FloorBytesPerSecond = 200,
                               .Window = 5000ms,
                               .Deadline = 10s,
                               .RetryWait = 10ms};

// Sends one GET of `url` under `rule` and reads the body after Do has returned, as the agent's
// streamed downloads (archives unpacked as they come) do.
Result<std::string> Stream(Client& c, const std::string& url, ProgressRule rule) {
  auto dl = Download::Start(Background(), rule);
  auto req = NewRequestWithContext(dl->ctx(), "GET", url);
  if (!req) return Fail(req.error());
  dl->Bind(req->http());
  auto resp = c.Do(*req);
  if (!resp) return Fail(dl->Failure(resp.error()));
  auto all = ReadAll(*(*resp)->Body);
  (void)(*resp)->Body->Close();
  if (!all) return Fail(dl->Failure(all.error()));
  return all;
}

// A file cut every 1 MB arrives whole: a server that honours Range is asked for the rest with the
// first answer's validator (a strong ETag, else Last-Modified); one that ignores it, or a file
// without a validator, is read again from its start.
TEST(Download, CutTransferResumes) {
  const std::string body = Bytes(3584 * 1024);
  struct Case {
    std::string name;
    bool honour;
    std::string etag, modified;
    std::string if_range;  // what the later requests carry ("": no Range at all)
  };
  for (const Case& k : std::vector<Case>{
           {"range with etag", true, "\"v1\"", "Wed, 16 Dec 2026 10:00:00 GMT", "\"v1\""},
           {"range with last-modified", true, "", "Wed, 16 Dec 2026 10:00:00 GMT",
            "Wed, 16 Dec 2026 10:00:00 GMT"},
           {"weak etag", true, "W/\"v1\"", "Wed, 16 Dec 2026 10:00:00 GMT",
            "Wed, 16 Dec 2026 10:00:00 GMT"},
           {"range ignored", false, "\"v1\"", "", "\"v1\""},
           {"no validator", true, "", "", ""},
       }) {
    SCOPED_TRACE(k.name);
    fakes::HostilePeer peer({.Default = fakes::Hostility::kCut,
                             .AnswerBody = body,
                             .HonourRange = k.honour,
                             .ETag = k.etag,
                             .LastModified = k.modified});
    auto c = EndlessClient();
    c->RetryMax = 0;  // only the download's own resumption may try again
    auto got = Bounded([&] { return Stream(*c, peer.URL("/cli.zip"), kResume); });
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(*got == body) << "got " << got->size() << " bytes";
    const auto seen = peer.Requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].Header("Range"), "");
    for (size_t i = 1; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].Header("If-Range"), k.if_range);
      EXPECT_EQ(seen[i].Header("Range").empty(), k.if_range.empty());
      EXPECT_THAT(seen[i].Header("Range"), MatchesRegex("(bytes=[1-9][0-9]*-)?"));
    }
  }
}

// New bytes give the deadline back: the waits after three cuts add up to more than the deadline,
// but each follows an attempt that brought bytes.
TEST(Download, ResumedBytesRenewTheDeadline) {
  const std::string body = Bytes(3500);
  fakes::HostilePeer peer(
      {.Default = fakes::Hostility::kCut, .AnswerBody = body, .CutEvery = 1000});
  ProgressRule rule = kResume;
  rule.Deadline = 2s;
  rule.RetryWait = 800ms;
  auto c = EndlessClient();
  c->RetryMax = 0;
  auto got = Bounded([&] { return Stream(*c, peer.URL("/cli.zip"), rule); });
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, body);
  EXPECT_EQ(peer.Requests().size(), 4u);
}

// A file that changed between two attempts is never spliced: a reader that can start over gets
// the whole new file; one that cannot fails, and the client's next attempt gets the new file.
TEST(Download, ChangedFileIsReadWhole) {
  const std::string first = Bytes(3584 * 1024);
  const std::string second(3584 * 1024, 'z');
  auto c = EndlessClient();
  c->RetryMax = 0;
  {
    fakes::HostilePeer peer(
        {.Default = fakes::Hostility::kCut, .AnswerBody = first, .ChangedBody = second});
    auto dl = Download::Start(Background(), kResume);
    auto req = NewRequestWithContext(dl->ctx(), "GET", peer.URL("/cli.zip"));
    ASSERT_TRUE(req);
    dl->Bind(req->http());
    std::string out;
    int restarts = 0;
    dl->SetRestart([&]() -> Result<void> {
      ++restarts;
      out.clear();
      return {};
    });
    auto resp = Bounded([&] { return c->Do(*req); });
    ASSERT_TRUE(resp) << resp.error().Message();
    StringWriter w;
    auto n = Bounded([&] { return Copy(w, *(*resp)->Body); });
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(restarts, 1);
    EXPECT_TRUE(w.out.substr(w.out.size() - second.size()) == second);
    EXPECT_EQ(peer.Requests()[1].Header("If-Range"), "\"v1\"");
  }
  {
    fakes::HostilePeer peer(
        {.Default = fakes::Hostility::kCut, .AnswerBody = first, .ChangedBody = second});
    auto got = Bounded([&] { return Stream(*c, peer.URL("/cli.zip"), kResume); });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "the file changed on the server during the download");
  }
}

// An answer that another attempt cannot change ends the read at once: a status other than 5xx
// and 429, or a range of another file than the one cut.
TEST(Download, ResumptionRefusedEndsAtOnce) {
  std::atomic<int> later{0};
  fakes::HttpServer gone([&](const httplib::Request&, httplib::Response& res) {
    ++later;
    res.status = 404;
  });
  // Honours the range, of a file of another length.
  fakes::HostilePeer other({.Default = fakes::Hostility::kCut, .AnswerBody = Bytes(5000)});
  struct Case {
    std::string name;
    int upstream;
    std::string text;
  };
  for (const Case& k : std::vector<Case>{
           {"gone", gone.port(),
            "the download could not resume: the last answer was 404 Not Found"},
           {"another file", other.Port(),
            "resuming the download at byte [0-9]+: the server answered with Content-Range "
            "\"bytes [0-9]+-4999/5000\""},
       }) {
    SCOPED_TRACE(k.name);
    fakes::HostilePeer peer({.Rule = fakes::FirstOf("GET", "/f", 1, fakes::Hostility::kCut),
                             .UpstreamPort = k.upstream,
                             .AnswerBody = Bytes(3000),
                             .CutEvery = 1000});
    auto c = EndlessClient();
    auto got = Bounded([&] { return Stream(*c, peer.URL("/f"), kResume); });
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), MatchesRegex(k.text));
    EXPECT_EQ(peer.Requests().size(), 2u);
  }
  EXPECT_EQ(later.load(), 1);
}

}  // namespace
}  // namespace zvk::retryhttp
