/*
 * Checks how patterns are translated, how an ignore file's text becomes rules, and what verdict
 * each path gets. Most cases are tables of path, exclusion and dominance run through one helper.
 * The last test works on a real temporary directory and swaps its ignore file between calls, so
 * its steps depend on their order.
 */
#include "lib/slug/internal/ignorefiles/ignorefiles.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace zvk::ignorefiles {
namespace {

namespace fs = std::filesystem;

struct Want {
  std::string_view path;
  bool excluded, dominating;
};

// Also demands that no rule reported an error, so it suits only sets in which each pattern
// compiles.
void Check(const Ruleset& rs, std::initializer_list<Want> wants) {
  for (const Want& w : wants) {
    auto [res, err] = rs.Excludes(w.path);
    EXPECT_FALSE(err.has_value()) << w.path;
    EXPECT_EQ(res.Excluded, w.excluded) << w.path;
    EXPECT_EQ(res.Dominating, w.dominating) << w.path;
  }
}

TEST(Ignore, DefaultRules) {
  EXPECT_EQ(PatternToRegex("**/.zorvane/**"), "^(.*/)?\\.zorvane/.*$");
  ASSERT_EQ(DefaultRuleset().rules().size(), 3u);
  // ".git/" matches because a trailing "**" may match nothing. ".zorvane/" is excluded without
  // dominating, since the modules negation follows its rule.
  Check(DefaultRuleset(), {{"x/.zorvane/plugins/p", true, false},
                           {"x/.zorvane/modules/m/a.zv", false, false},
                           {".git/HEAD", true, true},
                           {".git/", true, true},
                           {".zorvane/", true, false},
                           {"main.zv", false, false}});
}

TEST(Ignore, FileRules) {
  // Nine lines give five rules: the empty line, the blanks, the comment and the bare "!" are
  // dropped.
  auto rs = ReadRules("*.log\r\n!keep.log\n\n   \n# comment\n!\n/build/\nout/\nsrc/?.c\n");
  ASSERT_TRUE(rs.has_value());
  EXPECT_EQ(rs->rules().size(), 3u + 5u);
  // "a.log" does not dominate because "!keep.log" comes later, while the rules after that negation
  // do. "src/build/x" is kept because "/build/" applies only at the top.
  Check(*rs, {{"a.log", true, false},
              {"sub/b.log", true, false},
              {"keep.log", false, false},
              {"sub/keep.log", false, false},
              {"build/x", true, true},
              {"src/build/x", false, false},
              {"out/x", true, true},
              {"src/out/x", true, true},
              {"src/a.c", true, true},
              {"src/ab.c", false, false},
              {".git/x", true, false}});  // A negation follows the .git rule now.
  // Reading never touches the shared defaults.
  EXPECT_FALSE(DefaultRuleset().rules()[2].negationsAfter);
  // Index 3 is the first rule after the three defaults.
  EXPECT_EQ(rs->rules()[3].val, "**/*.log");
  EXPECT_TRUE(rs->rules()[3].negationsAfter);
  EXPECT_EQ(rs->rules()[4].val, "**/keep.log");
}

TEST(Ignore, BadPatternAndLongLine) {
  // The broken pattern stands first, which shows that the rule after it still decides.
  auto rs = ReadRules("a[\n*.tmp\n");
  ASSERT_TRUE(rs.has_value());
  // The second round shows that the error is reported on each call, not just the first.
  for (int i = 0; i < 2; ++i) {
    auto [res, err] = rs->Excludes("x.tmp");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Message(), "invalid ignore rule \"**/a[\"");
    EXPECT_TRUE(res.Excluded);
  }
  // 70000 bytes exceed the limit of 65536, and there is no newline to end the line.
  auto long_line = ReadRules(std::string(70000, 'x'));
  ASSERT_FALSE(long_line.has_value());
  EXPECT_EQ(long_line.error().Message(), "syntax error in .zorvaneignore: line too long");
  // A trailing backslash escapes the closing anchor.
  EXPECT_EQ(PatternToRegex("a\\"), "^a\\$");
}

TEST(Ignore, LoadPackageIgnoreRules) {
  std::string tmpl = (fs::temp_directory_path() / "ignorefiles-XXXXXX").string();
  // mkdtemp writes the final name into the string it is given, hence the modifiable tmpl.
  fs::path dir = mkdtemp(tmpl.data());
  auto none = LoadPackageIgnoreRules(dir.string());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->rules().size(), 3u);
  std::ofstream(dir / ".zorvaneignore") << "*.log\n";
  auto one = LoadPackageIgnoreRules(dir.string());
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->rules().size(), 4u);
  // An ignore file that is a link out of the package is not read.
  fs::remove(dir / ".zorvaneignore");
  // The link must produce an error here, not the fallback to the defaults that a missing file
  // gets.
  fs::create_symlink("/etc/hostname", dir / ".zorvaneignore");
  auto out = LoadPackageIgnoreRules(dir.string());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(),
            "cannot read .zorvaneignore: openat .zorvaneignore: path escapes from parent");
  // A missing directory is an error, unlike a missing ignore file in a directory that exists.
  auto missing = LoadPackageIgnoreRules((dir / "missing").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "cannot open package directory \"" + (dir / "missing").string() + "\": open " +
                (dir / "missing").string() + ": no such file or directory");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zvk::ignorefiles
