/*
 * Checks Eval's defaults and error messages, and the loggers a Config builds. The Eval tests start
 * from Valid(), alter the record and compare the outcome. The logger tests run in a fixture that
 * swaps the process-wide log output for an in-memory writer and puts standard output back
 * afterwards, then read the captured text line by line. Loggers must be made after SetUp, since
 * they pick up the writer when built.
 */
#include "internal/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>

namespace zvk::config {
namespace {

// Sets the two fields that Eval requires and has no default for, so a case that changes something
// else fails for that reason alone.
Config Valid() {
  Config c;
  c.Token = "secret-token";
  c.DataDir = "/var/lib/agent";
  return c;
}

TEST(Eval, FillsDefaults) {
  Config c = Valid();
  ASSERT_TRUE(c.Eval().has_value());
  EXPECT_EQ(c.Address, "https://app.zorvane.example");
  EXPECT_EQ(c.Host(), "app.zorvane.example");
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.AutoUpdate, "minor");
  EXPECT_EQ(c.Accept, kDefaultAccept);
  EXPECT_EQ(c.CacheDir, "/var/lib/agent/cache");

  // A second Eval must change nothing. Host is compared apart, because operator== leaves it out.
  Config again = c;
  ASSERT_TRUE(again.Eval().has_value());
  EXPECT_EQ(again, c);
  EXPECT_EQ(again.Host(), c.Host());

  Config relative = Valid();
  // The cache path is cleaned while being joined: "data/../agent/" becomes "agent/cache". The port
  // stays part of Host.
  relative.DataDir = "data/../agent/";
  relative.Address = "http://127.0.0.1:8080/base";
  ASSERT_TRUE(relative.Eval().has_value());
  EXPECT_EQ(relative.CacheDir, "agent/cache");
  EXPECT_EQ(relative.Host(), "127.0.0.1:8080");
}

TEST(Eval, ReportsTheFirstProblem) {
  struct Case {
    const char* what;
    void (*change)(Config&);
    const char* error;  // empty: valid
  };
  // Eval returns one message, so the order of its checks shows: with token and address both bad,
  // the token is reported. The pieces of Accept are judged left to right, so "bogus,none" reports
  // "bogus" and not the conflict.
  const Case cases[] = {
      {"no token", [](Config& c) { c.Token.clear(); }, "token is required"},
      {"token checked before address", [](Config& c) { c.Token.clear(), c.Address = "::"; },
       "token is required"},
      {"unparsable address", [](Config& c) { c.Address = "http://a b"; },
       "address must be a url: parse \"http://a b\": invalid character \" \" in host name"},
      {"address without scheme", [](Config& c) { c.Address = "app.example.com"; },
       "address must be a url: missing scheme or host in \"app.example.com\""},
      {"address without host", [](Config& c) { c.Address = "https:///api"; },
       "address must be a url: missing scheme or host in \"https:///api\""},
      {"bad level", [](Config& c) { c.LogLevel = "verbose"; }, "invalid log level \"verbose\""},
      {"upper-case level", [](Config& c) { c.LogLevel = "DEBUG"; }, ""},
      {"empty name", [](Config& c) { c.Name = ""; }, ""},
      {"64 character name", [](Config& c) { c.Name = std::string(64, 'a'); }, ""},
      {"name characters", [](Config& c) { c.Name = "a-Z.0_9"; }, ""},
      {"65 character name", [](Config& c) { c.Name = std::string(65, 'a'); },
       "invalid agent name \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\""},
      {"name with blank", [](Config& c) { c.Name = "my agent"; },
       "invalid agent name \"my agent\""},
      {"non-ASCII name", [](Config& c) { c.Name = "agent\xc3\xa9"; },
       "invalid agent name \"agenté\""},
      {"name with newline", [](Config& c) { c.Name = "a\n"; }, "invalid agent name \"a\\n\""},
      {"no data dir", [](Config& c) { c.DataDir.clear(); }, "data dir is required"},
      {"bad update", [](Config& c) { c.AutoUpdate = "major"; },
       "invalid update behavior \"major\""},
      {"patch", [](Config& c) { c.AutoUpdate = "patch"; }, ""},
      {"disabled", [](Config& c) { c.AutoUpdate = "disabled"; }, ""},
      {"comma list", [](Config& c) { c.Accept = "plan,apply"; }, ""},
      {"blank after comma", [](Config& c) { c.Accept = "plan, apply"; },
       "invalid job type \" apply\""},
      {"trailing comma", [](Config& c) { c.Accept = "plan,"; }, "invalid job type \"\""},
      {"runtime_report", [](Config& c) { c.Accept = "runtime_report"; },
       "invalid job type \"runtime_report\""},
      {"ingress and output aggregation",
       [](Config& c) { c.Accept = "ingress,stack_output_aggregation"; }, ""},
      {"none alone", [](Config& c) { c.Accept = "none"; },
       "when accepting \"none\" as a job type, request forwarding or HYOK must also be enabled"},
      {"none with forwarding", [](Config& c) { c.Accept = "none", c.RequestForwarding = true; },
       ""},
      {"none with HYOK", [](Config& c) { c.Accept = "none", c.HYOK = true; }, ""},
      {"none among others", [](Config& c) { c.Accept = "none,plan", c.HYOK = true; },
       "job type \"none\" conflicts with all other types"},
      {"pieces in order", [](Config& c) { c.Accept = "bogus,none"; }, "invalid job type \"bogus\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config cfg = Valid();
    c.change(cfg);
    auto r = cfg.Eval();
    if (*c.error == '\0') {
      // The streamed error is evaluated only when the expectation fails, so a valid result is
      // never asked for an error.
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      // Asserted because error() below needs a failed result; a failure here ends the whole test,
      // not just this case.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

class CaptureWriter : public mvlog::Writer {
 public:
  // Reports the full length as written, and locks so that Text never copies a half-appended
  // string.
  Result<size_t> Write(std::string_view b) override {
    std::lock_guard lock(mu);
    text.append(b);
    return b.size();
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::make_shared<CaptureWriter>();
    SetLogOutput(out_);
  }
  // The output and the environment belong to the process, so a change left in place here would
  // reach later tests.
  void TearDown() override {
    SetLogOutput(mvlog::Stdout());
    unsetenv("ROAMIX_DC");
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::string t = out_->Text();
    size_t start = 0;
    // Text after the last newline is dropped, so an unfinished line would not be counted.
    for (size_t i; (i = t.find('\n', start)) != std::string::npos; start = i + 1) {
      lines.push_back(t.substr(start, i - start));
    }
    return lines;
  }
  std::shared_ptr<CaptureWriter> out_;
};

TEST_F(LoggerTest, JSONLinesCarryTheSchedulerAttributesPlainLinesDoNot) {
  setenv("ROAMIX_DC", "eu-west", 1);
  Config c = Valid();
  ASSERT_TRUE(c.Eval().has_value());
  c.Logger("agent")->Info("plain line", "k", "v");
  c.LogJSON = true;
  c.Logger("agent")->Info("json line", "k", "v");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("[INFO]  agent: plain line: k=v"));
  EXPECT_THAT(lines[0], ::testing::Not(::testing::HasSubstr("eu-west")));
  EXPECT_THAT(lines[1], ::testing::HasSubstr(R"("@module":"agent")"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr(R"("roamix_dc":"eu-west")"));
}

TEST_F(LoggerTest, LevelComesFromTheConfiguration) {
  Config c = Valid();
  c.LogLevel = "warn";
  ASSERT_TRUE(c.Eval().has_value());
  auto log = c.Logger("agent");
  log->Info("hidden");
  log->Warn("shown");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("[WARN]  agent: shown"));
}

TEST_F(LoggerTest, PanicRemapperRaisesTheFirstReportAndAHundredLines) {
  Config c = Valid();
  // Lets debug lines through; at the default "info" the lines that are not raised would be missing
  // from the count.
  c.LogLevel = "trace";
  ASSERT_TRUE(c.Eval().has_value());
  auto log = c.PluginLogger("plugin");
  log->Debug("ordinary");
  log->Debug("panic: boom");
  for (int i = 0; i < 150; ++i) log->Debug("goroutine line");
  log->Debug("fatal error: again");
  log->Debug("after");
  auto lines = Lines();
  // One ordinary line, the panic line, 150 followers, the second report's opening and one last
  // line: 1 + 1 + 150 + 1 + 1 = 154.
  ASSERT_EQ(lines.size(), 154u);
  auto level = [](const std::string& l) {
    return l.find("[ERROR]") != std::string::npos   ? 'E'
           : l.find("[DEBUG]") != std::string::npos ? 'D'
                                                    : '?';
  };
  EXPECT_EQ(level(lines[0]), 'D');
  int errors = 0, debugs = 0;
  // Indexes 1 to 151 hold the panic line and its 150 followers: 1 + 100 raised, 50 left at debug.
  // The switch falls between 101 and 102.
  for (size_t i = 1; i <= 151; ++i) (level(lines[i]) == 'E' ? errors : debugs)++;
  EXPECT_EQ(errors, 101);
  EXPECT_EQ(debugs, 50);
  EXPECT_EQ(level(lines[101]), 'E');
  EXPECT_EQ(level(lines[102]), 'D');
  // The second report opens with the count already at 101, so its first line is raised and the one
  // after it is not.
  EXPECT_EQ(level(lines[152]), 'E');
  EXPECT_EQ(level(lines[153]), 'D');

  // A named remapper starts afresh; With gives the inner logger's result, which no longer
  // remaps.
  auto named = log->Named("core");
  // The child has its own count, so the limit its parent has used up does not hold it back.
  named->Debug("panic: in child");
  log->With({"k", "v"})->Debug("panic: not raised");
  lines = Lines();
  ASSERT_EQ(lines.size(), 156u);
  EXPECT_THAT(lines[154], ::testing::HasSubstr("[ERROR] plugin.core: panic: in child"));
  EXPECT_EQ(level(lines[155]), 'D');
}

}  // namespace
}  // namespace zvk::config
