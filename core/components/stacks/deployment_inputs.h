// A deployment's input values: the identity tokens issued with a plan or apply job, the scope that
// answers the references of the deployment's "inputs" expression, and the evaluation of those
// inputs into the values sent to the core.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/components/stacks/stack_config_analysis.h"
#include "core/components/stacks/stores.h"
#include "core/components/stacks/upstreams.h"
#include "core/components/stacks/zvdeploycfg/zvdeploycfg.h"
#include "internal/feature/feature.h"
#include "lib/base/error.h"
#include "lib/slug/sourcebundle/sourcebundle.h"
#include "proto/zvcorerpc/stacks/stacks.pb.h"

namespace zvk::stacks {

// A token in the JSON web token compact form, exactly as issued. A credential: never logged.
struct rawJWT {
  std::string text;
};
struct issuedIdentityTokenJWT {
  rawJWT Raw;
};
struct issuedIdentityToken {
  issuedIdentityTokenJWT JWT;
};
using issuedIdentityTokens = std::map<std::string, issuedIdentityToken>;

// The job data's "identity_tokens" object; the first bad token ends the decoding.
[[nodiscard]] Result<issuedIdentityTokens> decodeIssuedIdentityTokens(const nlohmann::json& raw);
[[nodiscard]] Result<issuedIdentityToken> decodeIssuedIdentityToken(const nlohmann::json& raw);
[[nodiscard]] Result<rawJWT> decodeIssuedIdentityTokenJWT(const nlohmann::json& raw);
// Checks the compact form only: three dot-separated segments of unpadded base64url, the first two
// JSON texts. No signature or claim is checked.
[[nodiscard]] Result<rawJWT> makeRawJWT(std::string_view text);

// Answers the references of one deployment's input expressions. Filled before evaluation and
// only read afterwards.
class deploymentExpressionScope final : public zvdeploycfg::DeploymentExpressionScope {
 public:
  storeInstances stores;
  issuedIdentityTokens identityTokens;
  std::map<std::string, dynval::Value> locals;
  upstreamValues upstreams;

  std::pair<std::string, vsk::Diagnostics> IdentityToken(const zvdeploycfg::IdentityTokenRef& ref,
                                                         const vsk::Range& rng) const override;
  std::pair<dynval::Value, vsk::Diagnostics> LocalVariable(const zvdeploycfg::LocalRef& ref,
                                                           const vsk::Range& rng) const override;
  std::pair<dynval::Value, vsk::Diagnostics> StoreValue(const zvdeploycfg::StoreRef& ref,
                                                        const vsk::Range& rng) const override;
  std::pair<dynval::Value, vsk::Diagnostics> UpstreamValue(const zvdeploycfg::UpstreamInputRef& ref,
                                                           const vsk::Range& rng) const override;
};

// `stackConfigInputVariable` (stack_config_analysis.h): one input variable the stack configuration
// declares; an undeclared name has all flags false.

struct deploymentContext {
  std::string name;
  std::shared_ptr<const zvdeploycfg::Deployment> decl;  // may be null
  std::shared_ptr<const zvdeploycfg::DeploymentExpressionScope> exprScope;
  feature::Flags features;
};

using inputValues = std::map<std::string, ::zorvane1::stacks::DynamicValueWithSource>;

// Evaluates every entry of the deployment's "inputs" in source order; every problem is a
// diagnostic and the next entry is still evaluated.
std::pair<inputValues, sourcebundle::Diagnostics> evaluateDeploymentInputValues(
    const deploymentContext& dc, const std::map<std::string, stackConfigInputVariable>& vars);

// Answers the deployment output references of published outputs: deployment name -> its output
// values (an object of output name -> JSON value).
class publishedOutputExpressionScope final : public zvdeploycfg::PublishedOutputExpressionScope {
 public:
  std::map<std::string, std::shared_ptr<const nlohmann::json>> deploymentOutputs;

  vsk::Diagnostics DeploymentOutputs(const zvdeploycfg::DeploymentRef& ref, const vsk::Range& rng,
                                     nlohmann::json& outputs) const override;
};

struct publishedOutputContext {
  std::shared_ptr<const zvdeploycfg::PublishedOutput> decl;  // may be null
  std::shared_ptr<const zvdeploycfg::PublishedOutputExpressionScope> exprScope;
  feature::Flags features;
};

// One evaluated published output; numbers are double-precision numbers.
struct publishedOutput {
  std::string Name;
  std::shared_ptr<const nlohmann::json> Value;
  vsk::Range SourceRange;
};

// Evaluates one published output into a JSON value; none, with the reasons, when it cannot.
std::pair<std::optional<publishedOutput>, sourcebundle::Diagnostics> evaluatePublishedOutputValues(
    const publishedOutputContext& pc);

}  // namespace zvk::stacks
