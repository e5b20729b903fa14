/*
 * Runs runtimeReportStep against a fake blob store and checks what arrives there and what is
 * logged. The fixture supplies a working directory to pack, a scratch directory outside it and the
 * store; Report runs the step once and lists the entries of the uploaded archive.
 */
#include "core/components/zorvane/runtime_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/components/zorvane/transfer_test_util.h"
#include "test/fakes/blob_store.h"

namespace zvk::zorvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct RuntimeReportFixture {
  telemetry::MemoryScope scope{false};
  std::unique_ptr<fakes::BlobStore> store = testutil::StartStore();
  fakes::TempDir wd, scratch;

  runtimeReportStep Step(std::string url) {
    return {.blobUploader = {testutil::FastClient()},
            .configDir = wd.path(),
            .runtimeReportURL = std::move(url),
            .telemetry = scope.tel};
  }
  // The entry names of the report uploaded now.
  std::string Report() {
    step::ProcessData data;
    EXPECT_TRUE(Step(store->URL("/report?sig=x")).Execute(data));
    auto obj = store->Object("/report");
    // The marker tells a missing upload from an archive without entries, which lists as an empty
    // string.
    return obj ? testutil::TarList(scratch, *obj) : "<nothing uploaded>";
  }
};

TEST(RuntimeReport, ArchivesTheReportFilesThatExist) {
  RuntimeReportFixture f;
  // With neither file present an archive is still uploaded, just without entries.
  EXPECT_EQ(f.Report(), "");
  f.wd.Write(".zorvane.lock.vsk", "provider \"p\" {}\n");
  EXPECT_EQ(f.Report(), ".zorvane.lock.vsk\n");
  f.wd.Write(".zorvane/modules/modules.json", "{\"Modules\":[]}");
  // The order follows the path list in Execute, not the order in which the files were written.
  EXPECT_EQ(f.Report(), "modules.json\n.zorvane.lock.vsk\n");

  // GNU tar restores the content.
  const std::string tgz = f.scratch.Write("r.tgz", *f.store->Object("/report"));
  FILE* p = ::popen(("tar -xzOf '" + tgz + "' modules.json").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  const size_t n = std::fread(buf, 1, sizeof buf, p);
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(std::string(buf, n), "{\"Modules\":[]}");

  // A link in place of a report file is left out.
  const std::string outside = f.scratch.Write("secret", "outside");
  ::unlink((f.wd.path() + "/.zorvane.lock.vsk").c_str());
  // The target exists and is readable, so only the refusal to follow links can keep it out.
  ASSERT_EQ(::symlink(outside.c_str(), (f.wd.path() + "/.zorvane.lock.vsk").c_str()), 0);
  EXPECT_EQ(f.Report(), "modules.json\n");
}

TEST(RuntimeReport, NeverFailsTheRun) {
  RuntimeReportFixture f;
  step::ProcessData data;
  f.store->Script("PUT", "/report", fakes::BlobAnswer{.Status = 500}, 0);
  EXPECT_TRUE(f.Step(f.store->URL("/report")).Execute(data));
  EXPECT_THAT(f.scope.out->Text(), HasSubstr("failed uploading runtime report"));
  // One run of the step sends three requests: the upload is tried three times before the failure
  // is logged.
  EXPECT_EQ(f.store->Requests().size(), 3u);

  EXPECT_TRUE(f.Step("").Execute(data));
  EXPECT_THAT(f.scope.out->Text(),
              HasSubstr("runtime_report_url is required for instrumenting module/provider "
                        "dependencies"));
  // Still three, because an empty URL ends the step before anything is sent.
  EXPECT_EQ(f.store->Requests().size(), 3u);
}

}  // namespace
}  // namespace zvk::zorvane
