/*
 * Moves a stack job's artifacts over HTTP and decodes a few JSON objects of the job data. Uploads
 * run from the write functions through putBytesToURL to putBody, and downloads go through
 * fetchProtobufBlob, which feeds the body to a decoder. A missing target URL means nothing to do
 * for descriptions and output values, but is an error for a state snapshot. The combined state
 * writers upload the description only once the snapshot is stored, and send its event last. The
 * interim task and its controls share one heap object.
 */
#include "core/components/stacks/transfer.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/http/http.h"
#include "lib/base/stack.h"
#include "lib/base/gofmt.h"
#include "lib/json/bounded.h"
#include "lib/json/writer.h"
#include "lib/pathx/pathx.h"
#include "lib/retryhttp/client.h"
#include "lib/retryhttp/download.h"
#include "proto/zvcorerpc/zvstacksagent1.pb.h"

namespace zvk::stacks {

namespace {

// Sends one request with a retrying client made for it and judges the status. The response body
// is closed unread.
Result<void> putBody(const Context& ctx, const telemetry::Telemetry& tel, retryhttp::Body body,
                     int64_t length, const url::URL& target, std::string_view content_type) {
  auto client = http::NewClient(tel.logger());
  auto req = retryhttp::NewRequestWithContext(ctx, "PUT", target.String(), std::move(body));
  if (!req) return Fail(Errorf("invalid HTTP request: {}", req.error()));
  req->http().ContentLength = length;
  req->http().Header.Set("Content-Type", std::string(content_type));
  auto resp = client->Do(*req);
  if (!resp) return Fail(Errorf("request failed: {}", resp.error()));
  if ((*resp)->Body) (void)(*resp)->Body->Close();
  if ((*resp)->StatusCode >= 400) {
    return Fail(Error(fmt::format("request failed: {}", (*resp)->Status)));
  }
  return {};
}

// Callbacks must send with the context they are given, not the outer one, so that their requests
// fall under this span.
Result<void> traced(const Context& ctx, const telemetry::Telemetry& tel, std::string_view name,
                    const std::function<Result<void>(const Context&)>& fn) {
  return tel.TraceContext(ctx, name, fn);
}

}  // namespace

Result<void> putBytesToURL(const Context& ctx, const telemetry::Telemetry& tel, std::string bytes,
                           const url::URL& target, std::string_view content_type) {
  return traced(ctx, tel, fmt::format("Upload buffer to {}", target.Host),
                [&](const Context& c) -> Result<void> {
                  // Taken before the move: arguments are evaluated in no fixed order, so a size()
                  // inside the call could see a string already moved from and declare 0 bytes.
                  const auto length = static_cast<int64_t>(bytes.size());
                  return putBody(c, tel, std::move(bytes), length, target, content_type);
                });
}

Result<void> putFileToURL(const Context& ctx, const telemetry::Telemetry& tel,
                          const std::string& path, const url::URL& target,
                          std::string_view content_type) {
  return traced(ctx, tel, fmt::format("Upload {} to {}", pathx::Base(path), target.Host),
                [&](const Context& c) -> Result<void> {
                  auto opened = retryhttp::FileReader::Open(path);
                  if (!opened) return Fail(opened.error());
                  std::shared_ptr<retryhttp::FileReader> file = std::move(*opened);
                  struct stat st {};
                  if (::fstat(file->fd(), &st) != 0) {
                    return Fail(Error(fmt::format("stat {}: {}", path, std::strerror(errno))));
                  }
                  auto r = putBody(c, tel, std::shared_ptr<retryhttp::ReadSeeker>(file),
                                   static_cast<int64_t>(st.st_size), target, content_type);
                  if (auto closed = file->Close(); !closed) {
                    tel.LogWarn("failed to close file:", "error", closed.error().Message());
                  }
                  return r;
                });
}

Result<void> fetchProtobufBlob(
    const Context& ctx, const telemetry::Telemetry& tel, const url::URL& source,
    std::string_view span, std::string_view what,
    const std::function<Result<void>(const zvstacksagent1::ReadFn& body)>& decode) {
  return traced(ctx, tel, span, [&](const Context& c) -> Result<void> {
    auto client = http::NewClient(tel.logger());
    // A download: no answer, or a body below the floor rate, ends it within the progress rule's
    // deadline however many attempts the client would make.
    const auto download = retryhttp::Download::Start(c);
    auto req = retryhttp::NewRequestWithContext(download->ctx(), "GET", source.String());
    if (!req) return Fail(Errorf("invalid HTTP request: {}", req.error()));
    download->Bind(req->http());
    req->http().Header.Set("Accept", "application/x-protobuf");
    auto resp = client->Do(*req);
    if (!resp) return Fail(Errorf("request failed: {}", download->Failure(resp.error())));
    retryhttp::HttpResponse& res = **resp;
    // Closes the body on each way out: error status, failed decode or success. Declared after
    // download and resp, it is destroyed before them, so Close still has both to work with.
    struct closer {
      retryhttp::HttpResponse& res;
      ~closer() {
        if (res.Body) (void)res.Body->Close();
      }
    } close_body{res};
    // Checked before decode, so the body of an error answer is not parsed as protobuf.
    if (res.StatusCode >= 400) return Fail(Error(fmt::format("request failed: {}", res.Status)));
    tel.LogTrace(fmt::format("successful {} request", what), "size", res.ContentLength);
    // The reader refers to the response held in this frame, so decode has to finish with it before
    // returning and must not keep it. Without a body it reads 0 bytes, an empty input.
    return decode([&res](std::span<char> buf) -> Result<std::size_t> {
      if (!res.Body) return std::size_t{0};
      return res.Body->Read(buf);
    });
  });
}

Result<std::unique_ptr<StackState>> fetchStateSnapshot(const Context& ctx,
                                                       const telemetry::Telemetry& tel,
                                                       const std::optional<url::URL>& source) {
  if (!source) return zvstacksagent1::NewStackState();
  return fetchSnapshotRecord(ctx, tel, *source, "Fetch state snapshot", "state snapshot",
                             zvstacksagent1::ReadStateSnapshot);
}

// Without a URL both outcome fields stay unset and nothing has failed. Past that point attempted
// is true even if the encoding fails and no request is sent, so callers have to look at err as
// well.
writeOutcome writeChangeDescription(const Context& ctx, const telemetry::Telemetry& tel,
                                    const changeDescription& desc,
                                    const std::optional<url::URL>& target, bool interim) {
  if (!target) {
    if (!interim) {
      tel.LogDebug(
          "job request has no plan description URL, so not uploading final change description");
    }
    return {};
  }
  if (interim) {
    tel.LogTrace("uploading interim change description snapshot");
  } else {
    tel.LogTrace("uploading final change description");
  }
  writeOutcome out{.attempted = true, .err = std::nullopt};
  auto body = desc.MarshalAsJSON(interim);
  if (!body) {
    out.err = body.error();
    return out;
  }
  if (auto r = putBytesToURL(ctx, tel, std::move(*body), *target, "application/json"); !r) {
    out.err = r.error();
  }
  return out;
}

Result<void> writeDeploymentOutputValues(const Context& ctx, const telemetry::Telemetry& tel,
                                         const changeDescription& desc,
                                         const std::optional<url::URL>& target,
                                         std::string_view deployment_name) {
  if (!target) return {};
  tel.LogTrace("uploading deployment output values for stack output aggregation");
  auto values = desc.OutputValuesForStackAggregation();
  if (!values) return Fail(values.error());
  std::string doc;
  json::Writer w(doc);
  w.BeginObject()
      .Key("type")
      .String("zorvane_deployment_outputs")
      .Key("version")
      .Int(1)
      .Key("deployment_name")
      .String(deployment_name)
      .Key("values")
      .BeginObject();
  for (const auto& [name, value] : *values) {
    // The aggregation reads each value as a reader of doubles by the JSON rules; a value it would
    // refuse is named here, where it is written, and there, where it is left out.
    nlohmann::json read;
    if (auto r = json::ParseBounded(value, read); !r) {
      tel.LogWarn(fmt::format("deployment output {} cannot be read by the output aggregation: {}",
                              Quote(name), r.error().Message()));
    }
    // The parse above is only a check: the original text is written either way, so a number keeps
    // all its digits instead of passing through a double.
    w.Key(name).Raw(value);
  }
  w.EndObject().EndObject();
  if (auto st = w.status(); !st) return Fail(st.error());
  return putBytesToURL(ctx, tel, std::move(doc), *target, "application/json");
}

namespace {

// Taking a callback lets the plain and the locked state share this path. encode returns finished
// bytes, so a lock it takes is released before the upload starts.
Result<void> uploadSnapshot(const Context& ctx, const telemetry::Telemetry& tel,
                            const std::function<Result<std::string>()>& encode,
                            const url::URL& target) {
  return traced(ctx, tel, "Write state snapshot", [&](const Context& c) -> Result<void> {
    auto blob = encode();
    if (!blob) return Fail(blob.error());
    tel.LogTrace("encoded state snapshot", "size", static_cast<int64_t>(blob->size()));
    if (auto r = putBytesToURL(c, tel, std::move(*blob), target, "application/x-protobuf"); !r) {
      return r;
    }
    tel.LogTrace("successful state snapshot upload");
    return {};
  });
}

}  // namespace

Result<void> writeStateSnapshot(const Context& ctx, const telemetry::Telemetry& tel,
                                const StackState* state, const std::optional<url::URL>& target) {
  if (state == nullptr) return Fail("refusing to write nil state");
  // Unlike the descriptions, a snapshot without a URL fails: otherwise the caller would take an
  // unsaved state for saved.
  if (!target) return Fail("no state snapshot write URL specified");
  return uploadSnapshot(
      ctx, tel, [state] { return zvstacksagent1::EncodeSnapshot(*state); }, *target);
}

Result<void> writeStateSnapshotSafe(const Context& ctx, const telemetry::Telemetry& tel,
                                    safeStackState* state, const std::optional<url::URL>& target) {
  if (state == nullptr) return Fail("refusing to write nil state");
  if (!target) return Fail("no state snapshot write URL specified");
  // Marshal holds the read lock only while encoding, so the apply can go on changing the state
  // during the upload, which carries the state as it was at that moment.
  return uploadSnapshot(
      ctx, tel, [state] { return state->Marshal(); }, *target);
}

writeOutcome writeStateDescription(const Context& ctx, const telemetry::Telemetry& tel,
                                   const stateDescription* desc,
                                   const std::optional<url::URL>& target) {
  if (desc == nullptr || !target) return {};
  tel.LogTrace("uploading state description");
  auto body = desc->MarshalAsJSON();
  if (!body) return {.attempted = false, .err = body.error()};
  if (auto r = putBytesToURL(ctx, tel, std::move(*body), *target, "application/json"); !r) {
    return {.attempted = false, .err = r.error()};
  }
  return {.attempted = true, .err = std::nullopt};
}

namespace {

// Takes the finished result of the snapshot upload. If that failed, the description is left alone,
// so none is published for a state that was not stored. A null description or a missing URL is
// success without an event.
Result<void> describeAfterSnapshot(const Context& ctx, const telemetry::Telemetry& tel,
                                   const Result<void>& snapshot, const stateDescription* desc,
                                   const std::optional<url::URL>& desc_url, Sender& sender) {
  if (!snapshot) return snapshot;
  writeOutcome written = writeStateDescription(ctx, tel, desc, desc_url);
  // The event follows a successful upload, so a receiver finds the description in place. Its own
  // failure is dropped, since the artifacts are already stored.
  if (written.attempted) (void)sender.SendEvent(EvtApplyStateDescriptionUpdated);
  if (written.err) return Fail(*written.err);
  return {};
}

}  // namespace

Result<void> writeStateSnapshotAndDescription(const Context& ctx, const telemetry::Telemetry& tel,
                                              const StackState* state, const stateDescription* desc,
                                              const std::optional<url::URL>& snapshot_url,
                                              const std::optional<url::URL>& desc_url,
                                              Sender& sender) {
  if (state == nullptr) return Fail("refusing to write nil state");
  return describeAfterSnapshot(ctx, tel, writeStateSnapshot(ctx, tel, state, snapshot_url), desc,
                               desc_url, sender);
}

Result<void> writeStateSnapshotAndDescriptionSafe(
    const Context& ctx, const telemetry::Telemetry& tel, safeStackState* state,
    const stateDescription* desc, const std::optional<url::URL>& snapshot_url,
    const std::optional<url::URL>& desc_url, Sender& sender) {
  if (state == nullptr) return Fail("refusing to write nil state");
  return describeAfterSnapshot(ctx, tel, writeStateSnapshotSafe(ctx, tel, state, snapshot_url),
                               desc, desc_url, sender);
}

namespace {

// State shared by the upload thread and both controls. updated is atomic so that marking does not
// wait on the mutex; stop is guarded by mu.
struct interimTask {
  std::atomic<bool> updated{false};
  std::mutex mu;
  std::condition_variable_any cv;
  bool stop = false;
  // Must stay the last member: members are destroyed in reverse order, so the jthread is stopped
  // and joined while mu, cv and the flags still exist.
  std::jthread thread;
};

}  // namespace

// The thread owns copies of ctx, tel and target and a share of desc, so the caller may return
// while it runs. Whatever after_upload refers to has to live until the thread is joined.
interimSnapshots startInterimChangeDescriptionSnapshots(
    const Context& ctx, const telemetry::Telemetry& tel,
    std::shared_ptr<const changeDescription> desc, std::optional<url::URL> target,
    std::function<void()> after_upload, std::chrono::nanoseconds period) {
  // Owned by the two controls. Were the thread to hold a share as well, the state would keep
  // itself alive and its destructor could not stop the thread.
  auto task = std::make_shared<interimTask>();
  // The task sees only a raw pointer, so a task whose controls are dropped without StopAndWait
  // is stopped by the jthread's own stop request when the state goes.
  task->thread = std::jthread([task_ptr = task.get(), ctx, tel, desc = std::move(desc),
                               target = std::move(target), after = std::move(after_upload),
                               period](std::stop_token stoken) {
    // Writing the description walks its values: the task runs on a job's stack.
    RunWithStack(kJobStackSize, [&] {
      interimTask& t = *task_ptr;
      auto next = SteadyClock::now() + period;
      for (;;) {
        {
          // Held only around the wait, not during an upload, so StopAndWait can set stop at once
          // and then wait in join.
          std::unique_lock lock(t.mu);
          t.cv.wait_until(lock, stoken, next, [&] { return t.stop; });
          if (t.stop || stoken.stop_requested()) return;
        }
        next += period;
        // After an overrun the missed ticks are dropped. With a 5 s period, a tick at 5 whose
        // upload ends at 17 leaves next at 10; the wait returns at once, next becomes 15, which is
        // past, and is set to 22.
        if (auto now = SteadyClock::now(); next <= now) next = now + period;
        // Cleared before the description is read: a mark that arrives during the upload stays set
        // for the next tick, where clearing afterwards would lose it.
        if (!t.updated.exchange(false)) continue;
        writeOutcome out = writeChangeDescription(ctx, tel, *desc, target, true);
        if (out.err) {
          tel.LogError("failed to write interim plan description snapshot (ignored)", "error",
                       out.err->Message());
          continue;
        }
        if (out.attempted && after) after();
      }
    });
  });
  interimSnapshots controls;
  controls.MarkUpdated = [task] { task->updated.store(true); };
  controls.StopAndWait = [task] {
    {
      // Setting stop under the mutex keeps the thread from missing it between testing the
      // predicate and going to sleep.
      std::lock_guard lock(task->mu);
      task->stop = true;
    }
    task->cv.notify_all();
    // Waits out a running upload. It must not be reached from after_upload, which runs on the
    // thread being joined.
    if (task->thread.joinable()) task->thread.join();
  };
  return controls;
}

// An absent key and a value of another type get the same error. An empty name passes, as only its
// type is checked.
Result<deploymentMeta> decodeDeploymentMeta(const nlohmann::json* value) {
  if (value == nullptr || !value->is_object()) return Fail("must be a JSON object");
  auto it = value->find("name");
  if (it == value->end() || !it->is_string()) {
    return Fail("name is required and must be a JSON string");
  }
  return deploymentMeta{.name = it->get<std::string>()};
}

// Absent and JSON null both mean no URL and succeed with an empty optional; only a wrong type or
// bad syntax fails.
Result<std::optional<url::URL>> decodeURLFromJSON(const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return std::optional<url::URL>();
  if (!value->is_string()) return Fail("must be a JSON string");
  auto u = url::Parse(value->get<std::string>());
  if (!u) return Fail(Errorf("invalid URL syntax: {}", u.error()));
  return std::optional<url::URL>(std::move(*u));
}

Result<orchestrationConfig> decodeOrchestrationConfig(const nlohmann::json* value) {
  if (value == nullptr || !value->is_object()) return Fail("must be a JSON object");
  auto it = value->find("disable");
  // Only a JSON true disables; an absent key, the string "true" or a number leaves it false
  // without an error.
  return orchestrationConfig{.disable = it != value->end() && it->is_boolean() && it->get<bool>()};
}

// state must not be null, since the locking methods dereference it unchecked.
safeStackState::safeStackState(std::unique_ptr<StackState> state) : state_(std::move(state)) {}
safeStackState::~safeStackState() = default;

void safeStackState::SetRaw(const std::string& key, const google::protobuf::Any& value) {
  std::unique_lock lock(mu_);
  (*state_->mutable_raw())[key] = value;
}

void safeStackState::DeleteRaw(const std::string& key) {
  std::unique_lock lock(mu_);
  state_->mutable_raw()->erase(key);
}

void safeStackState::SetDescription(const std::string& key, const AppliedChangeDescription& desc) {
  std::unique_lock lock(mu_);
  (*state_->mutable_descriptions())[key] = desc;
}

void safeStackState::DeleteDescription(const std::string& key) {
  std::unique_lock lock(mu_);
  state_->mutable_descriptions()->erase(key);
}

Result<std::string> safeStackState::Marshal() const {
  std::shared_lock lock(mu_);
  return zvstacksagent1::EncodeSnapshot(*state_);
}

// fn runs under the lock, so it must not call a writing method of the same object, which would
// deadlock, nor keep the reference after returning.
void safeStackState::ReadLocked(const std::function<void(const StackState&)>& fn) const {
  std::shared_lock lock(mu_);
  fn(*state_);
}

// Several changes made in one call become visible together, so Marshal never encodes a half-done
// set.
void safeStackState::WriteLocked(const std::function<void(StackState&)>& fn) {
  std::unique_lock lock(mu_);
  fn(*state_);
}

}  // namespace zvk::stacks
