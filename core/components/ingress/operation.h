// One ingress job at work: its directories, its cancellable context, its flags and its steps
// (clone, extract variables, extract files, pack the slug, upload it).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "core/components/component.h"
#include "core/components/ingress/ingress.h"
#include "internal/feature/feature.h"
#include "internal/step/step.h"
#include "lib/base/context.h"

namespace zvk::ingress {

// The operation name and value that an interim status carries.
struct statusPayload {
  std::string Operation;
  nlohmann::json Value;
};

// Puts one status of the job on the channel: "data" holds "ingressable_entity_id" and, with a
// payload, "operation" and "payload". Waits while the channel is full.
void report(const components::JobStatusChan& statuses, const std::string& job_type,
            const std::string& id, const std::string& status,
            const std::optional<statusPayload>& payload, const std::optional<Error>& err);

class operation {
 public:
  operation(ingressJob job, telemetry::Telemetry telemetry,
            const components::JobStatusChan& statuses, std::filesystem::path cloneDir,
            std::filesystem::path outputDir, feature::Flags features);
  operation(const operation&) = delete;
  operation& operator=(const operation&) = delete;

  // Runs the job's steps; the directories are removed again on every path.
  [[nodiscard]] Result<void> execute();

  void setFlag(const std::string& name);
  bool checkFlag(const std::string& name);
  // Set "canceled" (or "force-canceled") and cancel the context: a clone or upload under way
  // stops, later steps that observe the context fail at once.
  void cancel();
  void forceCancel();

  // Cancels the context without setting a flag (shutdown).
  void cancelContext() { ctxCancelFunc_(); }
  // Waits until execute has ended, its teardown included; false when `timeout` passed first.
  bool waitDone(std::chrono::nanoseconds timeout) const { return doneCh_.WaitFor(timeout); }

  const ingressJob& job() const { return ingressJob_; }
  step::Steps steps();

  // The agent's data directory: texts for the service name no path below it in full.
  std::filesystem::path agentDir;

 private:
  [[nodiscard]] Result<void> init();
  void teardown();
  // Removes the clone directory on a task of its own, once the archive is packed: the removal of
  // a large tree then overlaps the upload. The teardown waits for it.
  void startCloneRemoval();

  ingressJob ingressJob_;
  telemetry::Telemetry telemetry_;
  std::mutex flagLock_;
  std::set<std::string> flags_;
  const components::JobStatusChan& jobStatusCh_;
  std::filesystem::path cloneDir_;
  std::filesystem::path outputDir_;
  Context ctx_;
  CancelFunc ctxCancelFunc_;
  Context doneCh_;
  CancelFunc closeDone_;
  feature::Flags features_;
  std::jthread cloneRemoval_;
};

// Clones the repository into the clone directory with the cloner of the job's clone type.
struct cloneStep final : step::Step {
  telemetry::Telemetry telemetry;
  cloner::Settings cloneSource;
  std::string clonerType;
  std::string cloneOutputDir;
  Context ctx;
  [[nodiscard]] Result<void> Execute(step::ProcessData& data) override;
};

// Reports the input variables of the module in the working directory as an
// "extracting-variables" status. What it finds never fails the job: a module with errors is
// reported with no variables and the diagnostics' text as the status's error.
struct extractVariablesStep final : step::Step {
  telemetry::Telemetry telemetry;
  const components::JobStatusChan* jobStatusCh = nullptr;
  std::string ingressableEntityId;
  bool shouldExtractVariables = false;
  std::string inputDir;  // the clone directory; nothing outside it is read
  std::string workingDirectory;
  std::string agentDir;  // the agent's data directory
  [[nodiscard]] Result<void> Execute(step::ProcessData& data) override;
};

// Reports the contents of the files the job names: one "extracting-file" status per file found
// or missing, or, with the feature flag "readme-extraction-parallel-batch", one
// "extracting-files-batch" status for all of them, read by at most 20 tasks at a time. Files that
// cannot be read safely (outside the clone, behind a link, too large) are skipped; none of this
// fails the job.
struct extractFilesStep final : step::Step {
  telemetry::Telemetry telemetry;
  const components::JobStatusChan* jobStatusCh = nullptr;
  std::vector<fileExtractionJob> extractions;
  std::string ingressableEntityId;
  std::string inputDir;  // the clone directory, an absolute path
  feature::Flags features;
  // Test seam: each batch read calls it first, while it holds one of the reading slots.
  std::function<void(const fileExtractionJob&)> onBatchRead;

  [[nodiscard]] Result<void> Execute(step::ProcessData& data) override;

  // What a per-file method reported: the file was missing, and the bytes it sent.
  struct fileOutcome {
    bool missing = false;
    int64_t bytes = 0;
  };
  // The per-file methods of the sequential run; an error means the file was skipped.
  [[nodiscard]] Result<fileOutcome> extractFile(const fileExtractionJob& job) const;
  [[nodiscard]] Result<fileOutcome> extractFileOptimized(const fileExtractionJob& job) const;

 private:
  void executeSerial() const;
  [[nodiscard]] Result<void> executeParallelBatch() const;
};

// Packs the directory into slug.tar.gz in the output directory, within the size limit, and
// stores the archive's path as "slug_path".
struct packSlugStep final : step::Step {
  telemetry::Telemetry telemetry;
  std::string inputDir;
  std::string cloneDir;  // the directory to pack must be this one or lie beneath it
  std::string outputDir;
  int64_t maxSlugSize = 0;
  // Called once the archive is packed within the limit: nothing reads the clone after that.
  std::function<void()> packed;
  [[nodiscard]] Result<void> Execute(step::ProcessData& data) override;
};

// PUTs the archive named by "slug_path" to the pre-signed upload URL.
struct uploadSlugStep final : step::Step {
  telemetry::Telemetry telemetry;
  std::string uploadUrl;
  Context ctx;
  [[nodiscard]] Result<void> Execute(step::ProcessData& data) override;
};

}  // namespace zvk::ingress
