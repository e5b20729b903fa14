/*
 * Drives the core updater end to end against a loopback HTTP server, with releases built by the
 * real gpg, zip and sha256sum commands. A global environment creates the signing keys and replaces
 * the download client before the first test, so publishing a release or building an updater works
 * only while tests run. The server turns each published version into files plus an index entry;
 * the launcher holds an installed core and hands out updaters pointed at that server. The core is
 * a shell script that echoes its version, so running the installed file tells which release is in
 * place. The later tests call version choice, index decoding and signature checking directly.
 */
#include "cmd/zvk-agent/update.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/downloader/downloader.h"
#include "lib/retryhttp/client.h"

namespace zvk::launcher {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Runs a shell command line; fails the test when it does not exit 0.
void Sh(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  // A fatal assertion returns from this function alone, so the caller carries on with its next
  // statement after a failed command.
  ASSERT_EQ(rc, 0) << cmd;
}

// A file that cannot be opened gives an empty string, not a failure.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, std::string_view data,
               fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  // The unnamed stream is destroyed at the end of this statement, so the data is flushed and the
  // file closed before the permissions change and before a caller reads or runs it.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  // Setting the mode explicitly replaces whatever the process umask left, so execute bits come out
  // exactly as asked.
  fs::permissions(p, perms);
}

// Collects log lines.
class Capture : public mvlog::Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
    // Reporting the full length tells the logger that nothing is left to write.
    return bytes.size();
  }
  // Returns a copy made under the lock, so the caller can search it while more lines arrive.
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A temporary directory removed with the object.
struct TempDir {
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string that lives through the call.
    std::string tmpl = (fs::temp_directory_path() / "zvk-update-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // destructor.
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// Two signing keys made with gpg for the whole suite: the release key the updater trusts and
// another key it does not.
struct Keys {
  TempDir home;
  std::string release_armored;

  Keys() {
    fs::permissions(home.path, fs::perms::owner_all);
    for (const char* uid : {"release@test.invalid", "other@test.invalid"}) {
      // The empty passphrase together with --batch lets gpg run without a prompt, and "never"
      // gives the key no expiry date.
      Sh(
          fmt::format("gpg --homedir {} --batch --quiet --passphrase '' --quick-gen-key "
                      "'Test <{}>' ed25519 sign never 2>/dev/null",
                      home.path.string(), uid));
    }
    const fs::path out = home.path / "release.asc";
    // The release key alone is exported, so a signature by the other key comes from a key that the
    // updater's key ring does not hold.
    Sh(fmt::format("gpg --homedir {} --batch --quiet --armor --export release@test.invalid > {}",
                   home.path.string(), out.string()));
    release_armored = ReadFile(out);
  }
  // This body runs before the home member is destroyed, so the directory still exists when gpgconf
  // looks for its agent.
  ~Keys() {
    // The agent that gpg started for this home ends with it.
    (void)std::system(
        fmt::format("gpgconf --homedir {} --kill gpg-agent 2>/dev/null", home.path.string())
            .c_str());
  }

  // A binary detached signature of `file` by the key of `uid`.
  void Sign(const fs::path& file, const fs::path& sig, std::string_view uid) const {
    // --yes lets gpg overwrite an existing signature file, which a test relies on when it signs
    // the same data twice into one path.
    Sh(fmt::format("gpg --homedir {} --batch --quiet --yes --local-user {} --detach-sign -o {} {}",
                   home.path.string(), uid, sig.string(), file.string()));
  }
};

// Set in the environment's SetUp and deleted in its TearDown, so it must not be used by static
// initialisers.
Keys* keys = nullptr;

// GoogleTest runs SetUp once before the first test and TearDown once after the last, so the slow
// key generation is paid for once.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    keys = new Keys();
    // Failed archive downloads give up at once instead of waiting out the default back-off.
    auto client = retryhttp::NewClient();
    client->Logger = std::monostate{};
    client->RetryMax = 0;
    client->RetryWaitMin = std::chrono::milliseconds(1);
    client->RetryWaitMax = std::chrono::milliseconds(1);
    downloader::SetClientForTesting(client);
  }
  void TearDown() override {
    downloader::SetClientForTesting(nullptr);
    delete keys;
  }
};
// Registration happens during static initialisation, before the tests are run. GoogleTest takes
// ownership of the object, so nothing here may delete it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Environment);

// Gives the archive name used on disk, in the checksum file and in the index, which have to agree.
// On linux and amd64, "1.4.3" gives "zvk-agent-core_1.4.3_linux_amd64.zip".
std::string PlatformFile(std::string_view v) {
  return fmt::format("zvk-agent-core_{}_{}_{}.zip", v, goOS, goArch);
}

// How one release is published.
struct Publish {
  // The defaults describe a release the updater accepts, so a test case names just the field it
  // changes.
  bool executable = true;       // the core entry carries execute bits
  bool core_entry = true;       // the archive holds "zvk-agent-core" at all
  bool tamper_shasums = false;  // the checksum file is changed after signing
  std::string signer = "release@test.invalid";
  bool list_archive = true;    // the checksum file names the archive
  bool this_platform = true;   // the index offers a build for this platform
  std::string index_key = {};  // key in the index; empty: the version text
};

// A release endpoint on loopback, serving files from a directory, with zip archives, checksum
// files and gpg signatures made by the real tools.
class ReleaseServer {
 public:
  ReleaseServer() {
    // Files are looked up per request, so a release added after the server has started is served
    // too.
    server_.set_mount_point("/", root_.path.string());
    server_.set_keep_alive_max_count(1);  // so that stop does not wait for idle connections
    // Recorded before the answer goes out (the logger runs after it), so that a client that has
    // its answer finds its request recorded.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      paths_.push_back(req.path);
      // Unhandled passes the request on to the mounted directory; the handler merely records it.
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // Binding before the thread starts means port_ is known to BaseURL as soon as the constructor
    // returns, and a free port avoids clashes between parallel runs.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
  }
  ~ReleaseServer() {
    server_.stop();
    // The join has to be explicit: mu_, paths_ and index_ are declared after thread_, so they are
    // destroyed before its own destructor would join, while a handler could still be using them.
    thread_.join();
  }

  std::string BaseURL() const { return fmt::format("http://127.0.0.1:{}", port_); }
  fs::path Root() const { return root_.path; }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

  // Publishes core version `v`: a shell script that prints its version.
  void Add(const std::string& v, const Publish& p = {}) {
    // dir holds what the index refers to: archive, checksum file and signature. stage holds the
    // unpacked entry and the raw checksum output, which the index does not mention.
    const fs::path dir = root_.path / "zvk-agent" / v;
    const fs::path stage = root_.path / "stage" / v;
    fs::create_directories(dir);
    fs::create_directories(stage);
    // Without a core entry the same script is packed as README, so the archive is still a valid
    // zip and only the expected name is absent.
    const std::string entry = p.core_entry ? std::string(kCoreBinaryName) : "README";
    WriteFile(stage / entry, CoreScript(v),
              p.executable ? fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec
                           : fs::perms::owner_read | fs::perms::owner_write);
    const std::string archive = PlatformFile(v);
    // Changing into the stage directory stores the entry under its bare name. -X drops extra file
    // attributes but keeps the permission bits, which is how the execute bit reaches the updater.
    Sh(fmt::format("cd {} && zip -q -X {} {}", stage.string(), (dir / archive).string(), entry));

    // A line for another platform comes first, so the updater has to find its own archive by name.
    // The made-up digest has the 64 hex digits of a SHA-256 value.
    std::string sums =
        fmt::format("{}  zvk-agent-core_{}_windows_amd64.zip\n", std::string(64, 'a'), v);
    if (p.list_archive) {
      // Running sha256sum inside the directory makes its output name the bare archive file,
      // without a path.
      Sh(fmt::format("cd {} && sha256sum {} > {}", dir.string(), archive,
                     (stage / "sum").string()));
      sums += ReadFile(stage / "sum");
    }
    const std::string sums_name = fmt::format("zvk-agent-core_{}_SHA256SUMS", v);
    WriteFile(dir / sums_name, sums);
    // Signing comes after the list is complete; any later change to the list invalidates the
    // signature.
    keys->Sign(dir / sums_name, dir / (sums_name + ".sig"), p.signer);
    if (p.tamper_shasums) {
      // Turns the first digit of the windows digest from "a" into "b". The line stays well formed
      // and this platform's own line is untouched, so the signature check is what has to refuse
      // the file.
      sums.replace(0, 1, "b");
      WriteFile(dir / sums_name, sums);
    }

    IndexEntry entry_json;
    entry_json.version = v;
    entry_json.shasums = sums_name;
    entry_json.signature = sums_name + ".sig";
    // The windows build is listed first, so taking the first build instead of matching system and
    // architecture would pick the wrong file.
    entry_json.builds = {
        {"windows", "amd64", fmt::format("zvk-agent-core_{}_windows_amd64.zip", v)}};
    if (p.this_platform)
      entry_json.builds.push_back({std::string(goOS), std::string(goArch), archive});
    // The key can differ from the version field, which lets a test publish "v1.4.3" as the key of
    // version 1.4.3. Publishing under an existing key replaces that entry.
    index_[p.index_key.empty() ? v : p.index_key] = entry_json;
    // The whole index is rewritten from index_ after each addition, so it lists the earlier
    // releases as well.
    WriteIndex();
  }

  // Both the installed core and the published ones are made from this text, so a test can compare
  // the installed file byte for byte.
  static std::string CoreScript(std::string_view v) {
    return fmt::format("#!/bin/sh\necho {}\n", v);
  }

 private:
  struct IndexEntry {
    std::string version, shasums, signature;
    // Each build is system, architecture and archive file name, in that order.
    std::vector<std::array<std::string, 3>> builds;
  };

  // Builds the JSON by hand and escapes nothing, so keys, versions and file names must not contain
  // quotes or backslashes. Doubled braces in the format strings come out as single ones.
  void WriteIndex() {
    std::string out = "{\"versions\": {";
    bool first = true;
    for (const auto& [key, e] : index_) {
      out += fmt::format(
          "{}\"{}\": {{\"name\": \"zvk-agent\", \"version\": \"{}\", "
          "\"shasums\": \"{}\", \"shasums_signature\": \"{}\", \"builds\": [",
          first ? "" : ", ", key, e.version, e.shasums, e.signature);
      first = false;
      for (size_t i = 0; i < e.builds.size(); ++i) {
        out += fmt::format("{}{{\"os\": \"{}\", \"arch\": \"{}\", \"filename\": \"{}\"}}",
                           i ? ", " : "", e.builds[i][0], e.builds[i][1], e.builds[i][2]);
      }
      out += "]}";
    }
    out += "}, \"name\": \"zvk-agent\"}";
    WriteFile(root_.path / "zvk-agent" / "index.json", out);
  }

  // Declared first and so destroyed last, after the server that reads from it.
  TempDir root_;
  httplib::Server server_;
  int port_ = 0;
  std::jthread thread_;
  // Guards paths_, which the server's threads append to while the test thread reads. index_ needs
  // no lock, as the request handler does not touch it.
  std::mutex mu_;
  std::vector<std::string> paths_;
  std::map<std::string, IndexEntry> index_;
};

// The launcher's side: a core executable in a bin directory, a data directory, and an updater.
class Launcher {
 public:
  // The default version, 1.4.2, is the starting point from which the tests reckon what counts as a
  // patch, minor or major step.
  explicit Launcher(std::string_view running = "1.4.2") {
    core_path_ = (dir_.path / "bin" / std::string(kCoreBinaryName)).string();
    WriteFile(core_path_, ReleaseServer::CoreScript(running), fs::perms::owner_all);
  }

  const std::string& CorePath() const { return core_path_; }
  std::string Log() { return log_->Text(); }

  // What the running core answers to Version. The stand-in core prints its version, so running
  // the installed executable again is what a restart of the core shows.
  Result<std::string> CoreVersion() const {
    FILE* f = ::popen(core_path_.c_str(), "r");
    if (f == nullptr) return Fail("popen failed");
    char buf[128] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    // pclose returns the exit status of the shell, so a core that is missing or not executable
    // counts as a failure here, not as an empty version.
    if (::pclose(f) != 0) return Fail("core failed");
    std::string out(buf, n);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // The updater's version callback captures this launcher, so the updater must not outlive it. Of
  // the server it keeps just the base URL.
  std::unique_ptr<CoreUpdater> Updater(const ReleaseServer& server, std::string_view behavior) {
    // Leaving out the time makes log lines predictable, so tests can match them as whole text.
    mvlog::LoggerOptions lo{.Name = "agent", .Output = log_, .DisableTime = true};
    return std::make_unique<CoreUpdater>(
        CoreUpdaterOptions{.releasesBaseURL = server.BaseURL(),
                           .releaseKey = keys->release_armored,
                           .updateBehavior = std::string(behavior),
                           .pluginPath = core_path_,
                           .dataDir = (dir_.path / "data").string(),
                           .log = mvlog::New(lo),
                           .coreVersion = [this] { return CoreVersion(); },
                           .requestTimeout = std::chrono::seconds(10)});
  }

  // Files an update may leave behind: the temporary executable and downloaded archives.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    // symlink_status looks at the link itself, so a dangling symlink left at the temporary path is
    // found as well.
    if (fs::exists(fs::symlink_status(core_path_ + ".download"))) out.push_back(".download");
    const fs::path temp = dir_.path / "data" / "temp";
    // An absent temp directory counts as nothing left behind.
    if (fs::exists(temp)) {
      for (const auto& e : fs::directory_iterator(temp)) out.push_back(e.path().string());
    }
    return out;
  }

  fs::path Dir() const { return dir_.path; }

 private:
  TempDir dir_;
  std::shared_ptr<Capture> log_ = std::make_shared<Capture>();
  std::string core_path_;
};

// Requests are recorded before they are answered, so one that ended in 404 counts as requested
// too.
bool Requested(ReleaseServer& server, std::string_view needle) {
  for (const std::string& p : server.Paths()) {
    if (p.find(needle) != std::string::npos) return true;
  }
  return false;
}

// The agent's start loop: update, and while the update replaced the executable, restart the
// core on it and update again.
int StartLoop(CoreUpdater& updater) {
  int restarts = 0;
  for (;;) {
    // The updater asks for the core's version by running the installed file, so calling update
    // again stands for the restart. From 1.4.2 to 1.6.0, the first call returns true and the
    // second, now seeing 1.6.0, returns false, which gives one restart.
    auto replaced = updater.update();
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(replaced.has_value()) << replaced.error().Message();
    if (!replaced || !*replaced) return restarts;
    ++restarts;
  }
}

TEST(CoreUpdate, InstallsHighestAllowedVersionAndRestartsOnIt) {
  struct Case {
    std::string_view behavior, installed, ignored_log;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"minor", "1.6.0", ""},
           {"patch", "1.4.3",
            "[INFO]  agent: Newer core versions are available, but are ignored due to the "
            "auto-update configuration: version=1.6.0"}}) {
    SCOPED_TRACE(c.behavior);
    ReleaseServer server;
    for (const char* v : {"1.4.2", "1.4.3", "1.6.0", "2.0.0", "1.3.0"}) server.Add(v);
    // This would be the highest minor version, so choosing without regard to the platform's builds
    // would show up as 1.8.0.
    server.Add("1.8.0", {.this_platform = false});
    Launcher launcher;
    auto updater = launcher.Updater(server, c.behavior);

    // One restart means the updater jumps straight to the chosen version; passing through 1.4.3 on
    // the way to 1.6.0 would give 2.
    EXPECT_EQ(StartLoop(*updater), 1);
    EXPECT_EQ(launcher.CoreVersion().value_or(""), c.installed);
    const fs::perms perms = fs::status(launcher.CorePath()).permissions();
    EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
    EXPECT_THAT(launcher.Leftovers(), IsEmpty());

    const std::string log = launcher.Log();
    EXPECT_THAT(
        log, HasSubstr(fmt::format("agent: Core update is available: version={}\n", c.installed)));
    EXPECT_THAT(
        log, HasSubstr(fmt::format("agent: Core successfully updated: version={}\n", c.installed)));
    // This line comes from the second pass of the loop, which sees the new version running. The
    // newline in the pattern ends the version text, so a longer version cannot match.
    EXPECT_THAT(log, HasSubstr(fmt::format("agent: Core version is up to date: version={}\n",
                                           c.installed)));
    EXPECT_THAT(log, HasSubstr("agent: New major version is available (requires full install): "
                               "version=2.0.0\n"));
    if (!c.ignored_log.empty()) {
      EXPECT_THAT(log, HasSubstr(c.ignored_log));
    }
    EXPECT_THAT(log, Not(HasSubstr("1.8.0")));  // no build for this platform
  }
}

TEST(CoreUpdate, UpToDateCoreFetchesOnlyTheIndex) {
  ReleaseServer server;
  server.Add("1.4.2");
  server.Add("1.4.1");
  Launcher launcher;
  auto replaced = launcher.Updater(server, "patch")->update();
  ASSERT_TRUE(replaced.has_value()) << replaced.error().Message();
  EXPECT_FALSE(*replaced);
  // Comparing the whole list rules out a request for a checksum file, signature or archive, and
  // also a second fetch of the index.
  EXPECT_EQ(server.Paths(), std::vector<std::string>{"/zvk-agent/index.json"});
  EXPECT_THAT(launcher.Log(), HasSubstr("agent: Core version is up to date: version=1.4.2\n"));
}

TEST(CoreUpdate, RefusesBadReleasesAndKeepsTheCore) {
  struct Case {
    std::string_view name;
    Publish publish;
    std::string_view error;
    // Tells how far the updater got. The signature and the checksum list are checked before the
    // archive is requested, whereas its entry can be judged only once it is downloaded.
    bool archive_fetched;
  };
  // With the archive unlisted, the windows line is the whole checksum file, and the error quotes
  // the empty text after its final newline. With the key "v1.4.3", the entry is passed over
  // although its version field is 1.4.3, which leaves no candidate.
  for (const Case& c : std::initializer_list<Case>{
           {"tampered checksum file",
            {.tamper_shasums = true},
            "failed verifying shasum signature: invalid signature",
            false},
           {"signed by another key",
            {.signer = "other@test.invalid"},
            "failed verifying shasum signature: signature made by unknown key",
            false},
           {"entry without execute bit",
            {.executable = false},
            "core binary in version \"1.4.3\" archive is not executable",
            true},
           {"no core entry",
            {.core_entry = false},
            "version \"1.4.3\" archive did not contain core binary",
            true},
           {"archive not listed", {.list_archive = false}, "bad line in shasum file: \"\"", false},
           {"index key not canonical",
            {.index_key = "v1.4.3"},
            "failed finding latest version: no candidate versions",
            false},
       }) {
    SCOPED_TRACE(c.name);
    ReleaseServer server;
    // 1.4.3 is an allowed step from 1.4.2 under "minor", so the refusal has to come from the
    // changed field.
    server.Add("1.4.3", c.publish);
    Launcher launcher;
    auto replaced = launcher.Updater(server, "minor")->update();
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(replaced.error().Message(), c.error);
    EXPECT_EQ(Requested(server, ".zip"), c.archive_fetched);
    EXPECT_EQ(launcher.CoreVersion().value_or(""), "1.4.2");
    EXPECT_THAT(launcher.Leftovers(), IsEmpty());
  }
}

TEST(CoreUpdate, EndpointFailures) {
  ReleaseServer server;  // no index published
  Launcher launcher;
  auto replaced = launcher.Updater(server, "minor")->update();
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(
      replaced.error().Message(),
      fmt::format("unexpected status code: GET {}/zvk-agent/index.json: 404", server.BaseURL()));

  server.Add("1.4.3");
  // The archive is removed after the checksum file was made and signed, so the checks before the
  // download pass and the download itself fails.
  fs::remove(server.Root() / "zvk-agent" / "1.4.3" / PlatformFile("1.4.3"));
  replaced = launcher.Updater(server, "minor")->update();
  ASSERT_FALSE(replaced.has_value());
  EXPECT_THAT(replaced.error().Message(),
              StartsWith(fmt::format("failed downloading release: GET {}/zvk-agent/1.4.3/{}: ",
                                     server.BaseURL(), PlatformFile("1.4.3"))));
  EXPECT_THAT(replaced.error().Message(), HasSubstr("unexpected status code 404"));

  // No service is expected on port 1 of loopback, so the connection is refused and the failure
  // comes before there is any HTTP status.
  CoreUpdater stopped({.releasesBaseURL = "http://127.0.0.1:1",
                       .releaseKey = keys->release_armored,
                       .updateBehavior = "minor",
                       .pluginPath = launcher.CorePath()});
  replaced = stopped.update();
  ASSERT_FALSE(replaced.has_value());
  EXPECT_THAT(replaced.error().Message(), StartsWith("failed requesting release index: "));
}

// An earlier run may have left something at the temporary path. The update has to put a fresh file
// there: writing into the old one could keep its tail or, through a symlink, change a file
// elsewhere.
TEST(CoreUpdate, StaleTemporaryFileIsReplacedNotWrittenThrough) {
  ReleaseServer server;
  server.Add("1.4.3");
  for (bool symlink : {false, true}) {
    SCOPED_TRACE(symlink ? "symlink" : "long file");
    Launcher launcher;
    const fs::path victim = launcher.Dir() / "victim";
    // 65536 bytes against the new script's 21: overwriting the old file without truncating it
    // would leave a tail of "x" that the content comparison catches.
    const std::string stale(1 << 16, 'x');
    WriteFile(victim, stale);
    const fs::path tmp = launcher.CorePath() + ".download";
    if (symlink) {
      fs::create_symlink(victim, tmp);
    } else {
      fs::copy_file(victim, tmp);
    }
    auto replaced = launcher.Updater(server, "minor")->update();
    ASSERT_TRUE(replaced.has_value()) << replaced.error().Message();
    EXPECT_TRUE(*replaced);
    EXPECT_EQ(ReadFile(launcher.CorePath()), ReleaseServer::CoreScript("1.4.3"));
    // In the symlink case this fails if the new core was written through the link into its target.
    EXPECT_EQ(ReadFile(victim), stale);
    EXPECT_THAT(launcher.Leftovers(), IsEmpty());
  }
}

TEST(CandidateVersion, UnknownBehaviourHasNoConstraint) {
  auto log = mvlog::New({.Output = std::make_shared<Capture>()});
  auto current = version::NewSemver("1.4.2");
  ASSERT_TRUE(current.has_value());
  // The index is empty here too, yet the error is about the constraint, so the behaviour text is
  // checked before the lack of versions is reported.
  auto got = candidateVersion({}, *current, "disabled", *log);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), StartsWith("failed creating semver constraint: "));

  got = candidateVersion({}, *current, "minor", *log);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "no candidate versions");
}

TEST(ReleaseIndexDecoding, IgnoresUnknownKeysAndRejectsWrongTypes) {
  // "name", "extra" and "url" stand for keys the decoder does not know. The null entry still
  // counts as a version, with its fields left empty.
  auto index = DecodeReleaseIndex(R"({"name": "zvk-agent", "versions": {
      "1.0.0": {"version": "1.0.0", "shasums": "s", "shasums_signature": "s.sig", "extra": [1],
                "builds": [{"os": "linux", "arch": "amd64", "filename": "f.zip", "url": "u"}]},
      "0.9.0": null}})");
  ASSERT_TRUE(index.has_value()) << index.error().Message();
  ASSERT_EQ(index->Versions.size(), 2u);
  const ReleaseVersion& v = index->Versions.at("1.0.0");
  EXPECT_EQ(v.ShasumsSignature, "s.sig");
  ASSERT_EQ(v.Builds.size(), 1u);
  EXPECT_EQ(v.Builds[0].Filename, "f.zip");
  EXPECT_TRUE(index->Versions.at("0.9.0").Version.empty());

  // In turn: an array where an object belongs, an object where an array belongs, a number where a
  // string belongs, and a document cut short.
  for (std::string_view bad : {R"({"versions": []})", R"({"versions": {"1": {"builds": {}}}})",
                               R"({"versions": {"1": {"version": 1}}})", "{"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeReleaseIndex(bad).has_value());
  }
}

TEST(VerifySignature, KeyRingMustHoldAKey) {
  // The signature is unusable as well, but the error names the key ring, so that is loaded first.
  auto r = verifySignature("not a key", "data", "sig");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), StartsWith("failed initializing gpg keyring: "));
}

// The OpenPGP library's own diagnostics (source file names and all) must not reach the
// launcher's standard error: a failed check is reported through the returned error alone.
TEST(VerifySignature, FailureWritesNothingToStandardError) {
  TempDir dir;
  const fs::path data = dir.path / "SHA256SUMS";
  const fs::path sig = dir.path / "SHA256SUMS.sig";
  { std::ofstream(data) << "abc  zvk-agent-core_1.0.0_linux_amd64.zip\n"; }
  // The two signers reach different failures: the first key is not in the ring, while the second
  // is known but its signature does not match the data with one byte added.
  for (const char* signer : {"other@test.invalid", "release@test.invalid"}) {
    SCOPED_TRACE(signer);
    keys->Sign(data, sig, signer);
    const std::string signed_data = ReadFile(data);
    const std::string tampered = signed_data + "x";
    const fs::path captured = dir.path / "stderr";
    // Flushes text buffered earlier, so it goes to the real standard error and not into the
    // capture file.
    fflush(stderr);
    // Keeps the original descriptor so that it can be put back. Redirecting descriptor 2 itself
    // also catches output that bypasses the stdio stream.
    const int saved = ::dup(2);
    // O_TRUNC empties the file left by the previous round, so each signer is judged on its own
    // output.
    const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, 2);
    auto r = verifySignature(keys->release_armored, tampered, ReadFile(sig));
    // Pushes anything still buffered into the capture file before descriptor 2 is restored;
    // otherwise it would escape the check.
    fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(file);
    // The expectations wait until standard error is back in place, so their own messages cannot
    // end up in the captured text.
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(ReadFile(captured), "");
  }
}

TEST(Platform, NamesComeFromTheBuild) {
  // These names go into the archive names and index entries, so they have to match the spelling
  // that releases use.
  EXPECT_EQ(goOS, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(goArch, "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(goArch, "arm64");
#endif
}

TEST(BuiltinRelease, IsAnHttpsOriginAndAnArmoredKey) {
  EXPECT_THAT(std::string(BuiltinReleasesBaseURL()), StartsWith("https://"));
  EXPECT_THAT(std::string(BuiltinReleaseKey()), StartsWith("-----BEGIN PGP PUBLIC KEY BLOCK-----"));
  // The empty signature must fail, but with an error other than the key ring one, which shows that
  // the built-in key could be loaded.
  auto r = verifySignature(BuiltinReleaseKey(), "data", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), Not(StartsWith("failed initializing gpg keyring")));
}

}  // namespace
}  // namespace zvk::launcher
