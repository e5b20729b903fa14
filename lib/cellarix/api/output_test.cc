// Requests rendered as command lines (run with bash and curl against the stand-in server) and as
// sample policies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lib/cellarix/api/client.h"
#include "lib/cellarix/api/logical.h"
#include "lib/cellarix/api/testing.h"
#include "test/fakes/cellarix/cellarix_server.h"
#include "test/fakes/scoped_env.h"

namespace zvk::cellarix::api {
namespace {

using fakes::CellarixServer;

// Runs `command` with bash in `dir`, with a stub `cellarix` that prints "s.from-stub" first on
// PATH; gives the exit status.
int RunWithBash(const std::string& dir, const std::string& command) {
  std::filesystem::create_directories(dir + "/bin");
  {
    // The inner scope closes the stream, so the stub is fully written before bash can run it.
    std::ofstream stub(dir + "/bin/cellarix");
    stub << "#!/bin/sh\necho s.from-stub\n";
  }
  // Includes the execute permission, without which the shell could not start the stub.
  std::filesystem::permissions(dir + "/bin/cellarix", std::filesystem::perms::owner_all);
  {
    // The command goes into a script file, so the shell that std::system starts does not interpret
    // it a second time before bash does.
    std::ofstream script(dir + "/run.sh");
    script << command << "\n";
  }
  // The cd makes any file the command creates by a relative name land in `dir`, where a test can
  // look for it. NO_PROXY keeps curl from sending the request through a proxy set in the
  // environment.
  const std::string run = "cd " + dir + " && PATH=" + dir +
                          "/bin:$PATH NO_PROXY='*' no_proxy='*' bash run.sh >out.txt 2>&1";
  return std::system(run.c_str());
}

// Sends one write directly, renders the same write as a command, runs that command, and compares
// the two requests the server logged.
TEST(OutputCurlString, RunsAsTheSameRequestWithEveryValueLiteral) {
  fakes::TempDir dir;
  CellarixServer srv;
  srv.Reply("PUT", "/v1/secret/data/x", 200, R"({"data":{}})");
  auto c = testing::ClientOf(srv);
  c->SetToken("s.client");
  // Mixes command substitution, backticks, both kinds of quote and an ampersand. If the shell
  // evaluated any substitution, touch would leave a file behind.
  c->AddHeader("X-Test", "$(touch made) `touch made2` \"q\" it's & more");

  LogicalRequest req{"secret/data/x", url::Values{{"a", {"1"}}, {"b", {"2 & $(touch made3)"}}},
                     std::nullopt, FreeMap{{"v", JSONString("it's $(touch made4)")}}};
  SecretResult sent = c->Logical().WriteWithRequest(Background(), req);
  ASSERT_FALSE(sent.err) << sent.err->Message();
  // A copy, since the log grows when curl sends its request later on.
  const auto direct = srv.Log().back();

  // From here on the same call yields the rendered command as a typed error in place of a
  // response.
  c->SetOutputCurlString(true);
  SecretResult rendered = c->Logical().WriteWithRequest(Background(), req);
  ASSERT_TRUE(rendered.err);
  const auto* out = rendered.err->As<OutputStringError>();
  ASSERT_NE(out, nullptr);
  auto cmd = out->CurlString();
  ASSERT_TRUE(cmd) << cmd.error().Message();
  EXPECT_TRUE(cmd->starts_with("curl -X PUT ")) << *cmd;
  // The raw string needs the x delimiter because the text contains )" itself, which would end a
  // plain raw string.
  EXPECT_NE(cmd->find(R"x(-H "X-Cellarix-Token: $(cellarix print token)")x"), std::string::npos);
  // The client's real token must not appear in the command.
  EXPECT_EQ(cmd->find("s.client"), std::string::npos);
  EXPECT_NE(cmd->find(R"x(-d '{"v":"it'"'"'s $(touch made4)"}')x"), std::string::npos) << *cmd;
  // Asked twice to show that the message stays the same once the command has been stored.
  EXPECT_EQ(out->Error(), "output a string, please");
  EXPECT_EQ(out->Error(), "output a string, please");
  ASSERT_TRUE(LastOutputStringError());

  ASSERT_EQ(RunWithBash(dir.path(), *cmd), 0) << *cmd;
  // Each name belongs to one touch in the header, the query or the body; a file here means that
  // value was evaluated, not passed literally.
  for (const char* f : {"made", "made2", "made3", "made4"}) {
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/" + f)) << f;
  }
  // The newest entry is now the one curl caused.
  const auto viaCurl = srv.Log().back();
  EXPECT_EQ(viaCurl.method, direct.method);
  EXPECT_EQ(viaCurl.path, direct.path);
  EXPECT_EQ(viaCurl.query, direct.query);
  EXPECT_EQ(viaCurl.body, direct.body);
  for (const char* h : {"X-Test", "X-Cellarix-Request", "Host"}) {
    EXPECT_EQ(viaCurl.Header(h), direct.Header(h)) << h;
  }
  // The token differs from the direct request on purpose: it shows that the substitution ran the
  // stub when the command was executed.
  EXPECT_EQ(viaCurl.Header("X-Cellarix-Token"), "s.from-stub");
}

// A read has no body and uses GET, so neither -d nor -X may appear.
TEST(OutputCurlString, OptionsForTLSAndGET) {
  auto cfg = DefaultConfig();
  cfg->curlCACert = "/etc/ca's.pem";
  auto c = testing::ClientFor("https://127.0.0.1:1", cfg);
  c->SetToken("s.t");
  c->SetOutputCurlString(true);
  SecretResult r = c->Logical().Read("secret/x");
  ASSERT_TRUE(r.err);
  auto cmd = r.err->As<OutputStringError>()->CurlString();
  ASSERT_TRUE(cmd);
  // With --cacert straight after curl and -H straight after its value, no other option was
  // written. The quote in the file name checks the escaping.
  EXPECT_TRUE(cmd->starts_with(R"(curl --cacert '/etc/ca'"'"'s.pem' -H )")) << *cmd;
  EXPECT_EQ(cmd->find("-X"), std::string::npos);
  EXPECT_EQ(cmd->find("-d "), std::string::npos);
  EXPECT_TRUE(cmd->ends_with(" 'https://127.0.0.1:1/v1/secret/x'")) << *cmd;
}

// Covers the method mapping, the list override, the sudo addition, the stripping of several
// leading slashes, and a method with no mapping (HEAD).
TEST(OutputPolicy, SamplePolicies) {
  struct Case {
    std::string method, path;
    url::Values params;
    std::string policy;
  };
  for (const Case& k : std::initializer_list<Case>{
           {"PUT",
            "/sys/seal",
            {},
            "path \"sys/seal\" {\n  capabilities = [\"create\", \"update\", \"sudo\"]\n}"},
           {"GET",
            "/secret/x",
            {{"list", {"true"}}},
            "path \"secret/x\" {\n  capabilities = [\"list\"]\n}"},
           {"GET", "/secret/x", {}, "path \"secret/x\" {\n  capabilities = [\"read\"]\n}"},
           {"PATCH", "//kv/data/a", {}, "path \"kv/data/a\" {\n  capabilities = [\"patch\"]\n}"},
           {"DELETE",
            "/sys/leases/lookup",
            {},
            "path \"sys/leases/lookup\" {\n  capabilities = [\"delete\", \"sudo\"]\n}"},
           {"HEAD", "/secret/x", {}, "path \"secret/x\" {\n  capabilities = [\"\"]\n}"},
       }) {
    SCOPED_TRACE(k.method + " " + k.path);
    OutputPolicyError e{k.method, k.path, k.params, {}};
    auto p = e.VSKString();
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(*p, k.policy);
    // VSKString has stored the policy by now, so Error takes the short way to its fixed text.
    EXPECT_EQ(e.Error(), "output a policy, please");
  }
  // "maybe" is none of the accepted spellings. Both calls report the same message because a failed
  // build is not stored and simply fails again.
  OutputPolicyError bad{"GET", "/secret/x", {{"list", {"maybe"}}}, {}};
  const std::string msg =
      R"(the value of the list url param is not a bool: strconv.ParseBool: parsing "maybe": invalid syntax)";
  EXPECT_EQ(bad.VSKString().error().Message(), msg);
  EXPECT_EQ(bad.Error(), msg);
}

TEST(OutputPolicy, ThePipelineReturnsThePolicyInsteadOfSending) {
  CellarixServer srv;
  auto c = testing::ClientOf(srv);
  c->SetOutputPolicy(true);
  SecretResult r = c->Logical().Write("sys/seal", FreeMap{});
  ASSERT_TRUE(r.err);
  const auto* p = r.err->As<OutputPolicyError>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p->VSKString(),
            "path \"sys/seal\" {\n  capabilities = [\"create\", \"update\", \"sudo\"]\n}");
  // An empty log shows that the write never reached the server.
  EXPECT_TRUE(srv.Log().empty());
}

}  // namespace
}  // namespace zvk::cellarix::api
