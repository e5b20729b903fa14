// Moving a run's configuration directory between runs: a plan (or test) run packs the directory
// into a slug archive and uploads it to a pre-signed URL; the apply run of that plan downloads
// and unpacks it. With an enabled key manager the archive travels encrypted, bound to the plan.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/step/step.h"
#include "internal/telemetry/telemetry.h"
#include "lib/base/error.h"
#include "lib/retryhttp/client.h"

namespace zvk::hyok {
class Manager;
}  // namespace zvk::hyok

namespace zvk::zorvane {

// The run's key manager from the step data ("hyok-manager") when it is present and enabled.
std::shared_ptr<hyok::Manager> enabledHyokManager(step::ProcessData& data);

// Opens `rel` beneath the directory `dir` for reading without following any symbolic link on
// the way. Returns -1 with errno set (ELOOP for a link, EXDEV for a path leaving `dir`).
int openNoFollowBeneath(const std::string& dir, const std::string& rel);

// Restores the plan's configuration directory in an apply run.
struct downloadFilesystemStep {
  std::string url;
  std::string destDir;  // the configuration directory
  std::string tempDir;  // the run directory
  std::shared_ptr<retryhttp::Client> http;
  telemetry::Telemetry telemetry;
  std::string planID;

  [[nodiscard]] Result<void> Execute(step::ProcessData& data);
};

// Packs the configuration directory and uploads it.
struct uploadFilesystemStep {
  std::string url;
  std::string sourceDir;   // the configuration directory
  std::string workingDir;  // the working directory inside it
  std::string tempDir;     // the run directory
  bool skipVendorCleanup = false;
  std::shared_ptr<retryhttp::Client> http;
  telemetry::Telemetry telemetry;
  std::string planID;

  [[nodiscard]] Result<void> Execute(step::ProcessData& data);
};

// Removes the provider plugin directories ("plugins" and "providers" in the working directory's
// ".zorvane") so that an apply installs its own; a working directory outside `configDir` is an
// error and nothing is removed.
[[nodiscard]] Result<void> removeVendorDirs(const std::string& configDir,
                                            const std::string& workingDir);

}  // namespace zvk::zorvane
