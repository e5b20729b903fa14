/*
 * Runs the module loaders and the post-init reader on small configurations written to a fresh
 * temporary directory and compares the summaries and diagnostics they return. Most cases go
 * through one of three entries: `LoadModuleFromFilesystem` with its fallback,
 * `internal::loadModule` for the current syntax alone, or `internal::loadModuleLegacyVSK` for the
 * legacy language alone. Choosing the entry matters, because the loaders word their errors
 * differently and fill different parts of the summary. Diagnostics are flattened to strings before
 * comparison, so the expected lists pin both wording and order. Expected paths are built from the
 * directory made for the test.
 */
#include "lib/vsk/zvconfig/zvconfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "lib/vsk/vskparse/parser.h"
#include "lib/vsk/vsksyntax/public.h"

namespace zvk::zvconfig {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives each test its own directory, so files written by one test can't be picked up by another's
// directory scan.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` replaces the six X characters in place, so it needs a mutable string. The
    // canonical path is absolute and free of symbolic links; tests put it in front of the file
    // names they expect in positions and messages.
    std::string tmpl = (fs::temp_directory_path() / "zvconfig-XXXXXX").string();
    dir_ = fs::canonical(mkdtemp(tmpl.data())).string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Creates missing parent directories, so a name such as "data/modules/modules.json" works
  // directly. An existing file is truncated, which lets the table tests reuse one name for each
  // case. The temporary stream closes at the end of its statement, so the data is on disk before a
  // loader runs.
  void Write(const std::string& name, std::string_view data) {
    fs::path p = fs::path(dir_) / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << data;
  }
  // Loads one native-syntax file through the plain file system.
  std::pair<Module, Diagnostics> LoadOne(std::string_view src) {
    // Goes through the public entry, so the result may come from the legacy loader and includes
    // the providers implied by resources.
    Write("main.zv", src);
    auto os = NewOsFS();
    return LoadModuleFromFilesystem(*os, dir_);
  }
  // Loads one file with the current loader alone.
  std::pair<Module, Diagnostics> CurrentOne(std::string_view src) {
    // Skips the fallback, so the diagnostics are those of the current loader even when the legacy
    // one could read the file.
    Write("main.zv", src);
    auto os = NewOsFS();
    return internal::loadModule(*os, dir_);
  }
  std::string dir_;
};

// Leaves out severity and position, so tests that care about those check them separately or use
// `SevTexts`.
std::vector<std::string> Texts(const Diagnostics& d) {
  std::vector<std::string> out;
  for (const Diagnostic& x : d) out.push_back(x.Summary + ": " + x.Detail);
  return out;
}

// Pins both which names count as module files and their order. Of the nine files written, the
// hidden one, the two editor leftovers and the readme are passed over. The other five come back as
// a sorted group of primary files followed by a sorted group of overrides, so "b_override.zv"
// follows "s.zvstack.vsk" despite its name. Load order matters because later files change what
// earlier ones declared.
TEST_F(TempDir, FileSelectionOrder) {
  for (const char* name : {"network.zv", "b_override.zv", "override.zv.json", ".hidden.zv",
                           "readme.md", "a.zv~", "#a.zv#", "s.zvstack.vsk", "c.zvcomponent.vsk"}) {
    Write(name, "");
  }
  // A directory whose name ends in a module extension must not be listed as a file.
  fs::create_directories(dir_ + "/mod.zv");
  auto os = NewOsFS();
  auto [files, diags] = internal::dirFiles(*os, dir_);
  EXPECT_TRUE(diags.empty());
  EXPECT_THAT(files, ::testing::ElementsAre(dir_ + "/c.zvcomponent.vsk", dir_ + "/network.zv",
                                            dir_ + "/s.zvstack.vsk", dir_ + "/b_override.zv",
                                            dir_ + "/override.zv.json"));
  // A missing directory yields an empty list and a diagnostic rather than an exception. The exact
  // text, with no "other messages" suffix, also shows that there is just one entry.
  auto [none, nd] = internal::dirFiles(*os, dir_ + "/missing");
  EXPECT_TRUE(none.empty());
  EXPECT_THAT(
      internal::diagnosticsVSK(nd).Error(),
      "Failed to read directory: Directory " + dir_ + "/missing does not exist or cannot be read.");
}

TEST(Helpers, KeysNamesAndErrorText) {
  // The whole compound extension is returned, not just the part after the last dot; ".vsk" alone
  // is not a module extension.
  EXPECT_EQ(internal::fileExt("x.zv.json"), ".zv.json");
  EXPECT_EQ(internal::fileExt("x.zvstack.vsk"), ".zvstack.vsk");
  EXPECT_EQ(internal::fileExt("x.vsk"), "");
  // The default provider name is the part of the type before the first underscore, or the whole
  // type when it has none: "aws_instance" gives "aws" and "null" stays "null".
  EXPECT_EQ(internal::resourceTypeDefaultProviderName("aws_instance"), "aws");
  EXPECT_EQ(internal::resourceTypeDefaultProviderName("_x"), "");
  EXPECT_EQ(internal::resourceTypeDefaultProviderName("null"), "null");
  EXPECT_EQ((Resource{ResourceMode::kData, "dns", "x", {}, {}}).MapKey(), "data.dns.x");
  EXPECT_EQ((Resource{ResourceMode::kManaged, "a", "b", {}, {}}).MapKey(), "a.b");
  EXPECT_EQ((Resource{ResourceMode::kInvalid, "a", "b", {}, {}}).MapKey(), "[invalid_mode!].a.b");
  Diagnostics d;
  EXPECT_EQ(d.Error(), "no problems");
  EXPECT_FALSE(d.Err());
  // A warning shows up in the text of `Error()` but does not make `Err()` hold a value.
  d.push_back({DiagSeverity::kWarning, "A", "x", std::nullopt});
  EXPECT_EQ(d.Error(), "A: x");
  EXPECT_FALSE(d.Err());
  // Adding an error makes `Err()` hold a value, yet the text still leads with the first entry,
  // here the warning. The number counts the entries after it: two entries give "and 1 other
  // messages".
  d.push_back({DiagSeverity::kError, "B", "y", std::nullopt});
  EXPECT_EQ(d.Error(), "A: x (and 1 other messages)");
  ASSERT_TRUE(d.Err());
  EXPECT_EQ(d.Err()->Message(), "A: x (and 1 other messages)");
}

// Covers how a type expression becomes text and how a default becomes JSON. Three outcomes for a
// default must stay apart: absent (null pointer, required), explicit null (pointer to a JSON null,
// not required), and present but not representable (null pointer, not required).
TEST_F(TempDir, VariableTypesAndDefaults) {
  auto [m, diags] = CurrentOne(R"(
variable "l" { type = list(string) }
variable "s" {
  type = "string"
  description = "d"
  sensitive = true
  deprecated = "old"
}
variable "o" {
  type = object({
    a = string # the name
  })
}
variable "req" {}
variable "n" { default = null }
variable "m" { default = { b = 1, a = [true] } }
variable "inf" { default = 1/0 }
variable "big" { default = 1e400 }
variable "frac" { default = 0.5 }
variable "nested" { default = { a = null, b = [null] } }
)");
  EXPECT_TRUE(diags.empty()) << diags.Error();
  // A bare type expression and a quoted one both end up as plain text without quotes.
  EXPECT_EQ(m.Variables["l"].Type, "list(string)");
  EXPECT_EQ(m.Variables["s"].Type, "string");
  EXPECT_EQ(m.Variables["s"].Description, "d");
  EXPECT_TRUE(m.Variables["s"].Sensitive);
  EXPECT_EQ(m.Variables["s"].Deprecated, "old");
  // A longer type expression is kept as its exact source text, including inner line breaks,
  // indentation and the comment.
  EXPECT_EQ(m.Variables["o"].Type, "object({\n    a = string # the name\n  })");
  EXPECT_TRUE(m.Variables["req"].Required);
  EXPECT_EQ(m.Variables["req"].Default, nullptr);
  // The assertion must stop the test on a null pointer, since the next line dereferences it.
  ASSERT_NE(m.Variables["n"].Default, nullptr);
  EXPECT_TRUE(m.Variables["n"].Default->is_null());
  EXPECT_FALSE(m.Variables["n"].Required);
  ASSERT_NE(m.Variables["m"].Default, nullptr);
  const json& def = *m.Variables["m"].Default;
  EXPECT_EQ(def, json::parse(R"({"a":[true],"b":1.0})"));
  // The library's `==` treats the integer 1 and the double 1.0 as equal, so the comparison above
  // can't show which one is stored. This check pins the rule that each number is a double.
  EXPECT_TRUE(def["b"].is_number_float());
  // 1/0 is infinite and 1e400 is beyond the range of a double, so neither has a JSON number. The
  // default is dropped without a diagnostic, but the variable stays optional because the attribute
  // was written.
  for (const char* name : {"inf", "big"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(m.Variables[name].Default, nullptr);
    EXPECT_FALSE(m.Variables[name].Required);
  }
  EXPECT_EQ(*m.Variables["frac"].Default, json(0.5));
  EXPECT_EQ(*m.Variables["nested"].Default, json::parse(R"({"a":null,"b":[null]})"));
  EXPECT_EQ(m.Variables["frac"].Pos, (SourcePos{dir_ + "/main.zv", 19}));
}

// Covers where a resource's provider comes from: the `provider` argument if there is one,
// otherwise the prefix of its type. Also checks the keys of provider configurations, which are
// "aws.east" with an alias and plain "gcp" without.
TEST_F(TempDir, ResourcesAndProviders) {
  auto [m, diags] = CurrentOne(R"(
resource "aws_instance" "web" {}
data "dns" "x" {}
resource "_odd" "o" {}
resource "a_b" "ref" { provider = aws.east }
resource "a_b" "str" { provider = "aws.east" }
resource "a_b" "more" { provider = aws.east.more }
resource "a_b" "num" { provider = 5 }
provider "aws" {
  alias = "east"
  version = "~> 5.0"
}
provider "gcp" {}
)");
  // Only `provider = 5` is reported. The extra step in `aws.east.more` is dropped silently.
  EXPECT_THAT(Texts(diags),
              ::testing::ElementsAre(
                  "Invalid provider reference: Provider argument requires a provider name "
                  "followed by an optional alias, like \"aws.foo\"."));
  EXPECT_EQ(m.ManagedResources["aws_instance.web"].Provider, (ProviderRef{"aws", ""}));
  EXPECT_EQ(m.DataResources["data.dns.x"].Provider, (ProviderRef{"dns", ""}));
  EXPECT_EQ(m.DataResources["data.dns.x"].Mode, ResourceMode::kData);
  // The type "_odd" has nothing before its underscore, so the provider name is empty.
  EXPECT_EQ(m.ManagedResources["_odd.o"].Provider, (ProviderRef{"", ""}));
  // A reference, the same text in quotes and a reference with an extra step all give the name
  // "aws" and the alias "east".
  for (const char* key : {"a_b.ref", "a_b.str", "a_b.more"}) {
    EXPECT_EQ(m.ManagedResources[key].Provider, (ProviderRef{"aws", "east"})) << key;
  }
  // After an invalid reference the provider stays empty; it does not fall back to the type prefix
  // "a".
  EXPECT_EQ(m.ManagedResources["a_b.num"].Provider, (ProviderRef{"", ""}));
  EXPECT_EQ(m.ProviderConfigs["aws.east"], (ProviderConfig{"aws", "east"}));
  EXPECT_EQ(m.ProviderConfigs["gcp"], (ProviderConfig{"gcp", ""}));
  // The `version` argument of a provider block is recorded as a version constraint of that
  // provider's requirement.
  EXPECT_THAT(m.RequiredProviders["aws"].VersionConstraints, ::testing::ElementsAre("~> 5.0"));
}

TEST_F(TempDir, EntryAddsProvidersOfResourcesAndFallsBackOnlyWhenLegacyIsClean) {
  // Neither block has a provider requirement, so the entries for "aws" and "dns" can only come
  // from the resource types.
  auto [m, diags] = LoadOne("resource \"aws_instance\" \"web\" {}\ndata \"dns\" \"x\" {}\n");
  EXPECT_TRUE(diags.empty());
  EXPECT_EQ(m.RequiredProviders.count("aws"), 1u);
  EXPECT_EQ(m.RequiredProviders.count("dns"), 1u);
  // A reference in a default is an error of the current loader, and the legacy parser cannot
  // read the file either: the current result stands with its diagnostics.
  auto [m2, d2] = LoadOne("variable \"a\" { default = var.other }\n");
  // Asserted rather than expected because the next line indexes the first diagnostic.
  ASSERT_TRUE(d2.HasErrors());
  EXPECT_EQ(d2[0].Summary, "Variables not allowed");
  EXPECT_EQ(m2.Diagnostics.size(), d2.size());
  EXPECT_EQ(m2.Variables.count("a"), 1u);
}

// When two blocks require the same provider, version constraints accumulate, while the first
// source is kept and a different later one is reported.
TEST_F(TempDir, MergesRequiredProvidersAcrossBlocks) {
  auto [m, diags] = CurrentOne(R"(
zorvane {
  required_version = ">= 1.0"
  required_providers {
    aws = { source = "a/aws", version = "1" }
  }
}
zorvane {
  required_providers {
    aws = { source = "b/aws", version = "2" }
  }
}
)");
  EXPECT_THAT(Texts(diags),
              ::testing::ElementsAre("Multiple provider source attributes: Found multiple source "
                                     "attributes for provider aws: \"a/aws\", \"b/aws\""));
  ASSERT_TRUE(diags[0].Pos);
  EXPECT_EQ(diags[0].Pos->Line, 9);
  EXPECT_EQ(m.RequiredProviders["aws"].Source, "a/aws");
  EXPECT_THAT(m.RequiredProviders["aws"].VersionConstraints, ::testing::ElementsAre("1", "2"));
  EXPECT_THAT(m.RequiredCore, ::testing::ElementsAre(">= 1.0"));
}

// Decodes the required_providers block of `src`.
std::pair<std::map<std::string, ProviderRequirement>, std::vector<std::string>> Requirements(
    const std::string& src) {
  // The entries are wrapped in a block because the decoder takes a block, not a whole file. A
  // syntax error here would be a mistake in the test's own input, so it is checked separately from
  // the decoder's diagnostics.
  auto [file, pd] = vsk::vsksyntax::ParseConfig("required_providers {\n" + src + "\n}\n", "r.zv",
                                                vsk::InitialPos);
  EXPECT_FALSE(pd.HasErrors()) << pd.Error();
  // The schema names a single block type without labels, and the decoder is handed the first block
  // found.
  auto [content, d] = file->Body->Content({{}, {{"required_providers", {}}}});
  auto [reqs, diags] = internal::decodeRequiredProvidersBlock(*content.Blocks.at(0));
  std::vector<std::string> texts;
  for (const auto& x : diags) texts.push_back(x->Summary + ": " + x->Detail);
  return {reqs, texts};
}

// Checks the shorthand and object forms of an entry. An entry that produces an error is left out
// of the result altogether.
TEST(RequiredProviders, DecodesEntries) {
  using Reqs = std::map<std::string, ProviderRequirement>;
  struct Case {
    std::string src;
    Reqs want;
    std::vector<std::string> diags;
  };
  // Expected when the step right after the provider name is an index, as in `aws[0]` and
  // `aws[0].x`. Steps after a valid alias are tolerated, so `aws.a[0]` gives the alias "a", and a
  // bare `aws` is accepted without one.
  const std::string bad_alias =
      "Invalid configuration_aliases value: Configuration aliases can only contain references to "
      "local provider configuration names in the format of provider.alias";
  // The braces of a wanted entry follow the field order: source, version constraints, aliases.
  // Some neighbouring cases differ on purpose. The shorthand `aws = 5` converts the number to "5",
  // but `version = 5` inside an object is an error. An empty object records nothing, and an
  // unknown member is ignored. With a repeated `source` the last one wins, and a null `version`
  // adds no constraint.
  for (const Case& c : std::vector<Case>{
           {"aws = \"~> 5.0\"", Reqs{{"aws", {"", {"~> 5.0"}, {}}}}, {}},
           {"aws = 5", Reqs{{"aws", {"", {"5"}, {}}}}, {}},
           {"aws = { source = \"ns/aws\", version = \">= 1\", configuration_aliases = [aws.a, "
            "aws.b] }",
            Reqs{{"aws", {"ns/aws", {">= 1"}, {{"aws", "a"}, {"aws", "b"}}}}},
            {}},
           {"aws = { configuration_aliases = [gcp.a] }",
            {},
            {"Invalid configuration_aliases value: Configuration aliases must be prefixed with "
             "the provider name. Expected \"aws\", but found \"gcp\"."}},
           {"aws = {}", {}, {}},
           {"aws = { source = \"ns/aws\", extra = 1 }", Reqs{{"aws", {"ns/aws", {}, {}}}}, {}},
           {"aws = { version = 5 }",
            {},
            {"Unsuitable value type: Unsuitable value: string required"}},
           {"aws = { configuration_aliases = [aws] }", Reqs{{"aws", {"", {}, {{"aws", ""}}}}}, {}},
           {"aws = { configuration_aliases = [aws[0]] }", {}, {bad_alias}},
           {"aws = { configuration_aliases = [aws.a[0]] }",
            Reqs{{"aws", {"", {}, {{"aws", "a"}}}}},
            {}},
           {"aws = { configuration_aliases = [aws[0].x] }", {}, {bad_alias}},
           {"aws = var.x",
            {},
            {"Invalid required_providers object: Required providers entries must be strings or "
             "objects."}},
           {"aws = { (1) = \"x\" }",
            {},
            {"Invalid Attribute: Invalid attribute value for provider requirement: "
             "dynval.NumberIntVal(1)"}},
           {"aws = { source = \"a/aws\", source = \"b/aws\", version = null }",
            Reqs{{"aws", {"b/aws", {}, {}}}},
            {}},
       }) {
    SCOPED_TRACE(c.src);
    auto [reqs, texts] = Requirements(c.src);
    EXPECT_EQ(reqs, c.want);
    EXPECT_EQ(texts, c.diags);
  }
}

// Pins the ranges of both possible complaints about one reference. Columns count from 1 and the
// end is exclusive: in "aws[0].x.y" the index `[0]` covers 4-7, and the surplus `.x.y` is reported
// as a single range, 7-11.
TEST(RequiredProviders, ProviderRefRanges) {
  auto [trav, d] = vsk::vsksyntax::ParseTraversalAbs("aws[0].x.y", "f", vsk::InitialPos);
  ASSERT_FALSE(d.HasErrors());
  auto [ref, diags] = internal::parseProviderRef(trav);
  EXPECT_EQ(ref.Name, "aws");
  ASSERT_EQ(diags.size(), 2u);
  EXPECT_EQ(diags[0]->Subject->String(), "f:1,4-7");
  EXPECT_EQ(diags[1]->Detail, "Extraneous extra operators after provider configuration address.");
  EXPECT_EQ(diags[1]->Subject->String(), "f:1,7-11");
}

// An override file changes only what it sets. It is loaded after "main.zv", so the version becomes
// "2", the unset source stays "./a", and the position moves to the override's block.
TEST_F(TempDir, ModuleCallsInheritSourceFromOverrides) {
  Write("main.zv", "module \"m\" {\n  source = \"./a\"\n  version = \"1\"\n}\n");
  Write("main_override.zv", "module \"m\" {\n  version = \"2\"\n}\n");
  auto os = NewOsFS();
  auto [m, diags] = LoadModuleFromFilesystem(*os, dir_);
  EXPECT_TRUE(diags.empty());
  EXPECT_EQ(m.ModuleCalls["m"].Source, "./a");
  EXPECT_EQ(m.ModuleCalls["m"].Version, "2");
  EXPECT_EQ(m.ModuleCalls["m"].Pos, (SourcePos{dir_ + "/main_override.zv", 1}));
}

// The legacy loader reports a failure as a single error whose summary holds the whole text, with
// no detail or position; where a position is known it is part of the text. Each case overwrites
// "main.zv".
TEST_F(TempDir, LegacyLoaderMessages) {
  struct Case {
    std::string src, error;
  };
  // Positions in block errors point at the first label: in `resource "a" {}` the quote is at
  // column 10. In the fifth case the data block does not clash with the resource of the same type
  // and name; only the third block, a second resource "a.b", does.
  for (const Case& c : std::vector<Case>{
           {"variable \"x\" {}\nvariable \"x\" {}\n", "duplicate variable block for \"x\""},
           {"zorvane { required_providers { aws = \"1\" } }\n",
            "zorvane.required_providers must not exist"},
           {"output \"a\" {}\noutput \"a\" {}\n", "duplicate output block for \"a\""},
           {"resource \"a\" {}\n", "resource block at 1:10 has wrong label count"},
           {"resource \"a\" \"b\" {}\ndata \"a\" \"b\" {}\nresource \"a\" \"b\" {}\n",
            "duplicate resource block for \"a.b\""},
           {"variable \"a\" \"b\" {}\n", "variable block at 1:10 has no label"},
           {"variable \"v\" { type = [1] }\n",
            "invalid variable block at 1:10: At 1:23: root.type: unknown type for string "
            "*ast.ListType"},
           {"variable \"x\" {\n",
            "Error parsing DIR/main.zv: At 2:2: object expected closing RBRACE got: EOF"},
       }) {
    SCOPED_TRACE(c.src);
    Write("main.zv", c.src);
    auto os = NewOsFS();
    auto [m, diags] = internal::loadModuleLegacyVSK(*os, dir_);
    std::string want = c.error;
    // "DIR" stands for the temporary directory, whose name is known only at run time.
    if (auto p = want.find("DIR"); p != std::string::npos) want.replace(p, 3, dir_);
    ASSERT_EQ(diags.size(), 1u);
    EXPECT_EQ(diags[0].Summary, want);
    EXPECT_EQ(diags[0].Severity, DiagSeverity::kError);
    EXPECT_EQ(diags[0].Detail, "");
    EXPECT_FALSE(diags[0].Pos);
  }
}

TEST_F(TempDir, LegacyLoaderBlocks) {
  // The upper-case `VARIABLE` shows that block names match without regard to case, and `variable
  // {}` that a block without a label is passed over without an error. The provider ".west" has an
  // alias but no name, so the name comes from the resource type.
  Write("main.zv", R"(
VARIABLE "region" {
  type = "string"
  default = "us"
}
variable "tags" { default = { a = "1", b = "2" } }
variable {}
resource "aws_instance" "a" { provider = "aws.west" }
resource "aws_instance" "b" { provider = ".west" }
provider "aws" {
  version = "1.0"
  alias = "x"
}
module "m" { source = "./m" }
zorvane { required_version = ">= 0.11" }
)");
  // The JSON form flattens an object holding only objects into extra keys; they are folded back.
  Write("z.zv.json", R"({"variable": {"x": {"default": "1"}}, "module": {"m": {"version": "2"}},
    "resource": {"aws_instance": {"c": {"lifecycle": {"ignore": {"y": "z"}}}}},
    "output": {"o": {"x": {"y": {"z": "w"}}}}})");
  auto os = NewOsFS();
  auto [m, diags] = internal::loadModuleLegacyVSK(*os, dir_);
  ASSERT_TRUE(diags.empty()) << diags.Error();
  EXPECT_EQ(m.Variables["region"].Type, "string");
  EXPECT_EQ(*m.Variables["region"].Default, json("us"));
  EXPECT_FALSE(m.Variables["region"].Required);
  EXPECT_EQ(m.Variables["region"].Pos, (SourcePos{dir_ + "/main.zv", 2}));
  EXPECT_EQ(*m.Variables["tags"].Default, json::parse(R"({"a":"1","b":"2"})"));
  EXPECT_EQ(*m.Variables["x"].Default, json("1"));
  // Written "aws.west" and ".west", both resources end up with the same provider reference.
  EXPECT_EQ(m.ManagedResources["aws_instance.a"].Provider, (ProviderRef{"aws", "west"}));
  EXPECT_EQ(m.ManagedResources["aws_instance.b"].Provider, (ProviderRef{"aws", "west"}));
  // Finding the resource under "c" and the output under "o" shows that the nested object names
  // were not taken for further labels.
  EXPECT_EQ(m.ManagedResources["aws_instance.c"].Provider, (ProviderRef{"aws", ""}));
  EXPECT_EQ(m.Outputs.count("o"), 1u);
  EXPECT_THAT(m.RequiredProviders["aws"].VersionConstraints, ::testing::ElementsAre("1.0"));
  // The legacy loader records the version of the provider block as a requirement but no provider
  // configuration, even though the block has an alias.
  EXPECT_TRUE(m.ProviderConfigs.empty());
  // The two files each give half of the module call: the source comes from "main.zv" and the
  // version from "z.zv.json".
  EXPECT_EQ(m.ModuleCalls["m"].Source, "./m");
  EXPECT_EQ(m.ModuleCalls["m"].Version, "2");
  EXPECT_THAT(m.RequiredCore, ::testing::ElementsAre(">= 0.11"));
}

}  // namespace
}  // namespace zvk::zvconfig

namespace zvk::zvconfig {
namespace {

// Like `Texts`, but with the severity in front, because post-init reading separates missing files
// (warnings) from broken ones (errors). Any severity other than an error prints as "W".
std::vector<std::string> SevTexts(const Diagnostics& d) {
  std::vector<std::string> out;
  for (const Diagnostic& x : d) {
    out.push_back(std::string(x.Severity == DiagSeverity::kError ? "E " : "W ") + x.Summary + ": " +
                  x.Detail);
  }
  return out;
}

// Neither file exists, and each is reported on its own: a missing lock file does not stop the
// manifest from being looked for.
TEST_F(TempDir, PostInitMissingFilesAreWarnings) {
  auto os = NewOsFS();
  Configuration c = LoadPostInitFromFilesystem(*os, dir_, *os, dir_ + "/data");
  EXPECT_EQ(c.Path, dir_);
  EXPECT_TRUE(c.Providers.empty());
  EXPECT_TRUE(c.Modules.empty());
  EXPECT_THAT(
      SevTexts(c.Diagnostics),
      ::testing::ElementsAre(
          "W Lock file does not exist: Lock file " + dir_ + "/.zorvane.lock.vsk does not exist",
          "W Module manifest file does not exist: Module manifest file " + dir_ +
              "/data/modules/modules.json does not exist"));
}

TEST_F(TempDir, PostInitReadsLockFileAndManifest) {
  // "ns/num" shows a number converted to text. "ns/none" has no version and is left out with a
  // warning, while "ns/ref", whose version can't be evaluated without variables, is left out
  // silently. The unknown block, `constraints` and `hashes` have no effect.
  Write(".zorvane.lock.vsk", R"(
provider "ns/aws" {
  version     = "5.1.0"
  constraints = "~> 5.0"
  hashes      = ["h1:x"]
}
provider "ns/num" { version = 5 }
provider "ns/none" {}
provider "ns/ref" { version = var.x }
other "x" {}
)");
  // Member names match without regard to case, so "key" and "SOURCE" are read. Unknown members are
  // ignored, and the first entry leaves no module behind.
  Write("data/modules/modules.json", R"({"Modules": [
    {"Key": "", "Source": "ignored"},
    {"key": "net", "SOURCE": "ns/net/aws", "Version": "1.2.0", "Dir": "x"}
  ], "Other": 1})");
  auto os = NewOsFS();
  Configuration c = LoadPostInitFromFilesystem(*os, dir_, *os, dir_ + "/data");
  EXPECT_THAT(SevTexts(c.Diagnostics),
              ::testing::ElementsAre(
                  "W Provider missing version: Provider ns/none has no version in lock file"));
  EXPECT_EQ(c.Providers, (std::map<std::string, LiveProviderInstance>{
                             {"ns/aws", {"ns/aws", "5.1.0"}}, {"ns/num", {"ns/num", "5"}}}));
  EXPECT_EQ(c.Modules,
            (std::map<std::string, LiveModuleInstance>{{"net", {"ns/net/aws", "1.2.0"}}}));
}

// Each case breaks at most one of the two files, so the wanted list also shows that the other was
// read without complaint.
TEST_F(TempDir, PostInitBrokenFiles) {
  struct Case {
    std::string lock, manifest;
    std::vector<std::string> want;
  };
  const std::string lock =
      "E Failed to parse lock file: Failed to parse lock file DIR/.zorvane.lock.vsk: ";
  const std::string manifest =
      "E Failed to parse module manifest: Failed to parse module manifest "
      "DIR/data/modules/modules.json: ";
  // The unclosed lock block is reported at its opening brace, column 14. In the manifest, null is
  // accepted both as the whole document and as "Modules", but an object there or a number as "Key"
  // is an error. The 600 nested arrays exceed the limit of 512 levels, which must give an error
  // rather than exhaust the stack.
  for (const Case& c : std::vector<Case>{
           {"provider \"a\" {\n",
            "{}",
            {lock +
             "DIR/.zorvane.lock.vsk:1,14-15: Unclosed configuration block; There is no closing "
             "brace for this block before the end of the file. This may be caused by incorrect "
             "brace nesting elsewhere in this file."}},
           {"", "not json", {manifest + "invalid character in JSON at offset 1"}},
           {"", "{\"Modules\": null}", {}},
           {"", "null", {}},
           {"", "{\"Modules\": {}}", {manifest + "cannot read a object as the member Modules"}},
           {"",
            "{\"Modules\": [{\"Key\": 1}]}",
            {manifest + "cannot read a number as the text member Key"}},
           {"",
            std::string(600, '[') + std::string(600, ']'),
            {manifest + "JSON nested deeper than 512 levels"}},
       }) {
    // The manifest is cut to 40 characters so that the deeply nested case doesn't flood the
    // failure output.
    SCOPED_TRACE(c.lock + " | " + c.manifest.substr(0, 40));
    Write(".zorvane.lock.vsk", c.lock);
    Write("data/modules/modules.json", c.manifest);
    auto os = NewOsFS();
    Configuration got = LoadPostInitFromFilesystem(*os, dir_, *os, dir_ + "/data");
    std::vector<std::string> want;
    for (std::string w : c.want) {
      // Loops because a lock file message names the directory twice, once in the prefix and once
      // in the position.
      for (size_t p = w.find("DIR"); p != std::string::npos; p = w.find("DIR")) {
        w.replace(p, 3, dir_);
      }
      want.push_back(w);
    }
    EXPECT_EQ(SevTexts(got.Diagnostics), want);
    EXPECT_TRUE(got.Providers.empty());
  }
}

TEST_F(TempDir, ModuleFilesThatAreNotRegularAreReadFailures) {
  Write("main.zv", "variable \"a\" {}\n");
  // Opening a named pipe for reading normally blocks until a writer appears, so a loader that
  // opened it like a file would hang this test. The name passes file selection because the pipe is
  // not a directory.
  ASSERT_EQ(mkfifo((dir_ + "/fifo.zv").c_str(), 0600), 0);
  auto os = NewOsFS();
  auto [m, diags] = LoadModuleFromFilesystem(*os, dir_);
  EXPECT_THAT(Texts(diags),
              ::testing::ElementsAre("Failed to read file: The configuration file \"" + dir_ +
                                     "/fifo.zv\" could not be read."));
  // The current loader reports the unreadable file and still reads the others. The legacy loader
  // fails on this directory too, so the current result is the one returned.
  EXPECT_EQ(m.Variables.count("a"), 1u);
  auto legacy = internal::loadModuleLegacyVSK(*os, dir_);
  ASSERT_EQ(legacy.second.size(), 1u);
  EXPECT_EQ(legacy.second[0].Summary,
            "Error reading " + dir_ + "/fifo.zv: read " + dir_ + "/fifo.zv: not a regular file");
  // A file over the limit is an error, not a shortened result.
  auto big = ReadRegularFile(*os, dir_ + "/main.zv", 4);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "read " + dir_ + "/main.zv: file is larger than 4 bytes");
}

}  // namespace
}  // namespace zvk::zvconfig
