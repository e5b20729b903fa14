/*
 * Checks manifest reading, host replacement, listing conversion, notice boxes and JSON log lines,
 * mostly against exact expected text. The reading test works on real files and a symbolic link in
 * a temporary directory, with steps that build on one another. Box tests assemble their expected
 * output from short constants holding escape sequences. Log lines are parsed by a python3 child
 * process, so the interpreter has to be on the PATH for that test to pass.
 */
#include "internal/registry/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "buildsettings/buildsettings.h"
#include "lib/slug/internal/escapingfs/escapingfs.h"
#include "test/fakes/scoped_env.h"

namespace zvk::registry {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Held as a string so that the tests can join it to other text with +, and taken from the build
// settings so that the expected values follow the configured alias.
const std::string kAlias(buildsettings::kCLIAliasHost);

// The steps share one directory and must stay in order: no manifest, a valid one, a malformed one,
// that same file enlarged, and finally a link in place of its parent directory.
TEST(ModuleManifest, ReadsBeneathTheWorkingDirectoryOnly) {
  fakes::TempDir dir;
  // The working directory is one level down, so that the link target used later can lie outside it
  // and still be inside the temporary directory.
  const std::string wd = dir.path() + "/wd";
  fs::create_directories(wd);
  const std::string file = wd + "/.zorvane/modules/modules.json";

  ModuleManifest m;
  auto missing = m.ReadFromWorkingDir(wd);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(escapingfs::IsNotExist(missing.error()));
  // The message must carry the full path, although the file is looked up by a name relative to the
  // root.
  EXPECT_EQ(missing.error().Message(), "open " + file + ": no such file or directory");

  // The first record has no "Version", which shows that decoding accepts a missing field.
  dir.Write("wd/.zorvane/modules/modules.json",
            R"({"Modules": [{"Key": "", "Source": "", "Dir": "."},
                            {"Key": "net", "Source": "app.example/ns/net/aws", "Version": "1.0.0",
                             "Dir": ".zorvane/modules/net"}]})");
  // The second read in the message runs only when the assertion fails, because the streamed part
  // is evaluated on that branch alone.
  ASSERT_TRUE(m.ReadFromWorkingDir(wd)) << m.ReadFromWorkingDir(wd).error().Message();
  ASSERT_TRUE(m.ModuleRecords.has_value());
  ASSERT_EQ(m.ModuleRecords->size(), 2u);
  EXPECT_EQ((*m.ModuleRecords)[1],
            (ModuleRecord{"net", "app.example/ns/net/aws", "1.0.0", ".zorvane/modules/net"}));

  dir.Write("wd/.zorvane/modules/modules.json", "{not json");
  EXPECT_FALSE(ModuleManifest().ReadFromWorkingDir(wd).has_value());

  // Growing the file fills it with zero bytes without the test having to write 32 MiB. At 33554433
  // bytes it is one over the limit, and since the size is checked before decoding, the error is
  // about size and not about the malformed text.
  fs::resize_file(file, kMaxModuleManifestBytes + 1);
  auto big = ModuleManifest().ReadFromWorkingDir(wd);
  ASSERT_FALSE(big.has_value());
  EXPECT_THAT(big.error().Message(), HasSubstr("is too large"));

  // A ".zorvane" that leads out of the working directory is not followed.
  fs::remove_all(wd + "/.zorvane");
  // The target holds a valid manifest, so following the link would succeed; the failure can then
  // come only from leaving the directory.
  dir.Write("outside/modules/modules.json", R"({"Modules": []})");
  fs::create_directory_symlink(dir.path() + "/outside", wd + "/.zorvane");
  auto out = ModuleManifest().ReadFromWorkingDir(wd);
  ASSERT_FALSE(out.has_value());
  EXPECT_THAT(out.error().Message(), HasSubstr("path escapes from parent"));
}

TEST(ModuleManifest, UniqueRemoteModulesWithTheServiceHost) {
  ModuleManifest m;
  // Record a has no version, and c repeats b. Records d and e differ only until the alias is
  // replaced by app.example. Record f has the alias inside a longer host name, which must not
  // match.
  m.ModuleRecords = std::vector<ModuleRecord>{
      {"a", "./local", "", "a"},
      {"b", "S/ns/net/aws", "1.0.0", "b"},
      {"c", "S/ns/net/aws", "1.0.0", "c"},
      {"d", kAlias + "/ns/db/aws", "2.0.0", "d"},
      {"e", "app.example/ns/db/aws", "2.0.0", "e"},
      {"f", "x" + kAlias + ".example/ns/db/aws", "2.0.0", "f"},
  };
  auto got = m.GetUniqueRemoteModules(*url::Parse("https://app.example"));
  std::vector<std::string> keys;
  for (const auto& r : got) keys.push_back(r.Key + "=" + r.SourceAddr);
  // Of each equal pair the earlier record stays, so b and d are kept with their own keys, while c
  // and e vanish.
  EXPECT_EQ(keys, (std::vector<std::string>{"b=S/ns/net/aws", "d=app.example/ns/db/aws",
                                            "f=x" + kAlias + ".example/ns/db/aws"}));
  EXPECT_EQ((*m.ModuleRecords)[3].SourceAddr, kAlias + "/ns/db/aws");  // the manifest is unchanged

  // The URL's Host includes the port but not the path. Record d now differs from e, which has no
  // port, yet d still comes second.
  auto withPort = m.GetUniqueRemoteModules(*url::Parse("https://app.example:8443/x"));
  EXPECT_EQ(withPort[1].SourceAddr, "app.example:8443/ns/db/aws");
  // Without a URL nothing is replaced, so d keeps the alias.
  EXPECT_EQ(m.GetUniqueRemoteModules(std::nullopt)[1].SourceAddr, kAlias + "/ns/db/aws");
  EXPECT_TRUE(ModuleManifest().GetUniqueRemoteModules(std::nullopt).empty());
}

TEST(ModulesJSONManifest, BecomesAManifestThatWritesBack) {
  ModulesJSONManifest listing;
  // Even an empty listing must produce a list that is present, since an absent one would be
  // written as null.
  EXPECT_TRUE(listing.ToModuleManifest().ModuleRecords.has_value());
  listing.Modules = {{"", "", ""}, {"net", "app.example/ns/net/aws", "1.0.0"}};
  ModuleManifest m = listing.ToModuleManifest();
  // The empty version is left out, while Dir is written although a listing supplies no value for
  // it.
  EXPECT_EQ(m.ToJSON(),
            R"({"Modules":[{"Key":"","Source":"","Dir":""},)"
            R"({"Key":"net","Source":"app.example/ns/net/aws","Version":"1.0.0","Dir":""}]})");
}

// Escape sequences of the colour table.
const std::string Y = "\x1b[33m", R = "\x1b[31m", Z = "\x1b[0m", B = "\x1b[1m";

TEST(EOLStatusToString, MatchesTheReviewedBoxes) {
  // The first version has both a reason and a link and the second has neither, so one box covers
  // the optional lines being present and absent.
  ModuleEOLManifest dep{{{"app.example/ns/net/aws", "1.0.0", "old", "https://l.example"},
                         {"app.example/ns/db/aws", "2.0.0", "", ""}},
                        false,
                        "deprecated"};
  // The closing Z after the last line break is the reset RenderColor appends once it has replaced
  // anything; the box's own reset stands before that line break.
  EXPECT_EQ(dep.EOLStatusToString(),
            Y + "╷" + Z + "\n" + Y +
                "│ Warning: Deprecated modules found, consider installing an updated version. "
                "The following modules have been deprecated:" +
                Y + Z + "\n" + Y + "│" + Z + "\n" + Y + "│" + Z + Z + B +
                " Version 1.0.0 of app.example/ns/net/aws " + Z + B + Y + Z + "\n" + Y + "│" + Z +
                "\n" + Y + "│" + Z + " old\n" + Y + "│" + Z + "\n" + Y + "│" + Z +
                " Link for More information: https://l.example\n" + Y + "│" + Z + "\n" + Y + "│" +
                Z + Z + B + " Version 2.0.0 of app.example/ns/db/aws " + Z + B + Y + Z + "\n" + Y +
                "╵" + Z + "\n" + Z);

  // A blocking revocation turns the frame red, and with an empty reason the link follows the
  // version line directly.
  ModuleEOLManifest blocked{
      {{"app.example/ns/net/aws", "1.0.0", "", "https://l.example"}}, true, "revoked"};
  EXPECT_EQ(blocked.EOLStatusToString(),
            R + "╷" + Z + "\n" + R +
                "│ Alert: Revoked modules found, this run will not continue. The Following "
                "modules have been revoked:" +
                R + Z + "\n" + R + "│" + Z + "\n" + R + "│" + Z + Z + B +
                " Version 1.0.0 of app.example/ns/net/aws " + Z + B + R + Z + "\n" + R + "│" + Z +
                "\n" + R + "│" + Z + " Link for More information: https://l.example\n" + R + "╵" +
                Z + "\n" + Z);

  // The same type without blocking changes both the heading and the colour, to yellow.
  ModuleEOLManifest allowed{{{"app.example/ns/net/aws", "1.0.0", "gone", ""}}, false, "revoked"};
  EXPECT_EQ(allowed.EOLStatusToString(),
            Y + "╷" + Z + "\n" + Y +
                "│ This run will continue because it references a revoked module version that "
                "has been used previously in this workspace. Net new workspaces that reference "
                "this module version will be blocked from making new runs " +
                Y + Z + "\n" + Y + "│" + Z + "\n" + Y + "│" + Z + Z + B +
                " Version 1.0.0 of app.example/ns/net/aws " + Z + B + Y + Z + "\n" + Y + "│" + Z +
                "\n" + Y + "│" + Z + " gone\n" + Y + "╵" + Z + "\n" + Z);

  // A type that is neither of the two known ones gets no heading and no colour name, so the
  // placeholder becomes "[]", which RenderColor copies as it stands.
  ModuleEOLManifest other{{}, false, "unknown"};
  EXPECT_EQ(other.EOLStatusToString(), "[]╵" + Z + "\n" + Z);
}

TEST(EOLStatusToString, RegistryTextsLoseTheirControlCharacters) {
  // The reason is split into two literals because a hex escape takes in every hex digit after it:
  // "\x9b6n" in one piece would read the 6 as part of the escape.
  ModuleEOLManifest m{{{"app.example/ns/\x1b]0;x\x07net/aws", "1.0.0\x9b",
                        "bad\x1b[2J\x07 text\r\nnext\x7f\xc2\x9b"
                        "6n [red]warm[reset] \t",
                        "https://l.example/\x1b[8m"}},
                      false,
                      "deprecated"};
  const std::string box = m.EOLStatusToString();
  EXPECT_THAT(box, HasSubstr(" Version 1.0.0\x9b of app.example/ns/]0;xnet/aws "));
  // Removing the ESC byte leaves "[2J" behind as harmless-looking plain text, "\r\n" becomes one
  // space and the final tab disappears. Colour words in a reason are still rendered, which is why
  // "warm" appears in red.
  EXPECT_THAT(box, HasSubstr(Z + " bad[2J text next6n " + R + "warm" + Z + " \n"));
  EXPECT_THAT(box, HasSubstr(" Link for More information: https://l.example/[8m\n"));
  // Every escape left is one of the table's colour sequences.
  const std::regex sgr("\x1b\\[(0|1|31|33)m");
  // With the known colour sequences taken out, a remaining ESC could only have come from the
  // registry texts.
  EXPECT_EQ(std::regex_replace(box, sgr, "").find('\x1b'), std::string::npos);
  EXPECT_EQ(box.find('\a'), std::string::npos);
}

TEST(RenderColor, TableWordsOnly) {
  // Names are case-sensitive, so "[RED]" stays, as do the unknown "[x]" and the empty "[]". Three
  // replacements still produce a single reset at the end.
  EXPECT_EQ(RenderColor("[_white_]a[RED][x][][light_cyan][reset_bold]"),
            "\x1b[107ma[RED][x][]\x1b[96m\x1b[21m\x1b[0m");
  EXPECT_EQ(RenderColor("[[red]"), "[\x1b[31m\x1b[0m");
  // Nothing was replaced here, so no reset is appended either.
  EXPECT_EQ(RenderColor("plain [text]"), "plain [text]");
}

TEST(ModuleVersionDiagnosticInfo, MessageGoesUnderItsType) {
  struct Case {
    ModuleVersionDiagnosticInfo info;
    std::string json;
  };
  // An empty link is still written, whereas an empty message is dropped. The last case has a
  // message but no type, so there is no key to put it under.
  for (
      const Case& c : std::vector<Case>{
          {{"module_version_deprecation", "1.0.0", "s", "m", "l"},
           R"({"type":"module_version_deprecation","version":"1.0.0","source_name":"s","link":"l","deprecation_message":"m"})"},
          {{"module_version_revocation", "1.0.0", "s", "m", ""},
           R"({"type":"module_version_revocation","version":"1.0.0","source_name":"s","link":"","revocation_message":"m"})"},
          {{"module_version_deprecation", "1.0.0", "s", "", ""},
           R"({"type":"module_version_deprecation","version":"1.0.0","source_name":"s","link":""})"},
          {{"", "1.0.0", "s", "m", ""},
           R"({"type":"","version":"1.0.0","source_name":"s","link":""})"},
      }) {
    EXPECT_EQ(*c.info.MarshalJSON(), c.json);
  }
}

// Each line parsed by python3's json module, printed back as the key paths in order and the
// values that matter.
std::string ParseWithPython(const std::vector<std::string>& lines) {
  // The directory must outlive the child process that reads from it; it does, as pclose waits for
  // the child before the function returns.
  fakes::TempDir dir;
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  const std::string in = dir.Write("lines.json", all);
  // The hook turns every object into a list of pairs, which keeps key order and would reveal
  // duplicate keys that a dict hides. A list therefore marks a nested object and is printed
  // indented. The timestamp is skipped because it changes from run to run.
  const std::string script = dir.Write("check.py", R"(import json, sys
for line in open(sys.argv[1]):
    o = json.loads(line, object_pairs_hook=lambda p: p)
    def walk(pairs, prefix):
        for k, v in pairs:
            if isinstance(v, list):
                print(prefix + k + "{")
                walk(v, prefix + "  ")
            elif k != "@timestamp":
                print(prefix + k + "=" + json.dumps(v))
    walk(o, "")
)");
  std::string out;
  FILE* p = popen(("python3 " + script + " " + in).c_str(), "r");
  // Failures are returned as text, so they show up in the caller's comparison with the expected
  // output.
  if (p == nullptr) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A line that is not valid JSON raises an exception in the script, which ends it with a nonzero
  // status.
  if (pclose(p) != 0) return "python3 failed: " + out;
  return out;
}

TEST(EOLStatusToJSON, LinesParseAndKeepTheKeyOrder) {
  ModuleEOLManifest m{{{"app.example/ns/net/aws", "1.0.0", "use <2.0> & later", "https://l"},
                       {"app.example/ns/db/aws", "2.0.0", "", ""}},
                      true,
                      "revoked"};
  auto lines = m.EOLStatusToJSON();
  ASSERT_TRUE(lines.has_value()) << lines.error().Message();
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_THAT((*lines)[0], HasSubstr(R"("use \u003c2.0\u003e \u0026 later\n\nhttps://l")"));
  // Both "Z" and a numeric offset are accepted, since the local zone depends on the machine.
  const std::regex stamp(R"re("@timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)")re");
  EXPECT_TRUE(std::regex_search((*lines)[1], stamp)) << (*lines)[1];
  EXPECT_EQ(ParseWithPython(*lines),
            R"(@level="error"
@message="Module version 1.0.0 of app.example/ns/net/aws is revoked"
@module="zorvane.ui"
diagnostic{
  severity="error"
  summary="Module version 1.0.0 of app.example/ns/net/aws is revoked"
  detail="use <2.0> & later\n\nhttps://l"
  extra{
    type="module_version_revocation"
    version="1.0.0"
    source_name="app.example/ns/net/aws"
    link="https://l"
    revocation_message="use <2.0> & later"
type="diagnostic"
@level="error"
@message="Module version 2.0.0 of app.example/ns/db/aws is revoked"
@module="zorvane.ui"
diagnostic{
  severity="error"
  summary="Module version 2.0.0 of app.example/ns/db/aws is revoked"
  detail=""
  extra{
    type="module_version_revocation"
    version="2.0.0"
    source_name="app.example/ns/db/aws"
    link=""
type="diagnostic"
)");

  // With a link and no reason, the detail is the link behind a fixed prefix, and the level and
  // severity take their non-blocking words.
  ModuleEOLManifest warn{{{"s", "1.0.0", "", "https://l"}}, false, "deprecated"};
  auto w = warn.EOLStatusToJSON();
  ASSERT_TRUE(w.has_value());
  EXPECT_THAT((*w)[0], HasSubstr(R"({"@level":"warn",)"));
  EXPECT_THAT(
      (*w)[0],
      HasSubstr(
          R"("severity":"warning","summary":"Module version 1.0.0 of s is deprecated","detail":"More information: https://l","extra":)"));

  fakes::ScopedEnv utc("TZ", "UTC");
  // localtime_r need not look at TZ again by itself, so tzset makes the changed variable take
  // effect before the next timestamp.
  tzset();
  auto z = warn.EOLStatusToJSON();
  EXPECT_TRUE(std::regex_search((*z)[0], std::regex(R"("@timestamp":"[^"]*:\d\dZ")"))) << (*z)[0];
}

}  // namespace
}  // namespace zvk::registry
