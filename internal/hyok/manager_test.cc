/*
 * Tests the data-key manager end to end: keys are wrapped by a fake transit server, their
 * configurations are served by a fake of the agent's service, and the manager has to fetch, unwrap
 * and cache them. Caching is proved by counting, since a repeated lookup must leave the number of
 * transit decrypts or service requests unchanged. Metrics and log text are captured in memory,
 * which lets the tests check the counters and that no token or wrapped key is logged.
 */
#include "internal/hyok/manager.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/http/http.h"
#include "internal/hyok/kms.h"
#include "internal/telemetry/memory_scope.h"
#include "test/fakes/fake_service.h"
#include "test/fakes/hyok/key_services.h"

namespace zvk::hyok {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kJWT = "header.payload.signature";

// Gives 0 for a counter that was never raised, so a test can compare without first checking that
// it exists. Only the first series of the metric is read.
int64_t Count(telemetry::MemoryScope& scope, const std::string& name) {
  auto m = scope.Metrics();
  auto it = m.find("zvk_agent.core." + name);
  if (it == m.end() || it->second.numbers.empty()) return 0;
  return std::get<int64_t>(it->second.numbers.at(0).value);
}

// A Cellarix transit key, a service that knows key configurations, and keys wrapped by both.
struct Fixture {
  fakes::CellarixServer transit;
  std::unique_ptr<fakes::FakeService> svc;
  telemetry::MemoryScope scope{false};

  Fixture() {
    fakes::InstallTransit(transit, {});
    auto s = fakes::FakeService::Start({.Token = "svc-token"});
    EXPECT_TRUE(s);
    svc = std::move(*s);
  }

  int TransitDecrypts() const {
    int n = 0;
    // Adds the comparison itself, 1 for a decrypt request and 0 for any other, so logins and
    // encrypts do not count.
    for (const auto& l : transit.Log()) n += l.path == "/v1/transit/decrypt/state";
    return n;
  }

  // A configuration holding `key` wrapped by the transit key under `id`.
  Config Wrapped(const std::string& id, const std::string& key) {
    // Wrapping sends a login and an encrypt to the transit server but no decrypt, so it does not
    // disturb TransitDecrypts.
    cellarixKmsConfig c{.Address = transit.URL(),
                        .AuthPath = "",
                        .Namespace = "",
                        .Role = "agent-role",
                        .EncodedCACert = "",
                        .KeyName = "state",
                        .KeyVersion = 0};
    auto kms = NewCellarixKms(Background(), std::string(kJWT), c);
    EXPECT_TRUE(kms);
    auto enc = (*kms)->Encrypt(Background(), key);
    EXPECT_TRUE(enc);
    return Config{.IdentityToken = std::string(kJWT),
                  .EncryptedDataKey = {id, EncodeBase64(enc->Ciphertext)},
                  .GcpKmsConfig = {},
                  .CellarixKmsConfig = c,
                  .AwsKmsConfig = {},
                  .AzureKmsConfig = {}};
  }

  // Values go in unescaped, so identifiers used with it must hold no quote or backslash. Doubled
  // braces are the format library's way to write a single one.
  static std::string JSON(const Config& c) {
    return fmt::format(
        R"({{"identity_token":"{}","encrypted_data_key":{{"id":"{}","encrypted_dek":"{}"}},)"
        R"("cellarix_kms_key":{{"address":"{}","role":"{}","key_name":"{}"}}}})",
        c.IdentityToken, c.EncryptedDataKey.Id, c.EncryptedDataKey.EncryptedDek,
        c.CellarixKmsConfig.Address, c.CellarixKmsConfig.Role, c.CellarixKmsConfig.KeyName);
  }

  std::shared_ptr<Manager> Fetching() {
    // Enabled but without a key of its own, so each first lookup has to go to the service.
    auto m = InitManager(scope.tel, true);
    m->WithDataKeyFetching(svc->URL(), "svc-token", http::NewClient(mvlog::LoggerPtr{}));
    return m;
  }
};

TEST(Manager, UnwrapsTheJobsKeyOnlyWhenEnabledWithAToken) {
  Fixture f;
  const std::string key = fakes::RandomBytes(32);
  Config cfg = f.Wrapped("dek-1", key);
  f.transit.ClearLog();

  auto m = InitManagerWithEncryptionDataKey(f.scope.tel, true, cfg);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_TRUE((*m)->Enabled());
  EXPECT_EQ((*m)->EncryptionDataKeyId(), "dek-1");
  EXPECT_EQ((*m)->EncryptionDataKey(), key);
  // Cached: asking again contacts nobody.
  EXPECT_EQ((*m)->DataKeyFromConfig(cfg), key);
  // No fetching was set up on this manager, so a cache miss here would end in an error and not in
  // a second unwrap.
  EXPECT_EQ((*m)->DataKeyFromId("dek-1"), key);
  EXPECT_EQ(f.TransitDecrypts(), 1);

  auto off = InitManagerWithEncryptionDataKey(f.scope.tel, false, cfg);
  Config no_token = cfg;
  no_token.IdentityToken.clear();
  auto tokenless = InitManagerWithEncryptionDataKey(f.scope.tel, true, no_token);
  // Both cases succeed with a manager that is switched off: a disabled flag or a missing token is
  // a normal state, not a failure. The decrypt count below stays at 1 because neither contacts the
  // key service.
  for (auto* mm : {&off, &tokenless}) {
    ASSERT_TRUE(*mm);
    EXPECT_FALSE((**mm)->Enabled());
    EXPECT_EQ((**mm)->EncryptionDataKey(), "");
    EXPECT_EQ((**mm)->EncryptionDataKeyId(), "");
  }
  EXPECT_EQ(f.TransitDecrypts(), 1);

  // A key the service cannot unwrap: the cause inside the fixed text, logged, nothing cached.
  Config bad = cfg;
  // The text is proper Base64, so it passes decoding and the refusal comes from the transit
  // server.
  bad.EncryptedDataKey.EncryptedDek = EncodeBase64("cellarix:v2:AAAA");
  auto failed = InitManagerWithEncryptionDataKey(f.scope.tel, true, bad);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(),
              ::testing::StartsWith("failed to fetch HYOK data encryption key: "));
  EXPECT_THAT(failed.error().Message(), HasSubstr("invalid ciphertext"));
  EXPECT_THAT(f.scope.out->Text(),
              HasSubstr("error occurred while attempting to fetch data encryption key"));
}

TEST(Manager, FetchesUnknownKeysFromTheService) {
  Fixture f;
  const std::string key = fakes::RandomBytes(32);
  // Holds characters that would change the URL if left alone: the slash would add a path segment
  // and the question mark would start a query. They become %2F and %3F, while the equals sign may
  // stand in a path as it is.
  const std::string id = "dek/2?x=1";
  f.svc->SetHyokConfig(id, {200, Fixture::JSON(f.Wrapped(id, key))});
  auto m = f.Fetching();

  EXPECT_EQ(m->DataKeyFromId(id), key);
  auto reqs = f.svc->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The identifier stays one path segment.
  EXPECT_EQ(reqs[0].Target, "/api/hyok-encrypted-data-keys/dek%2F2%3Fx=1/hyok-config");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer svc-token");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_THAT(reqs[0].Header("User-Agent"), ::testing::StartsWith("zvk-agent/"));
  EXPECT_EQ(m->DataKeyFromId(id), key);  // cached
  EXPECT_EQ(f.svc->Requests().size(), 1u);
  EXPECT_EQ(Count(f.scope, "hyok.fetch_dek_config"), 1);
  EXPECT_EQ(Count(f.scope, "hyok.fetch_dek_config.success"), 1);

  // An answer naming another identifier is cached under that one.
  const std::string other_key = fakes::RandomBytes(32);
  f.svc->SetHyokConfig("asked", {200, Fixture::JSON(f.Wrapped("answered", other_key))});
  EXPECT_EQ(m->DataKeyFromId("asked"), other_key);
  EXPECT_EQ(m->DataKeyFromId("answered"), other_key);
  EXPECT_EQ(m->DataKeyFromId("asked"), other_key);
  // One request came before this part. Asking for "asked" makes two, "answered" is found in the
  // cache, and "asked" again makes three, since nothing was stored under that name.
  EXPECT_EQ(f.svc->Requests().size(), 3u);

  // No secret reaches the log.
  const std::string log = f.scope.out->Text();
  EXPECT_THAT(log, HasSubstr("fetching HYOK config for unknown encrypted data key"));
  EXPECT_THAT(log, Not(HasSubstr(kJWT)));
  EXPECT_THAT(log, Not(HasSubstr("svc-token")));
  EXPECT_THAT(log, Not(HasSubstr(EncodeBase64(key))));
}

TEST(Manager, FetchFailures) {
  Fixture f;
  // A number where an object belongs: the status is 200, so the failure must come from decoding.
  f.svc->SetHyokConfig("broken", {200, R"({"encrypted_data_key": 7})"});
  auto m = f.Fetching();
  auto missing = m->DataKeyFromId("missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "unexpected status code fetching HYOK config: 404");
  // Checked before the second lookup, which raises both counters once more.
  EXPECT_EQ(Count(f.scope, "hyok.fetch_dek_config"), 1);
  EXPECT_EQ(Count(f.scope, "hyok.fetch_dek_config.error"), 1);

  auto broken = m->DataKeyFromId("broken");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(),
              ::testing::StartsWith("failed to deserialize HYOK config response: "));
  EXPECT_THAT(f.scope.out->Text(), HasSubstr("failed to deserialize HYOK config response"));

  // A trailing slash on the base URL gives a double slash before "api".
  auto slash = InitManager(f.scope.tel, false);
  // This manager is not enabled, yet it still fetches: the flag does not govern lookups by
  // identifier. The lookup itself fails; the test is after the path that was requested.
  slash->WithDataKeyFetching(f.svc->URL() + "/", "svc-token", http::NewClient(mvlog::LoggerPtr{}));
  EXPECT_FALSE(slash->DataKeyFromId("x"));
  EXPECT_EQ(f.svc->Requests().back().Target, "//api/hyok-encrypted-data-keys/x/hyok-config");
}

TEST(Manager, ServesManyTasksAtOnce) {
  Fixture f;
  std::vector<std::string> keys;
  for (int i = 0; i < 4; ++i) {
    keys.push_back(fakes::RandomBytes(32));
    const std::string id = fmt::format("dek-{}", i);
    f.svc->SetHyokConfig(id, {200, Fixture::JSON(f.Wrapped(id, keys.back()))});
  }
  auto m = f.Fetching();
  // Atomic because the tasks raise it concurrently; the key list is complete before they start and
  // is only read by them.
  std::atomic<int> wrong{0};
  {
    // Leaving this block joins the threads, so the count below is read after the last of them has
    // finished.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 8; ++t) {
      tasks.emplace_back([&, t] {
        for (int round = 0; round < 3; ++round) {
          // Staggers the tasks so that first fetches and cache hits overlap: task 5 takes keys 1,
          // 2 and 3 in its three rounds. The number of requests is not checked, as tasks missing
          // together may each fetch.
          const int i = (t + round) % 4;
          auto k = m->DataKeyFromId(fmt::format("dek-{}", i));
          if (!k || *k != keys[i]) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong, 0);
  // Looks each key up once more after the rush, to show that concurrent stores left the right key
  // under each identifier.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(m->DataKeyFromId(fmt::format("dek-{}", i)), keys[i]);
}

}  // namespace
}  // namespace zvk::hyok
