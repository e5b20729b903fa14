/*
 * Checks how git output and errors are sorted, and what the resulting errors look like to a
 * caller. The first test passes its own fragment list to errorType, so its results do not depend
 * on the build setting. The classifyError test uses the default list, and therefore expects that
 * no configured fragment occurs in its sample outputs. The last test sends refused arguments
 * through an in-memory telemetry scope and reads back the recorded points and the log text.
 */
#include "core/components/ingress/cloner/gitcloner/gitbincloner/classify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/components/ingress/cloner/gitcloner/gitbincloner/gitbin/args.h"
#include "internal/telemetry/memory_scope.h"

namespace zvk::gitbincloner {
namespace {

TEST(ErrorType, FirstMatchingRuleDecides) {
  const std::vector<std::string> fragments = {"Failed to connect to git.bad.example",
                                              "bad.example"};
  struct Case {
    std::string output;
    ErrorType want;
  };
  // Two rows satisfy more than one rule and so pin the order: "Authentication failed" wins over
  // "Could not resolve host", and a configured fragment wins over a 403 status.
  for (const Case& c : std::initializer_list<Case>{
           {"fatal: The requested URL returned error: 403", CallerError},
           {"fatal: The requested URL returned error: 502", RemoteError},
           {"fatal: The requested URL returned error: 301", NonRetryableError},
           {"remote: Authentication failed\nCould not resolve host: x", CallerError},
           {"ssh: connect to host h port 22: Connection refused", RemoteError},
           {"bad.example said: The requested URL returned error: 403", NonRetryableError},
           {"fatal: early EOF", Retryable},
       }) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(errorType(c.output, fragments), c.want);
  }
  // The explicit empty list replaces the default argument, so the host name no longer matters and
  // the text falls through to Retryable.
  EXPECT_EQ(errorType("bad.example: fatal: early EOF", {}), Retryable);
}

TEST(ClassifyError, ShapesTheReportedText) {
  const Error cause("exit status 128");
  // Builds an error that has the exit status as its cause and repeats git's output in its text, so
  // the checks below can tell a kept cause from a kept message.
  auto lsRemote = [&](const std::string& out) {
    return Errorf("Failed on ls-remote: {}\nOutput:{}", cause, out);
  };
  const std::string forbidden = "fatal: The requested URL returned error: 403";
  const Error job = classifyError(forbidden, lsRemote(forbidden));
  EXPECT_EQ(job.Message(), "JobError: Failed on ls-remote: exit status 128\nOutput:" + forbidden);
  EXPECT_TRUE(job.Is(cause));

  const std::string bad_gateway = "The requested URL returned error: 502";
  const Error unchanged = lsRemote(bad_gateway);
  // SameAs is stricter than Is here: a 502 must hand back the same error, not a wrapper that
  // merely contains it.
  EXPECT_TRUE(classifyError(bad_gateway, unchanged).SameAs(unchanged));

  const Error retry = classifyError("fatal: early EOF", lsRemote("fatal: early EOF"));
  EXPECT_EQ(retry.Message(), "Failed on ls-remote: exit status 128\nOutput:fatal: early EOF");
  // The message survives in full while the cause is gone, which is what separates a retryable
  // error from the job error above.
  EXPECT_FALSE(retry.Is(cause));

  // The output still shows a 403, which would give a job error, but the deadline carried by the
  // error is checked first.
  const Error deadline = Errorf("git operation 'cmd.ls-remote' cancelled {}", kDeadlineExceeded);
  EXPECT_TRUE(classifyError(forbidden, deadline).SameAs(deadline));
}

TEST(ClassifySubmoduleError, KeyAndMissingUrlAreTheCustomers) {
  const Error err("exit status 1");
  EXPECT_EQ(classifySubmoduleError("Load key \"/tmp/k\": invalid format\n", err).Message(),
            "CustomerError: invalid SSH Key: exit status 1");
  EXPECT_EQ(
      classifySubmoduleError("fatal: No url found for submodule path 'sub' in", err).Message(),
      "CustomerError: missing submodule config: exit status 1");
  EXPECT_TRUE(classifySubmoduleError("fatal: other", err).SameAs(err));
}

TEST(SecurityBlock, CountsRefusedArgumentsByKind) {
  telemetry::MemoryScope scope{/*json=*/false};
  ASSERT_TRUE(scope.made);
  // Of the five calls, three leave a point. The second shows that a wrapped error is still
  // recognised; the last two carry no counted base error, although an invalid ref is also a
  // refused argument.
  recordSecurityBlockIfApplicable(scope.tel, gitbin::NewErrUnsupportedProtocol("file"),
                                  "ls-remote");
  recordSecurityBlockIfApplicable(
      scope.tel, Errorf("Failed to reach repo: {}", gitbin::NewErrSuspiciousURLPattern("x")),
      "fetch");
  recordSecurityBlockIfApplicable(scope.tel, gitbin::NewErrInvalidPathFormat("traversal"), "clone");
  recordSecurityBlockIfApplicable(scope.tel, Error("exit status 1"), "clone");
  recordSecurityBlockIfApplicable(scope.tel, gitbin::ErrInvalidRefFormat, "fetch");

  auto m = scope.Metrics();
  auto it = m.find("zvk_agent.core.ingress.git_security.blocked");
  ASSERT_NE(it, m.end());
  std::vector<std::vector<std::string>> got;
  for (const auto& p : it->second.numbers) {
    std::vector<std::string> attrs;
    for (const auto& kv : p.attributes) {
      if (kv.key == "agent_version") continue;  // the scope's own
      attrs.push_back(kv.key + "=" + std::get<std::string>(kv.value));
    }
    // Sorting makes the comparison independent of the order in which attributes are stored; the
    // unordered matcher below does the same for the points.
    std::sort(attrs.begin(), attrs.end());
    got.push_back(attrs);
    // Each refusal has its own set of attributes, so the three land in separate points of value 1
    // instead of being summed into one.
    EXPECT_EQ(std::get<int64_t>(p.value), 1);
  }
  EXPECT_THAT(got,
              ::testing::UnorderedElementsAre(
                  std::vector<std::string>{"error_type=protocol", "operation=ls-remote",
                                           "protocol=file", "validation_layer=url"},
                  std::vector<std::string>{"error_type=url_pattern", "operation=fetch",
                                           "pattern_type=x", "validation_layer=url"},
                  std::vector<std::string>{"error_type=path_format", "operation=clone",
                                           "path_violation=traversal", "validation_layer=path"}));
  EXPECT_THAT(scope.out->Text(), ::testing::HasSubstr("Git security blocked unsupported protocol"));
}

}  // namespace
}  // namespace zvk::gitbincloner
