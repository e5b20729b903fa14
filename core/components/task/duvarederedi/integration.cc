/*
 * Builds one JSON body from a plan and an optional usage document, then posts it to three
 * governance endpoints in parallel. Execute builds the body, logs in once, starts a thread per
 * endpoint and joins them before closing the queue. An endpoint's failure travels in its own
 * Result and does not fail Execute.
 */
#include "core/components/task/duvarederedi/integration.h"

#include <array>
#include <thread>
#include <vector>

#include "lib/json/value.h"
#include "lib/json/writer.h"

namespace zvk::duvarederedi {

zvk::Result<std::string> BuildRequestBody(std::string_view plan, std::string_view usage) {
  auto plan_doc = json::Document::ParseView(plan);
  if (!plan_doc) return Fail("invalid plan json");
  std::optional<json::Document> usage_doc;
  // Empty text means there is no usage document; parsed, it would be rejected as invalid JSON.
  if (!usage.empty()) {
    auto d = json::Document::ParseView(usage);
    if (!d) return Fail("invalid resource usage");
    usage_doc = std::move(*d);
  }
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  if (usage_doc) {
    w.Key("resource_usage");
    // A write failure is parked in the writer and surfaces at the status check below.
    if (auto ok = json::Write(w, usage_doc->root()); !ok) w.Fail(ok.error());
  }
  w.Key("zorvane_plan");
  if (auto ok = json::Write(w, plan_doc->root()); !ok) w.Fail(ok.error());
  w.EndObject();
  if (auto st = w.status(); !st)
    return Fail(Errorf("failed to marshal request body: {}", st.error()));
  return out;
}

zvk::Result<void> Integration::Execute() {
  return Telemetry.Trace("duvarederedi integration failed to execute ", [&]() -> zvk::Result<void> {
    // Built first, so a bad plan or usage document ends the run before any request is sent.
    auto body = BuildRequestBody(PlanJSON, ResourceUsage);
    if (!body) return Fail(body.error());
    // Stores the token before the threads start, since authenticate takes no lock.
    if (auto ok = Client->authenticate(); !ok) {
      return Fail(Errorf("failed to authenticate with Duvarederedi: {}", ok.error()));
    }
    struct Call {
      std::string_view key, path;
    };
    static constexpr std::array<Call, 3> kCalls{{{"cost-estimate", kCostEstimatePath},
                                                 {"policy-evaluation", kPolicyEvaluationPath},
                                                 {"recommendation", kRecommendationPath}}};
    {
      std::vector<std::jthread> tasks;
      tasks.reserve(kCalls.size());
      for (const Call& call : kCalls) {
        // `body` is shared by reference and outlives the threads; each request gets its own copy
        // of the text.
        tasks.emplace_back([this, call, &body] {
          duvarederedi::Result r{.Key = std::string(call.key), .Response = {}, .Error = {}};
          auto resp = Client->doDuvarederediAPICall(call.path, *body);
          if (resp) {
            r.Response = std::move(*resp);
          } else {
            r.Error = resp.error().Message();
          }
          (void)ResultCh.Send(std::move(r));
        });
      }
    }  // joins the three tasks
    // Must follow the joins, or a task could still be about to send on a closed queue.
    ResultCh.Close();
    return {};
  });
}

}  // namespace zvk::duvarederedi
