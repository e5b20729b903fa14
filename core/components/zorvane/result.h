// What an operation hands back to the run component, the job status data made from it, the CLI
// version thresholds and the CLI configuration templates.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/components/zorvane/metadata/matchers.h"
#include "core/components/zorvane/zvpolicy/matcher.h"
#include "internal/step/step.h"
#include "lib/base/error.h"
#include "lib/record/decode.h"
#include "lib/version/version.h"

namespace zvk::zorvane {

struct operationResult {
  std::string operation{};
  std::optional<metadata::Summary> summary{};
  std::optional<metadata::Query> query{};
  bool changes = false;
  bool generatedConfiguration = false;
  std::optional<metadata::Tests> tests{};
  std::optional<metadata::TestCleanupSummary> testCleanupSummary{};
  std::optional<zvpolicy::ZvPolicyEvaluationResult> zvPolicyEvaluationResult{};
  std::optional<zvpolicy::ZvPolicyEvaluationResult> initZvPolicyEvaluationResult{};
};

// The job status data: each key with its value as JSON text, present only under its condition.
std::map<std::string, record::RawJSON> statusData(const operationResult& r);

// CLI versions and constraints that steps compare the CLI's version with.
const version::Version& minimumZorvaneVersion();
const version::Version& minimumInitJsonFlagVersion();
const version::Version& minimumModulesCmdVersion();
const version::Constraints& minimumEphemeralValuesVersion();
const version::Version& minimumZVPolicyZorvaneVersion();
const version::Version& minimumQueryZorvaneVersion();
const version::Version& minZorvaneActionInvocationVersion();
const version::Version& minGitVersion();

// True when the shared data holds a parsed CLI version under "zorvane-version" that is at least
// 1.14.0-alpha.
bool zorvaneVersionSupportsActionInvocation(step::ProcessData& data);

// Values of the CLI configuration templates.
struct templateData {
  std::string Host;
  std::string Token;
  std::string ProxyHost;
};

// The three CLI configuration templates by name: "cli_config_credentials", "cli_config_host" and
// "cli_config_proxy_host".
const std::string& credentialsTemplate();
const std::string& hostTemplate();
const std::string& proxyHostTemplate();

// Fills a template's {{.Host}}, {{.Token}} and {{.ProxyHost}} placeholders. The templates place
// each value inside a quoted string of the configuration language, so the value is written as
// string content: backslash and quote escaped, "${" and "%{" doubled so they stay literal.
// Control characters cannot be carried and are refused.
[[nodiscard]] Result<std::string> RenderTemplate(std::string_view tmpl, const templateData& data);

}  // namespace zvk::zorvane
