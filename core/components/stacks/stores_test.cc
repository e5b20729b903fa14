/*
 * Tests the store code from JSON decoding to reading files out of a bundle. The decoders and
 * resolveZvvarsPath are called directly with tables of cases. The LoadAllStores fixture instead
 * writes a configuration and its variables files to disk, bundles them and loads the result, after
 * which each test resolves deployments by name. The deployments in kConfig each stand for one
 * outcome, so a new case there usually needs a store, a deployment that references it and perhaps
 * a file.
 */
#include "core/components/stacks/stores.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/components/stacks/diagnostics_test_util.h"
#include "core/components/stacks/framework.h"
#include "core/components/stacks/zvdeploycfg/zvdeploycfg_test_util.h"

namespace zvk::stacks {
namespace {

namespace fs = std::filesystem;

// No error reads as empty text, so a case that unexpectedly succeeds fails the comparison instead
// of dereferencing an empty optional.
std::string errorText(const std::optional<Error>& err) { return err ? err->Message() : ""; }

// The whole message is compared, which fixes the order of the checks and the joining: an array
// with two bad elements gives two lines, each with its own "invalid store: " prefix.
TEST(DecodeIssuedStores, RefusesMalformedElements) {
  struct Case {
    nlohmann::json raw;
    std::string error;
  };
  // Wraps the variables in an element that is otherwise valid, so only they can be at fault.
  // nlohmann reads a braced list of pairs that start with a string as an object, so {{"k",
  // "text"}} arrives as {"k": "text"}, while json::array states that the outer list is an array.
  auto varset = [](nlohmann::json values) {
    return nlohmann::json::array({{{"type", "varset"}, {"name", "v"}, {"values", values}}});
  };
  // In the parser messages the end column lies one past the text: 1,1-4 covers "var" of "var.x".
  // The input "[1," has three characters, so the missing expression is reported at column 4, where
  // the text ends.
  for (const Case& c : std::vector<Case>{
           {nlohmann::json::object(),
            "must be a JSON array, representing a set of store instances"},
           {nlohmann::json::array({{{"type", "other"}}}), "invalid store: missing name"},
           {nlohmann::json::array({{{"name", "x"}}}), "invalid store: missing type"},
           {nlohmann::json::array({1, {{"type", "other"}, {"name", "x"}}}),
            "invalid store: must be a JSON object\ninvalid store: unsupported store type for "
            "other.x"},
           {nlohmann::json::array({{{"type", "varset"}, {"name", "v"}}}),
            "invalid store: values must be a JSON object"},
           {varset({{"k", "text"}}), R"(invalid store: var "k" is not a JSON object)"},
           {varset({{"k", {{"value", 1}}}}), R"(invalid store: non-string value for "k")"},
           {varset({{"k", {{"value", "var.x"}, {"vsk", true}}}}),
            "invalid store: <value for k>:1,1-4: Variables not allowed; Variables may not be used "
            "here."},
           {varset({{"k", {{"value", "[1,"}, {"vsk", true}}}}),
            "invalid store: <value for k>:1,4-4: Missing expression; Expected the start of an "
            "expression, but found the end of the file."}}) {
    SCOPED_TRACE(c.raw.dump());
    auto [stores, err] = decodeIssuedStores(c.raw);
    EXPECT_EQ(errorText(err), c.error);
  }
}

// Covers both marks and both readings of a value. The "stable" of secret is a string and not true,
// so that value stays ephemeral. The same text "[1, 2]" gives a tuple for list and a string for
// text. For nfc, a letter followed by a combining accent comes back as one composed character.
TEST(DecodeIssuedStores, MarksAndValues) {
  auto [stores, err] = decodeIssuedStores(nlohmann::json::array(
      {{{"type", "varset"}, {"name", "v"}, {"values", {{"old", {{"value", "replaced"}}}}}},
       {{"type", "varset"},
        {"name", "v"},
        {"values",
         {{"eph", {{"value", "e"}}},
          {"stable", {{"value", "s"}, {"stable", true}}},
          {"secret", {{"value", "x"}, {"sensitive", true}, {"stable", "yes"}}},
          {"list", {{"value", "[1, 2]"}, {"vsk", true}, {"stable", true}}},
          {"text", {{"value", "[1, 2]"}, {"stable", true}}},
          {"nfc", {{"value", "e\xcc\x81"}, {"stable", true}}}}}}}));
  // Fatal checks are used because the at() call below would throw on an absent store.
  ASSERT_FALSE(err.has_value()) << err->Message();
  ASSERT_EQ(stores.size(), 1u);
  const auto& store = *stores.at(StoreAddr{.Type = "varset", .Name = "v"});
  // The later element with the same address replaced the earlier one.
  EXPECT_FALSE(store.Value("old").has_value());

  struct Case {
    std::string key;
    bool ephemeral, sensitive;
    std::string value;  // GoString without marks
  };
  for (const Case& c : std::vector<Case>{
           {"eph", true, false, R"(dynval.StringVal("e"))"},
           {"stable", false, false, R"(dynval.StringVal("s"))"},
           {"secret", true, true, R"(dynval.StringVal("x"))"},
           {"list", false, false,
            "dynval.TupleVal([]dynval.Value{dynval.NumberIntVal(1), dynval.NumberIntVal(2)})"},
           {"text", false, false, R"(dynval.StringVal("[1, 2]"))"},
           {"nfc", false, false, "dynval.StringVal(\"\xc3\xa9\")"}}) {
    SCOPED_TRACE(c.key);
    auto v = store.Value(c.key);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->HasMark(dynval::kEphemeral), c.ephemeral);
    EXPECT_EQ(v->HasMark(dynval::kSensitive), c.sensitive);
    EXPECT_EQ(v->Unmark().first.GoString(), c.value);
  }
}

TEST(ResolveZvvarsPath, KeepsFilesInsideTheDirectory) {
  struct Case {
    std::string path, want;  // want empty: refused
  };
  // "." and the empty path are accepted and name the directory itself. "a/../../x" starts inside
  // and climbs out only at its second "..", so it is refused like "../x".
  for (const Case& c : std::vector<Case>{{"a/../b.zvvars.vsk", "/cfg/b.zvvars.vsk"},
                                         {"./a//b/", "/cfg/a/b"},
                                         {".", "/cfg"},
                                         {"", "/cfg"},
                                         {"../x", ""},
                                         {"a/../../x", ""},
                                         {"/etc/passwd", ""},
                                         {"..", ""}}) {
    SCOPED_TRACE(c.path);
    auto got = resolveZvvarsPath(c.path, "/cfg");
    // Empty text can mark a refusal because an accepted path starts with "/cfg" and is therefore
    // not empty.
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), "not a relative zvvars path");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

using testutil::Dump;

// Parent directories come first, since ofstream does not create them. The stream is a temporary
// that closes at the end of its statement, so the file is complete when the function returns.
void writeFile(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// Only stores that the loaded deployment references are resolved, so the failing ones can share
// this configuration with "all". The path of "file" uses a local and a ".." that stays inside the
// directory. "absent" is declared but gets no issued data, while "undeclared" refers to a store
// with no declaration at all.
constexpr std::string_view kConfig = R"(
locals {
  dir = "vars"
}
store "varset" "creds" {
  name     = "creds"
  category = "env"
}
store "varset" "absent" {
  name     = "absent"
  category = "env"
}
store "zvvars" "file" {
  path = "${local.dir}/../vars/values.zvvars.vsk"
}
store "zvvars" "json" {
  path = "vals.zvvars.json"
}
store "zvvars" "climb" {
  path = "../outside.zvvars.vsk"
}
store "zvvars" "missing" {
  path = "./nope.zvvars.vsk"
}
store "zvvars" "link" {
  path = "link.zvvars.vsk"
}
store "zvvars" "calls" {
  path = "calls.zvvars.json"
}
deployment "all" {
  inputs = {
    x = store.varset.creds.k
    f = store.zvvars.file.size
    j = store.zvvars.json.n
  }
}
deployment "none" {
  inputs = {}
}
deployment "absent" {
  inputs = { y = store.varset.absent.k }
}
deployment "climb" {
  inputs = { y = store.zvvars.climb.k }
}
deployment "missing" {
  inputs = { y = store.zvvars.missing.k }
}
deployment "link" {
  inputs = { y = store.zvvars.link.k }
}
deployment "calls" {
  inputs = { y = store.zvvars.calls.k }
}
deployment "undeclared" {
  inputs = { y = store.varset.nowhere.k }
}
)";

class LoadAllStores : public testing::Test {
 protected:
  // Each step feeds the next: the bundle is made from the finished tree, the configuration is
  // loaded from the bundle, and the locals are evaluated from the configuration.
  void SetUp() override {
    const std::string tree = tmp_.path() + "/tree";
    writeFile(tree + "/main.zvdeploy.vsk", kConfig);
    writeFile(tree + "/vars/values.zvvars.vsk", "size = 3\nname = \"n\"\n");
    writeFile(tree + "/vals.zvvars.json", R"({"n": 5})");
    // The call sits inside a JSON string, so it is noticed only if strings are read as templates.
    // The "calls" case depends on that.
    writeFile(tree + "/calls.zvvars.json", R"({"k": "${upper(\"x\")}"})");
    bundle_.emplace(zvdeploycfg::testutil::MakeBundle(tree, tmp_.path() + "/bundle"));
    // The builder refuses links that leave a package, so the link is planted afterwards, as in a
    // bundle changed on disk.
    writeFile(tmp_.path() + "/secret", "k = \"leaked\"\n");
    fs::create_symlink(tmp_.path() + "/secret",
                       *bundle_->LocalPathForSource(addr()) + "/link.zvvars.vsk");
    auto [cfg, diags] = zvdeploycfg::LoadDeploymentsConfig(*bundle_, addr(), {});
    // A fatal failure in SetUp keeps gtest from running the test body, which would otherwise work
    // on a default configuration.
    ASSERT_FALSE(diags.HasErrors()) << diags.Error();
    config_ = std::move(*cfg);
    auto [locals, localDiags] = config_.EvaluateLocalVariables();
    locals_ = locals;
    // Only creds is issued. varset.absent has no entry here, and the "absent" deployment relies on
    // that.
    issued_[StoreAddr{.Type = "varset", .Name = "creds"}] = std::make_shared<ComprehensiveStore>(
        std::map<std::string, dynval::Value, std::less<>>{{"k", dynval::StringVal("v")}});
  }

  static sourceaddrs::FinalSource addr() {
    return *sourceaddrs::ParseFinalSource(zvdeploycfg::testutil::kPkg);
  }

  loadedStores load(std::string_view deployment) {
    return loadAllStores(deployment, issued_, config_, *bundle_, locals_, {});
  }

  // The bundle lives in a directory below this one. Members are destroyed in reverse order, so
  // declaring it first keeps the files in place until the bundle object is gone.
  slug::slugtest::TempDir tmp_;
  std::optional<sourcebundle::Bundle> bundle_;
  zvdeploycfg::DeploymentsConfig config_;
  dynval::Value locals_;
  issuedStores issued_;
};

// One deployment draws on all three sources: issued data, a native file and a JSON file.
TEST_F(LoadAllStores, ResolvesIssuedAndFileStores) {
  loadedStores got = load("all");
  // The streamed message is evaluated only if the check fails, so an empty err is not
  // dereferenced.
  EXPECT_FALSE(got.err.has_value()) << got.err->Message();
  EXPECT_EQ(Dump(got.diags), "");
  ASSERT_EQ(got.stores.size(), 3u);
  EXPECT_EQ(got.stores.at({.Type = "varset", .Name = "creds"})->Value("k")->AsString(), "v");
  EXPECT_EQ(got.stores.at({.Type = "zvvars", .Name = "file"})->Value("size")->GoString(),
            "dynval.NumberIntVal(3)");
  EXPECT_EQ(got.stores.at({.Type = "zvvars", .Name = "json"})->Value("n")->GoString(),
            "dynval.NumberIntVal(5)");

  // Without references the loop in loadAllStores has nothing to do, and the result is empty but
  // successful.
  loadedStores none = load("none");
  EXPECT_FALSE(none.err.has_value());
  EXPECT_TRUE(none.stores.empty());
}

// The first three diagnostics are built by errorDiag and show the origin "external". The last
// comes straight from evaluating the file and has no origin set, hence "unknown". Paths are quoted
// as the configuration gives them, so "./nope.zvvars.vsk" keeps its "./".
TEST_F(LoadAllStores, ConfigurationProblemsAreDiagnostics) {
  struct Case {
    std::string deployment, diag;
  };
  for (const Case& c : std::vector<Case>{
           {"absent",
            "E external | Missing store data | Expected QRM Zorvane to provide data for store "
            "\"varset.absent\", but it was not found. This is a bug, please report it.\n"},
           {"climb",
            "E external | Invalid path for zvvars store | Received a path argument of "
            "\"../outside.zvvars.vsk\", which is not valid. The path must be relative path to a "
            "variables file inside the deployment configuration directory.\n"},
           {"missing",
            "E external | Failed to read variables file | The variables file "
            "\"./nope.zvvars.vsk\" does not exist.\n"},
           {"calls",
            "E unknown | Function calls not allowed | Functions may not be called here.\n"}}) {
    SCOPED_TRACE(c.deployment);
    loadedStores got = load(c.deployment);
    ASSERT_TRUE(got.err.has_value());
    // The error is the same in each case; what went wrong is told only by the diagnostics.
    EXPECT_EQ(got.err->Message(), errDiagnostics.Message());
    EXPECT_EQ(Dump(got.diags), c.diag);
  }
}

TEST_F(LoadAllStores, ALinkCannotLeadOutOfTheConfigurationDirectory) {
  loadedStores got = load("link");
  ASSERT_TRUE(got.err.has_value());
  const std::string text = Dump(got.diags);
  // Only the start is compared, because the rest is the text of the failed read.
  EXPECT_TRUE(
      text.starts_with("E external | Failed to read variables file | Error reading "
                       "variables file \"link.zvvars.vsk\": "))
      << text;
  // "leaked" is the value in the link's target, so finding it would mean that the target's content
  // had reached the output.
  EXPECT_EQ(text.find("leaked"), std::string::npos);
}

// The analysis rejects the reference before any store is looked up. The error is therefore
// errDiagnostics and not the "unable to find referenced store" text, and no store has been
// resolved yet.
TEST_F(LoadAllStores, AStoreWithoutDeclarationIsAnAnalysisError) {
  loadedStores got = load("undeclared");
  ASSERT_TRUE(got.err.has_value());
  EXPECT_EQ(got.err->Message(), errDiagnostics.Message());
  EXPECT_TRUE(got.stores.empty());
}

}  // namespace
}  // namespace zvk::stacks
