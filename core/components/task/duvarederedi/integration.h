// One native run task's requests: a login, then the plan (with the resource usage document when
// there is one) sent to the three governance endpoints at once, one result each on a queue.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/components/task/duvarederedi/client.h"
#include "internal/telemetry/telemetry.h"
#include "lib/base/chan.h"
#include "lib/base/error.h"

namespace zvk::duvarederedi {

// The answer of one governance request.
struct Result {
  std::string Key;                      // "cost-estimate", "policy-evaluation", "recommendation"
  std::optional<std::string> Response;  // the response body; none on failure
  std::string Error;                    // the failure's text; empty on success
};

// The compact request body {"resource_usage": usage, "zorvane_plan": plan}; usage is left out
// when empty. Fails with "invalid plan json" or "invalid resource usage".
[[nodiscard]] zvk::Result<std::string> BuildRequestBody(std::string_view plan,
                                                        std::string_view usage);

struct Integration {
  std::shared_ptr<duvarederedi::Client> Client;
  std::string PlanJSON;
  std::string ResourceUsage;
  Chan<duvarederedi::Result> ResultCh{3};
  telemetry::Telemetry Telemetry;

  // Logs in, runs the three requests on their own threads, waits for them and closes ResultCh.
  [[nodiscard]] zvk::Result<void> Execute();
};

}  // namespace zvk::duvarederedi
