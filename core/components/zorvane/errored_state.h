// Sends the state file that a failed apply leaves behind ("errored.zvstate" in the working
// directory) to the service's pre-signed URL before the run directory is removed; encrypted and
// bound to the run when the run's key manager is enabled.
#pragma once

#include <memory>
#include <string>

#include "internal/step/step.h"
#include "internal/telemetry/telemetry.h"
#include "lib/base/error.h"
#include "lib/retryhttp/client.h"

namespace zvk::zorvane {

struct uploadErroredStateStep {
  std::string workingDir;
  std::string uploadURL;
  std::string tempDir;  // where the encrypted upload stages its ciphertext (the run directory)
  std::shared_ptr<retryhttp::Client> http;
  telemetry::Telemetry telemetry;
  std::string runId;

  [[nodiscard]] Result<void> Execute(step::ProcessData& data);
};

}  // namespace zvk::zorvane
