/*
 * Drives the configuration step with answers from a fake blob store and checks the tree it leaves,
 * the error it returns, the text it prints and the number of GET requests it took. The fixture
 * wires a step to a temporary directory; a test then puts an archive at /cv, or scripts an answer
 * there, and calls Execute. Table tests run their cases on the same step and directory, so they
 * compare request counts as differences and rely on a download emptying the destination first. The
 * last test builds its tree by hand and calls the verification alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/components/zorvane/prep_steps.h"
#include "core/components/zorvane/prep_test_util.h"
#include "internal/errors/errors.h"
#include "test/fakes/blob_store.h"
#include "test/fakes/file_size_limit.h"
#include "test/fakes/scoped_env.h"

namespace zvk::zorvane {
namespace {

namespace fs = std::filesystem;
using namespace preptest;  // NOLINT
using ::testing::HasSubstr;

// A separate copy of the text the step prints, so new wording there fails the comparison until
// this copy follows.
const std::string kExplanation =
    "\nError: No Zorvane configuration files found in working directory\n\n"
    "Zorvane requires configuration files to plan changes. Planning without a\n"
    "configuration would mark everything for destruction, which is normally not what\n"
    "is desired. If you would like to destroy everything, queue a destroy plan\n"
    "instead. Otherwise, create a Zorvane configuration file (.zv file), or check\n"
    "that the working directory is set correctly on the workspace, and try again.\n";

class ConfigDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = fakes::BlobStore::Start();
    ASSERT_TRUE(store);
    store_ = std::move(*store);
    fs::create_directories(tmp_.path() + "/run/config");
    client_ = retryhttp::NewClient();
    // Two retries after the first request, so an answer that stays retryable costs three GETs.
    client_->RetryMax = 2;
    client_->RetryWaitMin = client_->RetryWaitMax = std::chrono::milliseconds(1);
    out_ = std::make_shared<retryhttp::StringWriter>();
    // StatusesAndRetries searches the error messages for sig=x, which must not turn up in them.
    step_.url = store_->URL("/cv?sig=x");
    step_.destDir = tmp_.path() + "/run/config";
    step_.workingDir = step_.destDir + "/wd";
    step_.output = out_;
    step_.http = client_;
  }
  // Counts since the store started, so a test with several cases has to subtract the count taken
  // before the case.
  size_t Gets() const {
    size_t n = 0;
    for (const auto& r : store_->Requests()) n += r.Method == "GET";
    return n;
  }

  fakes::TempDir tmp_;
  std::unique_ptr<fakes::BlobStore> store_;
  std::shared_ptr<retryhttp::Client> client_;
  std::shared_ptr<retryhttp::StringWriter> out_;
  zorvaneConfigStep step_;
};

TEST_F(ConfigDownload, UnpacksAndMakesTheWorkingDirectoryPrivate) {
  // The working directory is a link inside the tree; it is followed.
  store_->Put("/cv", TarGz({{"real/", ""}, {"real/main.zv", "x"}, {"wd@", "real"}}));
  step::ProcessData d;
  ASSERT_TRUE(step_.Execute(d));
  EXPECT_EQ(Slurp(step_.destDir + "/real/main.zv"), "x");
  // Read from real rather than from wd: the mode change has to reach the directory behind the
  // link.
  EXPECT_EQ(ModeOf(step_.destDir + "/real"), "700");
  EXPECT_EQ(out_->out, "");
}

TEST_F(ConfigDownload, StatusesAndRetries) {
  struct Case {
    int status;
    size_t gets;
    std::string error;
  };
  // A 404 is final and fails in the step's own status check. A 503 is retried until 1 + 2 requests
  // are used up, and then the client's own error, beginning with "GET ", is what gets wrapped.
  for (const Case& c : std::initializer_list<Case>{
           {404, 1,
            "failed setting up Zorvane configuration: failed downloading configuration version: "
            "unexpected status code 404"},
           {503, 3,
            "failed setting up Zorvane configuration: failed downloading configuration version: "
            "GET "}}) {
    SCOPED_TRACE(c.status);
    const size_t before = Gets();
    store_->Script("GET", "/cv", {.Status = c.status}, static_cast<int>(c.gets));
    step::ProcessData d;
    auto ok = step_.Execute(d);
    ASSERT_FALSE(ok);
    EXPECT_THAT(ok.error().Message(), ::testing::StartsWith(c.error));
    EXPECT_THAT(ok.error().Message(), ::testing::Not(HasSubstr("sig=x")));
    EXPECT_EQ(Gets() - before, c.gets);
  }
}

// Archives that no second download can change, and a destination that cannot take them, end
// the download after one request.
TEST_F(ConfigDownload, ArchiveThatCanNeverUnpackIsFetchedOnce) {
  std::string bad_sum = TarGz({{"wd/", ""}, {"wd/main.zv", "x"}});
  // The trailer is four bytes of CRC-32 and four of length, so size - 8 is the checksum's first
  // byte. The compressed data stays intact and the mismatch shows only at the end of the stream.
  bad_sum[bad_sum.size() - 8] ^= 0x55;  // the gzip trailer's CRC-32 of a complete body
  struct Case {
    std::string name, body, error;
    // True just for the illegal slug cases; a bad checksum, a wrong format and a failed write are
    // not turned into user errors.
    bool user;
    rlim_t file_size_limit = 0;  // 0: none
  };
  for (const Case& c : std::initializer_list<Case>{
           {"parent entry", TarGz({{"../x", "evil"}}), "illegal slug error", true},
           {"absolute link", TarGz({{"wd/", ""}, {"wd/main.zv", "x"}, {"wd/l@", "/etc/passwd"}}),
            "illegal slug error", true},
           {"check sum", bad_sum, "gzip: incorrect data check", false},
           {"not gzip", "<html><body>not an archive</body></html>", "gzip: invalid header", false},
           // As a full disk would, a file size limit makes the copy of the file fail.
           {"local write", TarGz({{"wd/", ""}, {"wd/main.zv", std::string(64 * 1024, 'x')}}),
            "too large", false, 1024}}) {
    SCOPED_TRACE(c.name);
    const size_t before = Gets();
    store_->Put("/cv", c.body);
    step::ProcessData d;
    Result<void> ok;
    {
      // The optional leaves cases with limit 0 unrestricted, and the block drops the limit before
      // the checks and the next case. With 1024 bytes allowed, the 65536-byte main.zv cannot be
      // written.
      std::optional<fakes::FileSizeLimit> limit;
      if (c.file_size_limit != 0) limit.emplace(c.file_size_limit);
      ok = step_.Execute(d);
    }
    ASSERT_FALSE(ok);
    EXPECT_EQ(errors::IsUserError(ok.error()), c.user);
    EXPECT_THAT(ok.error().Message(), HasSubstr("failed unpacking configuration version: "));
    EXPECT_THAT(ok.error().Message(), HasSubstr(c.error));
    // RetryMax would allow three requests; the permanent mark on the unpacking error stops the
    // client after the first.
    EXPECT_EQ(Gets() - before, 1u);
  }
  // From run/config, the entry "../x" would have landed here.
  EXPECT_FALSE(fs::exists(tmp_.path() + "/run/x"));
}

TEST_F(ConfigDownload, CutOffBodyIsFetchedAgainIntoAnEmptiedDirectory) {
  std::string big(256 * 1024, 'a');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  const std::string slug = TarGz({{"wd/", ""}, {"wd/main.zv", big}, {"wd/other.zv", "o"}});
  // The whole archive is the standing answer; the shortened one scripted below serves the first
  // request, so the second GET gets this one.
  store_->Put("/cv", slug);
  // The first answer stops half-way through the archive.
  store_->Script("GET", "/cv", {.Status = 200, .Body = slug.substr(0, slug.size() / 2)});
  step::ProcessData d;
  ASSERT_TRUE(step_.Execute(d));
  EXPECT_EQ(Gets(), 2u);
  EXPECT_EQ(Slurp(step_.workingDir + "/main.zv"), big);
  EXPECT_EQ(Slurp(step_.workingDir + "/other.zv"), "o");
}

TEST_F(ConfigDownload, VerificationExplainsMissingConfiguration) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string error;
    bool user;
  };
  // A directory named dir.zv and the suffix .zvx do not count as configuration, and without wd the
  // open itself fails. A file named just ".zv" passes, since the check looks at nothing but the
  // suffix.
  for (const Case& c : std::initializer_list<Case>{
           {{{"wd/", ""}, {"wd/dir.zv/", ""}, {"wd/a.zvx", ""}},
            "failed checking for zorvane files: zorvane config contains no *.zv or *.zv.json "
            "files",
            true},
           {{{"other/", ""}}, "failed checking for zorvane files: open ", true},
           {{{"wd/", ""}, {"wd/main.zv.json", "{}"}}, "", false},
           {{{"wd/", ""}, {"wd/.zv", ""}}, "", false}}) {
    SCOPED_TRACE(c.entries.back().first);
    // The writer is shared by the cases, so text from the previous one would spoil the comparison.
    out_->out.clear();
    store_->Put("/cv", TarGz(c.entries));
    step::ProcessData d;
    auto ok = step_.Execute(d);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << ok.error().Message();
      continue;
    }
    ASSERT_FALSE(ok);
    EXPECT_THAT(ok.error().Message(), ::testing::StartsWith(c.error));
    EXPECT_EQ(errors::IsUserError(ok.error()), c.user);
    // Expected for the missing directory too: Execute prints the explanation on any verification
    // failure.
    EXPECT_EQ(out_->out, kExplanation);
  }
}

TEST_F(ConfigDownload, WorkingDirectoryLinkLeadingOutsideIsRefused) {
  fs::create_directories(tmp_.path() + "/outside");
  std::ofstream(tmp_.path() + "/outside/main.zv") << "x";
  fs::permissions(tmp_.path() + "/outside", fs::perms::owner_all | fs::perms::group_read |
                                                fs::perms::group_exec | fs::perms::others_read);
  // Archives cannot hold such a link; one placed in the tree by other means is not followed out.
  fs::create_symlink(tmp_.path() + "/outside", step_.workingDir);
  // Called directly because Execute would first empty destDir and remove the link. The main.zv
  // outside would satisfy the search if the link were followed, so a failure shows that the open
  // was refused.
  auto ok = step_.verifyZorvaneFiles();
  ASSERT_FALSE(ok);
  EXPECT_TRUE(errors::IsUserError(ok.error()));
  EXPECT_EQ(ModeOf(tmp_.path() + "/outside"), "754");
}

}  // namespace
}  // namespace zvk::zorvane
