// The task result that the run task component reports under the status data key "task_result".
#pragma once

#include <map>
#include <string>
#include <vector>

#include "lib/json/writer.h"

namespace zvk::task {

struct outcomeTag {
  std::string Label;  // "label"
  std::string Level;  // "level", left out when empty
};

struct taskResultOutcome {
  std::string OutcomeID;                                // "outcome_id"
  std::map<std::string, std::vector<outcomeTag>> Tags;  // "tags", left out when empty
  std::string Description;                              // "description", left out when empty
  std::string URL;                                      // "url", left out when empty
};

struct taskResult {
  std::string Message;                      // "message", left out when empty
  std::string URL;                          // "url", left out when empty
  std::vector<taskResultOutcome> Outcomes;  // "outcomes", left out when empty
};

void WriteJSON(json::Writer& w, const taskResult& v);

}  // namespace zvk::task
