// The steps of a native run task and what they share (internal to the component).
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>

#include "core/components/component.h"
#include "core/components/task/result.h"
#include "internal/step/step.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/record/decode.h"
#include "lib/retryhttp/client.h"

namespace zvk::task {

// Keys under which the steps hand values to each other. Readers cast to an exact type, so a key's
// value type must change in writer and reader together. This one holds a std::string.
inline constexpr std::string_view kRedactedPlanKey = "redacted_plan";
// Holds a vector of integration results, written by the integration step and read by the result
// processor.
inline constexpr std::string_view kDuvarederediResultKey = "duvarederedi_result";
// Holds a list of error texts. Set it only when there is an error, because the handler fails on
// its presence.
inline constexpr std::string_view kTaskResultErrorKey = "task_result_error";
// Holds a taskResult. The handler needs it to report "passed".
inline constexpr std::string_view kTaskResultBodyKey = "task_result_body";
// Holds an OutcomeBodies map. It may be absent, in which case nothing is uploaded.
inline constexpr std::string_view kTaskResultOutcomesKey = "task_result_outcomes";

// Outcome bodies by outcome id: bytes (std::string) or a decoded response record.
using OutcomeBodies = std::map<std::string, std::any>;

// The job record, from the job's "data".
struct task {
  std::string TaskResultID;
  std::string ZorvaneVersion;
  bool IsSpeculative = false;
  std::string Integration;
  std::string CurrentOperation;
  std::string ConfigurationVersionURL;
  std::string JSONPlanURL;
  // Kept as raw JSON, so the step that uses it does the parsing and checking. Empty text is read
  // there as an empty object.
  record::RawJSON Params;
  std::map<std::string, bool> FeatureFlags;
  // Upload address by outcome id. The ids must match the keys of OutcomeBodies, for example
  // "cost_estimates".
  std::map<std::string, std::string> OutcomeUploadURLs;

  // Ties each member to its JSON name for the record decoder. A new member must be listed here
  // too, or it keeps its default value.
  static constexpr auto Fields() {
    using T = task;
    using record::Field;
    return std::make_tuple(
        Field("TaskResultID", &T::TaskResultID, R"(json:"task_result_id")"),
        Field("ZorvaneVersion", &T::ZorvaneVersion, R"(json:"zorvane_version")"),
        Field("IsSpeculative", &T::IsSpeculative, R"(json:"is_speculative")"),
        Field("Integration", &T::Integration, R"(json:"integration")"),
        Field("CurrentOperation", &T::CurrentOperation, R"(json:"current_operation")"),
        Field("ConfigurationVersionURL", &T::ConfigurationVersionURL,
              R"(json:"configuration_version_url")"),
        Field("JSONPlanURL", &T::JSONPlanURL, R"(json:"json_plan_url")"),
        Field("Params", &T::Params, R"(json:"params")"),
        Field("FeatureFlags", &T::FeatureFlags, R"(json:"feature_flags")"),
        Field("OutcomeUploadURLs", &T::OutcomeUploadURLs, R"(json:"outcome_upload_urls")"));
  }
};

// Lets the result handler send outcome bodies without knowing how they travel, so another
// implementation can be passed in.
class Uploader {
 public:
  // Virtual so that deleting through an Uploader pointer runs the derived destructor.
  virtual ~Uploader() = default;
  [[nodiscard]] virtual Result<void> upload(std::string_view url, const std::any& data) = 0;
};

// Encodes the body and sends it with an HTTP PUT, bound to the context given at construction.
class blobUploader final : public Uploader {
 public:
  blobUploader(std::shared_ptr<retryhttp::Client> client, components::Telemetry telemetry,
               Context ctx)
      : client_(std::move(client)), telemetry_(std::move(telemetry)), ctx_(std::move(ctx)) {}
  Result<void> upload(std::string_view url, const std::any& data) override;

 private:
  std::shared_ptr<retryhttp::Client> client_;
  components::Telemetry telemetry_;
  Context ctx_;
};

// The outcome body as uploaded: bytes as they are, records as JSON.
[[nodiscard]] Result<std::string> EncodeOutcomeBody(const std::any& data);

// Puts one status on the queue (waiting while it is full).
void report(const components::JobStatusChan& ch, const std::string& job_type, const task* t,
            std::string_view status, const taskResult* result, const Error* err);

// What the steps need in common. Each takes it by value, so the copies are independent objects,
// but they point to the same HTTP client and a change to its settings affects them all.
struct Shared {
  std::shared_ptr<retryhttp::Client> httpClient;
  components::Telemetry telemetry;
  Context ctx;
};

// The "errored" text that the result handler reported, which also becomes the closing status.
using HandlerError = std::shared_ptr<std::optional<Error>>;

// Unpacks into dest, which should also be the integration step's dest_dir if its usage.json is to
// be found.
std::shared_ptr<step::Step> NewZorvaneConfigStep(Shared s, std::string url, std::string dest);
// Use kRedactedPlanKey as the key when fetching the plan for the integration step.
std::shared_ptr<step::Step> NewArtifactFetcherStep(Shared s, std::string key, std::string url);
// Needs the redacted plan in ProcessData by the time it executes, not when it is created.
std::shared_ptr<step::Step> NewDuvarederediIntegrationStep(Shared s, std::string dest_dir,
                                                           const task& t);
// Runs between the integration step and the result handler.
std::shared_ptr<step::Step> NewDuvarederediResultProcessorStep(components::Telemetry telemetry);
// reported must point to an existing optional. The caller keeps its own pointer to it and reads it
// after the step has run.
std::shared_ptr<step::Step> NewTaskResultHandlerStep(std::shared_ptr<Uploader> uploader,
                                                     components::Telemetry telemetry,
                                                     components::JobStatusChan statuses,
                                                     std::string job_type, const task& t,
                                                     HandlerError reported);

}  // namespace zvk::task
