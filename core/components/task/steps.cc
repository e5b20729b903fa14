/*
 * Holds the general steps of a run task and the helpers that encode and send its results. One step
 * unpacks the configuration into a directory, another downloads an artifact into ProcessData, and
 * the last uploads the outcome bodies and reports the final task result. The steps share no
 * members and meet only through ProcessData keys and the files on disk, so their order matters:
 * producers first, the result handler at the end. Failures travel either as a returned error or,
 * for some cases in the handler, as an "errored" status that is also kept in a shared slot.
 */
#include "core/components/task/steps.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/components/task/duvarederedi/records.h"
#include "internal/errors/errors.h"
#include "internal/http/http.h"
#include "lib/base/gofmt.h"
#include "lib/slug/slug.h"

namespace zvk::task {

// Empty optional parts are left out, but outcome_id is written even when empty. An outcome with
// one tag gives
// {"outcomes":[{"outcome_id":"policy_evals","tags":{"total_failed_policies":[{"label":"0"}]}}]}.
void WriteJSON(json::Writer& w, const taskResult& v) {
  w.BeginObject();
  if (!v.Message.empty()) w.Key("message").String(v.Message);
  if (!v.URL.empty()) w.Key("url").String(v.URL);
  if (!v.Outcomes.empty()) {
    w.Key("outcomes").BeginArray();
    for (const taskResultOutcome& o : v.Outcomes) {
      w.BeginObject().Key("outcome_id").String(o.OutcomeID);
      if (!o.Tags.empty()) {
        w.Key("tags");
        json::WriteSortedMap(w, o.Tags, [](json::Writer& w, const std::vector<outcomeTag>& tags) {
          w.BeginArray();
          for (const outcomeTag& t : tags) {
            w.BeginObject().Key("label").String(t.Label);
            if (!t.Level.empty()) w.Key("level").String(t.Level);
            w.EndObject();
          }
          w.EndArray();
        });
      }
      if (!o.Description.empty()) w.Key("description").String(o.Description);
      if (!o.URL.empty()) w.Key("url").String(o.URL);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

// Here t, result and err may each be null, and a null one just leaves its part out of the status.
void report(const components::JobStatusChan& ch, const std::string& job_type, const task* t,
            std::string_view status, const taskResult* result, const Error* err) {
  auto s = std::make_shared<structs::JobStatus>();
  s->Type = job_type;
  s->Status = std::string(status);
  if (err) s->Error = err->Message();
  nlohmann::json data = nlohmann::json::object();
  if (t) {
    data["operation"] = t->CurrentOperation;
    data["task_result_id"] = t->TaskResultID;
  }
  if (result) {
    // The result is written by the project's own writer and parsed back, so that it sits in the
    // status data as a nested object and not as a quoted string.
    std::string text;
    json::Writer w(text);
    WriteJSON(w, *result);
    data["task_result"] = nlohmann::json::parse(text);
  }
  // If the conversion fails, the status is still sent, without this data.
  if (auto m = structs::JSONMap::FromJSON(data); m) s->Data = *m;
  (void)ch.Send(std::move(s));
}

// Tries the supported types one by one. any_cast needs the exact type, so a string literal stored
// as const char* is refused, and a new kind of response record needs its own branch here.
Result<std::string> EncodeOutcomeBody(const std::any& data) {
  if (const auto* s = std::any_cast<std::string>(&data)) return *s;
  std::string out;
  json::Writer w(out);
  if (const auto* c = std::any_cast<duvarederedi::CostEstimationResponse>(&data)) {
    duvarederedi::WriteJSON(w, *c);
  } else if (const auto* p = std::any_cast<duvarederedi::PolicyEvaluationResponse>(&data)) {
    duvarederedi::WriteJSON(w, *p);
  } else if (const auto* r = std::any_cast<duvarederedi::RecommendationResponse>(&data)) {
    duvarederedi::WriteJSON(w, *r);
  } else {
    return Fail("unsupported outcome body type");
  }
  // The write calls above return nothing that is checked, so a failure while writing shows up only
  // in the writer's status.
  if (auto st = w.status(); !st) return Fail(st.error());
  return out;
}

Result<void> blobUploader::upload(std::string_view url, const std::any& data) {
  auto payload = EncodeOutcomeBody(data);
  if (!payload) return Fail(payload.error());
  // The size must be taken before the payload is moved into the request on the next line.
  const auto size = static_cast<int64_t>(payload->size());
  auto req = retryhttp::NewRequestWithContext(ctx_, "PUT", url, std::move(*payload));
  if (!req) return Fail(Errorf("failed making request: {}", req.error()));
  req->http().ContentLength = size;
  req->http().Header.Set("Content-Type", "application/octet-stream");
  auto resp = client_->Do(*req);
  if (!resp) return Fail(Errorf("error uploading: {}", resp.error()));
  // The body is not read. It is closed before the status check so that the success and the failure
  // path both release it.
  if ((*resp)->Body) (void)(*resp)->Body->Close();
  // Only 200 counts as success; another 2xx code such as 201 or 204 is reported as a failed
  // upload.
  if ((*resp)->StatusCode != 200) {
    return Fail(fmt::format("uploading failed with status: {}", (*resp)->StatusCode));
  }
  telemetry_.TraceDebug("bytes", size);
  return {};
}

namespace {

// Leaves its result on disk in dest_ and nothing in ProcessData. The integration step looks for
// usage.json in the directory it is given, so it finds the unpacked one only if both get the same
// path and this step runs first.
class zorvaneConfigStep final : public step::Step {
 public:
  zorvaneConfigStep(Shared s, std::string url, std::string dest)
      : s_(std::move(s)), url_(std::move(url)), dest_(std::move(dest)) {}

  Result<void> Execute(step::ProcessData&) override {
    auto timer = s_.telemetry.StartTimer("setup_zorvane_config");
    s_.telemetry.LogInfo("Downloading Zorvane configuration");
    auto res = s_.telemetry.Trace("Setup Zorvane config", [&]() -> Result<void> {
      return s_.telemetry.Trace("Download Zorvane configuration", [&] { return download(); });
    });
    // Recorded before the result is checked, so failed runs are timed as well.
    timer.Record();
    if (!res) return Fail(Errorf("failed setting up Zorvane configuration: {}", res.error()));
    return {};
  }

 private:
  Result<void> download() {
    auto timer = s_.telemetry.StartTimer("setup_zorvane_config.download");
    // The work sits in a lambda called at once, so that each early return still passes through
    // timer.Record() below.
    auto result = [&]() -> Result<void> {
      auto req = retryhttp::NewRequestWithContext(s_.ctx, "GET", url_);
      if (!req) {
        // The URL is stripped before it goes into the error text, as that text can end up in logs.
        return Fail(Errorf("failed creating GET request to {}: {}", Quote(url::StripForLog(url_)),
                           req.error()));
      }
      // The archive is unpacked straight from the response body inside this handler. That places
      // unpacking within the client's retry logic: a plain error allows another download, one
      // wrapped in Permanent does not.
      req->SetResponseHandler([this](retryhttp::HttpResponse& resp) -> Result<void> {
        Result<void> r;
        // Other status codes skip unpacking and leave r a success. They are turned into an error
        // after Do returns, where the code can be named.
        if (resp.StatusCode == 200 && resp.Body) {
          r = s_.telemetry.Trace("Unpack Zorvane config", [&]() -> Result<void> {
            auto t = s_.telemetry.StartTimer("setup_zorvane_config.unpack");
            // Unpack reads the body as a stream, so it has to finish before the Close further
            // down.
            slug::ReaderOf br(*resp.Body);
            auto ok = slug::Packer{}.Unpack(br, dest_);
            t.Record();
            if (!ok) {
              // An archive refused as illegal is marked as a user error, while other failures keep
              // their own type. Both get the same message prefix.
              Error e = ok.error().As<slug::IllegalSlugError>() ? errors::NewUserError(ok.error())
                                                                : ok.error();
              // Built once, so the permanent and the repeatable failure carry the same text.
              const Error failed = Errorf("failed unpacking configuration version: {}", e);
              // Refused, corrupt, or more than the destination can take: fetched again, no
              // better. Only a body cut off on the way is downloaded again.
              if (slug::IsPermanent(ok.error())) return Fail(retryhttp::Permanent(failed));
              return Fail(failed);
            }
            return {};
          });
        }
        if (resp.Body) (void)resp.Body->Close();
        return r;
      });
      auto resp = s_.httpClient->Do(*req);
      if (!resp) return Fail(Errorf("failed downloading configuration version: {}", resp.error()));
      if ((*resp)->StatusCode != 200) {
        return Fail(Errorf("failed downloading configuration version: {}",
                           Error(fmt::format("unexpected status code {}", (*resp)->StatusCode))));
      }
      // This is the length given by the response, not a count of the bytes unpacked.
      s_.telemetry.TraceDebug("bytes", (*resp)->ContentLength);
      s_.telemetry.RecordValue("setup_zorvane_config.download.bytes", (*resp)->ContentLength);
      return {};
    }();
    timer.Record();
    return result;
  }

  Shared s_;
  std::string url_, dest_;
};

// Downloads one artifact whole into memory and stores it under key_. A later step finds it only by
// asking for that same key, as the integration step does with kRedactedPlanKey.
class artifactFetcherStep final : public step::Step {
 public:
  artifactFetcherStep(Shared s, std::string key, std::string url)
      : s_(std::move(s)), key_(std::move(key)), url_(std::move(url)) {}

  Result<void> Execute(step::ProcessData& data) override {
    return s_.telemetry.Trace("Artifact Fetcher", [&]() -> Result<void> {
      // The stripped form is used in this step's own messages; the request itself needs the full
      // url_.
      const std::string shown = url::StripForLog(url_);
      // The parsed value is not used further. Parsing serves to reject a malformed URL with a
      // clear message before a request is built.
      auto u = url::Parse(url_);
      if (!u) return Fail(Errorf("invalid artifact URL '{}': {}", shown, u.error()));
      auto req = retryhttp::NewRequestWithContext(s_.ctx, "GET", url_);
      if (!req) {
        return Fail(Errorf("failed to create request for artifact '{}': {}", key_, req.error()));
      }
      auto resp = s_.httpClient->Do(*req);
      if (!resp) {
        return Fail(Errorf("failed to fetch artifact '{}' from {}: {}", key_, shown, resp.error()));
      }
      retryhttp::HttpResponse& r = **resp;
      // Closes the body on each return from here on. It is declared after resp, so it is destroyed
      // first and its reference to the response is still valid.
      struct Closer {
        retryhttp::HttpResponse& r;
        ~Closer() {
          if (r.Body) (void)r.Body->Close();
        }
      } closer{r};
      if (r.StatusCode != 200) {
        return Fail(
            fmt::format("failed to fetch artifact '{}' from {}: status {}", key_, shown, r.Status));
      }
      std::string body;
      if (r.Body) {
        auto all = retryhttp::ReadAll(*r.Body);
        if (!all) return Fail(Errorf("failed to read artifact '{}' body: {}", key_, all.error()));
        body = std::move(*all);
      }
      // An empty body is an error, so a later step that finds the key gets at least one byte.
      if (body.empty()) return Fail(fmt::format("artifact '{}' is empty", key_));
      // Stored as std::string, the type readers must ask for.
      data.WithData(key_, std::move(body));
      return {};
    });
  }

 private:
  Shared s_;
  std::string key_, url_;
};

// Last step of the chain. It checks for task errors first, then uploads the outcome bodies, and
// sends "passed" only after that. The status can thus not announce outcomes whose upload failed.
class taskResultHandlerStep final : public step::Step {
 public:
  taskResultHandlerStep(std::shared_ptr<Uploader> uploader, components::Telemetry tel,
                        components::JobStatusChan statuses, std::string job_type, const task& t,
                        HandlerError reported)
      : uploader_(std::move(uploader)),
        tel_(std::move(tel)),
        statuses_(std::move(statuses)),
        jobType_(std::move(job_type)),
        t_(t),
        reported_(std::move(reported)) {}

  Result<void> Execute(step::ProcessData& data) override {
    return tel_.Trace("Task Result Handler", [&]() -> Result<void> {
      // The presence of the key alone decides. A value of an unexpected type changes only what is
      // logged, and the step fails either way, before anything is uploaded.
      if (auto it = data.Data.find(kTaskResultErrorKey); it != data.Data.end()) {
        if (const auto* list = std::any_cast<std::vector<std::string>>(&it->second)) {
          tel_.LogError("Task failed with errors", "error", *list);
        } else {
          tel_.LogDebug("Unexpected task errors", "error", "(not a list of texts)");
        }
        return Fail("Task failed with unexpected errors");
      }
      // Missing outcomes are not an error, and the step goes on to look for the task result. A
      // value of the wrong type is reported as errored and ends the step.
      if (auto it = data.Data.find(kTaskResultOutcomesKey); it == data.Data.end()) {
        tel_.LogDebug("No outcomes to upload");
      } else if (const auto* bodies = std::any_cast<OutcomeBodies>(&it->second); !bodies) {
        erred("task result outcomes are invalid");
        return {};
      } else {
        bool failed = false;
        // A failed upload does not stop the loop, so the remaining outcomes are still tried and
        // each failure is logged with its id. If the second of three fails, the third is still
        // sent, and the step then fails without a "passed" status.
        for (const auto& [id, body] : *bodies) {
          auto ok = marshalAndUpload(id, body);
          if (!ok) {
            tel_.LogError("Failed to upload outcome", "outcome_id", id, "error",
                          ok.error().Message());
            failed = true;
          }
        }
        if (failed) return Fail("Task failed with unexpected errors");
      }
      // Reached when the uploads succeeded or there were none.
      auto it = data.Data.find(kTaskResultBodyKey);
      if (it == data.Data.end()) {
        erred("task results could not be found");
      } else if (const auto* result = std::any_cast<taskResult>(&it->second); !result) {
        erred("task results invalid");
      } else {
        report(statuses_, jobType_, &t_, "passed", result, nullptr);
      }
      return {};
    });
  }

 private:
  // Reports "errored" at once and keeps the error in reported_, while Execute goes on to return
  // success. The caller must therefore look at the slot as well as at the step's result. reported_
  // is dereferenced without a check, so it must not be null.
  void erred(std::string_view text) {
    Error e{std::string(text)};
    report(statuses_, jobType_, &t_, "errored", nullptr, &e);
    *reported_ = e;
  }

  // An outcome without an upload URL counts as a failure and is not skipped. A body stored as
  // "policy_evals" needs an entry with exactly that id in the task's OutcomeUploadURLs.
  Result<void> marshalAndUpload(const std::string& id, const std::any& body) {
    auto it = t_.OutcomeUploadURLs.find(id);
    if (it == t_.OutcomeUploadURLs.end()) {
      return Fail(fmt::format("no upload URL provided for {}", Quote(id)));
    }
    if (auto ok = uploader_->upload(it->second, body); !ok) {
      return Fail(Errorf("failed to upload {} result data: {}", Quote(id), ok.error()));
    }
    return {};
  }

  std::shared_ptr<Uploader> uploader_;
  components::Telemetry tel_;
  components::JobStatusChan statuses_;
  std::string jobType_;
  // A copy, so the pointer handed to report stays valid for as long as the step lives.
  task t_;
  HandlerError reported_;
};

}  // namespace

std::shared_ptr<step::Step> NewZorvaneConfigStep(Shared s, std::string url, std::string dest) {
  return std::make_shared<zorvaneConfigStep>(std::move(s), std::move(url), std::move(dest));
}
std::shared_ptr<step::Step> NewArtifactFetcherStep(Shared s, std::string key, std::string url) {
  return std::make_shared<artifactFetcherStep>(std::move(s), std::move(key), std::move(url));
}
std::shared_ptr<step::Step> NewTaskResultHandlerStep(std::shared_ptr<Uploader> uploader,
                                                     components::Telemetry telemetry,
                                                     components::JobStatusChan statuses,
                                                     std::string job_type, const task& t,
                                                     HandlerError reported) {
  return std::make_shared<taskResultHandlerStep>(std::move(uploader), std::move(telemetry),
                                                 std::move(statuses), std::move(job_type), t,
                                                 std::move(reported));
}

}  // namespace zvk::task
