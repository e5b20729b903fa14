/*
 * Moves a small configuration tree from a plan directory through a local blob store into an apply
 * directory, plain and encrypted, and checks the archive, the restored files and the number of
 * requests. The fixture builds the tree and makes upload and download steps that share one client.
 * The tests hand the steps a ProcessData, whose contents decide between plain, encrypted and
 * skipped transfers. The failure cases count requests to tell a final error from a repeated one.
 */
#include "core/components/zorvane/filesystem_transfer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/components/zorvane/transfer_test_util.h"
#include "internal/errors/errors.h"
#include "test/fakes/blob_store.h"
#include "test/fakes/file_size_limit.h"

namespace zvk::zorvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

using testutil::Slurp;

struct FilesystemTransferFixture {
  telemetry::MemoryScope scope{false};
  std::unique_ptr<fakes::BlobStore> store = testutil::StartStore();
  // `plan` is the source, `apply` the destination, and `scratch` is where archives are listed, so
  // listing leaves no files in either run directory.
  fakes::TempDir plan, apply, scratch;  // run directories
  std::shared_ptr<retryhttp::Client> client = testutil::FastClient();

  FilesystemTransferFixture() {
    // A plan run's configuration: the working directory "wd" with installed providers, modules
    // and the plan file at the top.
    plan.Write("config/main.zv", "resource \"x\" \"y\" {}\n");
    // The length is passed because the text holds a NUL: without it the string would end after the
    // 4 bytes of "plan". All 10 bytes must survive the transfer.
    plan.Write("config/zorvane.zvplan", std::string("plan\0bytes", 10));
    plan.Write("config/wd/.zorvane/providers/registry/p/bin", "provider");
    plan.Write("config/wd/.zorvane/plugins/q", "plugin");
    plan.Write("config/wd/.zorvane/modules/modules.json", "{}");
    fs::create_directories(apply.path() + "/config");
  }

  // The defaults describe a plan run: plugins are removed and the archive belongs to "plan-1".
  // Tests of snapshots pass true and an empty plan ID.
  uploadFilesystemStep Upload(std::string url, bool skipVendorCleanup = false,
                              std::string planID = "plan-1") {
    return {.url = std::move(url),
            .sourceDir = plan.path() + "/config",
            .workingDir = plan.path() + "/config/wd",
            .tempDir = plan.path(),
            .skipVendorCleanup = skipVendorCleanup,
            .http = client,
            .telemetry = scope.tel,
            .planID = std::move(planID)};
  }
  downloadFilesystemStep Download(std::string url, std::string planID = "plan-1") {
    return {.url = std::move(url),
            .destDir = apply.path() + "/config",
            .tempDir = apply.path(),
            .http = client,
            .telemetry = scope.tel,
            .planID = std::move(planID)};
  }
  // Suits only archives uploaded with the vendor cleanup on, since it expects the providers to be
  // absent. It also checks that the download removed its scratch file.
  void ExpectRestored() {
    EXPECT_EQ(Slurp(apply.path() + "/config/zorvane.zvplan"), std::string("plan\0bytes", 10));
    EXPECT_EQ(Slurp(apply.path() + "/config/wd/.zorvane/modules/modules.json"), "{}");
    EXPECT_FALSE(fs::exists(apply.path() + "/config/wd/.zorvane/providers"));
    EXPECT_FALSE(fs::exists(apply.path() + "/download-filesystem"));
  }
};

TEST(FilesystemTransfer, PlanTreeReachesTheApplyWithoutProviderPlugins) {
  FilesystemTransferFixture f;
  step::ProcessData data;
  ASSERT_TRUE(f.Upload(f.store->URL("/fs/plan-1?sig=s")).Execute(data));
  const auto archive = f.store->Object("/fs/plan-1");
  ASSERT_TRUE(archive);
  const std::string listed = testutil::TarList(f.scratch, *archive);
  EXPECT_THAT(listed, HasSubstr("zorvane.zvplan"));
  EXPECT_THAT(listed, HasSubstr("wd/.zorvane/modules/modules.json"));
  EXPECT_THAT(listed, Not(HasSubstr("providers")));
  EXPECT_THAT(listed, Not(HasSubstr("plugins")));
  // The cleanup acts on the plan's own directory, so the providers are gone from disk as well as
  // from the archive.
  EXPECT_FALSE(fs::exists(f.plan.path() + "/config/wd/.zorvane/providers"));
  EXPECT_FALSE(fs::exists(f.plan.path() + "/pack-filesystem"));
  const auto put = f.store->Requests().back();
  // The declared length must match the bytes that the store received.
  EXPECT_EQ(put.Header("Content-Length"), std::to_string(archive->size()));
  EXPECT_EQ(put.Header("Content-Type"), "application/octet-stream");

  // The download repeats after a server failure and restores the whole tree.
  f.store->Script("GET", "/fs/plan-1", fakes::BlobAnswer{.Status = 503});
  // The 503 is overcome within this one Execute call, by the client repeating the request.
  auto restored = f.Download(f.store->URL("/fs/plan-1?sig=g")).Execute(data);
  ASSERT_TRUE(restored) << restored.error().Message();
  f.ExpectRestored();
}

TEST(FilesystemTransfer, SnapshotsKeepProviderPluginsAndObeyTheSkipFlag) {
  FilesystemTransferFixture f;
  step::ProcessData data;
  // An empty plan ID does no harm here, because the plain upload never looks at it.
  ASSERT_TRUE(f.Upload(f.store->URL("/snap"), true, "").Execute(data));
  EXPECT_THAT(testutil::TarList(f.scratch, *f.store->Object("/snap")),
              HasSubstr("wd/.zorvane/providers/registry/p/bin"));

  // The flag stays in `data` from here on, so the upload that must go through has to come first.
  data.WithData("skipUploadFilesystemStep", true);
  const size_t before = f.store->Requests().size();
  ASSERT_TRUE(f.Upload(f.store->URL("/snap2"), true).Execute(data));
  EXPECT_EQ(f.store->Requests().size(), before);
  EXPECT_THAT(f.scope.out->Text(), HasSubstr("Skipping snapshot upload."));
}

TEST(FilesystemTransfer, EncryptedArchiveIsBoundToThePlan) {
  FilesystemTransferFixture f;
  testutil::EnabledManager km(f.scope.tel);
  auto data = km.Data();
  ASSERT_TRUE(f.Upload(f.store->URL("/enc?sig=s")).Execute(*data));
  const auto blob = f.store->Object("/enc");
  ASSERT_TRUE(blob);
  EXPECT_THAT(*blob, Not(HasSubstr(std::string("plan\0bytes", 10))));
  // The blob opens with the ID it was uploaded under and holds an ordinary archive.
  EXPECT_THAT(testutil::TarList(f.scratch, km.Decrypt(*blob, "plan-1")),
              HasSubstr("zorvane.zvplan"));

  // A longer leftover of an earlier download must not trail the decrypted archive.
  f.apply.Write("download-filesystem", std::string(1 << 20, 'x'));
  // The leftover is 1 << 20, or 1048576, bytes, far longer than the archive. Opening the scratch
  // file empties it, so the unpacker sees the decrypted bytes alone.
  ASSERT_TRUE(f.Download(f.store->URL("/enc?sig=g")).Execute(*data));
  f.ExpectRestored();

  // A blob bound to another plan does not open.
  auto other = f.Download(f.store->URL("/enc"), "plan-2").Execute(*data);
  // The key is the same, so it is the differing plan ID that makes decryption fail.
  ASSERT_FALSE(other);
  EXPECT_THAT(
      other.error().Message(),
      HasSubstr("failed downloading filesystem: failed to download and decrypt filesystem: "));

  // A test run's snapshot has no plan to bind to.
  for (auto r : {f.Upload(f.store->URL("/t"), true, "").Execute(*data),
                 f.Download(f.store->URL("/enc"), "").Execute(*data)}) {
    // Both directions refuse the empty ID once a manager is enabled, although the plain snapshot
    // upload accepts it.
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr("plan ID is required for HYOK"));
  }
}

TEST(FilesystemTransfer, Failures) {
  FilesystemTransferFixture f;
  step::ProcessData data;

  // Storage refusing the upload is final.
  f.store->Script("PUT", "/denied", fakes::BlobAnswer{.Status = 403});
  auto denied = f.Upload(f.store->URL("/denied")).Execute(data);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(), "failed uploading filesystem: unexpected status code 403");
  // A single request shows that the 403 was not tried again.
  EXPECT_EQ(f.store->Requests().size(), 1u);

  auto missing = f.Download(f.store->URL("/nothing")).Execute(data);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "failed downloading filesystem: request failed: unexpected status code 404");

  // A local copy that cannot be written (a file size limit, as a full disk would) is not
  // downloaded again.
  f.store->Put("/big", std::string(64 << 10, 'b'));
  const size_t before = f.store->Requests().size();
  Result<void> full;
  {
    // The file may grow to 1024 bytes while the body has 64 << 10, or 65536, so writing fails
    // partway. fdWriter marks that error permanent, which stops the client after one attempt. The
    // inner scope confines the limit to the download, ahead of the checks.
    fakes::FileSizeLimit limit(1024);
    full = f.Download(f.store->URL("/big")).Execute(data);
  }
  ASSERT_FALSE(full);
  EXPECT_THAT(full.error().Message(), HasSubstr("giving up after 1 attempt(s): failed writing "
                                                "filesystem to file: File too large"));
  EXPECT_EQ(f.store->Requests().size() - before, 1u);

  // A link leading out of the configuration is the customer's error.
  ASSERT_EQ(::symlink("/etc/passwd", (f.plan.path() + "/config/out").c_str()), 0);
  // The link's target lies outside the configuration directory, so packing fails and no upload is
  // started.
  auto link = f.Upload(f.store->URL("/link")).Execute(data);
  ASSERT_FALSE(link);
  EXPECT_THAT(link.error().Message(), HasSubstr("failed packing filesystem: illegal slug error"));
  // The type has to survive the wrapping in "failed packing filesystem", so that callers can still
  // find the user error beneath the added text.
  EXPECT_TRUE(link.error().As<errors::UserError>());
}

TEST(FilesystemTransfer, VendorDirsOnlyBeneathTheConfiguration) {
  fakes::TempDir d;
  d.Write("config/.zorvane/providers/p", "x");
  d.Write("config/.zorvane/plugins/p", "x");
  d.Write("sibling/.zorvane/providers/p", "x");
  auto bad = removeVendorDirs(d.path() + "/config", d.path() + "/sibling");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "error figuring vendor dirs: illegal working directory");
  // The refusal comes before the first removal, so the sibling's providers are still there.
  EXPECT_TRUE(fs::exists(d.path() + "/sibling/.zorvane/providers/p"));

  // Equal paths take the branch that needs no relative path.
  ASSERT_TRUE(removeVendorDirs(d.path() + "/config", d.path() + "/config"));
  EXPECT_FALSE(fs::exists(d.path() + "/config/.zorvane/providers"));
  EXPECT_FALSE(fs::exists(d.path() + "/config/.zorvane/plugins"));
  // Only the two plugin directories are removed, not the directory that holds them.
  EXPECT_TRUE(fs::exists(d.path() + "/config/.zorvane"));
}

}  // namespace
}  // namespace zvk::zorvane
