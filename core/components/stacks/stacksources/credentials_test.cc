/*
 * Tests CredentialsManager against real HTTP servers on loopback addresses. LeaseEndpoint plays
 * the lease service and keeps each request's body and Authorization header, and Fixture joins it
 * to a captured log and a clock that the tests move by hand. Most tests script a reply, look
 * packages up and then count the recorded requests, which shows whether an answer came from the
 * cache or from the endpoint.
 */
#include "core/components/stacks/stacksources/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/telemetry/memory_scope.h"
#include "test/fakes/http_server.h"

namespace zvk::stacksources {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Dereferences the parse result unchecked, so it is only for URLs known to be valid.
url::URL U(std::string_view s) { return *url::Parse(s); }

// A lease endpoint that records every request and answers with the scripted reply.
struct LeaseEndpoint {
  struct Seen {
    std::string body, auth;
  };
  // The handler runs on the server's thread while the test reads on its own, so the record of
  // requests is guarded.
  std::mutex mu;
  std::vector<Seen> seen;
  // The scripted reply is written by tests without the lock, so change it only while no request is
  // running.
  int status = 200;
  std::string content_type = "application/json";
  std::string reply = R"({"leases":[]})";
  explicit LeaseEndpoint(const std::string& host = "127.0.0.1") : server(handler(), "", "", host) {}
  fakes::HttpServer::Handler handler() {
    return [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      seen.push_back({req.body, req.get_header_value("Authorization")});
      res.status = status;
      res.set_content(reply, content_type);
    };
  }
  // Declared after the data its handler uses: members are built in order and destroyed in reverse,
  // so the server starts last and stops first.
  fakes::HttpServer server;
  // Returns a copy taken under the lock, so a test can examine it while the server goes on.
  std::vector<Seen> Seen_() {
    std::lock_guard lock(mu);
    return seen;
  }
};

struct Fixture {
  telemetry::MemoryScope scope{false, "trace"};
  LeaseEndpoint lease;
  Time now = Time(std::chrono::hours(24 * 365 * 55));  // around 2025
  // The clock reads this fixture's now on each call, so changing it moves time for managers
  // already made; the fixture must outlive them. The service address is always the fixture's own
  // server, so a lease_url on another host is refused.
  std::unique_ptr<CredentialsManager> Manager(std::optional<std::string> lease_url = {}) {
    std::optional<url::URL> u = U(lease_url.value_or(lease.server.URL("/lease")));
    return std::make_unique<CredentialsManager>(u, "lease-api-token", scope.tel,
                                                U(lease.server.URL("/")), [this] { return now; });
  }
};

TEST(CredentialsManager, NormalisesGitURLsOnly) {
  // Normalising uses neither the endpoint nor the clock, so an empty manager will do.
  CredentialsManager m(std::nullopt, "", {}, std::nullopt);
  struct Case {
    std::string type, in, want;
  };
  // The cases cover cutting only the last extension, keeping other query parameters, a trailing
  // slash that leaves no last element to cut, and a non-git URL that must stay as it is.
  for (const Case& c : std::vector<Case>{
           {"git", "https://h/org/repo.git?ref=v1", "https://h/org/repo"},
           {"git", "https://h/org/repo", "https://h/org/repo"},
           {"git", "https://h/org/re.po.v2?ref=main&depth=1", "https://h/org/re.po?depth=1"},
           {"git", "https://h.example/org/repo/?ref=x", "https://h.example/org/repo/"},
           {"https", "https://h/a.tar.gz?ref=v1", "https://h/a.tar.gz?ref=v1"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(m.normalizePackageURL(c.type, U(c.in)).String(), c.want);
  }
}

TEST(CredentialsManager, AsksOncePerPackageAndSharesGitLeases) {
  Fixture f;
  // The reply spells the key "url" while the record field is "URL", so this also relies on the
  // decoder ignoring case in names. The password contains a colon to check the split at the first
  // one.
  f.lease.reply = R"({"leases":[{"packages":[{"source_type":"git","url":"https://g/org/repo"}],
     "basic_auth":"bob:pa:ss","expires":"2099-01-01T00:00:00Z","refresh_token":"r1"}]})";
  auto m = f.Manager();
  for (const char* u :
       {"https://g/org/repo.git?ref=main", "https://g/org/repo", "https://g/org/repo.git"}) {
    auto c = m->GetCredentialForPackage(Background(), "git", U(u));
    ASSERT_TRUE(c) << c.error().Message();
    auto up = std::dynamic_pointer_cast<const UsernamePasswordCredential>(*c);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->Username, "bob");
    EXPECT_EQ(up->Password, "pa:ss");
  }
  auto seen = f.lease.Seen_();
  ASSERT_EQ(seen.size(), 1u);
  // Comparing parsed JSON ignores key order. It also shows that refresh_token is left out when
  // there is none to send.
  EXPECT_EQ(
      nlohmann::json::parse(seen[0].body),
      nlohmann::json::parse(
          R"({"lease_requests":[{"package":{"source_type":"git","URL":"https://g/org/repo"}}]})"));
  EXPECT_EQ(seen[0].auth, "Bearer lease-api-token");
  // The scope logs at trace level, where new and reused leases are reported, so a leaked password
  // would show up here.
  EXPECT_THAT(f.scope.out->Text(), Not(HasSubstr("pa:ss")));
}

TEST(CredentialsManager, LeasesForOtherPackagesLeaveTheAskedOneAnonymousForHalfAnHour) {
  Fixture f;
  // The reply covers a package other than the one asked for: the asked one becomes anonymous, and
  // the other lands in the cache.
  f.lease.reply = R"({"leases":[{"packages":[{"source_type":"https","URL":"https://a/x.tgz"}],
     "oauth_token":"tok","expires":"2099-01-01T00:00:00Z"}]})";
  auto m = f.Manager();
  auto c = m->GetCredentialForPackage(Background(), "https", U("https://b/y.tgz"));
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c);
  // At 29 minutes the anonymous answer still holds, and the lease for the other package is served
  // without ever having been asked for. Both lookups leave the count at one request.
  f.now += std::chrono::minutes(29);
  ASSERT_TRUE(m->GetCredentialForPackage(Background(), "https", U("https://b/y.tgz")));
  auto other = m->GetCredentialForPackage(Background(), "https", U("https://a/x.tgz"));
  ASSERT_TRUE(other && *other);
  EXPECT_EQ(std::dynamic_pointer_cast<const OAuthTokenCredential>(*other)->BearerToken(), "tok");
  EXPECT_EQ(f.lease.Seen_().size(), 1u);
  // Now 31 minutes have passed, beyond the 30 that an anonymous answer is kept, so the endpoint is
  // asked again.
  f.now += std::chrono::minutes(2);
  ASSERT_TRUE(m->GetCredentialForPackage(Background(), "https", U("https://b/y.tgz")));
  EXPECT_EQ(f.lease.Seen_().size(), 2u);
}

TEST(CredentialsManager, DueLeasesAreRenewedWithTheirRefreshToken) {
  Fixture f;
  auto m = f.Manager();
  // Registered with one minute left: due at once.
  m->RegisterExternalLease("git", U("https://g/r.git"), BasicAuthCredential("solo"),
                           f.now + std::chrono::minutes(1), "refresh-me");
  // The URL is already in normalised form, as it has to match the key of the lookup below, where
  // ?ref=x is removed.
  f.lease.reply = R"({"leases":[{"packages":[{"source_type":"git","URL":"https://g/r"}],
     "basic_auth":"solo","expires":"2000-01-01T00:00:00Z","refresh_token":"again"}]})";
  auto c = m->GetCredentialForPackage(Background(), "git", U("https://g/r?ref=x"));
  ASSERT_TRUE(c && *c);
  auto up = std::dynamic_pointer_cast<const UsernamePasswordCredential>(*c);
  EXPECT_EQ(up->Username, "solo");
  EXPECT_EQ(up->Password, "");
  // The new lease expired long ago: used once, renewed on the next lookup.
  ASSERT_TRUE(m->GetCredentialForPackage(Background(), "git", U("https://g/r")));
  // Each request must carry the refresh token of the lease it replaces: first the registered one,
  // then the one from the first reply.
  auto seen = f.lease.Seen_();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(seen[0].body)["lease_requests"][0]["refresh_token"],
            "refresh-me");
  EXPECT_EQ(nlohmann::json::parse(seen[1].body)["lease_requests"][0]["refresh_token"], "again");

  // A valid registered lease needs no request.
  m->RegisterExternalLease("https", U("https://z/a.tgz"), BasicAuthCredential("u:p"),
                           f.now + std::chrono::hours(1), "");
  // With an hour left the lease is due in 58 minutes, so the count stays at two.
  ASSERT_TRUE(m->GetCredentialForPackage(Background(), "https", U("https://z/a.tgz")));
  EXPECT_EQ(f.lease.Seen_().size(), 2u);
}

TEST(CredentialsManager, RefusesBadAnswers) {
  struct Case {
    int status;
    std::string content_type, reply, error;
  };
  // A wrong status, a wrong media type and broken JSON each fail with their own message. The last
  // case, with an empty error, must succeed: a charset parameter is allowed, and an empty lease
  // list means anonymous.
  for (const Case& c : std::vector<Case>{
           {404, "application/json", "{}", "lease request failed: 404 Not Found"},
           {200, "text/plain", "{}", "lease request failed: response is not JSON"},
           {200, "application/json", "[1", "failed reading lease response: "},
           {200, "application/json; charset=utf-8", R"({"leases":[]})", ""},
       }) {
    SCOPED_TRACE(c.content_type + " " + c.reply);
    Fixture f;
    f.lease.status = c.status;
    f.lease.content_type = c.content_type;
    f.lease.reply = c.reply;
    auto got = f.Manager()->GetCredentialForPackage(Background(), "https", U("https://a/b"));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_FALSE(*got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
    }
  }
}

TEST(CredentialsManager, SendsTheTokenOnlyToTheServiceHost) {
  Fixture f;
  // Another loopback address: a different host from the service's.
  LeaseEndpoint elsewhere("127.0.0.2");
  // The first URL differs from the service only in its loopback address, the second is plain http
  // on a named host. Both must fail before anything is sent, so lease.example need not exist.
  for (const std::string& u :
       {elsewhere.server.URL("/lease"), std::string("http://lease.example/lease")}) {
    SCOPED_TRACE(u);
    auto got = f.Manager(u)->GetCredentialForPackage(Background(), "git", U("https://g/r"));
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), HasSubstr("not on the agent's service host"));
  }
  // The error alone would not prove that the token stayed home; the empty record shows that the
  // other server was never contacted.
  EXPECT_TRUE(elsewhere.Seen_().empty());

  // Without a lease endpoint every package is anonymous and nothing is asked.
  CredentialsManager none(std::nullopt, "t", f.scope.tel, std::nullopt);
  auto anon = none.GetCredentialForPackage(Background(), "git", U("https://g/r"));
  ASSERT_TRUE(anon);
  EXPECT_FALSE(*anon);
}

TEST(CredentialsManager, RedirectsToAnotherHostAreNotFollowed) {
  Fixture f;
  LeaseEndpoint target("127.0.0.2");
  fakes::HttpServer redirector([&](const httplib::Request&, httplib::Response& res) {
    // A 307 asks the client to repeat the POST with its body, so following it would show up as a
    // recorded request at the target.
    res.status = 307;
    res.set_header("Location", target.server.URL("/lease"));
  });
  // The redirector serves as both lease endpoint and service address, so the first request passes
  // the URL check and only the redirect can fail.
  CredentialsManager m(U(redirector.URL("/lease")), "tok", f.scope.tel, U(redirector.URL("/")));
  auto got = m.GetCredentialForPackage(Background(), "git", U("https://g/r"));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("failed to request lease"));
  EXPECT_TRUE(target.Seen_().empty());
}

}  // namespace
}  // namespace zvk::stacksources
