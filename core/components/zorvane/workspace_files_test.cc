/*
 * Runs the steps that write workspace files and compares the results on disk, both text and mode.
 * Each test fills a step's public fields and passes a ProcessData holding what earlier steps would
 * have left. Two of its keys steer the output: pellam-proxy switches the CLI configuration to
 * proxied URLs, and zorvane-version selects the form of the backend override. Failing calls are
 * checked by their message, and some also by what they leave on disk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/components/zorvane/prep_steps.h"
#include "core/components/zorvane/prep_test_util.h"
#include "test/fakes/scoped_env.h"

namespace zvk::zorvane {
namespace {

namespace fs = std::filesystem;
using namespace preptest;  // NOLINT
using ::testing::HasSubstr;
using ::testing::Not;

// Supplies a fixed listen address, so the proxied URLs can be compared as text without opening a
// socket.
class fixedProxy final : public proxyListener {
 public:
  std::string ListenAddr() const override { return "127.0.0.1:41234"; }
};

TEST(CLIConfig, PlainAndProxyForms) {
  fakes::TempDir tmp;
  cliConfigStep s;
  s.host = "zvx.example:8443";
  s.token = "tok";
  s.destFile = tmp.path() + "/.zorvanerc";
  step::ProcessData d;
  ASSERT_TRUE(s.Execute(d));
  const std::string plain = Slurp(s.destFile);
  EXPECT_EQ(ModeOf(s.destFile), "600");
  EXPECT_THAT(plain, Not(HasSubstr("state.v2")));
  EXPECT_THAT(plain,
              HasSubstr(R"("modules.v1"   = "https://zvx.example:8443/api/registry/v1/modules/")"));
  EXPECT_THAT(plain, HasSubstr("credentials \"zvx.example:8443\" {\n  token = \"tok\"\n}"));
  EXPECT_THAT(plain, Not(HasSubstr("host \"zvx.example:8443\"")));
  EXPECT_TRUE(plain.starts_with("\nhost \"")) << plain;
  EXPECT_FALSE(plain.ends_with("\n"));

  // The same step now runs over its own earlier file; only the proxy entry in the process data
  // differs.
  d.WithData("pellam-proxy", std::shared_ptr<proxyListener>(std::make_shared<fixedProxy>()));
  ASSERT_TRUE(s.Execute(d));
  const std::string proxied = Slurp(s.destFile);
  EXPECT_THAT(proxied, HasSubstr("host \"zvx.example:8443\" {"));
  EXPECT_THAT(proxied, HasSubstr(R"("state.v2"     = "http://127.0.0.1:41234/api/v2/")"));
  EXPECT_THAT(
      proxied,
      HasSubstr(R"("providers.v1" = "https://zvx.example:8443/api/registry/v1/providers/")"));
  size_t n = 0;
  // Moving on by one character after each hit counts the occurrences: eight URLs go through the
  // proxy, while providers.v1 stays on the real host.
  for (size_t at = proxied.find("http://127.0.0.1:41234/api/v2/"); at != std::string::npos;
       at = proxied.find("http://127.0.0.1:41234/api/v2/", at + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 8u);

  // A token that would break out of its string is refused, never written.
  s.token = "a\"\n}";
  // Without this the existence check below would find the earlier file and fail although this call
  // wrote nothing.
  fs::remove(s.destFile);
  step::ProcessData plain_data;
  auto bad = s.Execute(plain_data);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(),
              ::testing::StartsWith("failed rendering CLI config content: "));
  EXPECT_FALSE(fs::exists(s.destFile));
}

TEST(BackendOverride, FormChosenByCLIVersion) {
  struct Case {
    std::string version;
    bool cloud;
    std::string want;
  };
  const std::string remote =
      "\nzorvane {\n\tbackend \"remote\" {\n\t\thostname     = \"h:1\"\n\t\torganization = "
      "\"org\"\n\t\tworkspaces {\n\t\t\tname = \"w\\\"s\"\n\t\t}\n\t}\n}";
  const std::string cloud =
      "\nzorvane {\n\tcloud {\n\t\thostname     = \"h:1\"\n\t\torganization = "
      "\"org\"\n\t\tworkspaces {\n\t\t\tname = \"w\\\"s\"\n\t\t}\n\t}\n}";
  const std::string legacy =
      "\nzorvane {\n\tbackend \"pellam\" {\n\t\tname = \"org/w\\\"s\"\n\t}\n}";
  // A 1.1.0 prerelease already takes the cloud block when asked, 0.12.0 falls back to the remote
  // backend despite the same flag, and 0.11.14 gets the legacy form whatever the flag says.
  for (const Case& c : std::initializer_list<Case>{{"1.5.2", true, cloud},
                                                   {"1.5.2", false, remote},
                                                   {"1.1.0-beta2", true, cloud},
                                                   {"0.12.0", true, remote},
                                                   {"0.11.14", true, legacy},
                                                   {"0.11.14", false, legacy}}) {
    SCOPED_TRACE(c.version + (c.cloud ? " cloud" : ""));
    fakes::TempDir tmp;
    remoteBackendStep s;
    s.host = "h:1";
    s.org = "org";
    s.workspace = "w\"s";
    s.destDir = tmp.path();
    s.useCloudIntegration = c.cloud;
    step::ProcessData d;
    d.WithData("zorvane-version", *version::NewVersion(c.version));
    ASSERT_TRUE(s.Execute(d));
    EXPECT_EQ(Slurp(tmp.path() + "/zzz_backend_override.zv"), c.want);
    EXPECT_EQ(ModeOf(tmp.path() + "/zzz_backend_override.zv"), "600");
  }
}

TEST(BackendOverride, NamesStayLiteralAndStateSkipsTheFile) {
  fakes::TempDir tmp;
  remoteBackendStep s;
  s.host = "h";
  s.org = "o${file(\"/etc/passwd\")}";
  s.workspace = "w%{ if x }\n";
  s.destDir = tmp.path();
  // Without a version the step fails here; the same empty data succeeds at the end, where a state
  // file makes the version unnecessary.
  step::ProcessData none;
  EXPECT_EQ(s.Execute(none).error().Message(),
            "failed to check Zorvane version constraint for cloud backend: zorvane version could "
            "not be determined");
  step::ProcessData d;
  d.WithData("zorvane-version", *version::NewVersion("1.2.0"));
  ASSERT_TRUE(s.Execute(d));
  const std::string text = Slurp(tmp.path() + "/zzz_backend_override.zv");
  // Doubling the $ or % keeps ${ and %{ as plain text; quotes and the newline are escaped as well.
  EXPECT_THAT(text, HasSubstr(R"(organization = "o$${file(\"/etc/passwd\")}")"));
  EXPECT_THAT(text, HasSubstr(R"(name = "w%%{ if x }\n")"));

  // A planted link is replaced, not written through.
  const std::string target = tmp.path() + "/target";
  std::ofstream(target) << "keep";
  fs::remove(tmp.path() + "/zzz_backend_override.zv");
  fs::create_symlink(target, tmp.path() + "/zzz_backend_override.zv");
  ASSERT_TRUE(s.Execute(d));
  EXPECT_EQ(Slurp(target), "keep");
  EXPECT_FALSE(fs::is_symlink(tmp.path() + "/zzz_backend_override.zv"));

  // With a state file in the archive nothing is written and no version is asked.
  fs::remove(tmp.path() + "/zzz_backend_override.zv");
  tmp.Write(".zorvane/zorvane.zvstate", "{}");
  ASSERT_TRUE(s.Execute(none));
  EXPECT_FALSE(fs::exists(tmp.path() + "/zzz_backend_override.zv"));
}

TEST(ProviderSets, OneFilePerSetReplacingUserFiles) {
  fakes::TempDir tmp;
  // A umask of 022 would leave ordinary new files readable by others, so the mode 600 below must
  // come from the step. The umask belongs to the whole process and is put back afterwards.
  const mode_t old = ::umask(022);
  tmp.Write("provider_a1.zv", "user's own");
  providerSetStep s;
  s.destDir = tmp.path();
  // The id b2 appears twice: the later, empty text replaces "one" and leaves an empty file.
  s.providerSets = {{"a1", "provider \"x\" {}\n"}, {"b2", "one"}, {"b2", ""}};
  step::ProcessData d;
  ASSERT_TRUE(s.Execute(d));
  EXPECT_EQ(Slurp(tmp.path() + "/provider_a1.zv"), "provider \"x\" {}\n");
  EXPECT_EQ(Slurp(tmp.path() + "/provider_b2.zv"), "");
  EXPECT_EQ(ModeOf(tmp.path() + "/provider_a1.zv"), "600");
  ::umask(old);

  // The directory does not exist, so the first set, a1, already fails and is the one named in the
  // error.
  s.destDir = tmp.path() + "/missing";
  auto bad = s.Execute(d);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("failed writing provider config a1: "));
}

}  // namespace
}  // namespace zvk::zorvane
