/*
 * Checks blobUploader against a fake blob store, first for the bytes stored and the statuses
 * accepted, then for the span attribute of a successful upload. Retries are switched off in both
 * tests, so each upload ends with the first answer.
 */
#include "core/components/zorvane/blob_uploader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/telemetry/memory_scope.h"
#include "test/fakes/blob_store.h"

namespace zvk::zorvane {
namespace {

TEST(BlobUploader, PutsTheBytesAndAcceptsOnly200) {
  auto store = fakes::BlobStore::Start();
  ASSERT_TRUE(store) << store.error().Message();
  auto client = retryhttp::NewClient();
  client->RetryMax = 0;
  blobUploader up{client};

  // Seven characters of JSON, a NUL and a "b" make 9 bytes; an upload that stopped at the NUL
  // would store only 7.
  ASSERT_TRUE(up.upload((*store)->URL("/plan.json?sig=x"), std::string("{\"a\":1}\0b", 9)));
  EXPECT_EQ((*store)->Object("/plan.json"), std::string("{\"a\":1}\0b", 9));

  // Even 201 and 204, which HTTP counts as success, must be refused.
  for (int status : {201, 204, 403}) {
    (*store)->Script("PUT", "/other", fakes::BlobAnswer{.Status = status});
    auto r = up.upload((*store)->URL("/other?sig=y"), "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), fmt::format("unexpected status code: {}", status));
  }
  // The bracket is never closed, so the URL does not parse and no request is made.
  auto bad = up.upload("http://[::1", "x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed making request: "))
      << bad.error().Message();
}

// A successful upload sets the debug attribute "bytes" on the span it runs in; a failed one sets
// none.
TEST(BlobUploader, SuccessSetsTheBytesAttributeOfItsSpan) {
  auto store = fakes::BlobStore::Start();
  ASSERT_TRUE(store) << store.error().Message();
  telemetry::MemoryScope scope(false);
  ASSERT_TRUE(scope.made);
  auto client = retryhttp::NewClient();
  client->RetryMax = 0;
  blobUploader up{client, scope.tel};
  (*store)->Script("PUT", "/refused", fakes::BlobAnswer{.Status = 204});
  ASSERT_TRUE(scope.tel.Trace("ok", [&] { return up.upload((*store)->URL("/a?s=1"), "12345"); }));
  // Takes the shared buffer overload; its 7 bytes tell it apart from the 5 above.
  auto buffer = std::make_shared<const std::string>(7, 'x');
  ASSERT_TRUE(scope.tel.Trace("shared", [&] { return up.upload((*store)->URL("/b"), buffer); }));
  ASSERT_FALSE(
      scope.tel.Trace("refused", [&] { return up.upload((*store)->URL("/refused"), "x"); }));

  std::map<std::string, otel::Attributes> attrs;
  for (const auto& span : scope.Spans()) attrs[span.name] = span.attributes;
  using KV = otel::KeyValue;
  EXPECT_THAT(attrs["ok"], ::testing::Contains(KV{"debug.bytes", int64_t{5}}));
  EXPECT_THAT(attrs["shared"], ::testing::Contains(KV{"debug.bytes", int64_t{7}}));
  // Needed before the loop: operator[] would insert an empty entry for a missing span, and the
  // loop would then pass without checking anything.
  ASSERT_TRUE(attrs.contains("refused"));
  for (const KV& kv : attrs["refused"]) EXPECT_NE(kv.key, "debug.bytes");
}

}  // namespace
}  // namespace zvk::zorvane
