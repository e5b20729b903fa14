#include "lib/qrm/tokencache/tokencache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "test/fakes/qrm_platform.h"
#include "test/fakes/scoped_env.h"

namespace zvk::qrm::tokencache {
namespace {

using oauth2::Clock;
using std::chrono::seconds;

// An underlying source that counts its calls and hands out "u-1", "u-2", ...
struct CountingSource final : oauth2::TokenSource {
  int calls = 0;
  // One hour is long enough for a token to be reused; tests set 10 seconds to get one that counts
  // as nearly expired.
  seconds lifetime{3600};
  // Stays empty unless a test sets it, and then the token carries no refresh token.
  std::string refresh;
  Result<oauth2::Token> Token() override {
    // Counted before the token is built, so the first token is "u-1" and its number equals
    // `calls`.
    ++calls;
    return oauth2::Token{fmt::format("u-{}", calls), "", refresh, Clock::now() + lifetime};
  }
};

// A file that is missing or empty reads as an empty string, so a comparison fails instead of the
// helper.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds the JSON text of one cache entry, which callers splice into a larger document by string
// concatenation.
std::string Entry(const std::string& at, const std::string& rt, Clock::time_point expiry,
                  const std::string& geo) {
  // The fraction of a second is cut off, so an entry for now + 10 s can run out up to one second
  // earlier than asked.
  auto secs = std::chrono::duration_cast<seconds>(expiry.time_since_epoch()).count();
  std::time_t tt = static_cast<std::time_t>(secs);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&tt));
  nlohmann::json j{{"access_token", at}, {"access_token_expiry", buf}, {"geography", geo}};
  // Without a refresh token the member is left out altogether, not written as an empty string.
  if (!rt.empty()) j["refresh_token"] = rt;
  return j.dump();
}

class TokenCacheTest : public ::testing::Test {
 protected:
  // Nothing creates "home" until Seed or a source writes there, which lets a test prove that no
  // file was written.
  std::string CacheFile() const { return dir_.path() + "/home/.config/qrm/creds-cache.json"; }
  void Seed(const std::string& content) {
    dir_.Write("home/.config/qrm/creds-cache.json", content);
  }
  // Parsing throws on malformed JSON, so a damaged file fails the test that calls this.
  nlohmann::json Cache() const { return nlohmann::json::parse(ReadFile(CacheFile())); }

  fakes::TempDir dir_;
};

TEST_F(TokenCacheTest, LoginEntryLayoutAndReuse) {
  auto under = std::make_shared<CountingSource>();
  under->refresh = "r1";
  auto src = NewLoginTokenSource(CacheFile(), under, nullptr, "us");
  ASSERT_TRUE(src);
  auto t = (*src)->Token();
  ASSERT_TRUE(t) << t.error().Message();
  std::string text = ReadFile(CacheFile());
  // Compared as raw text because a parsed object would lose the indentation and the member order.
  // The expiry depends on the clock, so the text is checked up to that value here and from its
  // closing quote on below.
  EXPECT_TRUE(
      text.starts_with("{\n    \"login\": {\n        \"access_token\": \"u-1\",\n        "
                       "\"refresh_token\": \"r1\",\n        \"access_token_expiry\": \""))
      << text;
  // The file ends at the closing brace, without a newline.
  EXPECT_TRUE(text.ends_with("\",\n        \"geography\": \"us\"\n    }\n}")) << text;
  EXPECT_EQ(Cache().size(), 1u);

  // A second source (another process, as far as the file goes) reuses the cached entry.
  auto other = std::make_shared<CountingSource>();
  auto src2 = NewLoginTokenSource(CacheFile(), other, nullptr, "us");
  EXPECT_EQ((*src2)->Token()->AccessToken, "u-1");
  EXPECT_EQ(other->calls, 0);

  // Another geography is not served the entry; the new login replaces it.
  auto eu = NewLoginTokenSource(CacheFile(), other, nullptr, "eu");
  // This "u-1" is the first token of `other`, not the cached one with the same text; the call
  // count below tells them apart.
  EXPECT_EQ((*eu)->Token()->AccessToken, "u-1");
  EXPECT_EQ(other->calls, 1);
  EXPECT_EQ(Cache()["login"]["geography"], "eu");

  ASSERT_TRUE(ClearLoginCache(CacheFile()));
  // Clearing the only entry leaves an empty object in place of a deleted file.
  EXPECT_EQ(ReadFile(CacheFile()), "{}");
}

TEST_F(TokenCacheTest, NearlyExpiredLoginIsRefreshedThroughTokenEndpoint) {
  auto platform = fakes::QRMPlatform::Start();
  ASSERT_TRUE(platform);
  std::string rt = (*platform)->IssueRefreshToken();
  // Ten seconds of life left is still in the future, yet too little for the entry to be served as
  // it is.
  Seed(R"({"login":)" + Entry("old", rt, Clock::now() + seconds(10), "us") + "}");
  auto cfg = std::make_shared<oauth2::Config>();
  cfg->ClientID = "login-client";
  cfg->TokenURL = (*platform)->URL() + "/oauth2/token";
  cfg->Client = oauth2::NewHTTPClient(oauth2::TLSConfig{(*platform)->CertFile()});
  auto under = std::make_shared<CountingSource>();
  auto src = NewLoginTokenSource(CacheFile(), under, cfg, "us");
  auto t = (*src)->Token();
  ASSERT_TRUE(t) << t.error().Message();
  // Zero calls prove that the refresh token was enough and no new login ran.
  EXPECT_EQ(under->calls, 0);
  EXPECT_EQ(t->AccessToken, (*platform)->IssuedAccessTokens().back());
  auto reqs = (*platform)->Requests("/oauth2/token");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].Body.find("grant_type=refresh_token"), std::string::npos);
  // The refreshed token must also reach the file, or the next process would refresh again.
  EXPECT_EQ(Cache()["login"]["access_token"], t->AccessToken);

  // A refresh the server refuses is logged and the login runs again; no token in the log line.
  Seed(R"({"login":)" + Entry("old", "unknown-rt", Clock::now() + seconds(10), "us") + "}");
  ::testing::internal::CaptureStderr();
  // The same source is asked again after the file changed, so the logged refusal shows that it
  // reads the file anew and does not answer with the token it got before.
  auto t2 = (*src)->Token();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(t2);
  EXPECT_EQ(t2->AccessToken, "u-1");
  EXPECT_NE(err.find("failed to refresh the token: "), std::string::npos) << err;
  EXPECT_EQ(err.find("unknown-rt"), std::string::npos) << err;
}

TEST_F(TokenCacheTest, BrokenFileIsLoggedAndRewritten) {
  // The array is never closed, so the parser fails at the end of the input.
  Seed("{\"login\": [");
  auto src = NewLoginTokenSource(CacheFile(), std::make_shared<CountingSource>(), nullptr, "us");
  ::testing::internal::CaptureStderr();
  auto t = (*src)->Token();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(t);
  // One newline means one log line: the parse failure is reported once and nothing else is logged.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("failed to unmarshal cached credentials: "), std::string::npos) << err;
  EXPECT_EQ(Cache().size(), 1u);
  EXPECT_EQ(Cache()["login"]["access_token"], "u-1");
}

TEST_F(TokenCacheTest, ExpiredServicePrincipalsAreDroppedAndModeKept) {
  // Both entries ran out a second ago and differ only in the refresh token: "gone" has none and
  // cannot be renewed, while "kept" has "r" and must survive the rewrite.
  Seed(R"({"service-principals":{"gone":)" + Entry("a", "", Clock::now() - seconds(1), "us") +
       R"(,"kept":)" + Entry("b", "r", Clock::now() - seconds(1), "us") + "}}");
  // A rename brings along the mode of the new file, so 0600 has to be carried over when the cache
  // is replaced.
  ASSERT_EQ(::chmod(CacheFile().c_str(), 0600), 0);
  auto sp =
      NewServicePrincipalTokenSource(CacheFile(), "sp", std::make_shared<CountingSource>(), "us");
  ASSERT_TRUE((*sp)->Token());
  auto c = Cache();
  EXPECT_FALSE(c["service-principals"].contains("gone"));
  EXPECT_TRUE(c["service-principals"].contains("kept"));
  EXPECT_EQ(c["service-principals"]["sp"]["access_token"], "u-1");
  struct stat st {};
  ASSERT_EQ(::stat(CacheFile().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the cache file is left in its directory: the temporary file was renamed over it.
  int files = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(CacheFile()).parent_path())) {
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST_F(TokenCacheTest, WorkloadSourcesKeepTokensInMemoryOnly) {
  auto under = std::make_shared<CountingSource>();
  // Both sources share one counter but have the same resource name, so any sharing of tokens
  // between them would show in the numbers.
  auto a = NewWorkloadTokenSource(CacheFile(), "res", under, "us");
  auto b = NewWorkloadTokenSource(CacheFile(), "res", under, "us");
  EXPECT_EQ((*a)->Token()->AccessToken, "u-1");
  EXPECT_EQ((*a)->Token()->AccessToken, "u-1");
  // The second source does not see the token held by the first, so the counter moves on to 2.
  EXPECT_EQ((*b)->Token()->AccessToken, "u-2");
  // Affects tokens made from here on. With 10 seconds of life each one is already too close to
  // expiry, so two calls on one source give "u-3" and "u-4".
  under->lifetime = seconds(10);
  auto c = NewWorkloadTokenSource(CacheFile(), "res", under, "us");
  EXPECT_EQ((*c)->Token()->AccessToken, "u-3");
  EXPECT_EQ((*c)->Token()->AccessToken, "u-4");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/home"));

  // The geography is checked on construction, before any token is asked for.
  auto bad = NewWorkloadTokenSource(CacheFile(), "res", under, "ap");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "login geography ap invalid. Supported: [eu us]");
}

TEST_F(TokenCacheTest, UnderlyingFailureIsWrappedOnce) {
  struct Failing final : oauth2::TokenSource {
    Result<oauth2::Token> Token() override { return Fail("boom"); }
  };
  auto src = NewWorkloadTokenSource(CacheFile(), "r", std::make_shared<Failing>(), "eu");
  EXPECT_EQ((*src)->Token().error().Message(), "failed to get new token: boom");
  // A null source is accepted on construction; the error comes from Token, with the same single
  // prefix.
  auto none = NewServicePrincipalTokenSource(CacheFile(), "x", nullptr, "eu");
  EXPECT_EQ((*none)->Token().error().Message(),
            "failed to get new token: no valid credential source available");
}

}  // namespace
}  // namespace zvk::qrm::tokencache
