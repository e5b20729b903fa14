// Stack job time limits that a test ends when the condition it waits for holds, instead of
// waiting them out. Only test builds of the core program contain this, and only the explicit
// setting ZVK_CORE_TEST_TIME_LIMIT_FILE=<path> turns it on there: a stack job's time limit then
// also ends, exactly as its deadline passing would ("context deadline exceeded"), once a file
// appears at <path>; the core removes the file as it ends the limit, so each file ends one
// limit. The job's own duration still bounds the job as before.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/components/stacks/time_limit.h"
#include "core/core.h"
#include "test/fakes/scoped_env.h"

namespace zvk::coretest {

// The environment setting that names the file.
inline constexpr const char* kTimeLimitFileSetting = "ZVK_CORE_TEST_TIME_LIMIT_FILE";

// WithTimeout whose context also ends, as a passed deadline, once `file` exists (then removed).
stacks::jobTimeLimit TimeLimitEndedByFile(std::string file);

// `specs` (empty: the agent's components) with the stack components' time limits ended by `file`
// as well.
std::vector<core::ComponentSpec> ComponentsWithTimeLimitFile(std::vector<core::ComponentSpec> specs,
                                                             const std::string& file);

// In a test: arms the setting, for cores started while it lives, with a file beneath `dir`, and
// ends the running stack job's time limit on request.
class TimeLimitSwitch {
 public:
  explicit TimeLimitSwitch(const std::filesystem::path& dir)
      : file_(dir / "end-time-limit"), setting_(kTimeLimitFileSetting, file_.string()) {}

  // Ends the time limit of the stack job that runs now (or of the next one to start).
  void End() const { std::ofstream(file_).close(); }
  // Whether End's file still waits to be taken: false once the limit it ended took it. A job
  // that ended by its own duration leaves the file.
  bool Pending() const { return std::filesystem::exists(file_); }

 private:
  std::filesystem::path file_;
  fakes::ScopedEnv setting_;
};

}  // namespace zvk::coretest
