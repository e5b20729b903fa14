// The core's debug log spool and the raw configuration blob download.
#include "core/components/stacks/core_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/components/stacks/raw_config_blob.h"
#include "proto/zvcorerpc/zvstacksagent1.pb.h"
#include "test/fakes/blob_store.h"
#include "test/fakes/scoped_env.h"

namespace zvk::stacks {
namespace {

TEST(CoreDebugLog, SpoolsToAPrivateNewFileAndUploadsIt) {
  fakes::TempDir dir;
  auto store = fakes::BlobStore::Start();
  ASSERT_TRUE(store);
  const std::string path = dir.path() + "/plan_debug.log";
  auto log = coreDebugLog::Create(path);
  ASSERT_TRUE(log) << log.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that stat reports along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE((*log)->Write("line one\n"));
  ASSERT_TRUE((*log)->Write("line two\n"));
  (*log)->Upload(Background(), {}, *url::Parse((*store)->URL("/debug?sig=s")), "plan_debug.log");
  // The store files the object under the path alone, without the query. Its content shows that
  // both writes reached the file, in order, before the upload.
  EXPECT_EQ((*store)->Object("/debug"), "line one\nline two\n");
  // Output arriving after the upload is dropped, not an error.
  EXPECT_TRUE((*log)->Write("late\n"));

  // An existing file or a link in its place is never opened.
  std::filesystem::create_symlink(dir.path() + "/elsewhere", dir.path() + "/link.log");
  // The spool file is still on disk after Upload, so creating it a second time must fail.
  EXPECT_FALSE(coreDebugLog::Create(path));
  EXPECT_FALSE(coreDebugLog::Create(dir.path() + "/link.log"));
  // The link points at a file that does not exist. Had the open followed it, O_CREAT would have
  // made the target, so its absence shows that the link was not followed.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/elsewhere"));
}

TEST(CoreDebugLog, AFailedUploadSendsTheFallbackText) {
  fakes::TempDir dir;
  auto store = fakes::BlobStore::Start();
  ASSERT_TRUE(store);
  auto log = coreDebugLog::Create(dir.path() + "/plan_debug.log");
  ASSERT_TRUE(log);
  ASSERT_TRUE((*log)->Write("secret-free trace\n"));
  (*store)->Script("PUT", "/debug", {.Status = 403});
  (*log)->Upload(Background(), {}, *url::Parse((*store)->URL("/debug?sig=s")), "plan_debug.log");
  // For this to hold, the scripted 403 must answer the upload of the file while the PUT of the
  // fallback text that follows is accepted and stored.
  EXPECT_EQ((*store)->Object("/debug"), "debug logs could not be captured");
}

TEST(RawConfigBlob, FetchesAndChecksTheFormatVersion) {
  auto store = fakes::BlobStore::Start();
  ASSERT_TRUE(store);
  zvstacksagent1::StackConfig cfg;
  cfg.set_format_version(1);
  cfg.add_provider_plugins()->set_source_addr("registry.test/acme/cloud");
  (*store)->Put("/v1", cfg.SerializeAsString());
  // The second blob differs from the first only in its version, so its rejection can be put down
  // to the version check and not to the other content.
  cfg.set_format_version(2);
  (*store)->Put("/v2", cfg.SerializeAsString());

  auto got = fetchRawConfigBlob(Background(), {}, *url::Parse((*store)->URL("/v1?sig=s")));
  ASSERT_TRUE(got) << got.error().Message();
  // This must be an ASSERT, as the next line reads element 0.
  ASSERT_EQ((*got)->provider_plugins_size(), 1);
  EXPECT_EQ((*got)->provider_plugins(0).source_addr(), "registry.test/acme/cloud");

  struct Case {
    std::string path, error;
  };
  // The cases fail at different stages: "/v2" downloads and is then refused for its version, while
  // "/missing" was never put in the store, so the request itself fails.
  for (const Case& c : std::vector<Case>{{"/v2", "unsupported raw config format version 2"},
                                         {"/missing", "request failed: 404 Not Found"}}) {
    // Names the path in a failure message, since both cases share the same assertions.
    SCOPED_TRACE(c.path);
    auto r = fetchRawConfigBlob(Background(), {}, *url::Parse((*store)->URL(c.path + "?sig=s")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace zvk::stacks
