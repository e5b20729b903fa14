#include "core/jobend.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/components/files.h"
#include "internal/errors/errors.h"
#include "lib/base/timer.h"
#include "lib/json/writer.h"

namespace zvk::core {
namespace {

// A record line is a few identifiers and one job status: a longer line is no record of ours.
constexpr size_t kRecordLineLimit = 1 << 20;

Error RecordErrnoError(std::string_view what, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

// Replaces the file at `path` with `text` (mode 0600) so that a crash leaves either the old or
// the new content, and the new content survives a power loss once this has returned.
Result<void> WriteFileDurably(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  // Made afresh: whatever an earlier attempt left there (a FIFO would block the open) is removed.
  (void)::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(RecordErrnoError("open", tmp, errno));
  int err = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  for (size_t done = 0; err == 0 && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n > 0) done += static_cast<size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return Fail(RecordErrnoError("write", path, err));
  }
  const std::string dir = path.substr(0, path.rfind('/') + 1);
  if (const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// The identifier member of a job type's statuses ("run_id" for runs), as the record keeps it.
std::string RecordedID(const std::string& type, const structs::JSONMap& data) {
  if (auto id = data.String(structs::Job{.Type = type}.IDKey())) return *id;
  for (std::string_view key : {"run_id", "task_result_id", "stack_aggregate_outputs_id"}) {
    if (auto id = data.String(key)) return *id;
  }
  return {};
}

}  // namespace

int AnswerStatusCode(const Error& err) {
  const auto* api = err.As<errors::APIError>();
  if (api == nullptr) return 0;
  int code = 0;
  for (char c : api->ResponseStatus.substr(0, 3)) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

bool JobReportAnswered(const Result<void>& pushed) {
  if (pushed) return true;
  const int code = AnswerStatusCode(pushed.error());
  return (code >= 200 && code < 300) || code == 404 || code == 409;
}

bool PushRejected(const Result<void>& pushed) {
  if (pushed) return false;
  const int code = AnswerStatusCode(pushed.error());
  return code == 401 || code == 403 || code == 410;
}

std::string JobEnd::Entry::Line() const {
  std::string text;
  json::Writer w(text);
  w.BeginObject().Key("type").String(Type).Key("data");
  Data.WriteJSON(w);
  if (Outcome) {
    w.Key("outcome");
    structs::WriteJSON(w, *Outcome);
  }
  if (Reported) w.Key("reported").Bool(true);
  w.EndObject();
  return text;
}

std::string JobEnd::Entry::ID() const { return RecordedID(Type, Data); }

std::optional<JobEnd::Entry> JobEnd::parseLine(std::string_view line) {
  auto record = structs::JSONMap::Parse(line);
  if (!record || !record->String("type")) return std::nullopt;
  Entry e{.Type = *record->String("type"), .Data = structs::JSONMap::Empty()};
  const nlohmann::json& all = record->JSON();
  if (auto it = all.find("data"); it != all.end() && it->is_object()) {
    if (auto data = structs::JSONMap::FromJSON(*it)) e.Data = std::move(*data);
  }
  if (auto it = all.find("outcome"); it != all.end() && it->is_object()) {
    auto outcome = structs::DecodeJobStatus(it->dump());
    // An outcome that cannot be read leaves the job lost: its true end is unknown.
    if (outcome && !outcome->Status.empty()) {
      e.Outcome = std::make_shared<const structs::JobStatus>(std::move(*outcome));
    }
  }
  if (auto it = all.find("reported"); it != all.end() && it->is_boolean()) {
    e.Reported = it->get<bool>();
  }
  return e;
}

JobEnd::JobEnd(Settings settings, Pusher push)
    : settings_(std::move(settings)), push_(std::move(push)) {}

void JobEnd::Open(std::string path, telemetry::Telemetry tel) {
  std::lock_guard lock(mu_);
  tel_ = std::move(tel);
  path_ = std::move(path);
  entries_.clear();
  earlier_ = 0;
  if (path_.empty()) return;
  // Never blocks (a FIFO), never follows a link, and reads nothing but a regular file: anything
  // else at the path is no record of ours and is removed, so that the next job's record can take
  // its place.
  auto file = components::UntrustedFile::Open(path_);
  if (!file && file.error().Is(components::kErrNotRegularFile)) {
    tel_.LogWarn("Replacing what is not a regular file at the running job's record", "file",
                 path_);
    if (auto removed = components::RemoveAll(path_); !removed) {
      tel_.LogWarn("Failed removing the running job's record", "error", removed.error());
    }
    return;
  }
  if (!file) {
    tel_.LogWarn("Failed reading the running job's record", "error", file.error());
    return;
  }
  if (!*file) return;
  auto read = (*file)->ForEachLine(kRecordLineLimit, [&](std::string_view line, int number,
                                                         bool too_long) {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos && !too_long) return true;
    std::optional<Entry> e = too_long ? std::nullopt : parseLine(line);
    if (!e) {
      tel_.LogError("Discarding an unreadable line of the running job's record", "file", path_,
                    "line", number);
      return true;
    }
    entries_.push_back(std::move(*e));
    return true;
  });
  if (!read) tel_.LogWarn("Failed reading the running job's record", "error", read.error());
  earlier_ = entries_.size();
}

void JobEnd::ReportEarlierJobs(const Context& ctx) {
  std::vector<Entry> earlier;
  {
    std::lock_guard lock(mu_);
    earlier.assign(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(earlier_));
  }
  std::vector<bool> answered(earlier.size(), false);
  bool rejected = false;
  size_t attempted = 0;
  for (size_t i = 0; i < earlier.size() && !rejected && !ctx.Done(); ++i, ++attempted) {
    const Entry& e = earlier[i];
    std::shared_ptr<const structs::JobStatus> status = e.Outcome;
    if (status) {
      tel_.LogWarn("Reporting the end of a job that the service has not answered yet", "job_type",
                   e.Type, "job_id", e.ID(), "status.job", status->Status);
    } else {
      status = std::make_shared<const structs::JobStatus>(structs::JobStatus{
          .Type = e.Type, .Status = "errored", .Error = std::string(kLostJobError), .Data = e.Data});
      tel_.LogWarn("Reporting a job that the agent lost when it stopped unexpectedly", "job_type",
                   e.Type, "job_id", e.ID());
    }
    auto ok = pushFinal(status, ctx);
    answered[i] = JobReportAnswered(ok);
    rejected = PushRejected(ok);
    if (!answered[i]) {
      // The record keeps it: the next start reports it again.
      tel_.LogError(e.Outcome ? "Failed reporting the end of a job of an earlier start"
                              : "Failed reporting the lost job",
                    "job_type", e.Type, "job_id", e.ID(), "error", ok.error());
    }
  }
  std::lock_guard lock(mu_);
  // The earlier entries are still the first ones: only Open and this replace them.
  std::vector<Entry> kept;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i < earlier.size() && answered[i]) continue;
    Entry e = std::move(entries_[i]);
    if (i < attempted) e.Reported = true;
    kept.push_back(std::move(e));
  }
  entries_ = std::move(kept);
  earlier_ = 0;
  writeLocked();
}

void JobEnd::Start(const std::string& job_type, structs::JSONMap identity) {
  std::lock_guard lock(mu_);
  state_ = State::kRunning;
  late_.clear();
  // An "idle" waiting to be sent again gives way to the job's statuses; one on the wire goes on.
  if (inflight_stop_retries_ && inflight_kind_ == PushKind::kIdle) inflight_stop_retries_();
  fallback_ = nullptr;
  fallback_seen_at_most_ = 0;
  statuses_seen_ = 0;
  unreported_ = nullptr;
  answered_ = false;
  if (path_.empty()) return;
  entries_.push_back(Entry{.Type = job_type, .Data = std::move(identity), .Running = true});
  writeLocked();
}

void JobEnd::SetFallback(std::shared_ptr<const structs::JobStatus> status, int64_t seen_at_most) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(status);
  fallback_seen_at_most_ = seen_at_most;
}

void JobEnd::StatusSeen() {
  std::lock_guard lock(mu_);
  ++statuses_seen_;
}

int64_t JobEnd::StatusesSeen() const {
  std::lock_guard lock(mu_);
  return statuses_seen_;
}

void JobEnd::Ended(size_t queued) {
  std::lock_guard lock(mu_);
  state_ = State::kEnded;
  if (!inflight_cancel_ || inflight_kind_ == PushKind::kFinal) return;
  const bool fallback_due = fallback_ && statuses_seen_ <= fallback_seen_at_most_;
  if (inflight_kind_ == PushKind::kJobStatus && inflight_js_ && queued == 0 && !fallback_due) {
    // The push under way carries the job's final status: it is the final push, bounded as one.
    if (Entry* e = runningLocked(); e != nullptr) {
      e->Outcome = inflight_js_;
      writeLocked();
    }
    inflight_bound_ = WithTimeout(Background(), settings_.FinalBound);
    inflight_bound_cb_.emplace(AfterFunc(inflight_bound_->first, inflight_cancel_));
    return;
  }
  // Nothing waits in front of the job's final status: a heartbeat, an "idle" or one of the job's
  // earlier statuses in a wait (a Retry-After, a retry's back-off) gives way now. An attempt on
  // the wire goes on to its answer, which keeps the message index paired with what the service
  // took; only a peer that holds it past half the final bound has it cut.
  inflight_stop_retries_();
  inflight_bound_ = WithTimeout(Background(), settings_.FinalBound / 2);
  inflight_bound_cb_.emplace(AfterFunc(inflight_bound_->first, inflight_cancel_));
}

bool JobEnd::HasEnded() const {
  std::lock_guard lock(mu_);
  return state_ == State::kEnded;
}

Result<void> JobEnd::Push(PushKind kind, const std::string& agent_status,
                          const std::shared_ptr<const structs::JobStatus>& js,
                          const Context& ctx) {
  auto [push_ctx, cancel] = WithCancel(ctx);
  auto [retry_stop, stop_retries] = WithCancel(Background());
  {
    std::lock_guard lock(mu_);
    if (kind == PushKind::kIdle && state_ != State::kIdle) {
      cancel();
      stop_retries();
      return Fail("not sent: a job has started");
    }
    if ((kind == PushKind::kHeartbeat || kind == PushKind::kJobStatus) &&
        state_ == State::kEnded) {
      cancel();
      stop_retries();
      // A new status (taken from the component just as the job ended) goes with the job's
      // final pushes, which follow, in its order among them.
      if (kind == PushKind::kJobStatus && js) late_.push_back(js);
      return Fail("not sent: the job has ended");
    }
    inflight_cancel_ = cancel;
    inflight_stop_retries_ = stop_retries;
    inflight_kind_ = kind;
    inflight_js_ = js;
  }
  auto ok = push_(agent_status, js, push_ctx, retry_stop);
  std::lock_guard lock(mu_);
  inflight_cancel_ = nullptr;
  inflight_stop_retries_ = nullptr;
  inflight_js_ = nullptr;
  if (inflight_bound_cb_) {
    inflight_bound_cb_->Stop();
    inflight_bound_cb_.reset();
  }
  if (inflight_bound_) {
    inflight_bound_->second();
    inflight_bound_.reset();
  }
  cancel();
  stop_retries();
  if (js && (kind == PushKind::kJobStatus || kind == PushKind::kHeartbeat) &&
      state_ != State::kIdle) {
    const bool answered = JobReportAnswered(ok);
    unreported_ = answered ? nullptr : js;
    answered_ = answered_ || answered;
  }
  return ok;
}

Result<void> JobEnd::pushFinal(const std::shared_ptr<const structs::JobStatus>& js,
                               const Context& ctx) {
  auto ok = ctx.Done() ? Result<void>(Fail("not sent: the bound of the final pushes has passed"))
                       : push_("idle", js, ctx, Background());
  for (int attempt = 0; !JobReportAnswered(ok) && !PushRejected(ok) &&
                        attempt < settings_.FinalStatusRetries &&
                        SleepFor(ctx, settings_.FinalStatusRetryWait);
       ++attempt) {
    if (js) {
      tel_.LogWarn("Sending the job's last status again", "status.job", js->Status, "status.type",
                   js->Type, "attempt", attempt + 1);
    }
    ok = push_("idle", js, ctx, Background());
  }
  return ok;
}

Result<void> JobEnd::Finish(std::vector<std::shared_ptr<const structs::JobStatus>> statuses,
                            const Context& ctx) {
  std::shared_ptr<const structs::JobStatus> final_status;
  bool answered_before = false;
  {
    std::lock_guard lock(mu_);
    // The statuses the status task took before these ones, but after the job's end.
    statuses.insert(statuses.begin(), late_.begin(), late_.end());
    late_.clear();
    if (fallback_ && statuses_seen_ <= fallback_seen_at_most_) {
      tel_.LogWarn("Reporting the end of a job that its component did not report", "status.job",
                   fallback_->Status, "error", fallback_->Error);
      statuses.push_back(fallback_);
    }
    fallback_ = nullptr;
    // Nothing new: the job's last status whose push failed (or gave way to the job's end).
    if (statuses.empty() && unreported_) statuses.push_back(unreported_);
    if (!statuses.empty()) final_status = statuses.back();
    answered_before = answered_ && !unreported_;
    if (Entry* e = runningLocked(); e != nullptr && final_status) {
      // Known before it is sent: should the agent stop before the service answers, the next
      // start reports this very status.
      e->Outcome = final_status;
      writeLocked();
    }
  }

  auto [bound_ctx, cancel] = WithTimeout(ctx, settings_.FinalBound);
  std::optional<Result<void>> rejected;
  // The statuses the job sent before its final one and that were never tried (still queued when
  // it ended) carry data of their own (a task's outcomes, a plan's summary): each is sent once,
  // in order, within half the bound; the first that fails drops the rest, so no wait stands in
  // front of the final status, which keeps at least half the bound.
  if (statuses.size() > 1) {
    auto [early_ctx, early_cancel] = WithTimeout(bound_ctx, settings_.FinalBound / 2);
    bool dropping = false;
    for (size_t i = 0; i + 1 < statuses.size(); ++i) {
      if (!dropping && !early_ctx.Done()) {
        auto pushed = push_("busy", statuses[i], early_ctx, Background());
        // The service no longer accepts the agent: nothing more is sent, the final status
        // neither (the record keeps it).
        if (PushRejected(pushed)) {
          early_cancel();
          rejected = std::move(pushed);
          break;
        }
        dropping = !JobReportAnswered(pushed);
        if (!dropping) continue;
      }
      tel_.LogDebug("Dropping a status that the job's final one supersedes", "status.job",
                    statuses[i]->Status, "status.type", statuses[i]->Type);
    }
    early_cancel();
  }
  Result<void> ok;
  if (rejected) {
    ok = std::move(*rejected);
  } else if (final_status) {
    ok = pushFinal(final_status, bound_ctx);
  } else {
    // A job that reported nothing: its "idle" tells the service the agent is free.
    ok = push_("idle", nullptr, bound_ctx, Background());
    if (!JobReportAnswered(ok) && answered_before) ok = {};
  }
  cancel();
  const bool answered = JobReportAnswered(ok);
  if (!answered && final_status) {
    tel_.LogError("Giving up on reporting the job's last status: the next start reports it",
                  "status.job", final_status->Status, "status.type", final_status->Type, "error",
                  ok.error());
  }

  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (!it->Running) continue;
    if (answered) {
      entries_.erase(it);
    } else {
      it->Running = false;
      it->Reported = it->Reported || final_status != nullptr;
    }
    break;
  }
  state_ = State::kIdle;
  unreported_ = nullptr;
  answered_ = false;
  statuses_seen_ = 0;
  writeLocked();
  return ok;
}

std::vector<std::string> JobEnd::RecordLines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  for (const Entry& e : entries_) lines.push_back(e.Line());
  return lines;
}

JobEnd::Entry* JobEnd::runningLocked() {
  for (Entry& e : entries_) {
    if (e.Running) return &e;
  }
  return nullptr;
}

void JobEnd::capLocked() {
  while (entries_.size() > settings_.MaxRecordedJobs) {
    // The oldest entry whose end has been sent goes first; else the oldest that is not running.
    auto victim = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->Running) continue;
      if (it->Reported) {
        victim = it;
        break;
      }
      if (victim == entries_.end()) victim = it;
    }
    if (victim == entries_.end()) return;
    tel_.LogWarn("The running job's record is full: giving up the oldest job in it", "job_type",
                 victim->Type, "job_id", victim->ID(), "status.job",
                 victim->Outcome ? victim->Outcome->Status : std::string("unknown"), "limit",
                 settings_.MaxRecordedJobs);
    if (static_cast<size_t>(victim - entries_.begin()) < earlier_) --earlier_;
    entries_.erase(victim);
  }
}

void JobEnd::writeLocked() {
  if (path_.empty()) return;
  capLocked();
  std::string text;
  for (const Entry& e : entries_) text += e.Line() + "\n";
  if (text.empty()) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      tel_.LogWarn("Failed removing the running job's record", "error",
                   RecordErrnoError("remove", path_, errno));
    }
    return;
  }
  if (auto ok = WriteFileDurably(path_, text); !ok) {
    tel_.LogWarn("Failed recording the running job", "error", ok.error());
  }
}

}  // namespace zvk::core
