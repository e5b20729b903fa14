// Allocation attributes of the workload scheduler that may run the agent, attached to the
// agent's JSON log entries and telemetry.
#pragma once

#include <map>
#include <string>

namespace zvk::roamix {

// Each of ROAMIX_ALLOC_ID, ROAMIX_ALLOC_INDEX, ROAMIX_JOB_ID, ROAMIX_DC and ROAMIX_REGION that is
// set and not empty, under its name in lower case ("roamix_alloc_id", ...).
std::map<std::string, std::string> Attributes();

}  // namespace zvk::roamix
