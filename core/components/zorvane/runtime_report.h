// Uploads the CLI's module manifest and dependency lock file of a run's working directory as one
// small gzip-compressed tar archive, for instrumenting module and provider dependencies. The step
// never fails the run: every problem is logged.
#pragma once

#include <string>
#include <vector>

#include "core/components/zorvane/blob_uploader.h"
#include "internal/step/step.h"
#include "internal/telemetry/telemetry.h"
#include "lib/base/error.h"

namespace zvk::zorvane {

struct runtimeReportStep {
  zorvane::blobUploader blobUploader;
  std::string configDir;  // the run's working directory
  std::string runtimeReportURL;
  telemetry::Telemetry telemetry;

  [[nodiscard]] Result<void> Execute(step::ProcessData& data);
};

// The report archive of the files `paths` (relative to `dir`, read without following links),
// each entry named by the file's base name; files that are absent are left out.
[[nodiscard]] Result<std::string> archiveReportFiles(const telemetry::Telemetry& telemetry,
                                                     const std::string& dir,
                                                     const std::vector<std::string>& paths);

}  // namespace zvk::zorvane
