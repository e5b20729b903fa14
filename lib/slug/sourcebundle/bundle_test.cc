/*
 * Writes a small bundle to a temporary directory and checks what the opened Bundle answers about
 * it. The fixture lays down a manifest and two package directories, and its tests open them
 * through OpenDir. Answers turns the lookups into one text, which serves both as a golden listing
 * and as the means to compare a bundle with its extracted archive. Further tables cover the way
 * back from local paths to addresses and the manifests that must be refused. The archive tests run
 * the system's tar and gzip on the output, so the format is also judged by tools outside the
 * library.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/slug/slug.h"
#include "lib/slug/slug_test_util.h"
#include "lib/slug/sourcebundle/sourcebundle.h"
#include "lib/slug/sourcebundle/sourcebundle_test_util.h"

namespace zvk::sourcebundle {
namespace {

using slug::slugtest::ReadFile;
using slug::slugtest::RunCmd;
using slug::slugtest::ShellQuote;
using slug::slugtest::TempDir;
using slug::slugtest::WriteFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using bundletest::Remote;
using bundletest::V;

constexpr std::string_view kDirA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view kDirB = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

// Member names in odd case, a repeated member and unknown members: the reader takes them all.
const std::string kManifest = fmt::format(R"({{
  "ZORVANE_SOURCE_BUNDLE": 7,
  "zorvane_source_bundle": 1,
  "unknown": {{"deep": [1, 2]}},
  "Packages": [
    {{"source": "git::https://host.test/a.git", "local": "{0}",
      "meta": {{"git_commit_id": "abc123", "git_commit_message": "first"}}}},
    {{"source": "git::https://host.test/a-longer-name.git", "local": "{0}", "meta": {{}}}},
    {{"source": "https://host.test/b.tgz", "Local": "{1}",
      "meta": {{"git_commit_message": "no id"}}}}
  ],
  "registry": [
    {{"source": "reg.test/ns/net/cloud", "versions": {{
      "1.2.0+build": {{"source": "git::https://host.test/a.git//modules/net", "deprecation": null}},
      "1.0.0": {{"source": "https://host.test/b.tgz",
                 "deprecation": {{"Version": "1.0.0", "Reason": "old", "Link": "https://l.test"}}}}
    }}}}
  ],
  "components": [
    {{"source": "reg.test/ns/comp", "versions": {{
      "2.0.0": {{"source": "git::https://host.test/a.git//comp", "deprecation": null}}
    }}}}
  ]
}})",
                                          kDirA, kDirB);

// Gives each test its own directory holding the manifest and one file in each package directory. A
// test may add files or links before it calls Open.
class BundleTest : public ::testing::Test {
 protected:
  // The files lie at paths that the lookups below name, such as modules/net, but the lookups also
  // name paths that are not written here.
  void SetUp() override {
    WriteFile(dir_ / "zorvane-sources.json", kManifest);
    WriteFile(dir_ / std::string(kDirA) + "/modules/net/main.zv", "a");
    WriteFile(dir_ / std::string(kDirB) + "/b.zv", "b");
  }
  // The failure message is streamed only when the expectation fails, so error() is not asked of a
  // result that holds a bundle.
  Bundle Open() {
    Result<Bundle> b = OpenDir(dir_.path());
    EXPECT_TRUE(b.has_value()) << b.error().Message();
    return *b;
  }
  TempDir dir_;
};

// Every lookup of the fixture's bundle, as one text, so that two opened bundles can be compared.
std::string Answers(const Bundle& b) {
  // The text is built in the order in which the bundle returns its packages and versions, so a
  // change of that order shows up as a difference too.
  std::string out;
  // Cuts the bundle's root off a path so that bundles in different directories give equal text:
  // with root /tmp/t1, the path /tmp/t1/AAA/x/y becomes /AAA/x/y. Errors keep their whole message
  // behind a prefix, so a failed lookup cannot pass for a path.
  auto add = [&](const Result<std::string>& r) {
    out += (r ? r->substr(b.RootDir().size()) : "error: " + r.error().Message()) + "\n";
  };
  for (const RemotePackage& p : b.RemotePackages()) {
    out += p.String();
    // A package without metadata prints its address alone. In the fixture that also holds for
    // b.tgz, whose manifest entry has a commit message but no commit id.
    if (auto m = b.RemotePackageMeta(p))
      out += " " + m->GitCommitID() + " " + m->GitCommitMessage();
    out += "\n";
    // The fixture has no file x/y, yet a path is expected: the lookup maps an address to a place
    // and does not ask whether something is there.
    add(b.LocalPathForRemoteSource(p.SourceAddr("x/y")));
  }
  for (const ModulePackage& p : b.RegistryPackages()) {
    // The added sub-path shows how two sub-paths combine. Version 1.2.0+build points at
    // a.git//modules/net, so asking for //sub must give modules/net/sub inside that package's
    // directory.
    RegistrySource src = *sourceaddrs::ParseRegistrySource(p.String() + "//sub");
    for (const semver::Version& v : b.RegistryPackageVersions(p)) {
      // The lookup returns a pair: the address, and a flag that tells whether the version is
      // known. The flag can be ignored here because v comes from the bundle's own list.
      out += p.String() + " " + v.String() + " " + b.RegistryPackageSourceAddr(p, v).first.String();
      if (auto d = b.RegistryPackageVersionDeprecation(p, v)) out += " deprecated " + d->Reason;
      out += "\n";
      add(b.LocalPathForRegistrySource(src, v));
    }
  }
  for (const ComponentPackage& p : b.ComponentPackages()) {
    // No sub-path is asked for here, so the expected path is the one named by the version's own
    // source address, such as /comp.
    ComponentSource src = *sourceaddrs::ParseComponentSource(p.String());
    for (const semver::Version& v : b.ComponentPackageVersions(p)) {
      out += p.String() + " " + v.String() + " " +
             b.ComponentPackageSourceAddr(p, v).first.String() + "\n";
      // The component lookup takes a final source, so the version is bound to the source first,
      // unlike the registry lookup above, which takes the version as a second argument.
      add(b.LocalPathForFinalComponentSource(src.Versioned(v)));
    }
  }
  return out;
}

TEST_F(BundleTest, OpensAndAnswersLookups) {
  Bundle b = Open();
  EXPECT_EQ(Answers(b), fmt::format(R"(git::https://host.test/a-longer-name.git
/{0}/x/y
git::https://host.test/a.git abc123 first
/{0}/x/y
https://host.test/b.tgz
/{1}/x/y
reg.test/ns/net/cloud 1.0.0 https://host.test/b.tgz deprecated old
/{1}/sub
reg.test/ns/net/cloud 1.2.0+build git::https://host.test/a.git//modules/net
/{0}/modules/net/sub
reg.test/ns/comp 2.0.0 git::https://host.test/a.git//comp
/{0}/comp
)",
                                    kDirA, kDirB));
  // The checksum covers the raw bytes of the manifest file and is written in hexadecimal after
  // "h1:". The expected value comes from sha256sum: cut keeps the 64 digits and tr drops the
  // newline, which would otherwise break the comparison.
  EXPECT_EQ(b.ChecksumV1(),
            "h1:" + RunCmd("sha256sum " + ShellQuote(dir_ / "zorvane-sources.json") +
                           " | cut -c1-64 | tr -d '\\n'")
                        .out);

  ModulePackage net = *sourceaddrs::ParseRegistryPackage("reg.test/ns/net/cloud");
  RegistrySource src = *sourceaddrs::ParseRegistrySource("reg.test/ns/net/cloud");
  RegistrySource other = *sourceaddrs::ParseRegistrySource("reg.test/ns/other/cloud");
  struct Case {
    Result<std::string> got;
    std::string want;
  };
  // Successful paths and error messages share one column, since a case is right only if the whole
  // string matches. An unknown version of a known package names the version in its message, while
  // an unknown package is reported without one. A local source comes back as it was written.
  for (const Case& c : std::initializer_list<Case>{
           // The exact version is looked up: 1.2.0 is not 1.2.0+build.
           {b.LocalPathForRegistrySource(src, V("1.2.0")),
            "source bundle does not include reg.test/ns/net/cloud v1.2.0"},
           {b.LocalPathForRegistrySource(other, V("1.0.0")),
            "source bundle does not include reg.test/ns/other/cloud"},
           {b.LocalPathForRemoteSource(Remote("git::https://host.test/c.git")),
            "source bundle does not include git::https://host.test/c.git"},
           {b.LocalPathForSource(*sourceaddrs::ParseLocalSource("./modules/x")), "./modules/x"},
           {b.LocalPathForSource(src.Versioned(V("1.2.0+build"))),
            dir_ / std::string(kDirA) + "/modules/net"},
       }) {
    EXPECT_EQ(c.got ? *c.got : c.got.error().Message(), c.want);
  }
  // An unknown version is reported through the flag of the pair. A deprecation given as null in
  // the manifest reads as no deprecation at all.
  EXPECT_FALSE(b.RegistryPackageSourceAddr(net, V("9.0.0")).second);
  EXPECT_EQ(b.RegistryPackageVersionDeprecation(net, V("1.2.0+build")), nullptr);
}

// Checks the reverse mapping, from a path on disk to a remote address. The path need not exist:
// modules/../x is reduced to x, which the fixture does not contain. The bundle's root and an
// unlisted directory beneath it belong to no package and are refused.
TEST_F(BundleTest, MapsLocalPathsBackToRemoteSources) {
  Bundle b = Open();
  std::string a = dir_ / std::string(kDirA);
  struct Case {
    std::string path, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           // Two packages share the directory: the shorter address wins.
           {a, "git::https://host.test/a.git"},
           {a + "/modules/net/main.zv", "git::https://host.test/a.git//modules/net/main.zv"},
           {a + "/modules/../x", "git::https://host.test/a.git//x"},
           {dir_ / std::string(kDirB) + "/b.zv", "https://host.test/b.tgz//b.zv"},
           {dir_.path(),
            "error: path \"" + dir_.path() + "\" does not belong to the source bundle"},
           {dir_ / "elsewhere/x",
            "error: path \"" + dir_.path() + "/elsewhere/x\" does not belong to the source bundle"},
           {"/", "error: path \"/\" does not belong to the source bundle"},
       }) {
    // Names the path in a failure message, as the table's cases all run through the same
    // expectation.
    SCOPED_TRACE(c.path);
    Result<FinalSource> got = b.SourceForLocalPath(c.path);
    EXPECT_EQ(got ? sourceaddrs::String(*got) : "error: " + got.error().Message(), c.want);
  }
}

TEST(OpenDir, RefusesBadManifests) {
  // The fragment holds a valid source, so the cases built with it differ only in their "local"
  // value, and that value must be what is refused.
  const std::string pkg = R"("source": "git::https://host.test/a.git")";
  struct Case {
    std::string manifest, want;
  };
  // Wanted texts are prefixes. Those that end in a colon and a space leave open the detail that
  // follows. A manifest without a version member is reported as version 0. The directory name must
  // be one plain path element, so the empty name, ".", ".." and "a/b" are each refused.
  for (
      const Case& c : std::initializer_list<Case>{
          {R"({"zorvane_source_bundle": 2})", "invalid manifest: unsupported format version 2"},
          {R"({"packages": []})", "invalid manifest: unsupported format version 0"},
          {"[1]", "invalid manifest: "},
          {"{", "invalid manifest: "},
          {std::string(100, '[') + std::string(100, ']'), "invalid manifest: "},
          {R"({"zorvane_source_bundle": -1})", "invalid manifest: "},
          {R"({"zorvane_source_bundle": 1, "packages": [{)" + pkg + R"(, "local": ""}]})",
           R"(invalid package directory name "")"},
          {R"({"zorvane_source_bundle": 1, "packages": [{)" + pkg + R"(, "local": "."}]})",
           R"(invalid package directory name ".")"},
          {R"({"zorvane_source_bundle": 1, "packages": [{)" + pkg + R"(, "local": ".."}]})",
           R"(invalid package directory name "..")"},
          {R"({"zorvane_source_bundle": 1, "packages": [{)" + pkg + R"(, "local": "a/b"}]})",
           R"(invalid package directory name "a/b")"},
          {R"({"zorvane_source_bundle": 1, "packages": [{"source": "git::https://host.test/a.git//sub", "local": "x"}]})",
           R"(invalid remote package address "git::https://host.test/a.git//sub": )"},
          {R"({"zorvane_source_bundle": 1, "registry": [{"source": "ns/a/b", "versions": {"latest": {}}}]})",
           R"(invalid registry package version "latest": )"},
          {R"({"zorvane_source_bundle": 1, "registry": [{"source": "ns/a/b", "versions": {"1.0.0": {"source": "./x"}}}]})",
           R"(invalid registry package source address "./x": )"},
          {R"({"zorvane_source_bundle": 1, "registry": [{"source": "not a package"}]})",
           R"(invalid registry package address "not a package": )"},
          {R"({"zorvane_source_bundle": 1, "components": [{"source": "ns/c", "versions": {"v1": {}}}]})",
           R"(invalid component package version "v1": )"},
      }) {
    SCOPED_TRACE(c.manifest);
    TempDir dir;
    WriteFile(dir / "zorvane-sources.json", c.manifest);
    Result<Bundle> b = OpenDir(dir.path());
    // This must stop the test on failure, because the next line reads the error, which a
    // successful result does not have.
    ASSERT_FALSE(b.has_value());
    EXPECT_THAT(b.error().Message(), StartsWith(c.want));
  }
  // A directory without a manifest is an error and not an empty bundle.
  TempDir empty;
  EXPECT_THAT(OpenDir(empty.path()).error().Message(), StartsWith("cannot read manifest: "));
}

// Writes the bundle to an archive, extracts it into another directory and expects the same
// answers. The link is relative and stays inside its package, so it has to be kept as a link.
TEST_F(BundleTest, ArchiveRoundTrip) {
  ASSERT_EQ(symlink("main.zv", (dir_ / std::string(kDirA) + "/modules/net/link.zv").c_str()), 0);
  Bundle b = Open();
  TempDir out;
  std::string archive = out / "bundle.tar.gz";
  {
    // The descriptor is closed before the ASSERT, which returns from the test on failure and would
    // otherwise leave it open. The archive is read again only after that.
    int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    slug::FdWriter w(fd);
    Result<void> ok = b.WriteArchive(w);
    ::close(fd);
    ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  }
  // With -v, tar prints a link as "name -> target", which shows that the link was stored as such
  // and not replaced by the file's content.
  auto listing = RunCmd("tar -tzvf " + ShellQuote(archive));
  ASSERT_EQ(listing.status, 0) << listing.out;
  EXPECT_THAT(listing.out, HasSubstr("zorvane-sources.json"));
  EXPECT_THAT(listing.out, HasSubstr(std::string(kDirA) + "/modules/net/link.zv -> main.zv"));

  TempDir target;
  int fd = ::open(archive.c_str(), O_RDONLY);
  slug::FdReader r(fd);
  Result<Bundle> extracted = ExtractArchive(r, target.path());
  ::close(fd);
  ASSERT_TRUE(extracted.has_value()) << extracted.error().Message();
  // The two bundles have different roots; the comparison works because Answers removes them. An
  // equal checksum then shows that the manifest came through byte for byte.
  EXPECT_EQ(Answers(*extracted), Answers(b));
  EXPECT_EQ(extracted->ChecksumV1(), b.ChecksumV1());
}

// A link from a package to a file outside the bundle must make WriteArchive fail, and the part
// already written must not contain that file's content.
TEST_F(BundleTest, ArchiveRefusesLinksLeadingOutside) {
  TempDir elsewhere;
  const std::string secret = "secret-bytes-0f9e8d7c";
  WriteFile(elsewhere / "secret.txt", secret);
  ASSERT_EQ(
      symlink((elsewhere / "secret.txt").c_str(), (dir_ / std::string(kDirB) + "/leak").c_str()),
      0);
  Bundle b = Open();
  slug::StringWriter w;
  Result<void> ok = b.WriteArchive(w);
  ASSERT_FALSE(ok.has_value());
  // As gives a null pointer when the error is of another type, so this checks the kind of failure
  // and not just that there was one.
  EXPECT_NE(ok.error().As<slug::IllegalSlugError>(), nullptr) << ok.error().Message();
  // Whatever was written before the failure holds nothing of the outside file.
  EXPECT_EQ(w.out.find(secret), std::string::npos);
  // The output is compressed, so a search of the raw bytes could miss the text. It is unpacked as
  // well and searched again.
  WriteFile(elsewhere / "partial.gz", w.out);
  // The stream may end early because writing failed. The exit status is therefore not checked and
  // the complaints of gzip are dropped; whatever it could unpack is searched.
  auto plain = RunCmd("gzip -dc " + ShellQuote(elsewhere / "partial.gz") + " 2>/dev/null");
  EXPECT_EQ(plain.out.find(secret), std::string::npos);
}

}  // namespace
}  // namespace zvk::sourcebundle
