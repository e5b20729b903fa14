// The one owner of a job's end: the running job's statuses and their answers, the running-job
// record in the data directory, and the order of the pushes when a job ends. Every path from a
// job's start to the agent's exit goes through it: the status task pushes through Push, the
// job's thread says Start and Ended, the status task's end of a job is Finish, and a start
// reports what an earlier process left in the record with ReportEarlierJobs.
//
// States of the running job:
//
//          Start(job)               Ended()                  Finish(...)
//   kIdle ───────────> kRunning ─────────────> kEnded ─────────────────────> kIdle
//     │                   │                       │
//     │ Push(kIdle) goes  │ Push(kJobStatus,      │ Push(kIdle, kHeartbeat, kJobStatus) is refused;
//     │                   │ kHeartbeat) goes;     │ the one in flight made no further attempt from
//     │                   │ Push(kIdle) is        │ Ended on (unless it carries the final status).
//     │                   │ refused; one in a     │ Finish writes the outcome into the record,
//     │                   │ wait gives up at      │ sends the statuses still queued once each (see
//     │                   │ Start, one on the     │ below), then the final one (with "idle") within
//     │                   │ wire goes on          │ the bound, again while its push fails; the
//     │                   │                       │ record's line goes once the service answered it
//
// Pushes in flight: all pushes are made one at a time by the core's status task. A push that the
// job's start or end supersedes gives way where it can without losing what the service took: a
// wait before its next attempt (a Retry-After, a retry's back-off) ends at once and no attempt
// follows, while an attempt on the wire goes on to its answer, so that the message index stays
// paired with the service's. Only an attempt that a peer holds past half the final bound after
// the job's end is cut.
//
// Superseded statuses: when a job ends, its final status is the last one its component sent (the
// core's own "errored" when the component reported nothing at its end). An earlier status whose
// push failed or gave up its wait when the job ended is dropped: the final status says more than
// it does, and nothing waits in front of it. Earlier statuses still queued (never tried) are sent
// once each, in order, within half the final bound; the first that fails drops the rest, and the
// final status keeps the remainder of the bound.
//
// The record (kRunningJobFile) holds one JSON line per job that the service has not yet heard the
// end of: {"type": ..., "data": {identifiers}} written at the job's start, "outcome" (the final
// job status, as it is pushed) added as soon as the job has ended, and "reported": true once its
// end was sent at least once without an answer. A line without an outcome is a job lost to a
// crash: the next start reports it "errored" with kLostJobError; a line with one is reported with
// exactly that status. Every line is read and reported at start; a line goes once the service
// has answered its report (see JobReportAnswered). Beyond kMaxRecordedJobs lines the oldest
// reported entry goes first (else the oldest other one), with a warning naming it; the running
// job's line never goes.
//
// Locks: mu_ is a leaf; it is never held across a push, a wait or a call back into the core.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/structs/structs.h"
#include "internal/telemetry/telemetry.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace zvk::core {

// The file in the data directory that records the jobs whose end the service has not yet heard
// (0600, one line per job, see JobEnd).
inline constexpr std::string_view kRunningJobFile = "running-job";
inline constexpr std::string_view kLostJobError =
    "the agent stopped unexpectedly while running this job";
// The record keeps at most this many lines.
inline constexpr size_t kMaxRecordedJobs = 256;

// The status code of the service's answer behind `err` (an errors::APIError), 0 when there was
// none.
int AnswerStatusCode(const Error& err);

// Whether a status push's outcome ends what the service must still hear about a job: any 2xx
// answer, or an answer saying the job is unknown to the service (404 Not Found) or already ended
// (409 Conflict). Every other failure (a transport error, 5xx, 429, 401, 403, 410) leaves the
// job to be reported again.
bool JobReportAnswered(const Result<void>& pushed);

// Whether a status push failed because the service no longer accepts the agent (401, 403, 410):
// sending the same status again cannot change that.
bool PushRejected(const Result<void>& pushed);

// What a status push is, for the order of the pushes around a job.
enum class PushKind {
  // "idle" without a job status: refused while a job runs; one already under way when the job
  // starts is not cut then (its answer pairs the message index), but when the job ends.
  kIdle,
  // A repeat during a job ("busy" with the job's latest status): cut when the job ends, refused
  // after it.
  kHeartbeat,
  // "busy" with a new status of the running job: cut when the job ends, unless it carries the
  // job's final status (then it goes on as the final push, within the final bound). One that
  // would start after the job's end is not sent: the job's final push follows.
  kJobStatus,
  kFinal,  // a job's final status, the start's reports, "exited": never cut by a job's end
};

class JobEnd {
 public:
  // Sends one status push: its agent status, the job status it carries (may be null), under
  // `ctx`. The core logs it and calls the service.
  // Once `retry_stop` is done the push makes no further attempt (a wait for one ends at once);
  // `ctx` cuts the attempt on the wire too.
  using Pusher = std::function<Result<void>(
      const std::string& agent_status, const std::shared_ptr<const structs::JobStatus>& js,
      const Context& ctx, const Context& retry_stop)>;

  struct Settings {
    // A final status whose push failed is sent again this many times, this far apart, within
    // the final bound.
    int FinalStatusRetries = 3;
    std::chrono::nanoseconds FinalStatusRetryWait = std::chrono::seconds(5);
    // The whole bound of a job's final pushes, counted from the job's end (and of the start's
    // reports, counted from their start).
    std::chrono::nanoseconds FinalBound = std::chrono::seconds(30);
    size_t MaxRecordedJobs = kMaxRecordedJobs;
  };

  JobEnd(Settings settings, Pusher push);
  JobEnd(const JobEnd&) = delete;
  JobEnd& operator=(const JobEnd&) = delete;

  // Reads every line of the record at `path` (empty: no record is kept) and logs through `tel`
  // from here on. What is not a regular file at the path is removed.
  void Open(std::string path, telemetry::Telemetry tel);
  // Reports the end of each job the record held at Open, oldest first, within `ctx`: its
  // outcome, else "errored" with kLostJobError. Answered lines go; the others stay, marked
  // reported, for the next start.
  void ReportEarlierJobs(const Context& ctx);

  // A job starts: its line (type and `identity`) is recorded.
  void Start(const std::string& job_type, structs::JSONMap identity);
  // The status the job ends with when its component reports nothing more after having sent at
  // most `seen_at_most` statuses (a job that could not start, one force-cancelled).
  void SetFallback(std::shared_ptr<const structs::JobStatus> status, int64_t seen_at_most);
  // One more of the running job's statuses was taken from the component.
  void StatusSeen();
  int64_t StatusesSeen() const;
  // The job's Execute has returned, with `queued` of its statuses not yet taken by the status
  // task: every push in flight gives way at once, but one that carries the job's final status
  // (nothing queued after it, no fallback due), which goes on within the final bound.
  void Ended(size_t queued);
  bool HasEnded() const;

  // One push, cut short when the job's start or end supersedes it (see PushKind); refused (an
  // error, nothing sent) when it is already superseded. The answer to a push that carries a
  // job status is noted for Finish.
  Result<void> Push(PushKind kind, const std::string& agent_status,
                    const std::shared_ptr<const structs::JobStatus>& js, const Context& ctx);

  // The job has ended and `statuses` are the ones its component sent that were not pushed yet,
  // in order. Its final status goes into the record, is pushed first (with "idle") within the
  // final bound under `ctx`, and again while its push fails; its line goes once it is answered.
  // Returns the last push's outcome: an APIError of the service's refusal, for one.
  Result<void> Finish(std::vector<std::shared_ptr<const structs::JobStatus>> statuses,
                      const Context& ctx);

  // The record's lines as they stand (for tests).
  std::vector<std::string> RecordLines() const;

 private:
  struct Entry {
    std::string Type{};
    structs::JSONMap Data{};                              // the job's identifiers
    std::shared_ptr<const structs::JobStatus> Outcome{};  // null until the job has ended
    bool Reported = false;
    bool Running = false;
    std::string Line() const;
    std::string ID() const;
  };
  static std::optional<Entry> parseLine(std::string_view line);

  Result<void> pushFinal(const std::shared_ptr<const structs::JobStatus>& js, const Context& ctx);
  void writeLocked();
  void capLocked();
  Entry* runningLocked();

  const Settings settings_;
  const Pusher push_;

  mutable std::mutex mu_;
  telemetry::Telemetry tel_;
  std::string path_;
  std::vector<Entry> entries_;  // oldest first; the running job's last
  size_t earlier_ = 0;          // how many of entries_ came from the record at Open

  enum class State { kIdle, kRunning, kEnded };
  State state_ = State::kIdle;
  std::shared_ptr<const structs::JobStatus> fallback_;
  int64_t fallback_seen_at_most_ = 0;
  int64_t statuses_seen_ = 0;
  // The running job's latest status whose push failed (cleared once a later one is answered),
  // and whether one of its statuses has been answered.
  std::shared_ptr<const structs::JobStatus> unreported_;
  bool answered_ = false;
  // The job's statuses that came to Push after its end, unsent: Finish sends them first.
  std::vector<std::shared_ptr<const structs::JobStatus>> late_;

  // The push in flight, what cuts it, what ends its retries, and the job status it carries.
  CancelFunc inflight_cancel_;
  CancelFunc inflight_stop_retries_;
  PushKind inflight_kind_ = PushKind::kFinal;
  std::shared_ptr<const structs::JobStatus> inflight_js_;
  // The final bound of an in-flight push that turned out to carry the job's final status.
  std::optional<std::pair<Context, CancelFunc>> inflight_bound_;
  std::optional<ContextCallback> inflight_bound_cb_;
};

}  // namespace zvk::core
