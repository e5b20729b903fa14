/*
 * Checks LoadConfig from files on disk to decoded policies or error text. Each case writes to its
 * own temporary directory, so none sees another's files. The first test covers the choice of file
 * and syntax; the second runs a table of small sources through the decoder and compares the whole
 * message, position included.
 */
#include "core/components/policy/config/opa/opa.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "lib/slug/slug_test_util.h"

namespace zvk::policy::config::opa {
namespace {

namespace st = slug::slugtest;
namespace fs = std::filesystem;

TEST(PolicyConfigFile, SelectsTheFileAndItsSyntax) {
  st::TempDir dir;
  // Both present: the native file wins and the JSON file is never read.
  st::WriteFile(dir / "policies.vsk", "policy \"a\" {\n  query = \"data.a\"\n}\n");
  // Would fail as JSON, so the load below can succeed only if this file is left alone.
  st::WriteFile(dir / "policies.json", "not json at all");
  auto cfg = LoadConfig(dir.path());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ASSERT_EQ(cfg->Policies.size(), 1u);
  EXPECT_EQ(cfg->Policies[0]->Query, "data.a");
  // The source sets no level, so this is the default.
  EXPECT_EQ(cfg->Policies[0]->EnforcementLevel, "advisory");

  // A directory of the native name is skipped for the JSON file.
  st::TempDir json;
  fs::create_directory(json / "policies.vsk");
  st::WriteFile(json / "policies.json",
                R"({"policy": {"b": {"query": "data.b", "enforcement_level": "mandatory",
                    "description": "d"}}})");
  cfg = LoadConfig(json.path());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ASSERT_EQ(cfg->Policies.size(), 1u);
  EXPECT_EQ(cfg->Policies[0]->Name, "b");
  EXPECT_EQ(cfg->Policies[0]->Description, "d");
  EXPECT_EQ(cfg->Policies[0]->EnforcementLevel, "mandatory");

  st::TempDir empty;
  EXPECT_EQ(LoadConfig(empty.path()).error().Message(), "no configuration file found");
  // Here `dir` itself is missing: stat gives ENOENT for both names, which reads the same as an
  // empty directory.
  EXPECT_EQ(LoadConfig(empty / "missing").error().Message(), "no configuration file found");

  // A status query that fails for another reason is that error.
  if (::geteuid() != 0) {
    // Not run as root, whom the directory's mode would not stop.
    st::TempDir locked;
    fs::create_directory(locked / "d");
    ::chmod((locked / "d").c_str(), 0);
    // With mode 0 the directory cannot be searched, so stat fails with EACCES and not ENOENT. The
    // mode is put back before the assertions, because ASSERT_FALSE may leave the test early.
    auto denied = LoadConfig(locked / "d");
    ::chmod((locked / "d").c_str(), 0700);
    ASSERT_FALSE(denied);
    EXPECT_THAT(denied.error().Message(), ::testing::HasSubstr("Permission denied"));
  }
}

// Positions read as line, first column and end column, the end not included: in "3,3-39" the
// attribute starts after two spaces and its closing quote stands in column 38.
TEST(PolicyConfigFile, DecodingDiagnostics) {
  struct Case {
    std::string name, src, error;
    // Looked at only when `error` is empty.
    size_t policies = 0;
  };
  for (const Case& c : std::vector<Case>{
           {"no blocks", "", "", 0},
           {"warnings only are fine", "policy \"a\" {\n  query = \"q\"\n}\n", "", 1},
           {"empty query", "policy \"a\" {\n  query = \"\"\n}\n",
            "policies.vsk:2,3-13: Empty query attribute; empty \"query\" attribute supplied for "
            "policy \"a\""},
           {"missing query", "policy \"a\" {\n}\n",
            "policies.vsk:1,12-12: Missing required argument; The argument \"query\" is required, "
            "but no definition was found."},
           {"soft-mandatory",
            "policy \"a\" {\n  query = \"q\"\n  enforcement_level = \"soft-mandatory\"\n}\n",
            "policies.vsk:3,3-39: Invalid enforcement level; \"enforcement_level\" field for "
            "policy "
            "\"a\" is not valid, must be \"mandatory\" or \"advisory\""},
           {"empty label", "policy \"\" {\n  query = \"q\"\n}\n",
            "policies.vsk:1,8-10: Empty name label; Name label cannot be empty"},
           {"duplicate", "policy \"a\" {\n  query = \"q\"\n}\npolicy \"a\" {\n  query = \"r\"\n}\n",
            "policies.vsk:4,1-11: Duplicate policy block defined; policy block with the name of "
            "\"a\" has already been defined."},
       }) {
    SCOPED_TRACE(c.name);
    st::TempDir dir;
    st::WriteFile(dir / "policies.vsk", c.src);
    auto cfg = LoadConfig(dir.path());
    if (c.error.empty()) {
      ASSERT_TRUE(cfg) << cfg.error().Message();
      EXPECT_EQ(cfg->Policies.size(), c.policies);
    } else {
      ASSERT_FALSE(cfg);
      // The position starts with the bare file name and not the temporary directory, because
      // ParseFile gives the parser only that name.
      EXPECT_EQ(cfg.error().Message(), c.error);
      // The error must still carry the diagnostics list and not just its text.
      EXPECT_NE(vsk::AsDiagnostics(cfg.error()), nullptr);
    }
  }
}

}  // namespace
}  // namespace zvk::policy::config::opa
