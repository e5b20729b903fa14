// The real agent of this build (the launcher zvk-agent and the core it starts) against the fake
// service in this process, for benchmarks that measure what a user pays for a whole job: jobs are
// queued one at a time and timed from the fetch that takes them to the agent's "idle" push after
// them, and the core's resident memory is read from its /proc entry.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "test/fakes/fake_service.h"

namespace zvk::benchagent {

// One job as the agent ran it.
struct JobRun {
  bool ok = false;         // the job was fetched and the agent went back to idle in time
  double seconds = 0;      // from the fetch that took it to the "idle" push after it
  size_t peak_bytes = 0;   // the core's resident peak during the job above its memory before it
  std::string job_status;  // the job's last status ("finished", "errored", ...)
  std::string job_error;   // its error text, if any
};

class Agent {
 public:
  // Starts the fake service and the agent in `dir` (made beforehand; the agent's data directory
  // and log go beneath it), accepting the job types `accept` with `env` ("NAME=value") added to
  // its environment, and waits until its core is idle.
  static std::unique_ptr<Agent> Start(const std::string& dir, const std::string& accept,
                                      const std::vector<std::string>& env = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Queues `body` and waits (up to `bound`) until the agent has run it and is idle again.
  JobRun Run(std::string body, std::chrono::seconds bound = std::chrono::seconds(600));
  // The core's resident memory now, in bytes.
  size_t CoreRSS() const;
  // The core's process.
  pid_t CorePID() const { return core_; }
  // The end of the agent's log, for a report of what went wrong.
  std::string LogTail(size_t bytes = 4000) const;

 private:
  Agent() = default;
  void OnRequest(const fakes::RecordedRequest& r);

  std::string dir_;
  std::unique_ptr<fakes::FakeService> svc_;
  pid_t agent_ = -1;
  pid_t core_ = -1;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // What the service has seen of the job under way.
  bool waiting_fetch_ = false;
  std::optional<std::chrono::steady_clock::time_point> fetched_;
  bool busy_ = false;
  bool idle_after_busy_ = false;
  bool idle_ = false;  // any "idle" push so far
  std::chrono::steady_clock::time_point ended_;
  std::string job_status_, job_error_;
};

}  // namespace zvk::benchagent
