/*
 * Checks the launcher's option, environment and exit-code handling without starting an agent. The
 * cases that go through RealMain stop at a hook error, a parse error or a help request, all of
 * them before the hand-over that would replace the test process. The others call getTimeout,
 * getEnvBool, checkEnv and FlagSet directly. The tests share one process environment, so variables
 * set for a test are removed again, through Env, by hand or by the code under test.
 */
#include "cmd/zvk-agent/entry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "cmd/zvk-agent/flags.h"

namespace zvk::launcher {
namespace {

// A FILE* whose content can be read back.
class StdioCapture {
 public:
  StdioCapture() : f_(std::tmpfile()) {}
  ~StdioCapture() { std::fclose(f_); }
  std::FILE* get() { return f_; }
  std::string Text() {
    std::fflush(f_);
    std::rewind(f_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* f_;
};

// Sets variables for one test and removes whatever is left of them afterwards.
class Env {
 public:
  Env(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [k, v] : vars) {
      ::setenv(k, v, 1);
      names_.push_back(k);
    }
  }
  // Variables that the tested code has already removed are no problem, as unsetenv accepts absent
  // names. A value that was there before the test is not restored.
  ~Env() {
    for (const auto& n : names_) ::unsetenv(n.c_str());
  }

 private:
  std::vector<std::string> names_;
};

struct Outcome {
  int code;
  std::string out, err;
};

Outcome RealMain(std::vector<std::string> args) {
  StdioCapture out, err;
  bool abandoned = false;
  int code = realMain(out.get(), err.get(), "zvk-agent", args, &abandoned);
  EXPECT_FALSE(abandoned);
  return {code, out.Text(), err.Text()};
}

// The parser prints message and usage, then realMain adds its own line, so each message is
// expected twice. An error in a later argument counts as well: -log-json is fine and -hyok=2 after
// it fails.
TEST(Entry, ParseErrorsPrintMessageUsageAndEndWithTheConfigurationStatus) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{"-nope"}, "flag provided but not defined: -nope"},
           {{"---name=x"}, "bad flag syntax: ---name=x"},
           {{"-=x"}, "bad flag syntax: -=x"},
           {{"-name"}, "flag needs an argument: -name"},
           {{"-single=yes"}, "invalid boolean value \"yes\" for -single: parse error"},
           {{"-log-json", "-hyok=2"}, "invalid boolean value \"2\" for -hyok: parse error"},
       }) {
    SCOPED_TRACE(c.args.front());
    Outcome r = RealMain(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + "\n" + usageText() +
                         "Error parsing command line flags: " + c.message + "\n");
  }
}

TEST(Entry, HelpRequests) {
  // -help is no option here: the parser prints the usage alone and reports it.
  for (const char* arg : {"-help", "--help"}) {
    Outcome r = RealMain({arg});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usageText() + "Error parsing command line flags: flag: help requested\n");
  }
  // Help wins over -v in either order, and "help" counts when it is the only argument left after
  // the options, as in -name x help.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--h"}, {"help"}, {"-h", "-v"}, {"-v", "-h=true"}, {"-name", "x", "help"}}) {
    Outcome r = RealMain(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, usageText());
    EXPECT_EQ(r.err, "");
  }
}

TEST(Entry, UsageTextListsEveryOptionInOrder) {
  const std::string u = usageText();
  EXPECT_TRUE(u.starts_with("\nUsage: zvk-agent [options]\n\n"));
  EXPECT_TRUE(u.ends_with("Display the version and exit.\n\n"));
  size_t at = 0;
  for (const char* opt :
       {"  -name <name>\n", "  -log-level <level>\n", "  -log-json\n", "  -data-dir <path>\n",
        "  -cache-dir <path>\n", "  -single\n", "  -auto-update\n", "  -address <addr>\n",
        "  -token <token>\n", "  -otlp-address <addr>\n", "  -otlp-cert-file <path>\n",
        "  -accept <job_types>\n", "  -request-forwarding\n", "  -hyok\n", "  -h\n", "  -v\n"}) {
    // Each search starts where the last one matched, so an option out of order is not found. The
    // line end in the text keeps "-h" from matching "-hyok".
    size_t p = u.find(opt, at);
    ASSERT_NE(p, std::string::npos) << opt;
    at = p;
  }
  EXPECT_NE(u.find("Default: Required, no default.\n"), std::string::npos);
  EXPECT_NE(u.find("Environment variable: ZVK_ADDRESS\n"), std::string::npos);
}

// -h returns early, yet the variables are gone: they are read and removed while the options are
// declared and the hooks looped over, before help is answered.
TEST(Entry, RecognisedVariablesAreRemovedEvenWhenTheOptionIsGiven) {
  Env env({{"ZVK_AGENT_TOKEN", "secret"},
           {"ZVK_AGENT_NAME", "n"},
           {"ZVK_ADDRESS", "http://x"},
           {"ZVK_AGENT_SINGLE", "1"},
           {"ZVK_AGENT_HOOK_TIMEOUT", "5"},
           {"ZVK_AGENT_HOOK_PRE_APPLY_TIMEOUT", "7"}});
  Outcome r = RealMain({"-name", "other", "-h"});
  EXPECT_EQ(r.code, 0);
  for (const char* v : {"ZVK_AGENT_TOKEN", "ZVK_AGENT_NAME", "ZVK_ADDRESS", "ZVK_AGENT_SINGLE",
                        "ZVK_AGENT_HOOK_TIMEOUT", "ZVK_AGENT_HOOK_PRE_APPLY_TIMEOUT"}) {
    EXPECT_EQ(::getenv(v), nullptr) << v;
  }
}

// Even with -h the hook error comes first: 0 lies below the lower bound of 1, so the run ends
// without printing the usage.
TEST(Entry, HookTimeoutErrorsEndWithTheConfigurationStatus) {
  Env env({{"ZVK_AGENT_HOOK_PRE_PLAN_TIMEOUT", "0"}});
  Outcome r = RealMain({"-h"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "Error in hook configuration: ZVK_AGENT_HOOK_PRE_PLAN_TIMEOUT must be between 1 and "
            "600\n");
  EXPECT_EQ(r.out, "");
}

TEST(GetTimeout, OwnVariableThenGlobalThenDefault) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string hook;
    std::string want;  // the seconds, or the error
  };
  // An empty own variable yields an error even though the global value 120 is valid. 600 is the
  // last value accepted and 601 the first refused; "+5" fails because from_chars takes no plus
  // sign.
  for (const Case& c : std::initializer_list<Case>{
           {{}, "pre-plan", "60"},
           {{{"ZVK_AGENT_HOOK_TIMEOUT", "120"}}, "pre-apply", "120"},
           {{{"ZVK_AGENT_HOOK_TIMEOUT", "120"}, {"ZVK_AGENT_HOOK_POST_APPLY_TIMEOUT", "30"}},
            "post-apply",
            "30"},
           {{{"ZVK_AGENT_HOOK_TIMEOUT", "120"}, {"ZVK_AGENT_HOOK_POST_PLAN_TIMEOUT", ""}},
            "post-plan",
            "ZVK_AGENT_HOOK_POST_PLAN_TIMEOUT is empty"},
           {{{"ZVK_AGENT_HOOK_TIMEOUT", "12x"}},
            "pre-plan",
            "ZVK_AGENT_HOOK_TIMEOUT is not a valid integer"},
           {{{"ZVK_AGENT_HOOK_PRE_PLAN_TIMEOUT", "601"}},
            "pre-plan",
            "ZVK_AGENT_HOOK_PRE_PLAN_TIMEOUT must be between 1 and 600"},
           {{{"ZVK_AGENT_HOOK_PRE_PLAN_TIMEOUT", "600"}}, "pre-plan", "600"},
           {{{"ZVK_AGENT_HOOK_PRE_PLAN_TIMEOUT", "+5"}},
            "pre-plan",
            "ZVK_AGENT_HOOK_PRE_PLAN_TIMEOUT is not a valid integer"},
           {{}, "mid-plan", "MID_PLAN is an invalid name for a hook"},
       }) {
    SCOPED_TRACE(c.hook);
    for (auto [k, v] : c.env) ::setenv(k, v, 1);
    auto got = getTimeout(c.hook);
    EXPECT_EQ(got ? std::to_string(*got) : got.error().Message(), c.want);
    // The hook's own variable is removed; the global one stays for the other hooks.
    for (auto [k, v] : c.env) {
      // Holds for the failing cases too: an invalid own variable is removed as well.
      const bool global = std::string(k) == "ZVK_AGENT_HOOK_TIMEOUT";
      EXPECT_EQ(::getenv(k) != nullptr, global) << k;
      ::unsetenv(k);
    }
  }
}

TEST(GetEnvBool, OnlyTheTrueTextsAreTrue) {
  for (const char* v : {"1", "t", "T", "TRUE", "true", "True"}) {
    ::setenv("ZVK_AGENT_TEST_BOOL", v, 1);
    EXPECT_TRUE(getEnvBool("ZVK_AGENT_TEST_BOOL")) << v;
    EXPECT_EQ(::getenv("ZVK_AGENT_TEST_BOOL"), nullptr);
  }
  for (const char* v : {"", "yes", "0", "false", "tRUE", " 1"}) {
    ::setenv("ZVK_AGENT_TEST_BOOL", v, 1);
    EXPECT_FALSE(getEnvBool("ZVK_AGENT_TEST_BOOL")) << v;
  }
  // The loop's last call removed the variable, so this is the unset case.
  EXPECT_FALSE(getEnvBool("ZVK_AGENT_TEST_BOOL"));
}

TEST(CheckEnv, NamesEveryLeftoverAgentVariableInOrder) {
  // Holds only if the test process was started without any ZVK_AGENT_ variable.
  EXPECT_TRUE(checkEnv().has_value());
  // ZVK_ADDRESSES lies outside the ZVK_AGENT_ prefix and is ignored; the value a=b shows that the
  // name ends at the first "=".
  Env env({{"ZVK_AGENT_TOKN", "x"}, {"ZVK_ADDRESSES", "y"}, {"ZVK_AGENT_EXTRA", "a=b"}});
  auto r = checkEnv();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "unrecognized environment variables found:\nZVK_AGENT_TOKN\nZVK_AGENT_EXTRA");
}

TEST(FlagSet, OptionForms) {
  StdioCapture err;
  FlagSet f("zvk-agent", err.get());
  std::string name, addr;
  bool single = false, hyok = false;
  f.String("name", &name, "env-name");
  f.String("address", &addr, "");
  f.Bool("single", &single, true);
  f.Bool("hyok", &hyok, false);
  // The value of --name is split off at the first "=", giving a=b. -address takes the next
  // argument even though it begins with a dash, and parsing stops at "rest", so the later -name
  // changes nothing.
  ASSERT_TRUE(f.Parse(
      {"--name=a=b", "-address", "-x", "-single=false", "--hyok", "rest", "-name", "ignored"}));
  EXPECT_EQ(name, "a=b");
  EXPECT_EQ(addr, "-x");
  EXPECT_FALSE(single);
  EXPECT_TRUE(hyok);
  EXPECT_TRUE(f.IsSet("name"));
  EXPECT_EQ(f.Args(), (std::vector<std::string>{"rest", "-name", "ignored"}));

  FlagSet g("zvk-agent", err.get());
  g.Bool("single", &single, false);
  // A boolean takes its value only after "=": the next argument stays an argument.
  ASSERT_TRUE(g.Parse({"-single", "false", "--", "-single"}));
  EXPECT_TRUE(single);
  EXPECT_FALSE(g.IsSet("name"));
  // Parsing stopped at "false", so the "--" behind it was never read as the end of options and
  // stays in the list.
  EXPECT_EQ(g.Args(), (std::vector<std::string>{"false", "--", "-single"}));

  FlagSet h("zvk-agent", err.get());
  // As the first argument "--" ends the options and is dropped, while a lone "-" is a plain
  // argument and is kept. The second Parse replaces the arguments of the first.
  ASSERT_TRUE(h.Parse({"--", "-x"}));
  EXPECT_EQ(h.Args(), (std::vector<std::string>{"-x"}));
  ASSERT_TRUE(h.Parse({"-", "-x"}));
  EXPECT_EQ(h.Args(), (std::vector<std::string>{"-", "-x"}));
  EXPECT_EQ(err.Text(), "");
}

}  // namespace
}  // namespace zvk::launcher
