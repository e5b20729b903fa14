// The run component: infrastructure-code runs (plan, apply, query, test, test cleanup, assessment
// and runtime report) from the job to the final status, with cancel and force-cancel.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/components/component.h"
#include "internal/config/config.h"
#include "lib/base/error.h"

namespace zvk::zorvane {

class operation;
struct operationResult;
struct run;

// Makes DataDir/component/zorvane and CacheDir/zorvane (0700), replaces the runs directory below
// the first with an empty one and checksums the hooks directory DataDir/hooks.
[[nodiscard]] Result<std::shared_ptr<components::Component>> New(const config::Config& config,
                                                                 components::Telemetry telemetry);

class component final : public components::Component {
 public:
  component(const config::Config& config, components::Telemetry telemetry,
            std::filesystem::path data_dir, std::filesystem::path cache_dir,
            std::filesystem::path hooks_dir, std::string hooks_sum);

  Result<void> Cleanup() override;
  Result<void> Execute(const structs::Job& job, const components::JobStatusChan& statuses,
                       components::Telemetry telemetry) override;
  Result<void> ForceCancel() override;
  std::string Name() const override { return "zorvane"; }
  Result<void> Signal(const structs::JobSignal& signal) override;

  const std::string& hooksSum() const { return hooksSum_; }
  const std::filesystem::path& tempDir() const { return tempDir_; }

  // Called with every operation after it is built and before it runs (tests of this package).
  std::function<void(operation&)> prepareOperation;

 private:
  Result<void> report(const components::JobStatusChan& statuses, const structs::Job& job,
                      const zorvane::run* r, std::string_view status, const operationResult* result,
                      const std::optional<Error>& err);
  void setCurrentJob(std::shared_ptr<const structs::Job> job);
  std::shared_ptr<const structs::Job> job();
  void setCurrentOperation(std::shared_ptr<operation> op);
  std::shared_ptr<operation> currentOperation();

  const config::Config& config_;
  components::Telemetry telemetry_;
  std::filesystem::path dataDir_, zvCacheDir_, tempDir_, hooksDir_;
  std::string hooksSum_;
  std::mutex currentJobLock_;
  std::shared_ptr<const structs::Job> currentJob_;
  std::mutex opLock_;
  std::shared_ptr<operation> currentOperation_;
};

}  // namespace zvk::zorvane
