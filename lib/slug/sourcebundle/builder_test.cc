/*
 * Runs the bundle builder against doubles and checks the diagnostics, trace events, directories
 * and manifest that result. A fetcher copies fixture trees and a registry answers from tables,
 * both counting their calls, while a scripted finder reads deps.txt in the analysed directory and
 * names further sources, so a fixture tree describes a dependency graph. A test fills fixtures and
 * tables first, since the builder reads them during the Add call. Successful builds are then
 * closed and read back; failed ones must leave a builder that refuses Close.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "lib/slug/slug_test_util.h"
#include "lib/slug/sourcebundle/sourcebundle.h"
#include "lib/slug/sourcebundle/sourcebundle_test_util.h"

namespace zvk::sourcebundle {
namespace {

namespace fs = std::filesystem;
using slug::slugtest::ReadFile;
using slug::slugtest::RunCmd;
using slug::slugtest::ShellQuote;
using slug::slugtest::TempDir;
using slug::slugtest::WriteFile;
using ::testing::ElementsAre;
using ::testing::StartsWith;

using bundletest::Remote;
using bundletest::V;

// Copies a fixture tree per URL, links kept as links, and counts the calls.
class CopyFetcher : public PackageFetcher {
 public:
  Result<FetchSourcePackageResponse> FetchSourcePackage(const Context&, std::string_view type,
                                                        url::URL u,
                                                        const std::string& target) override {
    std::string key = std::string(type) + " " + u.String();
    // The call is counted before the lookup, so failed requests show up in calls as well.
    ++calls[key];
    auto it = trees.find(key);
    if (it == trees.end()) return Fail("no such repository");
    // The trailing /. copies the contents, hidden files such as .zorvaneignore included, into the
    // existing target instead of creating a subdirectory there.
    auto cp = RunCmd("cp -RP " + ShellQuote(it->second + "/.") + " " + ShellQuote(target));
    if (cp.status != 0) return Fail("cp: " + cp.out);
    FetchSourcePackageResponse resp;
    // Git packages alone carry commit data, so the expected manifest has an empty meta for https
    // ones. The angle brackets show that the JSON writer escapes them.
    if (type == "git") resp.PackageMeta = PackageMetaWithGitMetadata("c0ffee", "Initial <commit>");
    return resp;
  }
  std::map<std::string, std::string> trees;  // "<type> <url>" -> fixture directory
  std::map<std::string, int> calls;
};

// Answers from tables and counts every request.
class ScriptedRegistry : public RegistryClient {
 public:
  Result<ComponentPackageSourceAddrResponse> ComponentPackageSourceAddr(
      const Context&, const ComponentPackage& pkg, const semver::Version& v) override {
    ++calls["component address " + pkg.String() + " " + v.String()];
    if (!addrs.contains(pkg.String() + " " + v.String())) return Fail("no address");
    return ComponentPackageSourceAddrResponse{Remote(addrs.at(pkg.String() + " " + v.String()))};
  }
  Result<ComponentPackageVersionsResponse> ComponentPackageVersions(
      const Context&, const ComponentPackage& pkg) override {
    ++calls["component versions " + pkg.String()];
    if (!versions.contains(pkg.String())) return Fail("no component " + pkg.String());
    ComponentPackageVersionsResponse resp;
    for (const auto& v : versions.at(pkg.String())) resp.Versions.push_back({V(v)});
    return resp;
  }
  Result<ModulePackageSourceAddrResponse> ModulePackageSourceAddr(
      const Context&, const ModulePackage& pkg, const semver::Version& v) override {
    ++calls["module address " + pkg.String() + " " + v.String()];
    if (!addrs.contains(pkg.String() + " " + v.String())) return Fail("no address");
    return ModulePackageSourceAddrResponse{Remote(addrs.at(pkg.String() + " " + v.String()))};
  }
  Result<ModulePackageVersionsResponse> ModulePackageVersions(const Context&,
                                                              const ModulePackage& pkg) override {
    ++calls["module versions " + pkg.String()];
    auto it = versions.find(pkg.String());
    if (it == versions.end()) return Fail("registry said 404");
    ModulePackageVersionsResponse resp;
    for (const auto& v : it->second) {
      ModulePackageInfo info{V(v), nullptr};
      // Looked up by full version text, so of two versions that differ in build metadata just the
      // named one is deprecated.
      if (auto d = deprecated.find(v); d != deprecated.end()) {
        info.Deprecation = std::make_shared<ModulePackageVersionDeprecation>(
            ModulePackageVersionDeprecation{d->second, "https://docs.test/" + v});
      }
      resp.Versions.push_back(std::move(info));
    }
    return resp;
  }
  std::map<std::string, std::vector<std::string>> versions;
  std::map<std::string, std::string> addrs;       // "<package> <version>" -> remote source
  std::map<std::string, std::string> deprecated;  // version text -> reason
  std::map<std::string, int> calls;
};

// A finder diagnostic with one source range. ExtraInfo returns a recognisable value so that a test
// can tell whether it survives when the builder places the diagnostic in its package.
class TextDiag : public Diagnostic {
 public:
  TextDiag(DiagSeverity sev, std::string file) : sev_(sev), file_(std::move(file)) {}
  DiagDescription Description() const override { return {"Finder note", "About " + file_ + "."}; }
  std::any ExtraInfo() const override { return std::string("user"); }
  DiagSeverity Severity() const override { return sev_; }
  DiagSource Source() const override {
    auto r = std::make_shared<SourceRange>(SourceRange{file_, {1, 1, 0}, {1, 2, 1}});
    return {r, r};
  }

 private:
  DiagSeverity sev_;
  std::string file_;
};

// Reads "deps.txt" in the analysed directory: one dependency or diagnostic per line. Finders of
// the same name are equal.
class ScriptFinder : public ComparableFinder<ScriptFinder> {
 public:
  explicit ScriptFinder(std::string name) : name(std::move(name)) {}
  bool operator==(const ScriptFinder& o) const { return name == o.name; }
  // A directory without deps.txt has no dependencies, but its visit is counted first. Lines are
  // read as a kind, an address and, for registry kinds, the rest of the line as constraint; warn
  // gives a warning and an unknown kind an error.
  Diagnostics FindDependencies(const FS& fsys, std::string_view subPath,
                               Dependencies& deps) const override {
    ++*analysed;
    Result<std::string> text =
        fsys.ReadFile(subPath.empty() ? "deps.txt" : std::string(subPath) + "/deps.txt");
    if (!text) return {};
    Diagnostics diags;
    std::istringstream in(*text);
    std::string kind, addr, constraint;
    // Dependencies need a shared pointer to a finder, so an equal copy is made. It has the same
    // name, so the builder treats it as the same finder, and it shares the counter, so the runs
    // add up in the object the test holds.
    auto self = std::make_shared<ScriptFinder>(name);
    self->analysed = analysed;
    while (in >> kind >> addr) {
      if (kind == "remote") {
        deps.AddRemoteSource(Remote(addr), self);
      } else if (kind == "local") {
        deps.AddLocalSource(*sourceaddrs::ParseLocalSource(addr), self);
      } else if (kind == "registry" || kind == "component") {
        // Takes the rest of the line even if it is empty; an empty constraint then admits ordinary
        // releases.
        std::getline(in, constraint);
        semver::Set allowed = *semver::ParseConstraints(constraint);
        if (kind == "registry") {
          deps.AddRegistrySource(*sourceaddrs::ParseRegistrySource(addr), allowed, self);
        } else {
          deps.AddComponentSource(*sourceaddrs::ParseComponentSource(addr), allowed, self);
        }
      } else {
        diags.push_back(std::make_shared<TextDiag>(kind == "warn" ? DiagWarning : DiagError, addr));
      }
    }
    return diags;
  }
  std::string name;
  // A shared pointer, because FindDependencies is const and copies must count into the same place.
  // The plain int relies on the builder running finders under its lock.
  std::shared_ptr<int> analysed = std::make_shared<int>(0);
};

// The content address of a directory computed with coreutils alone.
std::string CoreutilsDigest(const std::string& dir) {
  // Hashes each non-directory by its path without the leading ./, in byte order, then hashes that
  // listing. sha256sum follows links, so alias.zv contributes the content of its target under its
  // own name. The hex digest is cut to 64 characters, upper-cased because basenc decodes
  // upper-case base16, and turned into 32 bytes and then into unpadded URL-safe base64. This gives
  // a check that does not go through HashDir.
  auto r = RunCmd("cd " + ShellQuote(dir) +
                  " && find . ! -type d -printf '%P\\n' | LC_ALL=C sort |"
                  " while IFS= read -r f; do sha256sum \"$f\"; done | sha256sum | cut -c1-64 |"
                  " tr a-f A-F | basenc --base16 -d | basenc --base64url | tr -d '=\\n'");
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

// Hooks of a tracer, recorded as lines.
BuildTracer RecordingTracer(std::vector<std::string>& log) {
  BuildTracer t;
  // The hooks keep this pointer, so log must outlive the tracer and any context made from it.
  auto* l = &log;
  t.RegistryPackageVersionsStart = [l](const Context&, const ModulePackage& p) {
    l->push_back("versions start " + p.String());
    // No context of its own, so the builder goes on with the caller's.
    return std::optional<Context>();
  };
  t.RegistryPackageVersionsSuccess = [l](const Context&, const ModulePackage& p,
                                         const VersionList& vs) {
    std::string s = "versions success " + p.String();
    for (const auto& v : vs) s += fmt::format(" {}", v.String());
    l->push_back(s);
  };
  t.RegistryPackageVersionsFailure = [l](const Context&, const ModulePackage& p, const Error& e) {
    l->push_back("versions failure " + p.String() + ": " + e.Message());
  };
  t.RegistryPackageVersionsAlready = [l](const Context&, const ModulePackage& p,
                                         const VersionList&) {
    l->push_back("versions already " + p.String());
  };
  t.RegistryPackageSourceStart = [l](const Context&, const ModulePackage& p,
                                     const semver::Version& v) {
    l->push_back("source start " + p.String() + " " + v.String());
    return std::optional<Context>();
  };
  t.RegistryPackageSourceSuccess = [l](const Context&, const ModulePackage& p,
                                       const semver::Version& v, const RemoteSource& s) {
    l->push_back("source success " + p.String() + " " + v.String() + " " + s.String());
  };
  t.RegistryPackageSourceAlready = [l](const Context&, const ModulePackage& p,
                                       const semver::Version& v, const RemoteSource& s) {
    l->push_back("source already " + p.String() + " " + v.String() + " " + s.String());
  };
  t.RemotePackageDownloadStart = [l](const Context&, const RemotePackage& p) {
    l->push_back("download start " + p.String());
    return std::optional<Context>();
  };
  t.RemotePackageDownloadSuccess = [l](const Context&, const RemotePackage& p) {
    l->push_back("download success " + p.String());
  };
  t.RemotePackageDownloadFailure = [l](const Context&, const RemotePackage& p, const Error& e) {
    l->push_back("download failure " + p.String() + ": " + e.Message());
  };
  t.RemotePackageDownloadAlready = [l](const Context&, const RemotePackage& p) {
    l->push_back("download already " + p.String());
  };
  t.Diagnostics = [l](const Context&, const Diagnostics& ds) {
    for (const auto& d : ds) l->push_back("diagnostic " + d->Source().Subject->Filename);
  };
  return t;
}

// Flattens diagnostics into one line each so a whole list can be compared as text. The severity
// value is itself a letter: W for a warning, E for an error.
std::string Details(const Diagnostics& ds) {
  std::string out;
  for (const auto& d : ds) {
    out += fmt::format("{:c} {}: {}\n", static_cast<char>(d->Severity()), d->Description().Summary,
                       d->Description().Detail);
  }
  return out;
}

class BuilderTest : public ::testing::Test {
 protected:
  std::unique_ptr<Builder> New() {
    // The builder does not create its target. create_directory accepts an existing one.
    fs::create_directory(out_ / "bundle");
    auto b = NewBuilder(out_ / "bundle", fetcher_, registry_);
    EXPECT_TRUE(b.has_value());
    return std::move(*b);
  }
  // A package fixture under the name `name`, fetched for "<type> <url>".
  std::string Fixture(const std::string& key, const std::string& name) {
    // Registers the directory before it is filled; that works because the tree is copied when the
    // builder fetches it, not now.
    fetcher_->trees[key] = fixtures_ / name;
    fs::create_directories(fixtures_ / name);
    return fixtures_ / name;
  }
  TempDir fixtures_, out_;
  // Shared with the builder, so a test can still read the call counts and change the tables after
  // New.
  std::shared_ptr<CopyFetcher> fetcher_ = std::make_shared<CopyFetcher>();
  std::shared_ptr<ScriptedRegistry> registry_ = std::make_shared<ScriptedRegistry>();
};

TEST_F(BuilderTest, BuildsBundleEndToEnd) {
  std::string root = Fixture("git https://host.test/root.git", "root");
  WriteFile(root + "/main.zv", "main");
  WriteFile(root + "/ignored/big.bin", "left out");
  WriteFile(root + "/.zorvaneignore", "ignored/\n");
  WriteFile(root + "/deps.txt",
            "local ./modules/inner\n"
            "registry reg.test/ns/net/cloud ~> 1.0\n"
            "registry reg.test/ns/net/cloud//x >= 1.1, < 2\n"
            "component reg.test/ns/comp\n"
            "remote https://host.test/copy.tgz\n"
            "warn main.zv\n");
  // Read when the finder runs on the sub-path modules/inner, so twin is found by way of a local
  // source alone.
  WriteFile(root + "/modules/inner/deps.txt", "remote git::https://host.test/twin.git\n");
  // Two packages from different addresses with the same content, to be stored once. The link stays
  // inside the package and names a file, so it is accepted.
  for (auto [key, name] : {std::pair{"git https://host.test/twin.git", "twin"},
                           std::pair{"https https://host.test/copy.tgz", "copy"}}) {
    std::string dir = Fixture(key, name);
    WriteFile(dir + "/same.zv", "identical");
    ASSERT_EQ(symlink("same.zv", (dir + "/alias.zv").c_str()), 0);
  }
  std::string net = Fixture("git https://host.test/net.git", "net");
  WriteFile(net + "/modules/net/main.zv", "net");
  std::string comp = Fixture("https https://host.test/comp.tgz", "comp");
  WriteFile(comp + "/comp.zv", "comp");

  // Any order, with repeats; 1.2.0+a comes after 1.2.0+b, so it is chosen, and the deprecation
  // comes from the first entry of equal precedence.
  registry_->versions["reg.test/ns/net/cloud"] = {"1.0.0", "1.2.0+b", "0.0.0",    "1.2.0+a",
                                                  "2.0.0", "1.2.0+a", "1.3.0-rc1"};
  registry_->deprecated["1.2.0+b"] = "use <v2> & more";
  // No address is given for 1.2.0+b, so choosing it would fail the build.
  registry_->addrs["reg.test/ns/net/cloud 1.2.0+a"] = "git::https://host.test/net.git//modules/net";
  registry_->versions["reg.test/ns/comp"] = {"3.0.0"};
  registry_->addrs["reg.test/ns/comp 3.0.0"] = "https://host.test/comp.tgz";

  std::vector<std::string> log;
  Context ctx = RecordingTracer(log).OnContext(Background());
  auto b = New();
  auto main = std::make_shared<ScriptFinder>("main");
  Diagnostics diags = b->AddRemoteSource(ctx, Remote("git::https://host.test/root.git"), main);
  EXPECT_EQ(Details(diags), "W Finder note: About main.zv.\n");
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0]->Source().Subject->Filename, "git::https://host.test/root.git//main.zv");
  EXPECT_EQ(std::any_cast<std::string>(diags[0]->ExtraInfo()), "user");

  // The order follows from the stacks. root queues modules/inner and then copy, so copy is fetched
  // first; modules/inner reuses root and queues twin. Then the //x request, queued last, asks for
  // the versions and the plain request finds them cached. The component adds no registry lines, as
  // its lookup has no hooks; its package was queued last and is fetched first.
  EXPECT_THAT(log, ElementsAre("download start git::https://host.test/root.git",
                               "download success git::https://host.test/root.git",
                               "diagnostic git::https://host.test/root.git//main.zv",
                               "download start https://host.test/copy.tgz",
                               "download success https://host.test/copy.tgz",
                               "download already git::https://host.test/root.git",
                               "download start git::https://host.test/twin.git",
                               "download success git::https://host.test/twin.git",
                               "versions start reg.test/ns/net/cloud",
                               "versions success reg.test/ns/net/cloud 0.0.0 1.0.0 1.2.0+b 1.2.0+a "
                               "1.2.0+a 1.3.0-rc1 2.0.0",
                               "source start reg.test/ns/net/cloud 1.2.0+a",
                               "source success reg.test/ns/net/cloud 1.2.0+a "
                               "git::https://host.test/net.git//modules/net",
                               "versions already reg.test/ns/net/cloud",
                               "source already reg.test/ns/net/cloud 1.2.0+a "
                               "git::https://host.test/net.git//modules/net",
                               "download start https://host.test/comp.tgz",
                               "download success https://host.test/comp.tgz",
                               "download start git::https://host.test/net.git",
                               "download success git::https://host.test/net.git",
                               "download already git::https://host.test/net.git"));
  for (const auto& [key, n] : fetcher_->calls) EXPECT_EQ(n, 1) << key;
  // root, copy, twin, comp and net: the two net sources with different sub-paths share one fetch.
  EXPECT_EQ(fetcher_->calls.size(), 5u);
  for (const auto& [key, n] : registry_->calls) EXPECT_EQ(n, 1) << key;
  // One version list and one address for the module package, and the same for the component.
  EXPECT_EQ(registry_->calls.size(), 4u);
  // root, root//modules/inner, copy, twin, net//modules/net/x, net//modules/net, comp.
  EXPECT_EQ(*main->analysed, 7);

  // Adding the same source with the same finder again does nothing; another finder analyses it
  // again without fetching.
  EXPECT_TRUE(b->AddRemoteSource(ctx, Remote("git::https://host.test/root.git"), main).empty());
  auto other = std::make_shared<ScriptFinder>("other");
  // comp.tgz was analysed by main already, but the finder is part of the pair, so other runs once
  // on the installed directory.
  EXPECT_EQ(Details(b->AddRemoteSource(ctx, Remote("https://host.test/comp.tgz"), other)), "");
  EXPECT_EQ(*other->analysed, 1);
  EXPECT_EQ(fetcher_->calls["https https://host.test/comp.tgz"], 1);

  Result<Bundle> bundle = b->Close();
  ASSERT_TRUE(bundle.has_value()) << bundle.error().Message();

  // Each package directory is named by the digest that coreutils compute; no temporary
  // directory is left behind; identical contents share one directory.
  std::map<std::string, std::string> dirs;
  for (const auto& e : fs::directory_iterator(out_ / "bundle")) {
    if (!e.is_directory()) continue;
    std::string name = e.path().filename();
    // A leftover .tmp- directory would fail here, since its name is no digest.
    EXPECT_EQ(CoreutilsDigest(e.path()), name);
    struct stat st {};
    lstat(e.path().c_str(), &st);
    // The mode that mkdtemp gave the temporary directory; the rename leaves it as it was.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Tells the directories apart by a marker file at the top level. net has its file deeper down
    // and is what remains.
    dirs[ReadFile(e.path() / "deps.txt").empty() && fs::exists(e.path() / "same.zv") ? "same"
         : fs::exists(e.path() / "main.zv")                                          ? "root"
         : fs::exists(e.path() / "comp.zv")                                          ? "comp"
                                            : "net"] = name;
  }
  // Five packages, four directories: twin and copy share one.
  ASSERT_EQ(dirs.size(), 4u);
  EXPECT_FALSE(fs::exists(out_ / "bundle/" + dirs["root"] + "/ignored"));
  EXPECT_TRUE(fs::is_symlink(out_ / "bundle/" + dirs["same"] + "/alias.zv"));

  std::string manifest = ReadFile(out_ / "bundle/zorvane-sources.json");
  // Packages are sorted by source address, and twin and copy name the same local directory.
  // Doubled braces are format escapes for single ones; the directory names are filled in because
  // they are digests. The deprecation has version 1.2.0+a with the reason and link of 1.2.0+b, the
  // first entry of equal precedence.
  EXPECT_EQ(manifest, fmt::format(R"({{
  "zorvane_source_bundle": 1,
  "packages": [
    {{
      "source": "git::https://host.test/net.git",
      "local": "{net}",
      "meta": {{
        "git_commit_id": "c0ffee",
        "git_commit_message": "Initial \u003ccommit\u003e"
      }}
    }},
    {{
      "source": "git::https://host.test/root.git",
      "local": "{root}",
      "meta": {{
        "git_commit_id": "c0ffee",
        "git_commit_message": "Initial \u003ccommit\u003e"
      }}
    }},
    {{
      "source": "git::https://host.test/twin.git",
      "local": "{same}",
      "meta": {{
        "git_commit_id": "c0ffee",
        "git_commit_message": "Initial \u003ccommit\u003e"
      }}
    }},
    {{
      "source": "https://host.test/comp.tgz",
      "local": "{comp}",
      "meta": {{}}
    }},
    {{
      "source": "https://host.test/copy.tgz",
      "local": "{same}",
      "meta": {{}}
    }}
  ],
  "registry": [
    {{
      "source": "reg.test/ns/net/cloud",
      "versions": {{
        "1.2.0+a": {{
          "source": "git::https://host.test/net.git//modules/net",
          "deprecation": {{
            "Version": "1.2.0+a",
            "Reason": "use \u003cv2\u003e \u0026 more",
            "Link": "https://docs.test/1.2.0+b"
          }}
        }}
      }}
    }}
  ],
  "components": [
    {{
      "source": "reg.test/ns/comp",
      "versions": {{
        "3.0.0": {{
          "source": "https://host.test/comp.tgz",
          "deprecation": null
        }}
      }}
    }}
  ]
}})",
                                  fmt::arg("net", dirs["net"]), fmt::arg("root", dirs["root"]),
                                  fmt::arg("same", dirs["same"]), fmt::arg("comp", dirs["comp"])));

  // The opened bundle answers the lookups that the build resolved.
  RegistrySource x = *sourceaddrs::ParseRegistrySource("reg.test/ns/net/cloud//x");
  // The sub-path x is joined to the registry's modules/net, although the fixture has no such
  // directory: the lookup returns a path without needing it to exist.
  EXPECT_EQ(*bundle->LocalPathForRegistrySource(x, V("1.2.0+a")),
            out_ / "bundle/" + dirs["net"] + "/modules/net/x");
  EXPECT_EQ(*bundle->LocalPathForRemoteSource(Remote("https://host.test/copy.tgz")),
            *bundle->LocalPathForRemoteSource(Remote("git::https://host.test/twin.git")));
  EXPECT_EQ(bundle->RegistryPackageVersionDeprecation(x.Package(), V("1.2.0+a"))->Reason,
            "use <v2> & more");
  // Two packages own this directory, and the expected answer is the one that comes last in the
  // manifest.
  Result<FinalSource> back = bundle->SourceForLocalPath(out_ / "bundle/" + dirs["same"] + "/a");
  EXPECT_EQ(sourceaddrs::String(*back), "https://host.test/copy.tgz//a");

  // A closed builder refuses further work with an error, not a stop.
  EXPECT_EQ(Details(b->AddRemoteSource(ctx, Remote("git::https://host.test/root.git"), main)),
            "E Source bundle builder is closed: AddRemoteSource was called on a source bundle "
            "builder that is already closed.\n");
  EXPECT_EQ(b->Close().error().Message(), "Close on already-closed sourcebundle.Builder");
}

// Each case makes the install fail in one way and expects a single error, no finder run and a
// closed builder.
TEST_F(BuilderTest, HostilePackagesCloseTheBuilder) {
  TempDir outside;
  WriteFile(outside / "secret", "secret");
  // make alters the fixture before the fetch. detail is compared as a prefix, because the
  // dangling-link message goes on with text not spelled out here.
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string detail;
  };
  const std::string pre = "Error installing git::https://host.test/p.git: ";
  for (const Case& c : std::initializer_list<Case>{
           {"link out",
            [&](const std::string& d) { fs::create_symlink(outside / "secret", d + "/out"); },
            pre + "failed to prepare package directory: module package path \"out\" is symlink "
                  "traversing out of the package root."},
           {"dangling link",
            [](const std::string& d) { fs::create_symlink("missing", d + "/dangling"); },
            pre + "failed to prepare package directory: failed to get real path for sub-path "
                  "\"dangling\": "},
           {"named pipe", [](const std::string& d) { mkfifo((d + "/pipe").c_str(), 0600); },
            pre + "failed to prepare package directory: module package path \"pipe\" is not a "
                  "regular file or directory."},
           {"link to a directory",
            [](const std::string& d) {
              // The link stays inside the package and passes the walk; the error comes from
              // HashDir, which will not read a directory as a file.
              fs::create_directories(d + "/sub");
              fs::create_symlink("sub", d + "/dirlink");
            },
            pre + "failed to calculate package checksum: read dirlink: is a directory."},
           {"missing repository", [](const std::string&) {},
            "Error installing git::https://host.test/none.git: failed to fetch package: no such "
            "repository."},
       }) {
    SCOPED_TRACE(c.name);
    // Cleared so that a case does not inherit the altered fixture or the bundle of the one before.
    fs::remove_all(out_ / "bundle");
    fs::remove_all(fixtures_ / "p");
    std::string p = Fixture("git https://host.test/p.git", "p");
    WriteFile(p + "/main.zv", "x");
    c.make(p);
    auto b = New();
    auto finder = std::make_shared<ScriptFinder>("main");
    // The none.git address has no entry in trees, so the fetcher itself fails.
    std::string url = c.name == "missing repository" ? "git::https://host.test/none.git"
                                                     : "git::https://host.test/p.git";
    Diagnostics diags = b->AddRemoteSource(Background(), Remote(url), finder);
    ASSERT_EQ(diags.size(), 1u);
    EXPECT_TRUE(diags.HasErrors());
    EXPECT_EQ(diags[0]->Description().Summary, "Cannot install source package");
    EXPECT_THAT(diags[0]->Description().Detail, StartsWith(c.detail));
    EXPECT_EQ(diags[0]->Source().Subject, nullptr);
    EXPECT_EQ(*finder->analysed, 0);
    EXPECT_THAT(
        Details(b->AddRegistrySource(Background(), *sourceaddrs::ParseRegistrySource("ns/a/b"),
                                     semver::Set::All(), finder)),
        StartsWith("E Source bundle builder is closed: AddRegistrySource was called"));
    EXPECT_FALSE(b->Close().has_value());
  }
}

TEST_F(BuilderTest, ResolutionProblemsBecomeDiagnostics) {
  std::string root = Fixture("git https://host.test/root.git", "root");
  // The local path climbs above the package root, the second line allows versions but none above
  // 0.0.0, the third names an unknown package, and the fourth asks for more than the 1.0.0 on
  // offer.
  WriteFile(root + "/deps.txt",
            "local ../up\n"
            "registry reg.test/ns/zero/cloud >= 0.0.0-a\n"
            "registry reg.test/ns/gone/cloud\n"
            "component reg.test/ns/comp > 5\n"
            "error main.zv\n");
  // Both versions are caught by the zero rule, whatever the constraint admits.
  registry_->versions["reg.test/ns/zero/cloud"] = {"0.0.0", "0.0.0-beta"};
  registry_->versions["reg.test/ns/comp"] = {"1.0.0"};
  std::vector<std::string> log;
  auto b = New();
  Diagnostics diags = b->AddRemoteSource(RecordingTracer(log).OnContext(Background()),
                                         Remote("git::https://host.test/root.git"),
                                         std::make_shared<ScriptFinder>("main"));
  // The relative path error comes first because its callback fires while the finder runs, ahead of
  // the diagnostics the finder returns. gone precedes zero since the registry queue is worked from
  // its end, and components follow modules.
  EXPECT_EQ(
      Details(diags),
      "E Invalid relative source address: Invalid relative path from "
      "git::https://host.test/root.git: invalid traversal from git::https://host.test/root.git: "
      "relative path ../up traverses up too many levels "
      "from source path .\n"
      "E Finder note: About main.zv.\n"
      "E Cannot resolve module registry package: Error resolving module registry source "
      "reg.test/ns/gone/cloud: failed to query available versions for "
      "reg.test/ns/gone/cloud: registry said 404.\n"
      "E Cannot resolve module registry package: Error resolving module registry source "
      "reg.test/ns/zero/cloud: no available version of reg.test/ns/zero/cloud matches the "
      "specified version constraint.\n"
      "E Cannot resolve component registry package: Error resolving component registry "
      "source reg.test/ns/comp: no available version of reg.test/ns/comp matches the given "
      "constraints.\n");
  EXPECT_THAT(log,
              ::testing::Contains("versions failure reg.test/ns/gone/cloud: registry said 404"));
  EXPECT_FALSE(b->Close().has_value());
}

// Six threads add one package each through a shared finder; which thread does the work for which
// source is left open.
TEST_F(BuilderTest, AddCallsFromSeveralThreadsAreSerialised) {
  std::vector<std::string> urls;
  for (int i = 0; i < 6; ++i) {
    std::string url = fmt::format("https://host.test/p{}.tgz", i);
    // i % 3 gives contents 0, 1, 2, 0, 1, 2, so six packages have three distinct contents.
    WriteFile(Fixture("https " + url, fmt::format("p{}", i)) + "/f.zv", fmt::format("{}", i % 3));
    urls.push_back(url);
  }
  auto b = New();
  auto finder = std::make_shared<ScriptFinder>("main");
  {
    // The inner block makes the jthread destructors join before the counter is read and the
    // builder closed.
    std::vector<std::jthread> threads;
    for (const std::string& url : urls) {
      // url is copied into the thread. No diagnostics may come back, whether the thread resolves
      // its own source or finds that another has done so.
      threads.emplace_back(
          [&, url] { EXPECT_TRUE(b->AddRemoteSource(Background(), Remote(url), finder).empty()); });
    }
  }
  EXPECT_EQ(*finder->analysed, 6);
  Result<Bundle> bundle = b->Close();
  ASSERT_TRUE(bundle.has_value());
  EXPECT_EQ(bundle->RemotePackages().size(), 6u);
  std::set<std::string> dirs;
  for (const std::string& url : urls) dirs.insert(*bundle->LocalPathForRemoteSource(Remote(url)));
  EXPECT_EQ(dirs.size(), 3u);  // three distinct contents
}

TEST(SelectVersion, NewestAllowedWithTiesAndZeroRule) {
  struct Case {
    std::vector<std::string> list;
    std::string constraint, want;
  };
  // The build metadata pairs show that the later entry wins a tie. 0.0.0 and 0.0.0-rc1 stay out
  // despite the constraint >= 0.0.0-rc1, while 0.0.1-rc1 is above zero and passes. 2.0.0-beta
  // loses to 1.0.0 under an empty constraint and wins once the constraint names it.
  for (const Case& c : std::initializer_list<Case>{
           {{"1.0.0", "2.0.0", "1.5.0", "2.0.0"}, "", "2.0.0"},
           {{"2.0.0", "1.5.0", "1.0.0"}, "~> 1.0", "1.5.0"},
           {{"1.0.0+a", "1.0.0+b"}, "", "1.0.0+b"},
           {{"1.0.0+b", "1.0.0+a"}, "", "1.0.0+a"},
           {{"0.0.0", "0.0.0-rc1"}, ">= 0.0.0-rc1", ""},
           {{"0.0.1-rc1", "0.0.0"}, "0.0.1-rc1", "0.0.1-rc1"},
           {{"2.0.0-beta", "1.0.0"}, "", "1.0.0"},
           {{"2.0.0-beta", "1.0.0"}, ">= 2.0.0-beta", "2.0.0-beta"},
           {{}, "", ""},
           {{"1.0.0"}, "> 1", ""},
       }) {
    SCOPED_TRACE(c.constraint + " " + fmt::format("{}", fmt::join(c.list, ",")));
    VersionList list;
    for (const auto& v : c.list) list.push_back(V(v));
    // Keeps versions of equal precedence in their listed order, which the tie cases need.
    semver::Sort(list);
    std::optional<semver::Version> got =
        SelectVersion(list, *semver::ParseConstraints(c.constraint));
    EXPECT_EQ(got ? got->String() : "", c.want);
  }
}

TEST(BuilderClose, WithoutSourcesWritesOnlyTheFormatVersion) {
  TempDir dir;
  // Null fetcher and registry are enough, because neither is called unless a source is added.
  auto b = NewBuilder(dir.path(), nullptr, nullptr);
  ASSERT_TRUE(b.has_value());
  Result<Bundle> bundle = (*b)->Close();
  ASSERT_TRUE(bundle.has_value()) << bundle.error().Message();
  // Empty package, registry and component lists are left out of the JSON, and the file has no
  // final newline.
  EXPECT_EQ(ReadFile(dir / "zorvane-sources.json"), "{\n  \"zorvane_source_bundle\": 1\n}");
  EXPECT_TRUE(bundle->RemotePackages().empty());
}

}  // namespace
}  // namespace zvk::sourcebundle
