/*
 * Checks where the job token is sent and how summaries become dynamic values or errors. The token
 * rule is first tried alone on pairs of URLs; the other tests run fetchAndPrepUpstreamValues
 * against two fake stores, one acting as the agent's service and one as a foreign host. They put
 * documents into a store, fetch them by URL and look at the values, the error text or the requests
 * that the stores recorded. gtest builds a new fixture for each test, so recorded requests do not
 * carry over.
 */
#include "core/components/stacks/upstreams.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test/fakes/blob_store.h"

namespace zvk::stacks {
namespace {

url::URL upstreamURL(std::string_view s) { return *url::Parse(s); }

TEST(JobTokenAllowedFor, OnlyTheServiceHost) {
  struct Case {
    std::string service, target;
    bool want;
  };
  for (const Case& c :
       std::vector<Case>{{"https://app.example.io", "https://app.example.io/api/sum", true},
                         {"https://app.example.io", "https://APP.example.io:443/api/sum", true},
                         {"https://app.example.io", "https://app.example.io:8443/api/sum", false},
                         {"https://app.example.io", "http://app.example.io/api/sum", false},
                         {"https://app.example.io", "https://blobs.example.io/sum?sig=1", false},
                         {"http://app.example.io", "http://app.example.io/api/sum", false},
                         {"http://127.0.0.1:8080", "http://127.0.0.1:8080/api/sum", true},
                         {"http://127.0.0.1:8080", "http://127.0.0.2:8080/api/sum", false},
                         {"http://127.0.0.1:8080", "http://localhost:8080/api/sum", false},
                         {"", "https://app.example.io/api/sum", false}}) {
    SCOPED_TRACE(c.service + " " + c.target);
    std::optional<url::URL> service;
    if (!c.service.empty()) service = upstreamURL(c.service);
    EXPECT_EQ(jobTokenAllowedFor(upstreamURL(c.target), service), c.want);
  }
}

class Upstreams : public testing::Test {
 protected:
  void SetUp() override {
    auto s = fakes::BlobStore::Start();
    ASSERT_TRUE(s.has_value());
    service_ = std::move(*s);
    auto o = fakes::BlobStore::Start({.TLS = false, .Gzip = false, .Host = "127.0.0.2"});
    ASSERT_TRUE(o.has_value());
    other_ = std::move(*o);
  }

  Result<upstreamValues> fetch(const stackDependencies& ups) {
    // The service store's own address is passed as the service, so its URLs get the token and
    // those of other_ do not.
    return fetchAndPrepUpstreamValues(Background(), tel_, ups, "job-token",
                                      upstreamURL(service_->URL("")));
  }

  static std::string authorizationOf(const fakes::BlobStore& store) {
    auto reqs = store.Requests();
    EXPECT_FALSE(reqs.empty());
    // The dash keeps a store without requests from passing as one whose request had no token,
    // since the callers expect an empty string.
    return reqs.empty() ? "-" : reqs.back().Header("Authorization");
  }

  std::unique_ptr<fakes::BlobStore> service_, other_;
  telemetry::Telemetry tel_;
};

TEST_F(Upstreams, TheJobTokenGoesOnlyToTheServiceHost) {
  service_->Put("/api/net", R"({"published_outputs": {"vpc": {"name": "ignored", "value": "v"}}})");
  other_->Put("/blob/db", R"({"published_outputs": {"url": {"value": "db.local"}}})");
  other_->Put("/blob/moved", R"({"published_outputs": {"m": {"value": true}}})");

  auto got = fetch({{"net", {upstreamURL(service_->URL("/api/net"))}},
                    {"db", {upstreamURL(other_->URL("/blob/db?sig=1"))}}});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->at("net").at("vpc").AsString(), "v");
  EXPECT_EQ(got->at("db").at("url").AsString(), "db.local");
  auto reqs = service_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer job-token");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(authorizationOf(*other_), "");

  // A redirect from the service to another host leaves the token behind.
  service_->Script(
      "GET", "/api/moved",
      {.Status = 307, .Body = "", .Headers = {{"Location", other_->URL("/blob/moved")}}});
  auto moved = fetch({{"m", {upstreamURL(service_->URL("/api/moved"))}}});
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  // This value is stored only in other_, which proves that the redirect was followed; the last
  // request there is then the one without the token.
  EXPECT_TRUE(moved->at("m").at("m").True());
  EXPECT_EQ(authorizationOf(*other_), "");
}

TEST_F(Upstreams, ConvertsOutputsAsDoubles) {
  // 9007199254740993 is 2^53 + 1, which no double holds, so its neighbour 2^53 is expected. A
  // record without "value" must come out as null, not be missing.
  service_->Put("/s", R"({"published_outputs": {
      "big":   {"value": 9007199254740993},
      "obj":   {"value": {"a": [1, 2], "b": null}},
      "empty": {"value": []},
      "none":  {},
      "mixed": {"value": [1, "two", {"a": 1}, {"b": 2}]},
      "tenth": {"value": 0.1}
  }})");
  auto got = fetch({{"u", {upstreamURL(service_->URL("/s"))}}});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const auto& v = got->at("u");
  EXPECT_EQ(v.at("big").GoString(), "dynval.NumberIntVal(9007199254740992)");
  EXPECT_EQ(v.at("obj").GoString(),
            "dynval.ObjectVal(map[string]dynval.Value{\"a\":dynval.ListVal([]dynval.Value{"
            "dynval.NumberIntVal(1), dynval.NumberIntVal(2)}), \"b\":dynval.NullVal("
            "dynval.DynamicPseudoType)})");
  EXPECT_EQ(v.at("empty").GoString(), "dynval.ListValEmpty(dynval.DynamicPseudoType)");
  EXPECT_TRUE(v.at("none").IsNull());
  // Elements that do not unify make a tuple, as jsondecode reads the same JSON.
  EXPECT_EQ(v.at("mixed").GoString(),
            "dynval.TupleVal([]dynval.Value{dynval.NumberIntVal(1), dynval.StringVal(\"two\"), "
            "dynval.ObjectVal(map[string]dynval.Value{\"a\":dynval.NumberIntVal(1)}), "
            "dynval.ObjectVal(map[string]dynval.Value{\"b\":dynval.NumberIntVal(2)})})");
  // A double is its shortest decimal: equal to the literal 0.1.
  EXPECT_EQ(v.at("tenth").AsNumber(), *dynval::Number::Parse("0.1"));
}

TEST_F(Upstreams, SummariesWithoutOutputs) {
  service_->Put("/null", "null");
  service_->Put("/bare", R"({"type": "stack_outputs"})");
  // The first takes the path without a summary, the second the one with an empty outputs object;
  // at() would throw if either upstream were left out of the map.
  auto got = fetch(
      {{"a", {upstreamURL(service_->URL("/null"))}}, {"b", {upstreamURL(service_->URL("/bare"))}}});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(got->at("a").empty());
  EXPECT_TRUE(got->at("b").empty());
  auto none = fetch({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // Still the two requests from before: a fetch without upstreams sends none.
  EXPECT_TRUE(service_->Requests().size() == 2u);
}

// A published value as deep as the JSON rules let a value nest is read, whatever the summary's
// own levels around it.
TEST_F(Upstreams, PublishedValuesNestAsDeepAsTheJSONRules) {
  // With the summary, published_outputs and the record around it, this document nests 515 levels
  // deep, three more than the value alone.
  const std::string deep = std::string(512, '[') + "1" + std::string(512, ']');
  service_->Put("/deep", R"({"published_outputs": {"d": {"value": )" + deep + "}}}");
  auto got = fetch({{"u", {upstreamURL(service_->URL("/deep"))}}});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(got->at("u").contains("d"));
}

TEST_F(Upstreams, Failures) {
  // The number starts at offset 38 of the whole text, counted from 0, and the expected message
  // must give that place rather than the 0 of the value's own slice.
  service_->Put("/huge", R"({"published_outputs": {"m": {"value": 1e400}}})");
  service_->Put("/broken", R"({"published_outputs": )");
  service_->Put("/list", R"([])");
  struct Case {
    stackDependencies ups;
    std::string error;
  };
  // The first row has no URL and fails before a request; /missing was never put in the store,
  // hence the 404. Messages are compared whole, prefix included.
  for (const Case& c : std::vector<Case>{
           {{{"u", {}}}, R"(upstream "u" has no output summary URL)"},
           {{{"u", {upstreamURL(service_->URL("/missing"))}}}, "request failed: 404 Not Found"},
           {{{"u", {upstreamURL(service_->URL("/huge"))}}},
            "failed to decode upstream stack response: published output \"m\": number out of range "
            "in JSON at offset 38: 1e400 is too large: numbers are at most about 1.8e308 in size"},
           {{{"u", {upstreamURL(service_->URL("/list"))}}},
            "failed to decode upstream stack response: the summary must be a JSON object"}}) {
    SCOPED_TRACE(c.error);
    auto got = fetch(c.ups);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
  }
  // Only the prefix is checked, as the rest is the JSON reader's own wording for a text that ends
  // too early.
  auto broken = fetch({{"u", {upstreamURL(service_->URL("/broken"))}}});
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Message().starts_with("failed to decode upstream stack response: "))
      << broken.error().Message();
}

}  // namespace
}  // namespace zvk::stacks
