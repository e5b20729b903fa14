/*
 * Drives the client against a scripted fake server and checks the request body builder with a
 * table. Fixture wires a Client to the fake; a test scripts answers in the order they are to be
 * used, calls the client, then checks the result and often the requests the fake recorded. Some
 * tests also rely on the fake granting a login that was not scripted.
 */
#include "core/components/task/duvarederedi/client.h"

#include <gtest/gtest.h>

#include "core/components/task/duvarederedi/integration.h"
#include "test/fakes/duvarederedi_fake.h"

namespace zvk::duvarederedi {
namespace {

using namespace std::chrono_literals;

// `fake` is declared first and so destroyed last, after the HTTP clients that talk to it. Login
// and API use separate clients because only the API one may carry the token hook.
struct Fixture {
  fakes::DuvarederediFake fake;
  std::shared_ptr<retryhttp::Client> login = retryhttp::NewClient();
  std::shared_ptr<retryhttp::Client> api = retryhttp::NewClient();

  std::shared_ptr<Client> Make(const std::string& frontdoor = "") {
    for (auto* c : {login.get(), api.get()}) {
      // Three retries leave room for two 503 answers and a success, and waits of 1 to 2 ms keep
      // the test quick.
      c->RetryMax = 3;
      c->RetryWaitMin = 1ms;
      c->RetryWaitMax = 2ms;
    }
    // Without an argument, login and API share the same fake. The "/base" path below is there to
    // be dropped: the tests script the endpoints at the root.
    Config cfg{.FrontdoorURL = *url::Parse(frontdoor.empty() ? fake.URL("") : frontdoor),
               .DuvarederediURL = *url::Parse(fake.URL("/base")),
               .AccessKey = "ak",
               .SecretKey = "sk",
               .TallowbyEnvironmentID = "env"};
    auto c = NewDuvarederediClient(Background(), cfg, login, api);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }
};

TEST(DuvarederediClient, ValidatesTheConfiguration) {
  struct Case {
    std::string front, api, access, error;
  };
  for (const Case& c : std::vector<Case>{
           {"", "https://a", "ak", "FrontdoorURL is required"},
           {"https://f", "https://a", "",
            "invalid Duvarederedi client configuration: AccessKey is required"},
           {"http://f.example", "https://a", "ak",
            "invalid Duvarederedi client configuration: FrontdoorURL \"http://f.example\" must "
            "be an https URL (http only for a loopback host)"},
           {"https://f", "ftp://127.0.0.1/x", "ak",
            "invalid Duvarederedi client configuration: DuvarederediURL \"ftp://127.0.0.1/x\" "
            "must be an https URL (http only for a loopback host)"},
       }) {
    Config cfg{.FrontdoorURL = {},
               .DuvarederediURL = *url::Parse(c.api),
               .AccessKey = c.access,
               .SecretKey = "sk",
               .TallowbyEnvironmentID = "e"};
    // An empty `front` leaves the optional unset, so the "is required" check is reached.
    if (!c.front.empty()) cfg.FrontdoorURL = *url::Parse(c.front);
    auto made =
        NewDuvarederediClient(Background(), cfg, retryhttp::NewClient(), retryhttp::NewClient());
    ASSERT_FALSE(made);
    // Compared by suffix because the first row gives only the end of the message.
    EXPECT_EQ(made.error().Message().ends_with(c.error), true) << made.error().Message();
  }
}

TEST(DuvarederediClient, LoginReadsTokenAndValidity) {
  Fixture f;
  f.fake.Script("POST", "/service/apikeylogin",
                {.Headers = {{"tallowby-opentoken", "t1"}, {"valid_till", "1735689600000"}}});
  // This path and query must vanish from the request, as the login path is absolute.
  auto c = f.Make(f.fake.URL("/prefix?q=1"));
  ASSERT_TRUE(c->authenticate());
  auto [token, valid] = c->TokenState();
  EXPECT_EQ(token, "t1");
  EXPECT_EQ(valid, std::chrono::system_clock::time_point(1735689600000ms));
  EXPECT_EQ(f.fake.Requests()[0].Path, "/service/apikeylogin");
  EXPECT_EQ(f.fake.Requests()[0].Header("Content-Type"), "application/json");

  // There is no token header and "soon" is no timestamp, so the client stores an empty token with
  // a validity one hour ahead. Only the emptiness can trigger the next login.
  f.fake.Script("POST", "/service/apikeylogin", {.Headers = {{"valid_till", "soon"}}});
  auto err = c->authenticate();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "tallowby-opentoken not found, authentication required");
  // The empty token is stale: the next request logs in again.
  ASSERT_TRUE(c->getValidOpenToken());
  // Two direct authenticate calls and one made by getValidOpenToken.
  EXPECT_EQ(f.fake.Requests("POST", "/service/apikeylogin").size(), 3u);

  EXPECT_EQ(unixTimestampToTime("").error().Message(), "empty timestamp");
  EXPECT_EQ(unixTimestampToTime("soon").error().Message(),
            "error parsing timestamp parsing \"soon\": invalid syntax");
}

TEST(DuvarederediClient, RetriesRefreshAStaleTokenBeforeEachAttempt) {
  Fixture f;
  const std::string path = "/v3/governance/policy-evaluation/zorvane";
  f.fake.Script("POST", path, {.Status = 503, .Body = "busy"});
  f.fake.Script("POST", path, {.Status = 503, .Body = "busy"});
  f.fake.Script("POST", path, {.Status = 200, .Body = R"({"ok":1})"});
  // Every login hands out a token that is already past its validity.
  for (int i = 0; i < 3; ++i) {
    // "1000" is one second after the epoch, so each token lookup logs in: t0 before the first
    // attempt, t1 and t2 from the hook before the two retries.
    f.fake.Script(
        "POST", "/service/apikeylogin",
        {.Headers = {{"tallowby-opentoken", "t" + std::to_string(i)}, {"valid_till", "1000"}}});
  }
  auto c = f.Make();
  auto body = c->doDuvarederediAPICall(path, "{}");
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, R"({"ok":1})");
  auto calls = f.fake.Requests("POST", path);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].Header("Tallowby-Opentoken"), "t0");
  EXPECT_EQ(calls[1].Header("Tallowby-Opentoken"), "t1");
  EXPECT_EQ(calls[2].Header("Tallowby-Opentoken"), "t2");

  // A failing status quotes only a short prefix of the body.
  f.fake.Script("POST", path, {.Status = 400, .Body = std::string(1000, 'x')});
  auto failed = c->doDuvarederediAPICall(path, "{}");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "API call failed with status 400: " + std::string(kErrorBodyPrefix, 'x') + "...");
}

TEST(DuvarederediClient, DoesNotFollowARedirectToAnotherHost) {
  Fixture f;
  // Following this 308 would repeat the POST, key pair included, at the other host. The status in
  // the expected error shows that the client stopped at the first answer.
  f.fake.Script(
      "POST", "/service/apikeylogin",
      {.Status = 308, .Headers = {{"Location", "http://127.0.0.2:1/service/apikeylogin"}}});
  auto c = f.Make();
  auto err = c->authenticate();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(),
            "failed to retrieve tallowby-opentoken. Error: 308 Permanent Redirect");
}

TEST(RequestBody, EmbedsPlanAndUsageCompactly) {
  struct Case {
    std::string plan, usage, want;
  };
  for (const Case& c : std::vector<Case>{
           {"[1, 2]", "", R"({"zorvane_plan":[1,2]})"},
           {R"({"a": "<&>"})", " {} ",
            R"({"resource_usage":{},"zorvane_plan":{"a":"\u003c\u0026\u003e"}})"},
           {"{", "", "invalid plan json"},
           {"{}", "not json", "invalid resource usage"},
       }) {
    auto body = BuildRequestBody(c.plan, c.usage);
    EXPECT_EQ(body ? *body : body.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace zvk::duvarederedi
