/*
 * Runs the errored state step against a local blob store and checks what arrives there, what is
 * logged and which cases send nothing. Each test builds its own fixture, writes "errored.zvstate"
 * into the run directory and executes a step made for one URL. An empty ProcessData leads to the
 * plain upload, while the data of an EnabledManager leads to the encrypted one.
 */
#include "core/components/zorvane/errored_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/components/zorvane/transfer_test_util.h"
#include "test/fakes/blob_store.h"

namespace zvk::zorvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct ErroredStateFixture {
  telemetry::MemoryScope scope{false};
  std::unique_ptr<fakes::BlobStore> store = testutil::StartStore();
  fakes::TempDir run, outside;

  uploadErroredStateStep Step(std::string url) {
    // One directory serves as both working and temporary directory; "run-1" is the ID that the
    // encrypted test must decrypt with.
    return {.workingDir = run.path(),
            .uploadURL = std::move(url),
            .tempDir = run.path(),
            .http = testutil::FastClient(),
            .telemetry = scope.tel,
            .runId = "run-1"};
  }
};

TEST(ErroredState, UploadsThePlainStateWithItsLength) {
  ErroredStateFixture f;
  step::ProcessData data;
  const std::string state = "{\"version\":4,\"serial\":7}";
  f.run.Write("errored.zvstate", state);
  ASSERT_TRUE(f.Step(f.store->URL("/state?sig=x")).Execute(data));
  EXPECT_EQ(f.store->Object("/state"), state);
  // The state is 24 bytes long, so the header must read "24"; the empty Transfer-Encoding below
  // shows that the body was not chunked.
  EXPECT_EQ(f.store->Requests().back().Header("Content-Length"), std::to_string(state.size()));
  EXPECT_EQ(f.store->Requests().back().Header("Transfer-Encoding"), "");

  f.store->Script("PUT", "/denied", fakes::BlobAnswer{.Status = 403});
  const size_t before = f.store->Requests().size();
  auto denied = f.Step(f.store->URL("/denied")).Execute(data);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(), "unexpected status code: 403");
  // Exactly one more request: a 403 is not tried again.
  EXPECT_EQ(f.store->Requests().size(), before + 1);
}

TEST(ErroredState, NothingToSend) {
  ErroredStateFixture f;
  step::ProcessData data;
  // No file yet.
  ASSERT_TRUE(f.Step(f.store->URL("/state")).Execute(data));
  EXPECT_THAT(f.scope.out->Text(), HasSubstr("No errored state file present"));
  // A link planted in the working directory is not followed.
  const std::string secret = f.outside.Write("secret", "not the run's");
  ASSERT_EQ(::symlink(secret.c_str(), (f.run.path() + "/errored.zvstate").c_str()), 0);
  // The link sits at the very name the step opens, so the open fails with ELOOP and the step still
  // succeeds.
  ASSERT_TRUE(f.Step(f.store->URL("/state")).Execute(data));
  EXPECT_THAT(f.scope.out->Text(), HasSubstr("symbolic link"));
  // No URL: nothing is sent even with a file present.
  ::unlink((f.run.path() + "/errored.zvstate").c_str());
  f.run.Write("errored.zvstate", "{}");
  // A regular file is in place by now, so the empty URL is the only reason left for sending
  // nothing.
  ASSERT_TRUE(f.Step("").Execute(data));
  EXPECT_THAT(f.scope.out->Text(), HasSubstr("Upload URL for errored state is empty, skipping"));
  // Checked last so that it covers all three cases above, which share one store.
  EXPECT_TRUE(f.store->Requests().empty());
}

TEST(ErroredState, EncryptedStateIsBoundToTheRun) {
  ErroredStateFixture f;
  testutil::EnabledManager km(f.scope.tel);
  const std::string state = "{\"serial\":9}";
  f.run.Write("errored.zvstate", state);
  ASSERT_TRUE(f.Step(f.store->URL("/v1/object/secret-key?sig=x")).Execute(*km.Data()));
  const auto blob = f.store->Object("/v1/object/secret-key");
  ASSERT_TRUE(blob);
  EXPECT_THAT(*blob, Not(HasSubstr(state)));
  EXPECT_EQ(km.Decrypt(*blob, "run-1"), state);
  const std::string log = f.scope.out->Text();
  EXPECT_THAT(log, HasSubstr("finished uploading errored state file"));
  EXPECT_THAT(log, Not(HasSubstr("secret-key")));
  EXPECT_THAT(log, Not(HasSubstr("sig=x")));

  f.store->Script("PUT", "/v1/object/denied", fakes::BlobAnswer{.Status = 403});
  // With encryption on, a refused upload must surface as an error as well.
  EXPECT_FALSE(f.Step(f.store->URL("/v1/object/denied")).Execute(*km.Data()));
}

}  // namespace
}  // namespace zvk::zorvane
