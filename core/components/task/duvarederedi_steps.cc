/*
 * Runs the Duvarederedi part of a task as two steps that pass data through the shared ProcessData.
 * The first turns the task parameters, the redacted plan and an optional usage file into an
 * integration run, drains its result channel and stores the results as one vector. The second
 * splits that vector into error texts and decoded responses, and builds from the responses both
 * the task result and the outcome bodies to upload. The plan must therefore be stored before the
 * first step, and the first step must succeed before the second can find its input.
 */
#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "buildsettings/buildsettings.h"
#include "core/components/task/duvarederedi/integration.h"
#include "core/components/task/duvarederedi/records.h"
#include "core/components/task/steps.h"

namespace zvk::task {
namespace {

namespace dv = duvarederedi;

// Keeps its own copy of the task, so the caller's object need not outlive the step.
class duvarederediIntegrationStep final : public step::Step {
 public:
  duvarederediIntegrationStep(Shared s, std::string dest, const task& t)
      : s_(std::move(s)), destDir_(std::move(dest)), task_(t) {}

  Result<void> Execute(step::ProcessData& data) override {
    return s_.telemetry.Trace("Duvarederedi Integration", [&]() -> Result<void> {
      // Absent parameters are read as an empty object, so they end in the "missing required
      // parameter: access_key" error below and not in a JSON parse error.
      auto params =
          json::Document::Parse(task_.Params.text.empty() ? std::string("{}") : task_.Params.text);
      if (!params) return Fail(params.error());
      const json::Value p = params->root();
      // Params that are valid JSON but not an object, such as a list, act as if no key were
      // present.
      auto param = [&](std::string_view key) -> std::optional<json::Value> {
        if (!p.IsObject()) return std::nullopt;
        return p.Find(key);
      };
      // validateParams
      for (std::string_view key : {"access_key", "secret_key", "tallowby_environment_id"}) {
        auto v = param(key);
        if (!v) return Fail(fmt::format("missing required parameter: {}", key));
        if (!v->IsString() || v->AsString().empty()) {
          return Fail(fmt::format("parameter {} must be a non-empty string", key));
        }
      }
      // Get asks for a std::string, the type in which the artifact fetcher stores a body, so that
      // step has to run earlier with this key.
      const std::string* plan = data.Get<std::string>(kRedactedPlanKey);
      if (!plan) return Fail("redacted plan not found");

      // setupConfiguration
      dv::Config cfg;
      // Ties a parameter key to the name used in error texts, the built-in default and the cfg
      // field to fill. The pointer refers to the local cfg, so this loop must finish before cfg is
      // moved into the client.
      struct Base {
        std::string_view key, name, fallback;
        std::optional<url::URL>* out;
      };
      for (const Base& b : {Base{"frontdoor_url", "frontdoor",
                                 buildsettings::kDuvarederediFrontdoorURL, &cfg.FrontdoorURL},
                            Base{"duvarederedi_url", "duvarederedi",
                                 buildsettings::kDuvarederediAPIURL, &cfg.DuvarederediURL}}) {
        std::string text(b.fallback);
        // An absent or null parameter keeps the default, while a value of another type is an
        // error. For example, {"frontdoor_url": null} uses the built-in URL and {"frontdoor_url":
        // 5} fails.
        if (auto v = param(b.key); v && !v->IsNull()) {
          if (!v->IsString()) return Fail(fmt::format("parameter {} must be a string", b.key));
          text = std::string(v->AsString());
        }
        auto u = url::Parse(text);
        if (!u) return Fail(fmt::format("unable to parse {} url {}", b.name, u.error().Message()));
        *b.out = std::move(*u);
      }
      cfg.AccessKey = std::string(param("access_key")->AsString());
      cfg.SecretKey = std::string(param("secret_key")->AsString());
      cfg.TallowbyEnvironmentID = std::string(param("tallowby_environment_id")->AsString());

      // Login and API calls get separate clients, so settings made on one do not affect the other.
      // Neither is the HTTP client in Shared, whose retry settings stay as they are.
      auto api = retryhttp::NewClient();
      api->RetryMax = 3;
      auto login = retryhttp::NewClient();
      login->RetryMax = 3;
      auto client = dv::NewDuvarederediClient(s_.ctx, std::move(cfg), login, api);
      if (!client) return Fail(Errorf("failed to create duvarederedi client: {}", client.error()));

      dv::Integration in{.Client = *client,
                         .PlanJSON = *plan,
                         .ResourceUsage = readUsageFile(),
                         .ResultCh = Chan<dv::Result>(3),
                         .Telemetry = s_.telemetry};
      // The channel has room for three results, so that many can wait there before the loop below
      // starts to read.
      if (auto ok = in.Execute(); !ok) return ok;

      // collectAndMarshalResults
      std::vector<dv::Result> results;
      // The loop ends only when the channel is closed or Receive fails, for instance because the
      // context ended. In the second case the results gathered so far are dropped and the key is
      // not set.
      for (;;) {
        auto r = in.ResultCh.Receive(s_.ctx);
        if (!r) {
          if (r.error().Is(kChanClosed)) break;
          s_.telemetry.LogInfo("Context canceled during duvarederedi integration");
          return Fail(r.error());
        }
        results.push_back(std::move(*r));
      }
      // Stored even when no result came, because the processor step treats a missing key as a
      // failure but accepts an empty vector.
      data.WithData(std::string(kDuvarederediResultKey), std::move(results));
      return {};
    });
  }

 private:
  std::string readUsageFile() {
    std::ifstream in(destDir_ + "/usage.json", std::ios::binary);
    std::stringstream ss;
    // The stream is tested again after the copy, so a file that cannot be opened and one that
    // breaks during reading both give empty text and a log line.
    if (in) ss << in.rdbuf();
    if (!in || in.bad()) {
      s_.telemetry.LogInfo("usage.json not found with zorvane configuration");
      return {};
    }
    return ss.str();
  }

  Shared s_;
  std::string destDir_;
  task task_;
};

// Sets one tag with a single label, replacing a tag of the same name. An empty label is skipped
// unless always is set, so a cost the response leaves blank yields no tag.
void AddTag(taskResultOutcome& o, std::string name, const std::string& label, bool always) {
  if (label.empty() && !always) return;
  o.Tags[std::move(name)] = {outcomeTag{.Label = label, .Level = {}}};
}

// Turns raw results into the values the result handler looks up. Errors inside single results do
// not fail this step: they are stored for the handler, which fails the task when it finds them.
class duvarederediResultProcessorStep final : public step::Step {
 public:
  explicit duvarederediResultProcessorStep(components::Telemetry tel) : tel_(std::move(tel)) {}

  Result<void> Execute(step::ProcessData& data) override {
    return tel_.Trace("Duvarederedi Result Processor", [&]() -> Result<void> {
      auto it = data.Data.find(kDuvarederediResultKey);
      if (it == data.Data.end()) return Fail("duvarederedi result is not available");
      // The pointer form of any_cast gives null on a type mismatch instead of throwing, so a wrong
      // type becomes an ordinary error.
      const auto* results = std::any_cast<std::vector<dv::Result>>(&it->second);
      if (!results) return Fail("duvarederedi result is not a valid result type");

      OutcomeBodies bodies;
      if (auto b = data.Data.find(kTaskResultOutcomesKey); b != data.Data.end()) {
        const auto* existing = std::any_cast<OutcomeBodies>(&b->second);
        if (!existing) return Fail("outcome bodies are not in correct format");
        // Works on a copy of the bodies already stored, so outcomes added by earlier steps survive
        // when the map is written back. One with the same id is replaced.
        bodies = *existing;
      }
      std::vector<std::string> errs;
      for (const dv::Result& r : *results) {
        if (!r.Error.empty()) errs.push_back(r.Error);
      }
      // The key is set only when there is an error, since its mere presence makes the handler
      // fail. With one failed and two good results it holds one text, and the two outcomes are
      // still built below.
      if (!errs.empty()) {
        tel_.LogInfo("Assigning TaskResultErrorKey");
        data.WithData(std::string(kTaskResultErrorKey), errs);
      }

      std::optional<dv::CostEstimationResponse> cost;
      std::optional<dv::PolicyEvaluationResponse> policy;
      std::optional<dv::RecommendationResponse> rec;
      for (const dv::Result& r : *results) {
        // Results with an error or without a response are passed over, as are keys not matched
        // below. If a key occurs twice, the last response that decodes wins.
        if (!r.Error.empty() || !r.Response) continue;
        if (r.Key == "cost-estimate") {
          decode(*r.Response, cost, "Failed to unmarshal cost estimation response");
        } else if (r.Key == "policy-evaluation") {
          decode(*r.Response, policy, "Failed to unmarshal policy evaluation response");
        } else if (r.Key == "recommendation") {
          decode(*r.Response, rec, "Failed to unmarshal recommendation response");
        }
      }

      taskResult result;
      result.Outcomes.reserve(3);
      // The tags read both Meta and Result, so a response lacking either gives no outcome and no
      // body.
      if (cost && cost->Meta.has_value() && cost->Result.has_value()) {
        taskResultOutcome o{
            .OutcomeID = "cost_estimates", .Tags = {}, .Description = {}, .URL = {}};
        AddTag(o, "currency_code", cost->Meta->CurrencyCode, false);
        AddTag(o, "cost_before", cost->Result->TotalCostBefore, false);
        AddTag(o, "cost_after", cost->Result->TotalCostAfter, false);
        AddTag(o, "cost_diff", cost->Result->TotalCostDiff, false);
        result.Outcomes.push_back(std::move(o));
        // The id used here must equal OutcomeID and also be a key in the task's OutcomeUploadURLs,
        // or the handler cannot upload the body.
        bodies.insert_or_assign("cost_estimates", *cost);
      }
      if (policy && policy->Meta.has_value() && policy->Result.has_value()) {
        taskResultOutcome o{.OutcomeID = "policy_evals", .Tags = {}, .Description = {}, .URL = {}};
        // A count of zero is still shown, as the label "0".
        AddTag(o, "total_failed_policies", std::to_string(policy->Meta->TotalFailedPolicies), true);
        result.Outcomes.push_back(std::move(o));
        bodies.insert_or_assign("policy_evals", *policy);
      }
      // Only Meta is needed here, because the single tag comes from it.
      if (rec && rec->Meta.has_value()) {
        taskResultOutcome o{
            .OutcomeID = "recommendations", .Tags = {}, .Description = {}, .URL = {}};
        AddTag(o, "currency_code", rec->Meta->CurrencyCode, false);
        result.Outcomes.push_back(std::move(o));
        bodies.insert_or_assign("recommendations", *rec);
      }
      // Without outcomes the body key is not written by this step. If it is still absent when the
      // handler looks for it, the handler reports that the task results could not be found.
      if (!result.Outcomes.empty()) {
        tel_.LogInfo("Assigning TaskResultDataKey");
        data.WithData(std::string(kTaskResultBodyKey), std::move(result));
      }
      if (!bodies.empty()) {
        tel_.LogInfo("Assigning TaskResultOutcomesKey");
        data.WithData(std::string(kTaskResultOutcomesKey), std::move(bodies));
      }
      return {};
    });
  }

 private:
  // A body that does not decode is logged as a warning and leaves out as it was, so the other
  // responses are still processed.
  template <class T>
  void decode(const std::string& body, std::optional<T>& out, mvlog::Message msg) {
    // Decoding goes into a local value first, so a half-filled record never reaches out.
    T v{};
    if (auto ok = dv::DecodeResponse(body, v); !ok) {
      tel_.LogWarn(msg, "error", ok.error().Message());
      return;
    }
    out = std::move(v);
  }

  components::Telemetry tel_;
};

}  // namespace

std::shared_ptr<step::Step> NewDuvarederediIntegrationStep(Shared s, std::string dest_dir,
                                                           const task& t) {
  return std::make_shared<duvarederediIntegrationStep>(std::move(s), std::move(dest_dir), t);
}
std::shared_ptr<step::Step> NewDuvarederediResultProcessorStep(components::Telemetry telemetry) {
  return std::make_shared<duvarederediResultProcessorStep>(std::move(telemetry));
}

}  // namespace zvk::task
