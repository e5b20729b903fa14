// The interface of every job component: the core makes each component once at initialization,
// hands it the jobs of its types, relays the service's signals for the running job to it, and
// cleans it up at shutdown.
#pragma once

#include <memory>
#include <string>

#include "core/structs/structs.h"
#include "internal/telemetry/telemetry.h"
#include "lib/base/chan.h"
#include "lib/base/error.h"

namespace zvk::components {

// The job's telemetry scope, named after the component.
using Telemetry = telemetry::Telemetry;

// The job status channel (capacity 8) whose statuses the core pushes to the service. Components
// only send on it and never close it.
using JobStatusChan = Chan<std::shared_ptr<structs::JobStatus>>;

class Component {
 public:
  virtual ~Component() = default;

  // Ends whatever the component still tracks and removes its temporary working directories.
  // Called once at shutdown, after the running job (if any) has ended; an error is only logged.
  [[nodiscard]] virtual Result<void> Cleanup() = 0;

  // Runs one job to its end in the calling thread, reporting progress and outcome as job
  // statuses; returns only when it will send nothing more. An error returned is handed back to
  // the launcher as the failure of the job request.
  [[nodiscard]] virtual Result<void> Execute(const structs::Job& job, const JobStatusChan& statuses,
                                             Telemetry telemetry) = 0;

  // Stops the running job at once; does nothing when no job runs. May be called from another
  // thread while Execute runs.
  [[nodiscard]] virtual Result<void> ForceCancel() = 0;

  // The component's fixed name.
  virtual std::string Name() const = 0;

  // Hands a service signal (a cancel request, for instance) to the component; called from the
  // status task while Execute runs in the job's thread.
  [[nodiscard]] virtual Result<void> Signal(const structs::JobSignal& signal) = 0;
};

}  // namespace zvk::components
