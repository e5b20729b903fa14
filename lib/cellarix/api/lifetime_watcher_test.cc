/*
 * Checks how a LifetimeWatcher renews a login token, sleeps between renewals and ends, against a
 * fake server that scripts the renew-self replies. Several tests put a VirtualClock into the
 * input, so hours of lease pass in no real time and each sleep can be compared with a worked
 * value. The last two run on the real clock with Start on its own thread, because Stop has to
 * arrive while the watcher is running. After a run the tests compare the final result, the
 * recorded waits and the server's log.
 */
#include "lib/cellarix/api/lifetime_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "lib/cellarix/api/testing.h"
#include "test/fakes/cellarix/cellarix_server.h"

namespace zvk::cellarix::api {
namespace {

using fakes::CellarixServer;
using std::chrono::seconds;

// Virtual time: waits advance the clock at once and are recorded.
struct VirtualClock {
  // Guards now and waits inside the two callbacks; the tests read waits without it, after RunToEnd
  // has returned.
  std::mutex mu;
  SteadyClock::time_point now{};
  std::vector<nanoseconds> waits;

  // The callbacks hold a pointer to this clock, so it has to outlive the watcher that uses them.
  LifetimeWatcherClock Seam() {
    return LifetimeWatcherClock{
        .Now =
            [this] {
              std::lock_guard lock(mu);
              return now;
            },
        .Wait =
            [this](nanoseconds d, const Chan<bool>& stop) {
              // A zero time-out makes this a poll. Only a closed stop channel ends the wait with
              // true; a time-out falls through, so the clock moves on by d and the wait reports
              // false.
              auto r = stop.ReceiveFor(nanoseconds(0));
              if (!r && r.error().Is(kChanClosed)) return true;
              std::lock_guard lock(mu);
              now += d;
              waits.push_back(d);
              return false;
            },
    };
  }
};

std::string AuthBody(std::int64_t lease, bool renewable = true) {
  return fmt::format(
      R"({{"auth":{{"client_token":"s.watched","lease_duration":{},"renewable":{}}}}})", lease,
      renewable ? "true" : "false");
}

// Answers renew-self with the given leases in turn (the last one repeats).
void ScriptRenewals(CellarixServer& srv, std::vector<std::int64_t> leases) {
  // Shared ownership keeps the queue and its mutex alive in the handler, which is called after
  // this function has returned. The list must not be empty, since front() needs an element. With
  // {3600, 3600, 2000} the third renewal and any later one are granted 2000 s.
  auto left = std::make_shared<std::deque<std::int64_t>>(leases.begin(), leases.end());
  auto mu = std::make_shared<std::mutex>();
  srv.Handle("PUT", "/v1/auth/token/renew-self",
             [left, mu](const httplib::Request&, httplib::Response& res) {
               std::lock_guard lock(*mu);
               const std::int64_t lease = left->front();
               if (left->size() > 1) left->pop_front();
               res.set_content(AuthBody(lease), "application/json");
             });
}

LifetimeWatcherInput LoginInput(std::int64_t lease, bool renewable, const std::string& token) {
  LifetimeWatcherInput in;
  Secret s;
  s.Auth.emplace();
  s.Auth->ClientToken = token;
  s.Auth->LeaseDuration = lease;
  s.Auth->Renewable = renewable;
  in.Secret = s;
  // A tenth of 3600 s is 360 s; 180 s more gives a grace of 540 s.
  in.Rand = [] { return std::int64_t{180'000'000'000}; };
  return in;
}

// Start is called on the test's own thread and DoneCh is read only afterwards, so the result has
// to wait in the channel. An empty optional means an end without error; if no result arrives, an
// error is returned so that a test expecting none fails.
std::optional<zvk::Error> RunToEnd(LifetimeWatcher& w) {
  w.Start();
  auto done = w.DoneCh().ReceiveFor(seconds(1));
  EXPECT_TRUE(done);
  return done ? *done : std::optional<zvk::Error>(zvk::Error("no result"));
}

// No fake server runs here, so the errors have to come from the input checks. Both constructors
// refuse the same two inputs, each with its own wording.
TEST(LifetimeWatcher, ConstructorRefusesMissingInput) {
  auto c = testing::ClientFor("http://127.0.0.1:1");
  LifetimeWatcherInput empty;
  EXPECT_EQ(c->NewLifetimeWatcher(nullptr).error().Message(), "missing input");
  EXPECT_EQ(c->NewLifetimeWatcher(&empty).error().Message(), "missing secret");
  EXPECT_EQ(c->NewRenewer(nullptr).error().Message(), "missing input to renewer");
  EXPECT_EQ(c->NewRenewer(&empty).error().Message(), "missing secret to renew");
}

TEST(LifetimeWatcher, FollowsTheWorkedExampleInVirtualTime) {
  CellarixServer srv;
  ScriptRenewals(srv, {3600, 3600, 2000});
  auto c = testing::ClientOf(srv);
  c->SetToken("s.client");
  VirtualClock clock;
  auto in = LoginInput(3600, true, "s.watched");
  in.Clock = clock.Seam();
  auto w = c->NewLifetimeWatcher(&in);
  ASSERT_TRUE(w);

  // Renews at once, sleeps 2400 s + 180 s after each 3600 s grant, and ends without error once a
  // grant of 2000 s leaves less than the grace after the next sleep.
  EXPECT_FALSE(RunToEnd(**w));
  // Three grants but two sleeps: the third grant ends the watcher before it sleeps again.
  EXPECT_EQ(clock.waits, (std::vector<nanoseconds>{seconds(2580), seconds(2580)}));
  const auto log = srv.Log();
  ASSERT_EQ(log.size(), 3u);
  for (const auto& r : log) {
    EXPECT_EQ(r.Header("X-Cellarix-Token"), "s.watched");
    EXPECT_EQ(r.body, R"({"increment":0})");
  }
  // Renewing under the watched token must not leave that token on the client the watcher was made
  // from.
  EXPECT_EQ(c->Token(), "s.client");
  int notices = 0;
  while (auto n = (*w)->RenewCh().TryReceive()) {
    ++notices;
    EXPECT_EQ(n->Secret->Auth->ClientToken, "s.watched");
  }
  EXPECT_EQ(notices, 3);
}

// Both cases end without error after the same single sleep but differ in requests: a secret marked
// not renewable sends none, while a 403 is met once and not tried again. The 400 in the tests
// below is handled differently.
TEST(LifetimeWatcher, WaitsOutWhatItMayNotRenew) {
  struct Case {
    const char* name;
    bool renewable;
    int status;            // answer to renew-self
    std::size_t requests;  // renewals sent
  };
  for (const Case& k : std::initializer_list<Case>{
           {"not renewable", false, 200, 0},
           {"permission denied", true, 403, 1},
       }) {
    SCOPED_TRACE(k.name);
    CellarixServer srv;
    srv.Reply("PUT", "/v1/auth/token/renew-self", k.status,
              R"({"errors":["1 error occurred:\n\t* permission denied\n\n"]})");
    auto c = testing::ClientOf(srv);
    VirtualClock clock;
    auto in = LoginInput(3600, k.renewable, "s.watched");
    in.Clock = clock.Seam();
    auto w = c->NewLifetimeWatcher(&in);
    ASSERT_TRUE(w);
    // One sleep of 2580 s; then 1020 s are left and 540 s >= 1020 s - 860 s ends the watcher
    // about 17 minutes before the token expires.
    EXPECT_FALSE(RunToEnd(**w));
    EXPECT_EQ(clock.waits, std::vector<nanoseconds>{seconds(2580)});
    EXPECT_EQ(srv.Log().size(), k.requests);
  }
}

TEST(LifetimeWatcher, EndsAtOnceWithoutACredentialOrOnErrorsWhenAsked) {
  CellarixServer srv;
  srv.Reply("PUT", "/v1/auth/token/renew-self", 400, R"({"errors":["backend refused"]})");
  auto c = testing::ClientOf(srv);
  c->SetMaxRetries(0);

  // Renewable is true here, so the empty token alone causes the refusal.
  auto no_token = LoginInput(3600, true, "");
  auto w = c->NewLifetimeWatcher(&no_token);
  ASSERT_TRUE(w);
  auto err = RunToEnd(**w);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "secret is not renewable");

  auto strict = LoginInput(3600, true, "s.watched");
  VirtualClock clock;
  strict.Clock = clock.Seam();
  // NewRenewer gives a watcher that ends on the first renewal error; the next test gets the same
  // 400 through NewLifetimeWatcher and sees retries.
  auto renewer = c->NewRenewer(&strict);
  ASSERT_TRUE(renewer);
  err = RunToEnd(**renewer);
  ASSERT_TRUE(err);
  ASSERT_NE(err->As<ResponseError>(), nullptr) << err->Message();
  EXPECT_EQ(err->As<ResponseError>()->StatusCode, 400);
  // One request for the whole test: the renewer sent it, and the watcher without a token sent
  // none.
  EXPECT_EQ(srv.Log().size(), 1u);
}

TEST(LifetimeWatcher, RetriesFailuresWithBackoffUntilTheGraceEndsIt) {
  CellarixServer srv;
  srv.Reply("PUT", "/v1/auth/token/renew-self", 400, R"({"errors":["backend refused"]})");
  auto c = testing::ClientOf(srv);
  c->SetMaxRetries(0);
  VirtualClock clock;
  auto in = LoginInput(3600, true, "s.watched");
  in.Clock = clock.Seam();
  in.RenewBuffer = 1;
  auto w = c->NewLifetimeWatcher(&in);
  ASSERT_TRUE(w);
  EXPECT_FALSE(RunToEnd(**w));
  ASSERT_GE(clock.waits.size(), 3u);
  // Waits are drawn around 10 s, 20 s, 40 s ... (± half), capped at 5 minutes (+ half).
  EXPECT_GE(clock.waits[0], seconds(5));
  EXPECT_LT(clock.waits[0], seconds(15));
  nanoseconds total{0};
  for (auto d : clock.waits) {
    EXPECT_LE(d, seconds(450));
    total += d;
  }
  // It gave up within the lease, with at least the grace left.
  EXPECT_LE(total, seconds(3600 - 360));
  // The first attempt comes before any wait and each wait is followed by one more, hence one
  // request more than waits.
  EXPECT_EQ(srv.Log().size(), clock.waits.size() + 1);
}

TEST(LifetimeWatcher, GraceLiesBetweenATenthAndAFifth) {
  auto c = testing::ClientFor("http://127.0.0.1:1");
  auto in = LoginInput(3600, true, "s");
  std::int64_t draw = 0;
  // Captured by reference, so each case below sets the next draw without building a new watcher.
  in.Rand = [&draw] { return draw; };
  auto w = c->NewLifetimeWatcher(&in);
  ASSERT_TRUE(w);
  struct Case {
    nanoseconds lease, increment;
    std::int64_t draw;
    nanoseconds grace;
  };
  // The grace is a tenth of the smaller of lease and increment, with an increment of 0 ignored,
  // plus the draw. For 3600 s and 600 s the tenth is 60 s, and the draw of 59,999,999,999 ns ends
  // 1 ns short of a fifth. With 7200 s the lease is the smaller: 360 s + 60 s = 420 s. For 10 ns
  // the tenth is 1 ns, and the draw of 5 adds nothing.
  for (const Case& k : std::initializer_list<Case>{
           {seconds(3600), seconds(0), 0, seconds(360)},
           {seconds(3600), seconds(600), 0, seconds(60)},
           {seconds(3600), seconds(600), 59'999'999'999, nanoseconds(119'999'999'999)},
           {seconds(3600), seconds(7200), 60'000'000'000, seconds(420)},
           {seconds(0), seconds(0), 5, nanoseconds(0)},
           // A positive lease below 10 ns has no jitter range: no grace.
           {nanoseconds(9), nanoseconds(0), 5, nanoseconds(0)},
           {nanoseconds(10), nanoseconds(0), 5, nanoseconds(1)},
       }) {
    draw = k.draw;
    EXPECT_EQ((*w)->calculateGrace(k.lease, k.increment), k.grace) << k.lease.count();
  }
}

TEST(LifetimeWatcher, StopDuringASleepEndsAtOnce) {
  CellarixServer srv;
  ScriptRenewals(srv, {3600});
  auto c = testing::ClientOf(srv);
  // No clock is injected, so without Stop the watcher would really sleep for 2580 s after the
  // first grant.
  auto in = LoginInput(3600, true, "s.watched");
  auto w = c->NewLifetimeWatcher(&in);
  ASSERT_TRUE(w);
  // Declared after the watcher, so the thread is joined before the watcher is destroyed.
  std::jthread task([&] { (*w)->Start(); });
  // The notice shows that the first renewal is done, so Stop does not meet the watcher before its
  // request.
  ASSERT_TRUE((*w)->RenewCh().ReceiveFor(seconds(30)));
  // Stop is called twice because a second call must do no harm.
  const auto stopped_at = SteadyClock::now();
  (*w)->Stop();
  (*w)->Stop();
  auto done = (*w)->DoneCh().ReceiveFor(seconds(30));
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  EXPECT_LT(SteadyClock::now() - stopped_at, seconds(10));
  EXPECT_EQ(srv.Log().size(), 1u);
}

TEST(LifetimeWatcher, RenewsAShortLeaseAgainstTheServerUntilStopped) {
  CellarixServer srv;
  // Counted in the server's handler and read by the test, hence atomic.
  std::atomic<int> renewals{0};
  srv.Handle("PUT", "/v1/auth/token/renew-self",
             [&](const httplib::Request&, httplib::Response& res) {
               ++renewals;
               res.set_content(AuthBody(2), "application/json");
             });
  auto c = testing::ClientOf(srv);
  c->SetToken("s.client");
  auto in = LoginInput(2, true, "s.watched");
  in.Rand = nullptr;
  auto w = c->NewLifetimeWatcher(&in);
  ASSERT_TRUE(w);
  std::jthread task([&] { (*w)->Start(); });
  for (int i = 0; i < 3; ++i) {
    auto n = (*w)->RenewCh().ReceiveFor(seconds(30));
    ASSERT_TRUE(n) << "renewal " << i;
    EXPECT_EQ(n->Secret->Auth->LeaseDuration, 2);
  }
  (*w)->Stop();
  auto done = (*w)->DoneCh().ReceiveFor(seconds(30));
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  for (const auto& r : srv.Log()) EXPECT_EQ(r.Header("X-Cellarix-Token"), "s.watched");
  // At least three, since another renewal may slip in between the third notice and Stop.
  EXPECT_GE(renewals.load(), 3);
}

}  // namespace
}  // namespace zvk::cellarix::api
