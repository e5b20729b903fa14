#include "test/fakes/fake_cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/commands/commands.h"
#include "lib/platform/platform.h"
#include "lib/retryhttp/io.h"

namespace zvk::fakes {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A temporary directory with a scenario file and a log file for the stand-in CLI.
struct Fixture {
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zvk-fake-cli-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    std::filesystem::create_directory(dir + "/work");
  }
  ~Fixture() { std::filesystem::remove_all(dir); }

  void Scenario(const nlohmann::json& j) const {
    std::ofstream(dir + "/scenario.json") << j.dump();
  }

  struct Outcome {
    Result<int> code;
    std::string out, err;
  };
  // Runs the CLI through the command runner, in the work directory, with the given arguments.
  Outcome Run(std::vector<std::string> args, commands::Options opts = {}) const {
    auto out = std::make_shared<retryhttp::StringWriter>();
    auto err = std::make_shared<retryhttp::StringWriter>();
    commands::Command cmd{
        .Path = FakeCLIPath(),
        .Args = std::move(args),
        .Dir = dir + "/work",
        .Env =
            std::vector<std::string>{
                std::string(kFakeCLIScenarioEnv) + "=" + dir + "/scenario.json",
                std::string(kFakeCLILogEnv) + "=" + dir + "/calls.log", "ZV_IN_AUTOMATION=1"},
        .Stdout = out,
        .Stderr = err,
        .Stdin = nullptr};
    auto code = commands::Run(cmd, opts);
    return {code, out->out, err->out};
  }
  FakeCLILog Log() const {
    auto log = ReadFakeCLILog(dir + "/calls.log");
    EXPECT_TRUE(log.has_value());
    return log.value_or(FakeCLILog{});
  }

  std::string dir;
};

// The version queries answer from the scenario when it has entries for them (matching the
// arguments exactly), and in the CLI's own formats otherwise; every call is logged.
TEST(FakeCLI, VersionQueriesFromScenarioOrBuiltIn) {
  Fixture f;
  const std::string platform = std::string(platform::OS()) + "_" + std::string(platform::Arch());
  f.Scenario({{"version", "1.12.0"}});
  {
    auto r = f.Run({"version", "-json"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["zorvane_version"], "1.12.0");
    EXPECT_EQ(doc["platform"], platform);
    EXPECT_TRUE(doc["provider_selections"].empty());
    EXPECT_EQ(doc["zorvane_outdated"], false);
    r = f.Run({"version"});
    EXPECT_EQ(r.out, "Zorvane v1.12.0\non " + platform + "\n");
  }
  // An older CLI: no JSON, so the query falls back to the plain text.
  f.Scenario(
      {{"commands",
        {{"version",
          {{{"args", {"-json"}},
            {"output", {{{"stdout", "Zorvane v0.12.31"}}, {{"stdout", "+ provider.aws v2.70.0"}}}}},
           {{"args", nlohmann::json::array()},
            {"output", {{{"stdout", "Zorvane v0.12.31"}}, {{"stderr", "warning"}}}},
            {"exit_code", 0}}}}}}});
  auto r = f.Run({"version", "-json"});
  EXPECT_EQ(r.out, "Zorvane v0.12.31\n+ provider.aws v2.70.0\n");
  r = f.Run({"version"});
  EXPECT_EQ(r.out, "Zorvane v0.12.31\n");
  EXPECT_EQ(r.err, "warning\n");
  r = f.Run({"version", "-bogus"});
  EXPECT_EQ(r.code, 127);
  EXPECT_THAT(r.err, HasSubstr("no scenario entry for \"version -bogus\""));

  const FakeCLILog log = f.Log();
  ASSERT_EQ(log.Calls.size(), 5u);
  EXPECT_THAT(log.Calls[0].Args, ElementsAre("version", "-json"));
  EXPECT_EQ(std::filesystem::canonical(log.Calls[0].Dir),
            std::filesystem::canonical(f.dir + "/work"));
  EXPECT_EQ(log.Calls[0].Env.at("ZV_IN_AUTOMATION"), "1");
  EXPECT_EQ(log.Calls[0].Env.count("HOME"), 0u);
  EXPECT_TRUE(log.Signals.empty());
}

// The longest subcommand path wins; an entry leaves files, ends with its exit code and keeps the
// order of its output lines across both streams when they share a writer.
TEST(FakeCLI, SubcommandPathsFilesAndExitCodes) {
  Fixture f;
  f.Scenario(
      {{"commands",
        {{"state", {{{"output", {{{"stdout", "state"}}}}}}},
         {"state list",
          {{{"output",
             {{{"stdout", "one"}}, {{"stderr", "two"}}, {{"sleep_ms", 10}}, {{"stdout", "three"}}}},
            {"files", {{"sub/dir/left.txt", "content"}}},
            {"exit_code", 2}}}}}}});
  auto both = std::make_shared<retryhttp::StringWriter>();
  commands::Command cmd{.Path = FakeCLIPath(),
                        .Args = {"state", "list", "-state=x"},
                        .Dir = f.dir + "/work",
                        .Env = std::vector<std::string>{std::string(kFakeCLIScenarioEnv) + "=" +
                                                        f.dir + "/scenario.json"},
                        .Stdout = both,
                        .Stderr = both,
                        .Stdin = nullptr};
  EXPECT_EQ(commands::Run(cmd, {}), 2);
  EXPECT_EQ(both->out, "one\ntwo\nthree\n");
  std::ifstream left(f.dir + "/work/sub/dir/left.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(left), {}), "content");
  EXPECT_EQ(f.Run({"state", "show"}).out, "state\n");
}

// Signals are recorded; SIGINT ends the program unless the entry ignores it.
TEST(FakeCLI, SignalsRecordedAndSigintIgnoredOnRequest) {
  Fixture f;
  f.Scenario({{"commands",
               {{"apply", {{{"output", {{{"stdout", "started"}}}}, {"sleep_ms", 60000}}}},
                {"plan",
                 {{{"output", {{{"stdout", "started"}}}},
                   {"sleep_ms", 60000},
                   {"ignore_sigint", true}}}}}}});
  // The log as far as it is written; a line being appended may not parse yet.
  const auto peek = [&] { return ReadFakeCLILog(f.dir + "/calls.log").value_or(FakeCLILog{}); };
  for (const bool ignore : {false, true}) {
    SCOPED_TRACE(ignore ? "ignoring SIGINT" : "ending on SIGINT");
    Chan<int> signals(4);
    commands::Options opts;
    opts.SignalCh = signals;
    const size_t calls = ignore ? 2 : 1;
    std::jthread sender([&] {
      // Waits (within a generous bound) until `done` holds for the log.
      const auto await = [&](auto done) {
        for (const auto until = std::chrono::steady_clock::now() + 60s;
             !done(peek()) && std::chrono::steady_clock::now() < until;)
          std::this_thread::sleep_for(5ms);
      };
      // Signal once the program has said that its handling of signals is in place.
      await([&](const FakeCLILog& l) { return l.Ready.size() >= calls; });
      // One signal at a time: signals pending together are delivered lowest number first, and a
      // SIGINT that ends the program would drop a SIGUSR1 still pending.
      const size_t before = peek().Signals.size();
      const auto signals_seen = [&](size_t n) {
        await([&](const FakeCLILog& l) { return l.Signals.size() >= n; });
      };
      (void)signals.Send(SIGUSR1);
      signals_seen(before + 1);
      (void)signals.Send(SIGINT);
      if (!ignore) return;
      // Still running: both signals were recorded and ignored. Only a kill ends it.
      signals_seen(before + 2);
      (void)signals.Send(SIGKILL);
    });
    auto r = f.Run({ignore ? "plan" : "apply"}, opts);
    ASSERT_TRUE(r.code.has_value()) << r.code.error().Message();
    EXPECT_EQ(*r.code, -1);  // ended by a signal
  }
  std::vector<std::string> names;
  for (const auto& s : f.Log().Signals) names.push_back(s.Signal);
  EXPECT_THAT(names, ElementsAre("SIGUSR1", "SIGINT", "SIGUSR1", "SIGINT"));
  EXPECT_EQ(f.Log().Ready.size(), 2u);
}

}  // namespace
}  // namespace zvk::fakes
