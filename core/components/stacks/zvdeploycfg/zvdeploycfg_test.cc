/*
 * Drives deployment configurations from raw bytes through every later stage and checks what comes
 * out. Whole directories are loaded from a source bundle built in a temporary directory, while
 * single files are parsed from literal strings. Most checks flatten the diagnostics to text and
 * compare severity, position and wording, so changing a message or a column in the decoder breaks
 * these tests. Values that depend on locals are evaluated in a second step with a hand-made locals
 * object, because loading only keeps expressions. The last part mutates a corpus of inputs with a
 * fixed seed and runs the analysis and the evaluations on whatever still parses.
 */
#include "core/components/stacks/zvdeploycfg/zvdeploycfg.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "core/components/stacks/diagnostics/diagnostics.h"
#include "core/components/stacks/zvdeploycfg/zvdeploycfg_test_util.h"
#include "lib/slug/slug_test_util.h"
#include "lib/slug/sourcebundle/sourcebundle.h"
#include "lib/slug/sourcebundle/sourcebundle_test_util.h"

namespace zvk::zvdeploycfg {
namespace {

namespace fs = std::filesystem;
using slug::slugtest::RunCmd;
using slug::slugtest::ShellQuote;
using slug::slugtest::TempDir;
using slug::slugtest::WriteFile;

// Without ZVK_SOURCE_DIR the path is relative to the working directory, so the tests then have to
// be started from the root of the source tree.
std::string testdata() {
  const char* root = std::getenv("ZVK_SOURCE_DIR");
  return std::string(root ? root : ".") + "/core/components/stacks/zvdeploycfg/testdata";
}

using testutil::kPkg;
using testutil::MakeBundle;

// The parse result is dereferenced without a check, so s has to be a valid final source address.
sourceaddrs::FinalSource Addr(std::string_view s) { return *sourceaddrs::ParseFinalSource(s); }

using testutil::Dump;

// Four entries carry a configuration suffix here: two real files, a directory and a link. The two
// bad entries must each give one error without stopping the load, and the two good files must
// still be merged.
TEST(LoadDeploymentsConfig, MergesFilesSkipsOthersAndNeverReadsOutsideTheBundle) {
  TempDir tmp;
  const std::string tree = tmp.path() + "/tree";
  // The test adds entries of its own, so it works on a copy and leaves the checked-in data
  // unchanged.
  fs::copy(testdata() + "/stack", tree, fs::copy_options::recursive);
  // A directory with a configuration suffix must be reported, neither read as a file nor silently
  // skipped.
  fs::create_directory(tree + "/d.zvdeploy.vsk");
  auto bundle = MakeBundle(tree, tmp.path() + "/bundle");
  // The builder refuses links that leave a package, so the link is planted afterwards, as in a
  // bundle changed on disk.
  WriteFile(tmp.path() + "/secret", "deployment \"leak\" {}\n");
  // The target lies beside the bundle directory, not in it. If the loader followed the link, the
  // deployment "leak" would turn up in the merged configuration.
  fs::create_symlink(tmp.path() + "/secret",
                     *bundle.LocalPathForSource(Addr(kPkg)) + "/e.zvdeploy.vsk");

  auto [cfg, diags] = LoadDeploymentsConfig(bundle, Addr(kPkg), feature::Flags{});
  ASSERT_TRUE(cfg.has_value());
  const std::string dump = Dump(diags);
  // A dumped diagnostic reads severity letter, origin, range, summary and detail. In 19,13-27 the
  // end column is exclusive: the label "auto_approve" takes 14 columns with its quotes, 13 to 26.
  EXPECT_NE(dump.find("W unknown " + std::string(kPkg) +
                      "//a.zvdeploy.vsk:19,13-27 | Orchestrate auto-approve rules are deprecated"),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find("| Orchestrate replan rules are deprecated"), std::string::npos);
  // The error sits on the declaration in b, and its detail names the one in a. This fixes the
  // merge order: a is merged first, and the later duplicate is the one reported.
  EXPECT_NE(dump.find("E external https://host.test/stack.tgz//b.zvdeploy.json:3,10-11 | Duplicate "
                      "deployment declaration | A deployment named \"a\" was already declared at "
                      "https://host.test/stack.tgz//a.zvdeploy.vsk:1,1-15."),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find("| Duplicate deployment auto-approve rule declaration | A deployment "
                      "auto-approve rule named \"legacy\" was already declared at "
                      "https://host.test/stack.tgz//a.zvdeploy.vsk:19,1-36."),
            std::string::npos)
      << dump;
  // The dash stands where a range would be; problems with a directory entry have no place in a
  // source text to point to.
  EXPECT_NE(dump.find("E external - | Invalid deployments configuration directory | The entry "
                      "https://host.test/stack.tgz//d.zvdeploy.vsk is a directory."),
            std::string::npos)
      << dump;
  // Only the start of the message is compared, because the reason after the colon comes from the
  // failed read itself.
  EXPECT_NE(dump.find("E external - | Cannot read deployments configuration | Error while reading "
                      "the cached snapshot of https://host.test/stack.tgz//e.zvdeploy.vsk: "),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find("b.zvdeploy.json:7,14-28 | Duplicate local declaration | A local named "
                      "\"region\" was already declared at "
                      "https://host.test/stack.tgz//a.zvdeploy.vsk:33,3-16."),
            std::string::npos)
      << dump;
  // Covers the diagnostics; the count of two deployments below covers the declarations.
  EXPECT_EQ(dump.find("leak"), std::string::npos);
  EXPECT_EQ(dump.find("Missing deployments configuration files"), std::string::npos);

  // The directory and the link leave no entry here, so a key in this map means that a File was
  // decoded.
  EXPECT_EQ(cfg->ConfigFiles.size(), 2u);
  ASSERT_EQ(cfg->Deployments.size(), 2u);
  const auto& a = cfg->Deployments.at("a");
  EXPECT_EQ(a->DeclRange.Filename, std::string(kPkg) + "//a.zvdeploy.vsk");
  // The first declaration wins whole: no attribute of the duplicate in b is mixed into it.
  EXPECT_FALSE(a->Migrate);  // the later file's "a" is left out
  EXPECT_TRUE(a->Variables && a->DeploymentGroup);
  EXPECT_TRUE(cfg->Deployments.at("b")->Destroy);
  // Shared, not copied.
  EXPECT_EQ(a.get(),
            cfg->ConfigFiles.at(std::string(kPkg) + "//a.zvdeploy.vsk")->Deployments.at("a").get());
  EXPECT_EQ(cfg->DeploymentGroups.count("g"), 1u);
  // The replan rule got a warning and was dropped, so there is no second rule type in the map.
  ASSERT_EQ(cfg->orchestrationRuleSets.size(), 1u);
  const auto& rules = cfg->orchestrationRuleSets.at("auto_approve");
  // Two rules and not three: the second "legacy" from b is reported but not appended. "ok" stands
  // before "legacy", so the set is not sorted by name.
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].Name, "ok");
  EXPECT_FALSE(rules[0].IsLegacyAutoApprove);
  EXPECT_TRUE(rules[0].Description);
  EXPECT_EQ(rules[1].Name, "legacy");
  // The flag separates a rule written as an orchestrate block from one written as
  // deployment_auto_approve, although both end up in the same set.
  EXPECT_TRUE(rules[1].IsLegacyAutoApprove);

  ASSERT_EQ(cfg->Stores.size(), 2u);
  // StoreAddr compares the type before the name, so a varset store comes before any zvvars store
  // whatever their names are.
  EXPECT_EQ(cfg->Stores.begin()->first.String(), "varset.creds");
  // Analyze gets the locals as one object. The id in the file takes its text from local.aud, which
  // is why "vs-1" comes back as the id below.
  auto [analysis, analysisDiags] =
      cfg->Stores.begin()->second->Analyze(dynval::ObjectVal({{"aud", dynval::StringVal("vs-1")}}));
  EXPECT_TRUE(analysisDiags.empty());
  EXPECT_EQ(analysis.Attributes.size(), 2u);
  EXPECT_EQ(analysis.Attributes.at("id").Value, "vs-1");
  EXPECT_EQ(analysis.Attributes.at("category").Value, "env");
  // The store with the greatest address reports no attributes, and it needs no locals for that;
  // its JSON then leaves the attributes out.
  EXPECT_TRUE(
      cfg->Stores.rbegin()->second->Analyze(dynval::EmptyObjectVal()).first.Attributes.empty());
  // The rejected second "region" does not count, and the check below shows that the kept one is
  // from a.
  EXPECT_EQ(cfg->Locals.size(), 3u);
  EXPECT_EQ(cfg->Locals.at("region")->DeclRange.Filename, std::string(kPkg) + "//a.zvdeploy.vsk");
  const auto& net = cfg->UpstreamInputs.at("net");
  EXPECT_EQ(net->Type, "stack");
  EXPECT_EQ(net->Source, "app.host.test/org/proj/net");
  EXPECT_EQ(cfg->PublishedOutputs.at("vpc")->Description, "the VPC");
  // The audience mixes a local with a literal. The result is sorted by bytes: "aaa" precedes
  // "aws.workload" because "a" is less than "w" at the second byte.
  auto [aud, audDiags] = cfg->IdentityTokens.at("aws")->decodeAudienceAttr(
      dynval::ObjectVal({{"aud", dynval::StringVal("aaa")}}));
  EXPECT_TRUE(audDiags.empty());
  EXPECT_EQ(aud, (std::vector<std::string>{"aaa", "aws.workload"}));
}

// Separates two outcomes: a directory that exists but holds nothing usable still gives a
// configuration, an empty one with errors, while a directory or package that cannot be found gives
// none.
TEST(LoadDeploymentsConfig, DirectoryProblems) {
  TempDir tmp;
  const std::string tree = tmp.path() + "/tree";
  fs::create_directories(tree + "/empty");
  // A file without a configuration suffix is ignored without a message, so this directory counts
  // as having no configuration files.
  WriteFile(tree + "/empty/readme.md", "x");
  // The name consists of the suffix alone; an empty stem is accepted and the file loads without
  // diagnostics.
  WriteFile(tree + "/only/.zvdeploy.vsk", "deployment \"x\" {}\n");
  // The suffix alone makes an entry count as found. The expected text therefore holds the
  // directory error but not the one about missing files.
  fs::create_directories(tree + "/onlydir/x.zvdeploy.json");
  WriteFile(tree + "/colon/a:b.zvdeploy.vsk", "deployment \"x\" {}\n");
  auto bundle = MakeBundle(tree, tmp.path() + "/bundle");
  const std::string pkg(kPkg);
  // The want text is the whole dump, with a newline after each diagnostic, so an extra message
  // fails a case as surely as a missing one.
  struct Case {
    std::string dir;
    bool hasConfig;
    std::string want;
  } cases[] = {
      {"//empty", true,
       "E external - | Missing deployments configuration files | The stack configuration must "
       "contain at least one deployments configuration file (either *.zvdeploy.vsk or "
       "*.zvdeploy.json).\n"},
      {"//only", true, ""},
      {"//onlydir", true,
       "E external - | Invalid deployments configuration directory | The entry " + pkg +
           "//onlydir/x.zvdeploy.json is a directory. All entries with the deployments "
           "configuration name suffixes must be files.\n"},
      {"//missing", false,
       "E external - | Missing deployments configuration | There is no deployments configuration "
       "directory at " +
           pkg + "//missing.\n"},
  };
  for (const auto& c : cases) {
    auto [cfg, diags] = LoadDeploymentsConfig(bundle, Addr(pkg + c.dir), feature::Flags{});
    EXPECT_EQ(cfg.has_value(), c.hasConfig) << c.dir;
    EXPECT_EQ(Dump(diags), c.want) << c.dir;
  }
  // A name that cannot be a relative source address is reported; it still counts as found.
  auto [colonCfg, colonDiags] =
      LoadDeploymentsConfig(bundle, Addr(pkg + "//colon"), feature::Flags{});
  ASSERT_TRUE(colonCfg.has_value());
  EXPECT_TRUE(colonCfg->ConfigFiles.empty());
  // Exactly one diagnostic: the entry is not decoded, but it also keeps the error about missing
  // files from being added.
  ASSERT_EQ(colonDiags.size(), 1u) << Dump(colonDiags);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the message is the address parser's own text and is left open.
  EXPECT_EQ(Dump(colonDiags)
                .rfind("E external - | Invalid deployments configuration file name | "
                       "The entry \"a:b.zvdeploy.vsk\" in " +
                           pkg + "//colon cannot be addressed as a source file: ",
                       0),
            0u)
      << Dump(colonDiags);

  // The bundle does not hold this package at all, which is reported with another summary than a
  // missing directory inside a known package.
  auto [cfg, diags] =
      LoadDeploymentsConfig(bundle, Addr("https://other.test/x.tgz"), feature::Flags{});
  EXPECT_FALSE(cfg.has_value());
  EXPECT_NE(Dump(diags).find("| Cannot find deployments configuration source code | Failed to load "
                             "https://other.test/x.tgz from the pre-installed source packages: "),
            std::string::npos);
}

// Decoding problems of single files, each with its exact diagnostics.
TEST(ParseFileSource, BrokenInputs) {
  // The suffix of this address selects the native syntax for every case, and the address reappears
  // as the file name in the expected ranges.
  const std::string f = "https://h.test/s.tgz//f.zvdeploy.vsk";
  const std::string names =
      "Names must be valid identifiers: beginning with a letter or underscore, followed by zero "
      "or more letters, digits, or underscores.";
  // An empty want means that the source must decode without any diagnostic. Ranges count columns
  // from 1 with an exclusive end: in the first case the label "1a" with its quotes fills columns
  // 12 to 15 and is written 12-16.
  struct Case {
    std::string src;
    std::string want;
  } cases[] = {
      {"deployment \"1a\" {}\n",
       "E external " + f + ":1,12-16 | Invalid deployment name | " + names + "\n"},
      {"deployment_group \"a.b\" {}\n",
       "E external " + f + ":1,18-23 | Invalid deployment group name | " + names + "\n"},
      {"deployment_auto_approve \"a b\" {\n check {\n condition = context.x\n reason = \"r\"\n "
       "}\n}\n",
       "E external " + f + ":1,25-30 | Invalid deployment auto-approve rule name | " + names +
           "\n"},
      {"deployment \"a\" {\n destroy = \"maybe\"\n}\n",
       "E external " + f +
           ":2,2-19 | Invalid value for destroy attribute | Destroy attribute must be set to a "
           "valid boolean value.\n"},
      {"deployment \"a\" {\n migrate = [1]\n}\n",
       "E external " + f +
           ":2,2-15 | Invalid value for migrate attribute | Migrate attribute must be set to a "
           "valid boolean value.\n"},
      {"deployment \"a\" {\n destroy = true\n migrate = true\n}\n",
       "E external " + f +
           ":1,12-15 | Migrate and destroy attributes are both set to true. | Cannot set both "
           "migrate and destroy attributes to true.\n"},
      {"deployment \"a\" {}\ndeployment \"a\" {}\n",
       "E external " + f +
           ":2,1-15 | Duplicate deployment declaration | A deployment named \"a\" "
           "was already declared at " +
           f + ":1,1-15.\n"},
      {"deployment_group \"g\" {}\ndeployment_group \"g\" {}\n",
       "E external " + f +
           ":2,1-21 | Duplicate deployment group declaration | A deployment group "
           "named \"g\" was already declared at " +
           f + ":1,1-21.\n"},
      {"orchestrate \"replan\" \"r\" {\n nonsense = 1\n}\n",
       "W unknown " + f +
           ":1,13-21 | Orchestrate replan rules are deprecated | The specified replan rule will "
           "be ignored and have no affect.\nIn the future, specifying a replan rule will be an "
           "error.\nPlease remove this block from your configuration to ensure future "
           "compatibility.\n"},
      {"orchestrate \"converged\" \"c\" {}\n",
       "E external " + f +
           ":1,13-24 | Invalid rule type | Orchestration rule type \"converged\" is not "
           "recognized.\n"},
      {"orchestrate \"auto_approve\" \"9\" {}\n",
       "E external " + f + ":1,28-31 | Invalid orchestration rule name | " + names + "\n"},
      {"deployment_auto_approve \"r\" {}\n",
       "E external " + f +
           ":1,1-28 | At least one check is required | This rule has no checks, which makes it "
           "unconditionally pass. All rules are required to have at least one check.\n"},
      {"deployment_auto_approve \"r\" {\n check {\n condition = true\n reason = \"r\"\n }\n}\n",
       "E external " + f +
           ":3,14-18 | Invalid check expression | The condition expression must refer to at least "
           "one context value, or its result would not be checking anything.\n"},
      {"deployment_auto_approve \"r\" {\n check {\n condition = context.a\n reason = \"r\"\n }\n}\n"
       "orchestrate \"auto_approve\" \"r\" {\n check {\n condition = context.a\n reason = \"r\"\n "
       "}\n}\n",
       "W unknown " + f +
           ":7,13-27 | Orchestrate auto-approve rules are deprecated | Please use the "
           "deployment_auto_approve block instead.\nThe orchestrate block is still supported for "
           "backwards compatibility, \nbut will be removed in a future version.\nE external " +
           f +
           ":7,1-31 | Duplicate orchestration rule declaration | An orchestration rule named \"r\" "
           "was already declared at " +
           f + ":1,1-28.\n"},
      {"identity_token \"a.b\" {\n audience = [\"x\"]\n}\n",
       "E external " + f + ":1,16-21 | Invalid identity_token name | " + names + "\n"},
      {"upstream_input \"-\" {\n type = \"stack\"\n source = \"a/b/c/d\"\n}\n",
       "E external " + f + ":1,16-19 | Invalid upstream_input name | " + names + "\n"},
      {"upstream_input \"u\" {\n type = \"Stack\"\n source = \"a/b/c/d\"\n}\n",
       "E external " + f +
           ":1,16-19 | Invalid upstream_input type | The upstream type only supports a value of "
           "`stack`.\n"},
      {"upstream_input \"u\" {\n type = null\n source = \"a/b/c/d\"\n}\n",
       "E external " + f +
           ":1,16-19 | Invalid upstream_input type | The upstream type only supports a value of "
           "`stack`.\n"},
      {"upstream_input \"u\" {\n type = \"stack\"\n source = \"a/b/c\"\n}\n",
       "E external " + f +
           ":1,16-19 | Invalid upstream source | Upstream source must be in the format: "
           "host-name/org-name/project-name/stack-name\n"},
      {"upstream_input \"u\" {\n type = \"stack\"\n source = \"///\"\n}\n"
       "upstream_input \"v\" {\n type = \"stack\"\n source = \"a/b/c/d/e\"\n}\n",
       ""},
      {"publish_output \"1\" {\n value = 1\n}\n",
       "E external " + f + ":1,16-19 | Invalid publish_output name | " + names + "\n"},
      {"publish_output \"o\" {\n value = upper(lower(deployment.a.x))\n}\n",
       "E external " + f +
           ":2,10-38 | Function calls not allowed | A function call to \"upper\" is not allowed "
           "here. The publish_output value expression may only reference deployment outputs, not "
           "call functions.\nE external " +
           f +
           ":2,16-37 | Function calls not allowed | A function call to \"lower\" is not allowed "
           "here. The publish_output value expression may only reference deployment outputs, not "
           "call functions.\n"},
      {"publish_output \"o\" {\n value = 1\n description = 2\n}\n",
       "E external " + f +
           ":3,2-17 | Invalid publish_output description | The description of a published output "
           "must be a string.\n"},
      {"publish_output \"o\" {\n value = 1\n description = [\"x\"]\n}\n",
       "E external " + f +
           ":3,2-21 | Invalid publish_output description | The description of a published output "
           "must be a string.\n"},
      {"store \"varset\" \"s\" {\n id = \"a\"\n name = \"b\"\n category = \"env\"\n}\n",
       "E external " + f +
           ":1,1-19 | Conflicting arguments | Varset stores cannot have both an ID and a name "
           "attribute.\n"},
      {"store \"varset\" \"s\" {\n category = \"env\"\n}\n",
       "E external " + f +
           ":1,1-19 | Missing required argument | Varset stores must have either an ID or a name "
           "attribute.\n"},
      {"store \"Varset\" \"s\" {}\n",
       "E external " + f +
           ":1,7-15 | Invalid store type | Store type \"Varset\" is not supported. Valid values "
           "are \"varset\", \"zvvars\".\n"},
      {"store \"other\" \"s.t\" {}\n",
       "E external " + f + ":1,15-20 | Invalid store name | " + names + "\n"},
      {"store \"zvvars\" \"s\" {\n path = \"a\"\n}\nstore \"zvvars\" \"s\" {\n path = \"b\"\n}\n",
       "E external " + f +
           ":4,1-19 | Duplicate store declaration | A store with the address "
           "\"zvvars.s\" was already declared at " +
           f + ":1,1-19.\n"},
      {"deployment \"a\" {\n inputs = { x = bogus.y }\n}\n",
       "E external " + f +
           ":2,17-22 | Reference to unknown symbol | There is no referenceable symbol named "
           "\"bogus\" in this context.\n"},
      {"locals {\n a = 1\n}\nlocals {\n a = 2\n}\n",
       "E external " + f +
           ":5,2-7 | Duplicate local declaration | A local named \"a\" was "
           "already declared at " +
           f + ":2,2-7.\n"},
  };
  // The exact comparison also pins where decoding stops. An orchestrate block named "9" with no
  // checks gives only the name error, a replan block with an unknown attribute gives only its
  // deprecation warning, and a store with both a bad type and a bad name is reported for its name.
  for (const auto& c : cases) {
    auto out = ParseFileSource(c.src, Addr(f), feature::Flags{});
    EXPECT_EQ(Dump(out.diags), c.want) << c.src;
  }

  // The suffix has to be .zvdeploy.json, not just .json. Without a known suffix no syntax can be
  // chosen, so even valid JSON gives no file.
  auto other = ParseFileSource("{}", Addr("https://h.test/s.tgz//f.json"), feature::Flags{});
  EXPECT_FALSE(other.value);
  EXPECT_EQ(Dump(other.diags),
            "E external - | Unsupported file type | Cannot load https://h.test/s.tgz//f.json as a "
            "deployments configuration file: filename must have either a .zvdeploy.vsk or "
            ".zvdeploy.json suffix.\n");

  // Language errors are passed on without an origin mark; a syntax error gives no file.
  auto syntax = ParseFileSource("deployment {", Addr(f), feature::Flags{});
  EXPECT_FALSE(syntax.value);
  EXPECT_TRUE(syntax.diags.HasErrors());
  // An unexpected attribute is well-formed syntax, so decoding goes on and a File is returned
  // along with the error.
  auto attr = ParseFileSource("x = 1\n", Addr(f), feature::Flags{});
  ASSERT_TRUE(attr.value);
  ASSERT_EQ(attr.diags.size(), 1u);
  // The first star takes the entry from the iterator, the second the diagnostic it points to.
  EXPECT_EQ(stacks::diagnostics::DiagnosticCausedByOrigin(**attr.diags.begin()), "unknown");
}

// JSON values: string templates inside objects and arrays are searched for calls.
TEST(ParseFileSource, PublishOutputFunctionCallsInJSON) {
  const std::string f = "https://h.test/s.tgz//o.zvdeploy.json";
  // The value holds calls in an object member and in a nested array. The unfinished "${" and the
  // number 3 must add nothing to the list, and the bad local name shows that decoding goes on
  // after the calls are reported.
  const std::string src = R"({"publish_output": {"o": {"value": {"k": "${upper(deployment.a.x)}", )"
                          R"("l": ["x", "${f(g(1))}", "${", 3]}}}, )"
                          R"("locals": {"not ok": 1}})";
  auto out = ParseFileSource(src, Addr(f), feature::Flags{});
  std::string calls;
  // Subject is optional and is dereferenced here, so each diagnostic of this input needs a range;
  // the expected list gives one to every entry.
  for (const auto& d : out.diags) calls += d->Summary + " " + d->Subject->String() + "\n";
  // Calls come in source order with the outer one before its argument: f(g(1)) starts at column 84
  // and g(1) inside it at 86. Columns count in the JSON file, not within the string.
  EXPECT_EQ(calls, "Function calls not allowed " + f + ":1,45-66\n" +
                       "Function calls not allowed " + f + ":1,84-91\n" +
                       "Function calls not allowed " + f + ":1,86-90\n" +
                       "Invalid local value name " + f + ":1,119-127\n");
  // Byte-exact: the subject covers the call's text in the file.
  auto first = *out.diags.begin();
  // Byte offsets count from 0 while columns count from 1: column 45 is byte 44, and the end at
  // column 66 is byte 65, which leaves the 21 bytes of the call.
  EXPECT_EQ(
      src.substr(first->Subject->Start.Byte, first->Subject->End.Byte - first->Subject->Start.Byte),
      "upper(deployment.a.x)");
}

TEST(IdentityToken, Audience) {
  const std::string f = "https://h.test/s.tgz//t.zvdeploy.vsk";
  // The cases cover duplicates that collapse into a sorted list, a bare string that is not taken
  // as a set of one, and a null element that is reported while the other element is kept.
  struct Case {
    std::string audience;
    std::vector<std::string> want;
    std::string diags;
  } cases[] = {
      {"[\"b\", \"a\", \"b\"]", {"a", "b"}, ""},
      {"\"a\"",
       {},
       "Invalid audience value | Invalid identity token audience value. A set of "
       "strings is required here.\n"},
      {"[null, \"a\"]",
       {"a"},
       "Invalid audience value | Invalid null identity token audience "
       "value. A set of strings is required here.\n"},
  };
  for (const auto& c : cases) {
    auto file = ParseFileSource("identity_token \"t\" {\n audience = " + c.audience + "\n}\n",
                                Addr(f), feature::Flags{});
    // Loading has to succeed even for the bad audiences, since their values are looked at only in
    // decodeAudienceAttr.
    ASSERT_TRUE(file.value && file.diags.empty()) << c.audience;
    auto [list, diags] =
        file.value->IdentityTokens.at("t")->decodeAudienceAttr(dynval::EmptyObjectVal());
    std::string got;
    for (const auto& d : diags) got += d->Summary + " | " + d->Detail + "\n";
    EXPECT_EQ(got, c.diags) << c.audience;
    // An absent list and an empty one look the same after value_or, so this check does not tell
    // which of them a failed audience returns.
    EXPECT_EQ(list.value_or(std::vector<std::string>{}), c.want) << c.audience;
  }
}

// Wrong attribute values must not fail the load; they come to light only in Analyze, which still
// returns a record beside its errors.
TEST(Store, AttributeEvaluation) {
  const std::string f = "https://h.test/s.tgz//s.zvdeploy.vsk";
  auto file = ParseFileSource(
      "store \"varset\" \"a\" {\n id = null\n category = \"Zorvane\"\n}\n"
      "store \"varset\" \"b\" {\n name = local.n\n category = 7\n}\n",
      Addr(f), feature::Flags{});
  // An id that is null still counts as set here, so store "a" does not get the error about a
  // missing id or name.
  ASSERT_TRUE(file.value && file.diags.empty());
  std::string got;
  // Stores are visited in address order, varset.a before varset.b, and attributes in key order;
  // the expected text relies on both.
  for (const auto& [_, s] : file.value->Stores) {
    auto [a, diags] = s->Analyze(dynval::ObjectVal({{"n", dynval::StringVal("set")}}));
    for (const auto& [k, v] : a.Attributes) got += k + "=" + v.Value + " ";
    for (const auto& d : diags) got += "| " + d->Summary + " | " + d->Detail + "\n";
  }
  // Bad values stay in the record: the null id becomes an empty text, "Zorvane" is kept although
  // case matters, and the number 7 is turned into the text "7" before it is refused as a category.
  EXPECT_EQ(got,
            "category=Zorvane id= | Invalid varset id value | The \"id\" attribute for varset "
            "stores must be a string.\n| Invalid varset category value | Allowed values for the "
            "category attribute are \"zorvane\" and \"env\"; got Zorvane.\n"
            "category=7 name=set | Invalid varset category value | Allowed values for the "
            "category attribute are \"zorvane\" and \"env\"; got 7.\n");
}

// Answers every reference with a value, so that evaluation gets as far as the input allows.
class AnyScope : public DeploymentExpressionScope, public PublishedOutputExpressionScope {
 public:
  std::pair<std::string, vsk::Diagnostics> IdentityToken(const IdentityTokenRef&,
                                                         const vsk::Range&) const override {
    return {"token", {}};
  }
  std::pair<dynval::Value, vsk::Diagnostics> LocalVariable(const LocalRef&,
                                                           const vsk::Range&) const override {
    return {dynval::StringVal("l"), {}};
  }
  std::pair<dynval::Value, vsk::Diagnostics> StoreValue(const StoreRef&,
                                                        const vsk::Range&) const override {
    return {dynval::StringVal("s"), {}};
  }
  std::pair<dynval::Value, vsk::Diagnostics> UpstreamValue(const UpstreamInputRef&,
                                                           const vsk::Range&) const override {
    return {dynval::NumberIntVal(1), {}};
  }
  vsk::Diagnostics DeploymentOutputs(const DeploymentRef& ref, const vsk::Range&,
                                     nlohmann::json& out) const override {
    // In nlohmann::json a braced list whose elements are all pairs starting with a string becomes
    // an object, and any other list an array. For the attribute x this is {"x": [1, null]}, so
    // whichever output is asked for exists and holds a null among numbers.
    out = {{ref.Attr, {1, nullptr}}};
    return {};
  }
};

// Loads src under both syntaxes and runs every operation of the configuration on the result;
// returns the number of deployments met.
size_t exercise(const std::string& src) {
  size_t deployments = 0;
  AnyScope scope;
  // The same bytes go through both parsers, so text meant for one syntax also serves as broken
  // input for the other.
  for (const char* name : {"f.zvdeploy.vsk", "f.zvdeploy.json"}) {
    auto file =
        ParseFileSource(src, Addr(std::string("https://h.test/s.tgz//") + name), feature::Flags{});
    // A syntax error leaves no File, and there is nothing further to run for this syntax.
    if (!file.value) continue;
    DeploymentsConfig cfg;
    // Copies just the declarations. This skips the bundle and the merge, and SourceAddr and
    // ConfigFiles stay at their defaults.
    static_cast<Declarations&>(cfg) = *file.value;
    // The diagnostics are not checked because mutated input is expected to be faulty; what matters
    // is that a record comes back and can be written.
    auto [analysis, diags] = PrepareDeployAnalysis(cfg);
    std::string out;
    // The writer appends to out, which therefore has to be declared before it and outlive it.
    json::Writer w(out);
    analysis.WriteJSON(w);
    EXPECT_TRUE(w.ok());
    // Results are discarded, since reaching the end is the test. Variables may be null when a
    // deployment has no inputs, so the evaluation also has to accept an absent expression.
    for (const auto& [dep, d] : cfg.Deployments) {
      ++deployments;
      (void)cfg.OrchestrationRulesForDeployment(dep);
      (void)EvaluateDeploymentExpr(d->Variables, scope, cfg.features);
    }
    for (const auto& [_, o] : cfg.PublishedOutputs) {
      (void)EvaluatePublishedOutputExpr(o->Value, scope, cfg.features);
    }
  }
  // The count covers both syntaxes, so the caller can tell whether the inputs got past the
  // parsers.
  return deployments;
}

TEST(ParseFileSource, FuzzCorpusAndMutationsNeverAbort) {
  const char* root = std::getenv("ZVK_SOURCE_DIR");
  const fs::path base = fs::path(root ? root : ".");
  std::vector<std::string> seeds;
  for (const char* dir : {"lib/vsk/vsksyntax/fuzz", "lib/vsk/json/fuzz",
                          "core/components/stacks/zvdeploycfg/testdata"}) {
    // A missing corpus directory is skipped; the size check below notices when too little was
    // found, for instance with a wrong source root.
    if (!fs::exists(base / dir)) continue;
    for (const auto& e : fs::recursive_directory_iterator(base / dir)) {
      // Files are taken whatever their suffix, as exercise supplies its own file names.
      if (e.is_regular_file()) seeds.push_back(slug::slugtest::ReadFile(e.path().string()));
    }
  }
  ASSERT_GT(seeds.size(), 10u);
  std::sort(seeds.begin(), seeds.end());  // the same mutations whatever the directory order
  // Seeded mutations of every seed: cut at a random point, a byte replaced by one that matters
  // to the syntaxes, a span repeated, or a line dropped or repeated.
  std::mt19937 rng(59);
  static constexpr char kSpecial[] = "{}[]()\"=.,:$%~\\\n #/*\x00\xff";
  // The length is given explicitly because the literal contains a zero byte, at which a length
  // taken from the pointer would stop. The 1 subtracted is the terminator.
  const std::string_view special(kSpecial, sizeof(kSpecial) - 1);
  // The loop appends to seeds, so the bound is fixed beforehand; with seeds.size() as the limit it
  // would go on to mutate its own output without end.
  const size_t originals = seeds.size();
  for (size_t i = 0; i < originals; ++i) {
    for (int round = 0; round < 40; ++round) {
      // Each round starts from a fresh copy of the original, so mutations do not pile up.
      std::string m = seeds[i];
      // An empty seed has no position to pick, and the remainder by a size of 0 below would be
      // undefined.
      if (m.empty()) break;
      // The remainder of the raw engine output is used because the standard fixes that sequence,
      // while the results of its distributions may differ between libraries.
      const size_t at = rng() % m.size();
      // When the chosen byte is itself a newline, the start falls just after it. For "ab\ncd" with
      // at = 2 both start and end are 3, so the line is empty and dropping or repeating it changes
      // nothing.
      const size_t lineStart = m.rfind('\n', at) == std::string::npos ? 0 : m.rfind('\n', at) + 1;
      // The end includes the newline. On a last line without one, find gives npos, which min cuts
      // to the last index: "ab\ncd" with at = 4 gives 3 to 5, the text "cd".
      const size_t lineEnd = std::min(m.find('\n', at), m.size() - 1) + 1;
      switch (rng() % 5) {
        case 3:  // a whole line dropped
          m.erase(lineStart, lineEnd - lineStart);
          break;
        case 4:  // a whole line repeated
          m.insert(lineStart, m.substr(lineStart, lineEnd - lineStart));
          break;
        case 0:
          // A cut at position 0 gives an empty input, which is worth running too.
          m.resize(at);
          break;
        case 1:
          m[at] = special[rng() % special.size()];
          break;
        default:
          // Repeats up to 63 bytes directly before the original span; substr shortens the span at
          // the end of the text, and a length of 0 leaves the seed as it was.
          m.insert(at, m.substr(at, rng() % 64));
          break;
      }
      seeds.push_back(std::move(m));
    }
  }
  size_t deployments = 0;
  // Eleven non-empty seeds, the fewest that pass the check above, give 440 mutations and so 451
  // inputs, each parsed under both syntaxes.
  for (const auto& s : seeds) deployments += exercise(s);
  EXPECT_GT(deployments, 20u);  // the analysis is reached, not only the parsers
}

}  // namespace
}  // namespace zvk::zvdeploycfg
