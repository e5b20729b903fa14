// CLI selection and installation against real zips (built here with python3's zipfile), a
// loopback HTTP server and the stand-in CLI packaged as "zorvane".
#include "core/components/stacks/cli_install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "buildsettings/buildsettings.h"
#include "core/components/stacks/framework.h"
#include "core/components/stacks/zvcorerpc/run.h"
#include "internal/downloader/downloader.h"
#include "test/fakes/corerpc/corerpc.h"
#include "test/fakes/fake_cli.h"
#include "test/fakes/http_server.h"
#include "test/fakes/scoped_env.h"

namespace zvk::stacks {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Taken from the code under test, so the packages below belong to whichever platform the tests are
// built for.
const std::string kPlatform = zorvanePlatformKey();
// 64 digits, the length of a SHA-256 in hexadecimal; decoded, it is 32 bytes of 0xaa.
const std::string kDigest(64, 'a');

// A file that cannot be opened reads as an empty string, so a match with non-empty contents also
// proves that the file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Hashes with OpenSSL directly, so the expected digest does not come from the code under test.
std::string Sha256Hex(const std::string& data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned char b : md) out += fmt::format("{:02x}", b);
  return out;
}

// Writes a zip of `entries`: {"name", "data" or "file" (a path whose bytes to store), "mode",
// "symlink": true for a link entry}. Entries are stored in the given order, duplicates kept.
void MakeZip(const std::string& path, const nlohmann::json& entries) {
  // A zip keeps the Unix file type and permissions in the upper 16 bits of external_attr. JSON has
  // no octal numbers, so a mode of 0755 travels as 493 and is the same value again in Python. The
  // warning filter is for duplicate names, which zipfile stores but complains about.
  const std::string script = R"(
import json, stat, sys, zipfile, warnings
warnings.simplefilter("ignore")
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    for e in json.load(open(sys.argv[2])):
        info = zipfile.ZipInfo(e["name"])
        kind = stat.S_IFLNK if e.get("symlink") else stat.S_IFREG
        info.external_attr = (kind | e.get("mode", 0o644)) << 16
        data = open(e["file"], "rb").read() if "file" in e else e.get("data", "").encode()
        z.writestr(info, data)
)";
  const std::string spec = path + ".json";
  // The unnamed streams are destroyed at the end of their statements, which flushes both files
  // before python3 reads them.
  std::ofstream(spec) << entries.dump();
  std::ofstream(path + ".py") << script;
  // The shell splits this text, so `path` must not contain spaces or special characters.
  const std::string cmd = "python3 " + path + ".py " + path + " " + spec;
  // A failure here returns from this function alone, and the calling test goes on.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Entries are judged one at a time: of the eight, three stay and five are dropped without failing
// the list.
TEST(CLICatalogue, DecodesEntriesAndDropsBadOnes) {
  const std::string hash = "zh:" + kDigest;
  auto entry = [&](std::string version, nlohmann::json package) {
    return nlohmann::json{{"version", version}, {"packages", {{kPlatform, package}}}};
  };
  // The dropped ones have, in order, no "zh:" digest, two of them, an ftp URL, a number as URL
  // and, at the end, no object at all. 2.0.0 stays without a URL because its package is for
  // another platform, and 2.1.0 stays because member names match in any letter case.
  const nlohmann::json catalogue = {
      {"versions",
       {entry("1.0.0", {{"url", "https://example.test/1.zip"}, {"checksums", {"h1:x", hash}}}),
        entry("1.1.0", {{"url", "https://example.test/2.zip"}, {"checksums", {"h1:only"}}}),
        entry("1.2.0", {{"url", "https://example.test/3.zip"}, {"checksums", {hash, hash}}}),
        entry("1.3.0", {{"url", "ftp://example.test/4.zip"}, {"checksums", {hash}}}),
        entry("1.4.0", {{"url", 7}, {"checksums", {hash}}}),
        {{"version", "2.0.0"},
         {"packages", {{"other_platform", {{"url", "https://example.test/x"}}}}}},
        {{"VERSION", "2.1.0"},
         {"Packages",
          {{kPlatform, {{"URL", "http://example.test/5.zip"}, {"CheckSums", {hash}}}}}}},
        "not an object"}}};
  auto got = decodeRawAvailableZVCLIVersions(catalogue);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  std::vector<std::string> keys;
  // The map iterates in key order, so the expected list is sorted whatever the order in the JSON.
  for (const auto& [k, v] : *got) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("1.0.0", "2.0.0", "2.1.0"));
  EXPECT_EQ(got->at("1.0.0").PackageURL->String(), "https://example.test/1.zip");
  ASSERT_EQ(got->at("1.0.0").ZipChecksums.size(), 1u);
  // Two digits 'a' make 10 << 4 | 10 = 170, which is 0xaa.
  EXPECT_EQ(got->at("1.0.0").ZipChecksums[0][0], 0xaa);
  EXPECT_FALSE(got->at("2.0.0").PackageURL.has_value());
  EXPECT_TRUE(got->at("2.1.0").PackageURL.has_value());

  // An object without the member, a member of the wrong type and a top-level array share one
  // message, because an array is treated as lacking the property.
  for (const nlohmann::json& bad :
       {nlohmann::json::object(), nlohmann::json{{"versions", "1.0.0"}}, nlohmann::json::array()}) {
    EXPECT_EQ(decodeRawAvailableZVCLIVersions(bad).error().Message(),
              "versions property is required and must be an array of version objects");
  }
}

// Calls the decoder of a single entry, because the list decoder throws these errors away.
TEST(CLICatalogue, EntryErrors) {
  struct Case {
    nlohmann::json package;
    std::string error;
  };
  // The checksum cases sit around the length check: "abcd" gives 4 / 2 = 2 and fails it, 65 digits
  // give 65 / 2 = 32 and fail later as odd, and 63 digits plus "g" have the right length but a bad
  // last character.
  for (const Case& c : std::initializer_list<Case>{
           {{{"url", "https://x.test/z"}, {"checksums", {"h1:a"}}},
            "given Zorvane CLI package has no supported checksum formats"},
           {{{"url", "https://x.test/z"}, {"checksums", {"zh:" + kDigest, "zh:" + kDigest}}},
            "too many zh checksums; each package must have at most one"},
           {{{"url", "https://x.test/z"}, {"checksums", {"zh:abcd"}}},
            "invalid zh checksum \"zh:abcd\": must be a hex-encoded SHA256 hash"},
           {{{"url", "https://x.test/z"}, {"checksums", {"zh:" + kDigest + "a"}}},
            "invalid zh checksum \"zh:" + kDigest + "a\": odd length hex string"},
           {{{"url", "https://x.test/z"}, {"checksums", {"zh:" + std::string(63, 'a') + "g"}}},
            "invalid zh checksum \"zh:" + std::string(63, 'a') +
                "g\": invalid hexadecimal byte: U+0067 \"g\""},
           {{{"url", "file:///etc/passwd"}, {"checksums", {"zh:" + kDigest}}},
            "invalid URL string \"file:///etc/passwd\": must be an HTTP or HTTPS URL"},
       }) {
    SCOPED_TRACE(c.package.dump());
    auto got = decodeRawAvailableZVCLIVersion(
        {{"version", "1.0.0"}, {"packages", {{kPlatform, c.package}}}});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
  }
  // Beyond its text, the error must stay recognisable by identity, so that callers need not
  // compare messages.
  EXPECT_TRUE(
      decodeRawAvailableZVCLIVersion(
          {{"version", "1.0.0"},
           {"packages", {{kPlatform, {{"url", "https://x.test/z"}, {"checksums", {"h1:a"}}}}}}})
          .error()
          .Is(errZorvaneCLIPackageUnverifyable));
}

TEST(CLICatalogue, SelectedPackage) {
  const nlohmann::json install = {
      {"version", "1.2.3"},
      {"packages", {{kPlatform, {{"url", "https://x.test/z"}, {"checksums", {"zh:" + kDigest}}}}}}};
  // The two versions differ in build metadata, and decoding accepts that;
  // installZorvaneCLISelected compares them later.
  auto ok = decodeSelectedZorvaneCLIPackage({{"version", "1.2.3+build.7"}, {"install", install}});
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->version.Metadata, "build.7");
  EXPECT_EQ(ok->install.ClaimedVersion, "1.2.3");

  auto bare = decodeSelectedZorvaneCLIPackage({{"version", "1.2.3"}});
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->install.ClaimedVersion, "");
  EXPECT_FALSE(bare->install.PackageURL.has_value());

  EXPECT_EQ(decodeSelectedZorvaneCLIPackage("x").error().Message(), "must be a JSON object");
  EXPECT_EQ(decodeSelectedZorvaneCLIPackage({{"version", 1}}).error().Message(),
            "version property is required and must be a JSON string");
  // Just the start is compared, as the rest is the version parser's own wording.
  EXPECT_THAT(decodeSelectedZorvaneCLIPackage({{"version", "v1"}}).error().Message(),
              ::testing::StartsWith("invalid version \"v1\": "));
  // The missing digest that would drop a catalogue entry fails the whole record here, with the
  // entry's error kept in the text.
  EXPECT_EQ(decodeSelectedZorvaneCLIPackage(
                {{"version", "1.0.0"},
                 {"install", {{"packages", {{kPlatform, {{"url", "https://x.test/z"}}}}}}}})
                .error()
                .Message(),
            "invalid 'install' value: given Zorvane CLI package has no supported checksum formats");
}

// Runs the selection against a temporary directory in place of an opened source bundle, so a test
// controls the outcome by what it writes below dir_.
class VersionFileTest : public ::testing::Test {
 protected:
  // The bundle's packages live under dir_; the configuration at ".../stack.git//deploy".
  Result<std::string> Select(const availableZVCLIVersions& catalogue) {
    auto cfg = sourceaddrs::ParseSource("git::https://example.test/stack.git//deploy");
    EXPECT_TRUE(cfg.has_value());
    // Strips the package part of the address and maps the rest below dir_, so
    // "deploy/.zorvane-version" is the same path on disk. An address from elsewhere gives an error
    // and no made-up path.
    const sourceLocalPathFinder finder = [&](const sourceaddrs::Source& s) -> Result<std::string> {
      const std::string text = sourceaddrs::String(s);
      const std::string prefix = "git::https://example.test/stack.git//";
      if (!text.starts_with(prefix)) return Fail("not in bundle: " + text);
      return dir_.path() + "/" + text.substr(prefix.size());
    };
    return findSelectedZorvaneCLIVersion(Background(), {}, finder, *cfg, catalogue);
  }
  fakes::TempDir dir_;
  // The address that messages and typed errors must carry in place of the local path.
  const std::string file_ = "git::https://example.test/stack.git//deploy/.zorvane-version";
};

TEST_F(VersionFileTest, SelectsTheLiteralVersion) {
  availableZVCLIVersions catalogue;
  // Selection looks at PackageURL and leaves the digest alone, so its content does not matter
  // here.
  catalogue["1.9.0"] = {"1.9.0", *url::Parse("https://x.test/z"), {{}}};
  catalogue["2.0.0"] = {"2.0.0", std::nullopt, {}};

  fs::create_directories(dir_.path() + "/deploy");
  // The leading spaces and the blank line are trimmed, so one line remains.
  dir_.Write("deploy/.zorvane-version", "  1.9.0\n   \n");
  auto got = Select(catalogue);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "1.9.0");

  struct Case {
    std::string content, error;
  };
  // The first case still has two lines after trimming. The next two show that neither a "v" prefix
  // nor a constraint is interpreted, and the last that a known version still needs a package for
  // this platform.
  for (const Case& c : std::initializer_list<Case>{
           {"1.9.0\n2.0.0\n",
            "invalid version file " + file_ +
                ": format of Zorvane CLI version selection file is wrong; must be a single line "
                "with a Zorvane version"},
           {"v1.9.0", "unsupported version selection in " + file_ +
                          ": selected Zorvane CLI version \"v1.9.0\" is not available"},
           {"~> 1.9", "unsupported version selection in " + file_ +
                          ": selected Zorvane CLI version \"~> 1.9\" is not available"},
           {"2.0.0\n", "unsupported version selection in " + file_ +
                           ": selected Zorvane CLI version \"2.0.0\" does not have a package for " +
                           kPlatform},
       }) {
    SCOPED_TRACE(c.content);
    dir_.Write("deploy/.zorvane-version", c.content);
    auto r = Select(catalogue);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
    // The failure kinds are separate types: the two-line file gives the first, and the other cases
    // give the second with the source address inside.
    const bool invalid = r.error().As<errInvalidZorvaneVersionFile>() != nullptr;
    const auto* sel = r.error().As<errZorvaneVersionFileSelection>();
    EXPECT_TRUE(invalid || sel != nullptr);
    if (sel) {
      EXPECT_EQ(sel->sourceFile, file_);
    }
  }
}

TEST_F(VersionFileTest, MissingFileOrDirectory) {
  const std::string quoted = "\"git::https://example.test/stack.git//deploy\"";
  // Nothing exists below dir_ yet, so the file's parent directory is missing as well and the
  // configuration itself is reported as absent.
  auto r = Select({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "opening " + file_ + ": deploy config " + quoted +
                                     " does not exist in its source package");
  ASSERT_NE(r.error().As<errOpeningZorvaneVersionFile>(), nullptr);

  // With the directory in place but empty, the same ENOENT from open leads to the other message.
  fs::create_directories(dir_.path() + "/deploy");
  EXPECT_EQ(Select({}).error().Message(), "opening " + file_ + ": deploy config " + quoted +
                                              " does not contain the version selection file");
}

// Unpacks freshly made zips into a directory below dir_, so a file that escapes by one level lands
// where the tests can look for it.
class ZipTest : public ::testing::Test {
 protected:
  // Extraction opens the destination and does not create it.
  void SetUp() override { fs::create_directories(dest_); }
  // The zip is written anew at the same path, so a test may extract several times, but dest_ keeps
  // the files of earlier calls.
  Result<void> Extract(const nlohmann::json& entries) {
    const std::string zip = dir_.path() + "/pkg.zip";
    MakeZip(zip, entries);
    return extractZorvaneCLIZip(Background(), {}, zip, dest_);
  }
  fakes::TempDir dir_;
  // Initialised from dir_, so it has to be declared after it.
  const std::string dest_ = dir_.path() + "/dest";
};

TEST_F(ZipTest, UnpacksTopLevelFilesAndSkipsPlugins) {
  // Both modes lose the bits of group and others: 0755 & 0700 = 0700 and 0640 & 0700 = 0600.
  auto r = Extract(nlohmann::json::array({{{"name", "zorvane"}, {"data", "#!bin"}, {"mode", 0755}},
                                          {{"name", "LICENSE"}, {"data", "text"}, {"mode", 0640}},
                                          {{"name", "plugins/"}},
                                          {{"name", "plugins/p1"}, {"data", "p"}}}));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(ReadFile(dest_ + "/zorvane"), "#!bin");
  struct stat st {};
  ASSERT_EQ(::stat((dest_ + "/zorvane").c_str(), &st), 0);
  // The kernel takes the umask off the requested mode, so the expectation does too. umask is read
  // by setting it, hence the second call that puts the old value back. With 022 the result is 0700
  // & ~022 = 0700.
  EXPECT_EQ(
      st.st_mode & 0777, 0700 & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());
  EXPECT_EQ(ReadFile(dest_ + "/LICENSE"), "text");
  EXPECT_FALSE(fs::exists(dest_ + "/plugins"));
}

TEST_F(ZipTest, RefusesHostileEntries) {
  const std::string traversal =
      "invalid filename, traversal with \"..\" outside of current directory";
  struct Case {
    nlohmann::json entries;
    std::string error;
  };
  // An empty error leaves the outcome open: "/etc/x" may be refused or land inside, and the checks
  // after the call apply either way.
  for (const Case& c : std::initializer_list<Case>{
           {nlohmann::json::array({{{"name", "../x"}, {"data", "evil"}}}),
            "failed validating file \"../x\": " + traversal},
           // A sibling whose name merely begins with the destination's name.
           {nlohmann::json::array({{{"name", "../dest-evil/x"}, {"data", "evil"}}}),
            "failed validating file \"../dest-evil/x\": " + traversal},
           {nlohmann::json::array({{{"name", "/etc/x"}, {"data", "evil"}}}), ""},
           {nlohmann::json::array(
                {{{"name", "a"}, {"data", "1"}}, {{"name", "a"}, {"data", "evil"}}}),
            "failed validating file \"a\": cannot extract file to path \"a\": file already exists"},
       }) {
    SCOPED_TRACE(c.entries.dump());
    // A file left by an earlier case would itself be refused, so every case starts from an empty
    // destination.
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    auto r = Extract(c.entries);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
    }
    // These are the places that the first two names point at, one level above dest_.
    EXPECT_FALSE(fs::exists(dir_.path() + "/x"));
    EXPECT_FALSE(fs::exists(dir_.path() + "/dest-evil"));
    // The duplicate fails on its second entry, after the first was written, and the first one's
    // content has to survive.
    if (fs::exists(dest_ + "/a")) {
      EXPECT_EQ(ReadFile(dest_ + "/a"), "1");
    }
  }
}

TEST_F(ZipTest, NeverWritesThroughWhatIsAlreadyThere) {
  // A link placed at an entry's path is neither followed nor replaced.
  const std::string outside = dir_.path() + "/outside";
  std::ofstream(outside) << "keep";
  // The link has a live target, so an extraction that followed it would change `outside`.
  fs::create_symlink(outside, dest_ + "/zorvane");
  auto r = Extract(nlohmann::json::array({{{"name", "zorvane"}, {"data", "evil"}}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "failed validating file \"zorvane\": cannot extract file to path \"zorvane\": file "
            "already exists");
  // The error alone would not show whether a write came first; the target's content does.
  EXPECT_EQ(ReadFile(outside), "keep");

  // A link entry becomes a plain file holding the link's text, never a link.
  fs::remove(dest_ + "/zorvane");
  ASSERT_TRUE(Extract(
      nlohmann::json::array({{{"name", "zorvane"}, {"data", outside}, {"symlink", true}}})));
  // symlink_status does not follow links, whereas a plain status query would also call a link to
  // `outside` a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest_ + "/zorvane")));
}

// A loopback server of one package zip, counting its requests.
class InstallTest : public ::testing::Test {
 protected:
  InstallTest() {
    auto c = retryhttp::NewClient();
    c->Logger = std::monostate{};
    // Without retries a failed request is not repeated, so hits_ counts downloads and failures
    // show at once.
    c->RetryMax = 0;
    downloader::SetClientForTesting(c);
  }
  // The client is set outside this object and would otherwise carry over into later tests.
  ~InstallTest() override { downloader::SetClientForTesting(nullptr); }

  // Serves a zip of `entries`; by default the stand-in CLI as "zorvane".
  void Package(const nlohmann::json& entries = nlohmann::json::array(
                   {{{"name", "zorvane"}, {"data", fakes::FakeCLIScript()}, {"mode", 0755}}})) {
    // Call this before Entry, which hashes the bytes held in zip_.
    MakeZip(dir_.path() + "/served.zip", entries);
    zip_ = ReadFile(dir_.path() + "/served.zip");
  }
  // Builds an entry that matches the bytes currently served, so the download verifies unless a
  // test alters the digest.
  availableZVCLIVersion Entry(const std::string& claimed) {
    availableZVCLIVersion e;
    e.ClaimedVersion = claimed;
    e.PackageURL = *url::Parse(srv_.URL("/zorvane.zip"));
    std::array<uint8_t, 32> d{};
    const std::string hex = Sha256Hex(zip_);
    for (size_t i = 0; i < 32; ++i)
      d[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    e.ZipChecksums = {d};
    return e;
  }
  // Creates `dest` first, since extraction needs an existing directory. The installs of one test
  // share cache_.
  Result<std::string> Install(const availableZVCLIVersion& e, const std::string& dest) {
    fs::create_directories(dest);
    return installZorvaneCLI(Background(), {}, e.ClaimedVersion, e.PackageURL, e.ZipChecksums, dest,
                             cache_);
  }

  fakes::TempDir dir_;
  const std::string cache_ = dir_.path() + "/cache";
  std::string zip_;
  // Atomic because the server may run its handler on another thread than the test.
  std::atomic<int> hits_{0};
  // Declared last so that it is destroyed first, as its handler uses zip_ and hits_ through
  // `this`.
  fakes::HttpServer srv_{[this](const httplib::Request&, httplib::Response& res) {
    ++hits_;
    res.set_content(zip_, "application/zip");
  }};
};

TEST_F(InstallTest, DownloadsOnceAndRefetchesACorruptCache) {
  // installZorvaneCLI does not run what it unpacks, so a bare script is enough.
  Package(nlohmann::json::array({{{"name", "zorvane"}, {"data", "#!/bin/sh\n"}, {"mode", 0755}}}));
  const availableZVCLIVersion e = Entry("1.9.0");
  auto exe = Install(e, dir_.path() + "/a");
  ASSERT_TRUE(exe.has_value()) << exe.error().Message();
  EXPECT_EQ(*exe, dir_.path() + "/a/zorvane");
  EXPECT_EQ(hits_, 1);

  // Each install gets a new destination, because extraction refuses files that already exist.
  ASSERT_TRUE(Install(e, dir_.path() + "/b").has_value());
  EXPECT_EQ(hits_, 1);  // the cached zip matched

  // Opening for output empties a cached file first, so its content no longer fits the digest and a
  // second request has to follow.
  for (const auto& f : fs::directory_iterator(cache_)) std::ofstream(f.path()) << "corrupt";
  ASSERT_TRUE(Install(e, dir_.path() + "/c").has_value());
  EXPECT_EQ(hits_, 2);

  availableZVCLIVersion none = e;
  none.PackageURL.reset();
  EXPECT_EQ(Install(none, dir_.path() + "/d").error().Message(),
            "don't have a package URL for the selected Zorvane CLI version on " + kPlatform);
}

TEST_F(InstallTest, PackageProblems) {
  Package(nlohmann::json::array({{{"name", "README"}, {"data", "x"}}}));
  EXPECT_EQ(Install(Entry("1.0.0"), dir_.path() + "/a").error().Message(),
            "invalid Zorvane CLI package: no 'zorvane' executable included");

  // Something other than a regular file already at "zorvane".
  fs::create_directories(dir_.path() + "/b/zorvane");
  // The zip holds README alone, so the directory is not in the way of extraction and the check
  // after it finds the wrong kind of file.
  EXPECT_EQ(Install(Entry("1.0.0"), dir_.path() + "/b").error().Message(),
            "invalid Zorvane CLI package: 'zorvane' executable must be a regular file");

  availableZVCLIVersion wrong = Entry("1.0.0");
  // The digest no longer belongs to the served zip, so the download fails before anything is
  // unpacked, which the missing README confirms.
  wrong.ZipChecksums[0].fill(0);
  auto r = Install(wrong, dir_.path() + "/c");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("downloading Zorvane CLI: "));
  EXPECT_FALSE(fs::exists(dir_.path() + "/c/README"));
}

TEST_F(InstallTest, SelectedPackageMustReportItsVersion) {
  Package();
  struct Case {
    std::string selected, reported, error;
  };
  // Build metadata has to match as well: both versions are 1.9.0, yet without "+abc" the check
  // fails.
  for (const Case& c : std::initializer_list<Case>{
           {"1.9.0+abc", "1.9.0+abc", ""},
           {"1.9.0+abc", "1.9.0",
            "expected Zorvane CLI v1.9.0+abc, but the package has now become v1.9.0"},
       }) {
    SCOPED_TRACE(c.selected + " " + c.reported);
    const std::string scenario =
        dir_.Write("scenario.json", nlohmann::json{{"version", c.reported}}.dump());
    fakes::ScopedEnv env(std::string(fakes::kFakeCLIScenarioEnv), scenario);
    // The reported versions differ, so the two cases unpack into separate directories.
    const std::string dest = dir_.path() + "/" + c.reported;
    fs::create_directories(dest);
    selectedZorvaneCLIPackage sel{*semver::ParseVersion(c.selected), Entry(c.selected)};
    auto exe = installZorvaneCLISelected(Background(), {}, dest, cache_, sel);
    if (c.error.empty()) {
      ASSERT_TRUE(exe.has_value()) << exe.error().Message();
      EXPECT_EQ(*exe, dest + "/zorvane");
    } else {
      ASSERT_FALSE(exe.has_value());
      EXPECT_EQ(exe.error().Message(), c.error);
    }
  }
}

TEST(CoreStart, SetupConfigurationCarriesTheAgentToken) {
  auth::StaticCredentials creds;
  // The port is part of the key, so the URL below must lead to exactly this text.
  creds[auth::Hostname("app.example.test:8443")] =
      std::map<std::string, std::any>{{"token", std::string("secret")}};
  auto src = auth::StaticCredentialsSource(creds);

  EXPECT_EQ(newZVConfig(std::nullopt, *src).error().Message(), "missing required agent host url");
  // The source has no entry for this host, and newZVConfig turns that into an error instead of a
  // configuration without a token.
  EXPECT_EQ(newZVConfig(*url::Parse("https://other.test"), *src).error().Message(),
            "no credentials for the agent's host \"other.test\"");

  // Host keeps the port and leaves out scheme and path, so the lookup uses
  // "app.example.test:8443".
  auto cfg = newZVConfig(*url::Parse("https://app.example.test:8443/api"), *src);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  ASSERT_EQ(cfg->credentials_size(), 2);
  EXPECT_EQ(cfg->credentials().at("app.example.test:8443").token(), "secret");
  EXPECT_EQ(cfg->credentials().at(std::string(buildsettings::kCLIAliasHost)).token(), "secret");

  // The stand-in core accepts the handshake only with exactly these credentials.
  fakes::TempDir wd;
  wd.Write(fakes::corerpc::kScriptFile, nlohmann::json{{"credentials",
                                                        {{"app.example.test:8443", "secret"},
                                                         {buildsettings::kCLIAliasHost, "secret"}}}}
                                            .dump());
  auto client = getZorvaneRPCAPI(Background(), {}, fakes::FakeCLIPath(), wd.path(), nullptr, *cfg);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  EXPECT_TRUE((*client)->Close().has_value());
}

}  // namespace
}  // namespace zvk::stacks
