/*
 * Tests the policy downloads against a loopback store and real temporary directories. For the
 * sets, a fixture offers the files, runs the step and collects the reported directories; for the
 * plugin, a test class builds zip archives, serves them and runs the step on them. Besides the
 * files on disk, the tests count the requests the store saw, since that is what tells a repeated
 * download from one given up at once. Limits and clients that affect the whole process are put
 * back before a test ends.
 */
#include "core/components/zorvane/policy_download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/components/zorvane/prep_test_util.h"
#include "core/components/zorvane/transfer_test_util.h"
#include "internal/downloader/downloader.h"
#include "lib/slug/slug.h"
#include "lib/version/version.h"
#include "test/fakes/blob_store.h"
#include "test/fakes/file_size_limit.h"

namespace zvk::zorvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testutil::Slurp;

struct PolicyDownloadFixture {
  telemetry::MemoryScope scope{false};
  std::unique_ptr<fakes::BlobStore> store = testutil::StartStore();
  // The step writes below config; scratch holds the source trees for archives, so it does not
  // disturb checks on the output.
  fakes::TempDir config, scratch;
  // Grows with each Run of the same fixture, as the step appends to it and does not clear it.
  std::vector<std::string> paths;

  // The process data is empty because this step reads nothing from it.
  Result<void> Run(std::vector<zvpolicy::ZvPolicySet> sets) {
    step::ProcessData data;
    return downloadZVPolicySets{.telemetry = scope.tel,
                                .httpClient = testutil::FastClient(),
                                .policySets = std::move(sets),
                                .destDir = config.path() + "/zvpolicy",
                                .ZvPolicySetPaths = &paths}
        .Execute(data);
  }
  // Stores one object per file, with the content "policy " plus the file name, and returns a set
  // that points at them. The set comes back by value, so a test can bend a field before running
  // it.
  zvpolicy::ZvPolicySet Managed(std::string name, std::vector<std::string> saveAs) {
    zvpolicy::ZvPolicySet set{.Name = std::move(name)};
    for (const auto& f : saveAs) {
      store->Put("/p/" + set.Name + "/" + f, "policy " + f);
      set.ZvPolicySetMeta.push_back({.Name = f,
                                     .Description = "",
                                     .SaveAs = f,
                                     .URL = store->URL("/p/" + set.Name + "/" + f)});
    }
    return set;
  }
};

TEST(PolicySets, ManagedSetGetsItsFilesAndMetadata) {
  PolicyDownloadFixture f;
  ASSERT_TRUE(f.Run({f.Managed("s1", {"a.policy", "b.policy"})}));
  const std::string dir = f.config.path() + "/zvpolicy/s1";
  EXPECT_EQ(Slurp(dir + "/a.policy"), "policy a.policy");
  EXPECT_EQ(Slurp(dir + "/b.policy"), "policy b.policy");
  // The set has no parameters, so both fall back to their empty defaults, and the outcome
  // identifier is left out altogether.
  EXPECT_EQ(Slurp(dir + "/.zvpolicy.metadata.json"),
            "{\n  \"policy_set_name\": \"s1\",\n  \"variables\": {},\n"
            "  \"sensitive_variables\": []\n}");
  // Masked to the permission bits, so that 0600 is compared exactly.
  EXPECT_EQ(fs::status(dir + "/.zvpolicy.metadata.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(f.paths, ElementsAre(dir));
}

TEST(PolicySets, VersionedSetUnpacksIntoAnEmptiedSetDirectory) {
  PolicyDownloadFixture f;
  f.scratch.Write("tree/policies/x.policy", "rule");
  slug::StringWriter archive;
  auto packer = slug::NewPacker();
  ASSERT_TRUE(packer);
  ASSERT_TRUE(packer->Pack(f.scratch.path() + "/tree", archive));
  f.store->Put("/v.tgz", archive.out);
  // A server failure first: the set is fetched again.
  f.store->Script("GET", "/v.tgz", fakes::BlobAnswer{.Status = 503});
  const std::string dir = f.config.path() + "/zvpolicy/v";
  // Planted before the run: it must be gone afterwards, because unpacking starts with a new
  // directory.
  f.config.Write("zvpolicy/v/stale", "from an earlier attempt");

  zvpolicy::ZvPolicySet set{
      .Name = "v",
      .Params = {{"variables", {R"({"b":1,"a":"x"})"}}, {"sensitive_variables", {R"(["a"])"}}},
      .PolicySetOutcomeID = "out-1",
      .Archive = zvpolicy::Archive{.URL = f.store->URL("/v.tgz"), .WorkDir = "policies"}};
  ASSERT_TRUE(f.Run({set}));
  EXPECT_EQ(Slurp(dir + "/policies/x.policy"), "rule");
  EXPECT_FALSE(fs::exists(dir + "/stale"));
  // The object keeps its order, "b" before "a", and is laid out again with the writer's indent,
  // although it was given on one line.
  EXPECT_EQ(Slurp(dir + "/policies/.zvpolicy.metadata.json"),
            "{\n  \"policy_set_name\": \"v\",\n  \"policy_set_outcome_id\": \"out-1\",\n"
            "  \"variables\": {\n    \"b\": 1,\n    \"a\": \"x\"\n  },\n"
            "  \"sensitive_variables\": [\n    \"a\"\n  ]\n}");
  // The list gets the working directory inside the set, not the set directory.
  EXPECT_THAT(f.paths, ElementsAre(dir + "/policies"));

  // A working directory the archive lacks is created.
  set.Name = "w";
  // Two missing levels, so creating just the last one would not be enough.
  set.Archive->WorkDir = "missing/deeper";
  f.store->Put("/v.tgz", archive.out);
  ASSERT_TRUE(f.Run({set}));
  EXPECT_TRUE(fs::exists(f.config.path() + "/zvpolicy/w/missing/deeper/.zvpolicy.metadata.json"));
}

TEST(PolicySets, RefusesNamesThatLeaveTheirDirectory) {
  struct Case {
    std::string name, saveAs, workdir, error;
  };
  // The first two cases break the set name, the third a file name, the fourth the working
  // directory of an archive.
  for (const Case& c : std::initializer_list<Case>{
           {"../x", "a", "", R"(policy set name "../x" is not a valid directory name)"},
           {"a/b", "a", "", R"(policy set name "a/b" is not a valid directory name)"},
           {"s", "../../evil", "", R"(policy save_as "../../evil" is not a valid file name)"},
           {"s", "", "../up", R"(policy set workdir "../up" leads outside the set directory)"}}) {
    SCOPED_TRACE(c.name + " " + c.saveAs + " " + c.workdir);
    PolicyDownloadFixture f;
    zvpolicy::ZvPolicySet set = f.Managed(c.name, {"ok"});
    // In the fourth case this sets an empty file name, which does not matter there: with an
    // archive the file names are not looked at, so the working directory is what gets reported.
    set.ZvPolicySetMeta[0].SaveAs = c.saveAs;
    if (!c.workdir.empty()) {
      set.Archive = zvpolicy::Archive{.URL = f.store->URL("/v.tgz"), .WorkDir = c.workdir};
    }
    auto r = f.Run({set});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
    EXPECT_TRUE(f.store->Requests().empty());
    // Not even the common "zvpolicy" directory exists, which proves that the names are checked
    // before anything is created.
    EXPECT_TRUE(fs::is_empty(f.config.path()));
  }
}

// A refused or corrupt archive, or a set directory that cannot take the files, ends the download
// after one request; an archive cut off on the way is fetched again.
TEST(PolicySets, OnlyACutOffBodyIsFetchedAgain) {
  const std::string archive = preptest::TarGz({{"p/", ""}, {"p/x.policy", "rule"}});
  // The content is 65536 equal bytes, which compress well: it is the unpacked file, not the
  // download, that has to exceed the limit of 1024 bytes.
  const std::string big = preptest::TarGz({{"p/", ""}, {"p/x.policy", std::string(64 << 10, 'r')}});
  // The body is what the store holds. A non-empty cut is served before it, and gets is the number
  // of requests expected in total.
  struct Case {
    std::string name;
    bool versioned;
    std::string body, cut, error;
    size_t gets;
    rlim_t file_size_limit = 0;  // 0: none
  };
  for (const Case& c : std::initializer_list<Case>{
           {"refused", true, preptest::TarGz({{"../x", "evil"}}), "", "illegal slug error", 1},
           {"corrupt", true, "<html>not an archive</html>", "", "gzip: invalid header", 1},
           {"archive local write", true, big, "", "too large", 1, 1024},
           {"file local write", false, std::string(64 << 10, 'r'), "", "too large", 1, 1024},
           {"cut off", true, archive, archive.substr(0, archive.size() / 2), "", 2},
       }) {
    SCOPED_TRACE(c.name);
    PolicyDownloadFixture f;
    zvpolicy::ZvPolicySet set = f.Managed("s", {"a.policy"});
    // Replaces the content the fixture stored under this path; the versioned cases serve their
    // archive from the same path.
    f.store->Put("/p/s/a.policy", c.body);
    if (c.versioned) {
      set.ZvPolicySetMeta.clear();
      set.Archive = zvpolicy::Archive{.URL = f.store->URL("/p/s/a.policy"), .WorkDir = "p"};
    }
    // Half of the archive arrives with status 200, so only reading it can show that it is
    // incomplete. The next request gets the whole body.
    if (!c.cut.empty()) f.store->Script("GET", "/p/s/a.policy", {.Status = 200, .Body = c.cut});
    Result<void> r;
    {
      // The limit lives just as long as the run, so that the test's own output is not held to it
      // afterwards.
      std::optional<fakes::FileSizeLimit> limit;
      if (c.file_size_limit != 0) limit.emplace(c.file_size_limit);
      r = f.Run({set});
    }
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      EXPECT_EQ(Slurp(f.config.path() + "/zvpolicy/s/p/x.policy"), "rule");
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
    }
    // The cut-off case needs two requests, the broken one and the complete one; a second request
    // in another case would mean that a permanent failure was repeated.
    EXPECT_EQ(f.store->Requests().size(), c.gets);
  }
}

TEST(PolicySets, FirstFailingSetEndsTheStep) {
  PolicyDownloadFixture f;
  auto second = f.Managed("two", {"p"});
  // Nothing is stored there, so the store answers 404.
  second.ZvPolicySetMeta[0].URL = f.store->URL("/absent");
  auto r = f.Run({f.Managed("one", {"p"}), second, f.Managed("three", {"p"})});
  ASSERT_FALSE(r);
  // Each layer adds its own prefix: the step names the set, then comes the kind of policy, then
  // the request.
  EXPECT_EQ(r.error().Message(),
            "failed downloading policy set - two: error downloading managed policy: failed "
            "downloading policy set: unexpected status code 404");
  // The set finished before the failure stays in the list, while the failing one is not added.
  EXPECT_THAT(f.paths, ElementsAre(f.config.path() + "/zvpolicy/one"));
  // The third set was never started, so its directory is missing.
  EXPECT_FALSE(fs::exists(f.config.path() + "/zvpolicy/three"));
}

TEST(PolicyPluginVersion, OrdersPreReleases) {
  struct Case {
    const char* version;
    bool fetched;
  };
  // Pre-release names compare as text, so beta sorts before policy and policy before rc, and the
  // plain release comes after them all. The first policy release lies above beta1 and not above
  // policy20250601.
  for (const Case& c : std::initializer_list<Case>{{"1.13.0", true},
                                                   {"1.13.0-rc1", true},
                                                   {"1.13.0-policy20250601", true},
                                                   {"1.13.0-beta1", false},
                                                   {"1.12.2", false},
                                                   {nullptr, false}}) {
    SCOPED_TRACE(c.version ? c.version : "none");
    step::ProcessData data;
    // The last case stores nothing, which must give false and not crash.
    if (c.version) data.WithData("zorvane-version", *version::NewVersion(c.version));
    EXPECT_EQ(zorvaneVersionSupportsPolicy(data), c.fetched);
  }
  // The right number stored as text is not a version object, so it counts as no version.
  step::ProcessData text;
  text.WithData("zorvane-version", std::string("1.13.0"));
  EXPECT_FALSE(zorvaneVersionSupportsPolicy(text));
}

// The plugin step against loopback storage, with archives built by the test.
class PolicyPlugin : public ::testing::Test {
 protected:
  // The downloader's client is global to the process, so it is replaced here and reset in TearDown
  // for the tests that follow. The plugin directory is created because the step expects to find
  // it.
  void SetUp() override {
    downloader::SetClientForTesting(testutil::FastClient());
    fs::create_directories(bin_);
  }
  void TearDown() override { downloader::SetClientForTesting(nullptr); }

  // Serves `entries` as the plugin archive; `patch` renames a stand-in entry afterwards.
  downloadZVPolicyBinaryStep Serve(const std::vector<preptest::ZipEntry>& entries,
                                   std::pair<std::string, std::string> patch = {}) {
    const std::string zip = tmp_.path() + "/plugin.zip";
    EXPECT_TRUE(preptest::MakeZip(zip, entries));
    // The names swapped by the tests have the same length, so the offsets recorded in the zip stay
    // right.
    if (!patch.first.empty()) preptest::PatchBytes(zip, patch.first, patch.second);
    // Read after the patch, so the checksum fits the altered archive and the run gets past the
    // download to the unpacking.
    const std::string archive = Slurp(zip);
    store_->Put("/zvpolicy.zip", archive);
    return {.url = store_->URL("/zvpolicy.zip?sig=secret"),
            .checksum = preptest::Sha256Hex(archive),
            .binDir = bin_,
            .cacheDir = tmp_.path() + "/cache",
            .telemetry = scope_.tel};
  }
  Result<void> Run(downloadZVPolicyBinaryStep s, const char* cli = "1.13.0") {
    step::ProcessData data;
    data.WithData("zorvane-version", *version::NewVersion(cli));
    return s.Execute(data);
  }

  telemetry::MemoryScope scope_{false};
  std::unique_ptr<fakes::BlobStore> store_ = testutil::StartStore();
  fakes::TempDir tmp_;
  // Built from tmp_, so it must be declared after it.
  const std::string bin_ = tmp_.path() + "/run/zvpolicy";
};

TEST_F(PolicyPlugin, UnpacksEntriesIntoThePluginDirectory) {
  // Fixes the mask, so that the modes below do not depend on the environment, and restores it
  // before the first assertion can leave the test.
  const mode_t old = ::umask(022);
  auto ok = Run(Serve(
      {{"zvpolicy-plugin", "#!plugin", 04755}, {"docs/", "", 0755}, {"LICENSE", "text", 0640}}));
  ::umask(old);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(Slurp(bin_ + "/zvpolicy-plugin"), "#!plugin");
  // The set-user-id bit never comes over.
  EXPECT_EQ(preptest::ModeOf(bin_ + "/zvpolicy-plugin"), "700");
  EXPECT_EQ(Slurp(bin_ + "/LICENSE"), "text");
  // A directory entry becomes an empty file: nothing below the plugin directory is a directory.
  EXPECT_TRUE(fs::is_regular_file(bin_ + "/docs"));
  EXPECT_EQ(fs::file_size(bin_ + "/docs"), 0u);
}

TEST_F(PolicyPlugin, OlderCliFetchesNothing) {
  ASSERT_TRUE(Run(Serve({{"zvpolicy-plugin", "p"}}), "1.13.0-beta1"));
  EXPECT_TRUE(store_->Requests().empty());
  // The directory from SetUp is still there, but nothing was put into it.
  EXPECT_TRUE(fs::is_empty(bin_));
}

TEST_F(PolicyPlugin, RefusesHostileArchivesAndExtractsNothingMore) {
  struct Case {
    std::vector<preptest::ZipEntry> entries;
    std::string error;
  };
  const std::string prefix = "failed unpacking zvpolicy archive: ";
  const std::string missing = bin_ + "/sub/zvpolicy-plugin";
  // The cases are a name that climbs out, a duplicate name and a name inside a directory that does
  // not exist.
  for (const Case& c : std::initializer_list<Case>{
           {{{"../x", "evil"}, {"zvpolicy-plugin", "p"}},
            prefix + R"(failed validating file "../x": invalid filename, traversal with ".." )"
                     "outside of current directory"},
           // The second entry is renamed to the first one's name once the zip is written.
           {{{"zvpolicy-plugin", "first"}, {"zvpolicy-plugiX", "second"}},
            prefix + R"(failed validating file "zvpolicy-plugin": cannot extract file to path )"
                     R"("zvpolicy-plugin": file already exists)"},
           {{{"sub/zvpolicy-plugin", "p"}, {"zvpolicy-plugin", "p"}},
            prefix + R"(failed creating file ")" + missing + R"(": open )" + missing +
                ": No such file or directory"}}) {
    SCOPED_TRACE(c.entries[0].name);
    // Clears what the previous case extracted, so that an existing file cannot cause the error of
    // the next one.
    fs::remove_all(tmp_.path() + "/run");
    fs::create_directories(bin_);
    // The patch is passed for every case but finds its name only in the second archive.
    auto ok = Run(Serve(c.entries, {"zvpolicy-plugiX", "zvpolicy-plugin"}));
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().Message(), c.error);
    // "../x" taken from run/zvpolicy would land in run/x.
    EXPECT_FALSE(fs::exists(tmp_.path() + "/run/x"));
    EXPECT_FALSE(fs::exists(bin_ + "/sub"));
    // In the duplicate case the first entry was already written and must keep its content. In the
    // other two the bad entry comes first, so the good one after it must not be extracted.
    if (c.entries[0].name == "zvpolicy-plugin") {
      EXPECT_EQ(Slurp(bin_ + "/zvpolicy-plugin"), "first");
    } else {
      EXPECT_FALSE(fs::exists(bin_ + "/zvpolicy-plugin"));
    }
  }
}

TEST_F(PolicyPlugin, NeverWritesThroughALinkPlantedInThePluginDirectory) {
  // A dangling link passes the existence check; the exclusive create still refuses it.
  const std::string outside = tmp_.path() + "/outside";
  fs::create_symlink(outside, bin_ + "/zvpolicy-plugin");
  auto ok = Run(Serve({{"zvpolicy-plugin", "evil"}}));
  ASSERT_FALSE(ok);
  // The same message as for a duplicate entry, since both end at a name that is already taken.
  EXPECT_THAT(ok.error().Message(),
              HasSubstr(R"(cannot extract file to path "zvpolicy-plugin": file already exists)"));
  // Writing through the link would have created its target.
  EXPECT_FALSE(fs::exists(outside));
}

TEST_F(PolicyPlugin, ChecksumMismatchExtractsNothing) {
  auto s = Serve({{"zvpolicy-plugin", "p"}});
  // It has the length of a SHA-256 in hex, so it is refused for not matching and not for its form.
  s.checksum = std::string(64, '0');
  auto ok = Run(s);
  ASSERT_FALSE(ok);
  EXPECT_THAT(ok.error().Message(), ::testing::StartsWith("failed downloading zvpolicy archive: "));
  EXPECT_THAT(ok.error().Message(), HasSubstr("checksum verify failed"));
  // The served URL carries "sig=secret" in its query, which must not reach the error message.
  EXPECT_THAT(ok.error().Message(), ::testing::Not(HasSubstr("secret")));
  EXPECT_TRUE(fs::is_empty(bin_));
}

}  // namespace
}  // namespace zvk::zorvane
