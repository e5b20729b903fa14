/*
 * Runs the dependency finders over small package trees written to a temporary directory and
 * compares the results with literal text. A Recorder supplies the Dependencies object whose
 * callbacks turn each reported source into a line of text, and Texts flattens the returned
 * diagnostics in the same way, so both results of a FindDependencies call become string lists. The
 * order within those lists is part of what the tests expect.
 */
#include "core/components/stacks/stacksources/finders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/components/stacks/diagnostics/diagnostics.h"
#include "test/fakes/scoped_env.h"

namespace zvk::stacksources {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What a finder reported: "<kind> <address> <finder>" per dependency.
struct Recorder {
  // The base is the address of the package directory being searched, and local sources are
  // resolved against it: with a base ending in "//sub", "./modules/net" is expected as
  // "//sub/modules/net" of the same package.
  explicit Recorder(std::string b = "git::https://example.com/pkg.git") : base(std::move(b)) {}
  std::string base;
  std::vector<std::string> got;
  // The pointer hides the concrete finder, so the class is probed by dynamic_cast. A null pointer
  // or a class not listed here gives "?".
  static std::string FinderName(const sourcebundle::DependencyFinderPtr& f) {
    if (dynamic_cast<const StackConfigDependencyFinder*>(f.get())) return "stack";
    if (dynamic_cast<const ComponentDependencyFinder*>(f.get())) return "component";
    if (dynamic_cast<const ZVModuleDependencyFinder*>(f.get())) return "module";
    if (dynamic_cast<const PlaxorAppDependencyFinder*>(f.get())) return "plaxor";
    return "?";
  }
  // The callbacks capture this, so the Recorder must outlive the returned object and must not be
  // moved while that is in use. The base has to parse as a remote source, because the result is
  // dereferenced unchecked.
  sourcebundle::Dependencies Deps() {
    auto addr = sourceaddrs::ParseRemoteSource(base);
    return sourcebundle::Dependencies(
        *addr, {.remote =
                    [this](sourceaddrs::RemoteSource s, sourcebundle::DependencyFinderPtr f) {
                      got.push_back("remote " + s.String() + " " + FinderName(f));
                    },
                .registry =
                    [this](sourceaddrs::RegistrySource s, semver::Set allowed,
                           sourcebundle::DependencyFinderPtr f) {
                      // Probing the set with the single version 2.0.0 is enough to tell the
                      // constraint "< 2.0.0" from a block without a version.
                      got.push_back("registry " + s.String() + " " + FinderName(f) +
                                    (allowed.Has(*semver::ParseVersion("2.0.0")) ? " 2.x" : " <2"));
                    },
                .component =
                    [this](sourceaddrs::ComponentSource s, semver::Set,
                           sourcebundle::DependencyFinderPtr f) {
                      got.push_back("component " + s.String() + " " + FinderName(f));
                    },
                .localResolveErr = [this](Error e) { got.push_back("error " + e.Message()); }});
  }
};

// "E|W summary (file:line)" per diagnostic.
std::vector<std::string> Texts(const sourcebundle::Diagnostics& diags) {
  std::vector<std::string> out;
  for (const auto& d : diags) {
    std::string s =
        std::string(1, static_cast<char>(d->Severity())) + " " + d->Description().Summary;
    if (auto subject = d->Source().Subject) {
      s += " (" + subject->Filename + ":" + std::to_string(subject->Start.Line) + ")";
    }
    // The origin is checked here so that each test using this helper covers it. The any_cast
    // throws if a diagnostic carries extra information of another type.
    EXPECT_EQ(std::any_cast<stacks::diagnostics::DiagnosticExtraOrigin>(d->ExtraInfo()).Word,
              "external");
    out.push_back(s);
  }
  return out;
}

TEST(StackConfigDependencyFinder, ReportsEveryValidBlockAndDiagnosesTheOthers) {
  fakes::TempDir dir;
  dir.Write("sub/a.zvcomponent.vsk", R"(
component "net" {
  source = "./modules/net"
}
component "bad" {
  source = var.where
}
component "climb" {
  source = "../../outside"
}
component "ver" {
  source  = "git::https://example.com/other.git"
  version = "1.0.0"
}
component "reg" {
  source  = "example.com/ns/mod/cloud"
  version = "< 2.0.0"
}
stack "inner" {
  source = "../stacks/inner"
}
removed {
  from   = component.old
  source = "https://example.com/arch.tgz"
}
component "nolabel" "extra" {
  source = "./never"
}
)");
  dir.Write("sub/b.zvcomponent.json",
            R"({"component": {"j": {"source": "example.com/ns/mod/cloud"}}})");
  // These three entries must leave no trace: a file with another suffix, a file above the searched
  // directory, and a directory whose name ends like a configuration file.
  dir.Write("sub/ignored.zv", R"(module "m" { source = "./x" })");
  dir.Write("top.zvcomponent.vsk", R"(component "top" { source = "./never" })");
  std::filesystem::create_directories(dir.path() + "/sub/dir.zvcomponent.vsk");
  auto fsys = sourcebundle::FS::Open(dir.path());
  ASSERT_TRUE(fsys);
  Recorder r("git::https://example.com/pkg.git//sub");
  auto deps = r.Deps();
  auto diags = StackConfigDependencyFinder().FindDependencies(*fsys, "sub", deps);
  EXPECT_THAT(Texts(diags),
              ElementsAre("E Variables not allowed (sub/a.zvcomponent.vsk:6)",
                          "E Invalid source address (sub/a.zvcomponent.vsk:9)",
                          "E Invalid version constraints (sub/a.zvcomponent.vsk:13)"));
  EXPECT_THAT(r.got,
              ElementsAre("remote git::https://example.com/pkg.git//sub/modules/net component",
                          "registry example.com/ns/mod/cloud component <2",
                          "remote git::https://example.com/pkg.git//stacks/inner stack",
                          "remote https://example.com/arch.tgz component",
                          "registry example.com/ns/mod/cloud component 2.x"));
  EXPECT_EQ(diags[1]->Description().Detail,
            "The relative path \"../../outside\" escapes from the current source package.");
}

TEST(ComponentDependencyFinder, TellsModulesFromKitProjects) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> diags, deps;
  };
  // The cases differ only in file names, as each file holds "{}". In the last one plaxor.json is a
  // directory and so does not mark a kit project.
  for (const Case& c : std::vector<Case>{
           {{"c/main.zv", "c/plaxor.json"}, {"E Ambiguous module implementation (c:0)"}, {}},
           {{"c/main.zv.json"}, {}, {"remote git::https://example.com/pkg.git//c module"}},
           {{"c/plaxor.json"}, {}, {"remote git::https://example.com/pkg.git//c plaxor"}},
           {{"c/plaxor.json/x", "c/readme.md"}, {}, {}},
       }) {
    SCOPED_TRACE(c.files.front());
    fakes::TempDir dir;
    for (const auto& f : c.files) dir.Write(f, "{}");
    auto fsys = sourcebundle::FS::Open(dir.path());
    Recorder r("git::https://example.com/pkg.git//c");
    auto deps = r.Deps();
    EXPECT_EQ(Texts(ComponentDependencyFinder().FindDependencies(*fsys, "c", deps)), c.diags);
    EXPECT_EQ(r.got, c.deps);
  }
  fakes::TempDir dir;
  auto fsys = sourcebundle::FS::Open(dir.path());
  Recorder r;
  auto deps = r.Deps();
  EXPECT_THAT(Texts(PlaxorAppDependencyFinder().FindDependencies(*fsys, "c", deps)),
              ElementsAre("E Plaxor applications are not supported (c/plaxor.json:1)"));
  EXPECT_THAT(Texts(ZVModuleDependencyFinder().FindDependencies(*fsys, "missing", deps)),
              IsEmpty());
}

}  // namespace
}  // namespace zvk::stacksources
