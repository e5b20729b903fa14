/*
 * Checks that registry addresses are parsed, refused with exact messages, printed and used as set
 * keys as intended. The tables feed raw text to a parser and compare the package apart from the
 * sub-directory, so normalising the host and cleaning the path are seen separately. Expected hosts
 * are taken from the build settings, so the cases follow a change of those constants. The last
 * test covers the splitting step by itself, before any cleaning.
 */
#include "lib/zvaddr/zvaddr.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "buildsettings/buildsettings.h"
#include "lib/base/gofmt.h"

namespace zvk::zvaddr {
namespace {

// A std::string copy of the setting, so that it can be joined with literals and stored in table
// rows.
std::string Def() { return std::string(buildsettings::kDefaultRegistryHost); }

// The shared tail of the name and namespace errors; it must match the parser's text to the letter.
constexpr std::string_view kNameRule =
    "must be between one and 64 characters, including ASCII letters, digits, dashes, and "
    "underscores, where dashes and underscores may not be the prefix or suffix";

TEST(ParseModuleSource, Accepts) {
  struct Case {
    std::string raw, host, ns, name, system, subdir;
  };
  // Port 443 is dropped and the host lower-cased, while port 8443 and the case of the namespace
  // are kept. A Unicode host is stored in its ASCII form. The sub-directory "a//b/../c" cleans to
  // "a/c", and "a/.." cleans to ".", which differs from having none. The kCodeHost2 row is
  // accepted for modules only. A name of 64 characters is the longest allowed.
  for (const Case& c : std::vector<Case>{
           {"ns/name/sys", Def(), "ns", "name", "sys", ""},
           {"Reg.Test:443/NS/name/sys", "reg.test", "NS", "name", "sys", ""},
           {"reg.test:8443/ns/na_me-1/sys2", "reg.test:8443", "ns", "na_me-1", "sys2", ""},
           {"bücher.test/ns/name/sys", "xn--bcher-kva.test", "ns", "name", "sys", ""},
           {"ns/name/sys//modules/./x/", Def(), "ns", "name", "sys", "modules/x"},
           {"ns/name/sys//a//b/../c", Def(), "ns", "name", "sys", "a/c"},
           {"ns/name/sys//a/..", Def(), "ns", "name", "sys", "."},
           {std::string(buildsettings::kCodeHost2) + "/org/repo/sub",
            std::string(buildsettings::kCodeHost2), "org", "repo", "sub", ""},
           {"ns/" + std::string(64, 'a') + "/sys", Def(), "ns", std::string(64, 'a'), "sys", ""},
       }) {
    SCOPED_TRACE(c.raw);
    Result<Module> got = ParseModuleSource(c.raw);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // The expected host is built directly from its normalised form, so the row also shows what the
    // parser stores.
    EXPECT_EQ(got->Package, (ModulePackage{svchost::Hostname(c.host), c.ns, c.name, c.system}));
    EXPECT_EQ(got->Subdir, c.subdir);
  }
}

TEST(ParseModuleSource, Refusals) {
  const std::string count =
      "a module registry source address must have either three or four slash-separated "
      "components";
  const std::string reserved =
      " as a module registry host, because it's reserved for installing directly from version "
      "control repositories";
  struct Case {
    std::string raw, error;
  };
  // Some rows fail at an earlier step than they seem to. In "ns//sys" the "//" is the
  // sub-directory marker, which leaves only "ns" and gives the count error. "ns/name/" has three
  // segments, so it passes the count and fails on its empty target system. "app.test/ns/name"
  // passes the count too, and the dot in its first segment then selects the message about a host.
  for (
      const Case& c : std::vector<Case>{
          {"localhost/ns/name/sys",
           "invalid module registry hostname: must contain at least one dot"},
          {"xn--bcher-kva.test/ns/name/sys",
           R"(invalid module registry hostname "xn--bcher-kva.test"; internationalized domain names must be given as direct unicode characters, not in punycode)"},
          {"a..b/ns/name/sys", R"(invalid module registry hostname "a..b")"},
          {"a_b.test/ns/name/sys", R"(invalid module registry hostname "a_b.test")"},
          {std::string(buildsettings::kCodeHost1) + "/ns/name/sys",
           "can't use " + Quote(buildsettings::kCodeHost1) + reserved},
          {std::string(buildsettings::kCodeHost3) + ":443/ns/name/sys",
           "can't use " + Quote(buildsettings::kCodeHost3) + reserved},
          {"ns/name/sys//../x", R"(subdirectory path "../x" leads outside of the module package)"},
          {"ns/name/sys//a/../..", R"(subdirectory path ".." leads outside of the module package)"},
          {"ns/name/sys?ref=1", "module registry addresses may not include a query string portion"},
          {"ns/name/sys//sub?ref=1",
           "module registry addresses may not include a query string portion"},
          {"app.test/ns/name",
           "source address must have three more components after the hostname: the namespace, "
           "the name, and the target system"},
          {"ns/name/AWS",
           R"(invalid target system "AWS": must be between one and 64 ASCII letters or digits)"},
          {"ns/name/",
           R"(invalid target system "": must be between one and 64 ASCII letters or digits)"},
          {"ns/" + std::string(65, 'a') + "/sys",
           "invalid module name " + Quote(std::string(65, 'a')) + ": " + std::string(kNameRule)},
          {"-ns/name/sys", "invalid namespace \"-ns\": " + std::string(kNameRule)},
          {"ns/name_/sys", "invalid module name \"name_\": " + std::string(kNameRule)},
          {"ns//sys", count},
          {"a/b", count},
          {"a/b/c/d/e", count},
      }) {
    SCOPED_TRACE(c.raw);
    Result<Module> got = ParseModuleSource(c.raw);
    ASSERT_FALSE(got.has_value());
    // Compares the whole message, so a change of wording in the parser has to be made here as
    // well.
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST(ParseComponentSource, AcceptsAndRefuses) {
  Result<Component> ok = ParseComponentSource("app.test/ns/name//x/");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->Package, (ComponentPackage{svchost::Hostname("app.test"), "ns", "name"}));
  EXPECT_EQ(ok->Subdir, "x");
  // Two segments mean no host was written, so the default one is filled in.
  ok = ParseComponentSource("a/b");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Package.Host.String(), Def());

  const std::string reserved =
      " as a component registry host, because it's reserved for installing directly from "
      "version control repositories";
  const std::string count =
      "a component registry source address must have either two or three slash-separated "
      "segments";
  struct Case {
    std::string raw, error;
  };
  // All three code hosts are refused here, while modules accept kCodeHost2. "a.b/c" has the right
  // count for an address without a host, so "a.b" is read as a namespace and the dot selects the
  // message. "a/b/c/d" is one more than the three segments allowed with a host.
  for (
      const Case& c : std::vector<Case>{
          {"localhost/ns/name",
           "invalid component registry hostname: must contain at least one dot"},
          {"xn--bcher-kva.test/ns/name",
           R"(invalid component registry hostname "xn--bcher-kva.test"; internationalized domain names must be given as direct unicode characters, not in punycode)"},
          {"a..b/ns/name", R"(invalid component registry hostname "a..b")"},
          {std::string(buildsettings::kCodeHost1) + "/ns/name",
           "can't use " + Quote(buildsettings::kCodeHost1) + reserved},
          {std::string(buildsettings::kCodeHost2) + "/ns/name",
           "can't use " + Quote(buildsettings::kCodeHost2) + reserved},
          {std::string(buildsettings::kCodeHost3) + "/ns/name",
           "can't use " + Quote(buildsettings::kCodeHost3) + reserved},
          {"ns/name//../x", R"(subdirectory path "../x" leads outside of the component package)"},
          {"ns/name?ref=1", "component registry addresses may not include a query string portion"},
          {"a.b/c",
           "source address must have two more components after the hostname: the namespace and "
           "the name"},
          {"ns/-x", "invalid component name \"-x\": " + std::string(kNameRule)},
          {"_ns/x", "invalid namespace \"_ns\": " + std::string(kNameRule)},
          {"a", count},
          {"a/b/c/d", count},
      }) {
    SCOPED_TRACE(c.raw);
    Result<Component> got = ParseComponentSource(c.raw);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST(Packages, TextForms) {
  // The package is copied or moved out of the temporary result in the same statement, so nothing
  // refers to the result afterwards.
  ModulePackage def = ParseModuleSource("ns/name/sys")->Package;
  EXPECT_EQ(def.ForDisplay(), "ns/name/sys");
  EXPECT_EQ(def.ForRegistryProtocol(), "ns/name/sys");
  // String keeps the default host, which ForDisplay leaves out.
  EXPECT_EQ(def.String(), Def() + "/ns/name/sys");
  ModulePackage other = ParseModuleSource("bücher.test:8443/ns/name/sys")->Package;
  // The host is stored in its ASCII form but printed in Unicode, with its port when that is not
  // 443.
  EXPECT_EQ(other.String(), "bücher.test:8443/ns/name/sys");
  EXPECT_EQ(other.ForDisplay(), "bücher.test:8443/ns/name/sys");
  ComponentPackage comp = ParseComponentSource("ns/name")->Package;
  EXPECT_EQ(comp.ForDisplay(), "ns/name");
  EXPECT_EQ(comp.String(), Def() + "/ns/name");
  // The display form shows the normalised host, so the written capitals do not come back.
  EXPECT_EQ(ParseComponentSource("App.Test/ns/name")->Package.String(), "app.test/ns/name");
}

TEST(Packages, AreMapKeys) {
  std::unordered_set<ModulePackage> modules;
  // The first two addresses give equal packages: their hosts normalise to the same text, and the
  // sub-directory belongs to Module, not to the package that serves as key.
  for (std::string_view raw :
       {"reg.test/ns/name/sys", "REG.test:443/ns/name/sys//sub", "reg.test/NS/name/sys"}) {
    modules.insert(ParseModuleSource(raw)->Package);
  }
  EXPECT_EQ(modules.size(), 2u);  // the namespace keeps its case
  std::unordered_set<ComponentPackage> components;
  for (std::string_view raw : {"ns/name", "ns/Name", "ns/name//x"}) {
    components.insert(ParseComponentSource(raw)->Package);
  }
  // "ns/name//x" repeats the package of "ns/name", while "ns/Name" differs by case, which leaves
  // two.
  EXPECT_EQ(components.size(), 2u);
}

TEST(SourceDirSubdir, SplitsAtTheMarker) {
  struct Case {
    std::string_view src, pkg, sub;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a/b/c//sub?x=1", "a/b/c?x=1", "sub"},
           {"a/b/c", "a/b/c", ""},
           {"git::https://h.test/r.git//sub?ref=x", "git::https://h.test/r.git?ref=x", "sub"},
           {"https://h.test/x.tgz?a=b//c", "https://h.test/x.tgz?a=b//c", ""},
           {"https://h.test//x", "https://h.test", "x"},
           {"a//b//c", "a", "b//c"},
           {"a//", "a", ""},
       }) {
    SCOPED_TRACE(c.src);
    auto [pkg, sub] = sourceDirSubdir(c.src);
    EXPECT_EQ(pkg, c.pkg);
    EXPECT_EQ(sub, c.sub);
  }
}

}  // namespace
}  // namespace zvk::zvaddr
