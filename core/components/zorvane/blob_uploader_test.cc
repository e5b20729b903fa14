#include "core/components/zorvane/blob_uploader.h"

#include <gtest/gtest.h>

#include "test/fakes/blob_store.h"

namespace zvk::zorvane {
namespace {

TEST(BlobUploader, PutsTheBytesAndAcceptsOnly200) {
  auto store = fakes::BlobStore::Start();
  ASSERT_TRUE(store) << store.error().Message();
  auto client = retryhttp::NewClient();
  client->RetryMax = 0;
  blobUploader up{client};

  ASSERT_TRUE(up.upload((*store)->URL("/plan.json?sig=x"), std::string("{\"a\":1}\0b", 9)));
  EXPECT_EQ((*store)->Object("/plan.json"), std::string("{\"a\":1}\0b", 9));

  for (int status : {201, 204, 403}) {
    (*store)->Script("PUT", "/other", fakes::BlobAnswer{.Status = status});
    auto r = up.upload((*store)->URL("/other?sig=y"), "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), fmt::format("unexpected status code: {}", status));
  }
  auto bad = up.upload("http://[::1", "x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed making request: "))
      << bad.error().Message();
}

}  // namespace
}  // namespace zvk::zorvane
