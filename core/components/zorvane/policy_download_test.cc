#include "core/components/zorvane/policy_download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/components/zorvane/transfer_test_util.h"
#include "lib/slug/slug.h"
#include "test/fakes/blob_store.h"

namespace zvk::zorvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testutil::Slurp;

struct Fixture {
  telemetry::MemoryScope scope{false};
  std::unique_ptr<fakes::BlobStore> store = testutil::StartStore();
  fakes::TempDir config, scratch;
  std::vector<std::string> paths;

  Result<void> Run(std::vector<zvpolicy::ZvPolicySet> sets) {
    step::ProcessData data;
    return downloadZVPolicySets{.telemetry = scope.tel,
                                .httpClient = testutil::FastClient(),
                                .policySets = std::move(sets),
                                .destDir = config.path() + "/zvpolicy",
                                .ZvPolicySetPaths = &paths}
        .Execute(data);
  }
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
  Fixture f;
  ASSERT_TRUE(f.Run({f.Managed("s1", {"a.policy", "b.policy"})}));
  const std::string dir = f.config.path() + "/zvpolicy/s1";
  EXPECT_EQ(Slurp(dir + "/a.policy"), "policy a.policy");
  EXPECT_EQ(Slurp(dir + "/b.policy"), "policy b.policy");
  EXPECT_EQ(Slurp(dir + "/.zvpolicy.metadata.json"),
            "{\n  \"policy_set_name\": \"s1\",\n  \"variables\": {},\n"
            "  \"sensitive_variables\": []\n}");
  EXPECT_EQ(fs::status(dir + "/.zvpolicy.metadata.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(f.paths, ElementsAre(dir));
}

TEST(PolicySets, VersionedSetUnpacksIntoAnEmptiedSetDirectory) {
  Fixture f;
  f.scratch.Write("tree/policies/x.policy", "rule");
  slug::StringWriter archive;
  auto packer = slug::NewPacker();
  ASSERT_TRUE(packer);
  ASSERT_TRUE(packer->Pack(f.scratch.path() + "/tree", archive));
  f.store->Put("/v.tgz", archive.out);
  // A server failure first: the set is fetched again.
  f.store->Script("GET", "/v.tgz", fakes::BlobAnswer{.Status = 503});
  const std::string dir = f.config.path() + "/zvpolicy/v";
  f.config.Write("zvpolicy/v/stale", "from an earlier attempt");

  zvpolicy::ZvPolicySet set{
      .Name = "v",
      .Params = {{"variables", {R"({"b":1,"a":"x"})"}}, {"sensitive_variables", {R"(["a"])"}}},
      .PolicySetOutcomeID = "out-1",
      .Archive = zvpolicy::Archive{.URL = f.store->URL("/v.tgz"), .WorkDir = "policies"}};
  ASSERT_TRUE(f.Run({set}));
  EXPECT_EQ(Slurp(dir + "/policies/x.policy"), "rule");
  EXPECT_FALSE(fs::exists(dir + "/stale"));
  EXPECT_EQ(Slurp(dir + "/policies/.zvpolicy.metadata.json"),
            "{\n  \"policy_set_name\": \"v\",\n  \"policy_set_outcome_id\": \"out-1\",\n"
            "  \"variables\": {\n    \"b\": 1,\n    \"a\": \"x\"\n  },\n"
            "  \"sensitive_variables\": [\n    \"a\"\n  ]\n}");
  EXPECT_THAT(f.paths, ElementsAre(dir + "/policies"));

  // A working directory the archive lacks is created.
  set.Name = "w";
  set.Archive->WorkDir = "missing/deeper";
  f.store->Put("/v.tgz", archive.out);
  ASSERT_TRUE(f.Run({set}));
  EXPECT_TRUE(fs::exists(f.config.path() + "/zvpolicy/w/missing/deeper/.zvpolicy.metadata.json"));
}

TEST(PolicySets, RefusesNamesThatLeaveTheirDirectory) {
  struct Case {
    std::string name, saveAs, workdir, error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"../x", "a", "", R"(policy set name "../x" is not a valid directory name)"},
           {"a/b", "a", "", R"(policy set name "a/b" is not a valid directory name)"},
           {"s", "../../evil", "", R"(policy save_as "../../evil" is not a valid file name)"},
           {"s", "", "../up", R"(policy set workdir "../up" leads outside the set directory)"}}) {
    SCOPED_TRACE(c.name + " " + c.saveAs + " " + c.workdir);
    Fixture f;
    zvpolicy::ZvPolicySet set = f.Managed(c.name, {"ok"});
    set.ZvPolicySetMeta[0].SaveAs = c.saveAs;
    if (!c.workdir.empty()) {
      set.Archive = zvpolicy::Archive{.URL = f.store->URL("/v.tgz"), .WorkDir = c.workdir};
    }
    auto r = f.Run({set});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
    EXPECT_TRUE(f.store->Requests().empty());
    EXPECT_TRUE(fs::is_empty(f.config.path()));
  }
}

TEST(PolicySets, FirstFailingSetEndsTheStep) {
  Fixture f;
  auto second = f.Managed("two", {"p"});
  second.ZvPolicySetMeta[0].URL = f.store->URL("/absent");
  auto r = f.Run({f.Managed("one", {"p"}), second, f.Managed("three", {"p"})});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed downloading policy set - two: error downloading managed policy: failed "
            "downloading policy set: unexpected status code 404");
  EXPECT_THAT(f.paths, ElementsAre(f.config.path() + "/zvpolicy/one"));
  EXPECT_FALSE(fs::exists(f.config.path() + "/zvpolicy/three"));
}

}  // namespace
}  // namespace zvk::zorvane
