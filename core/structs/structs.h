// The records that travel between the core, the hosted service and the job components: the job
// as the service hands it out, the job status a component reports, the status update the core
// pushes with the signal that comes back, and the registration pair.
//
// Written records keep their members in declared order and leave out the members marked so when
// they are empty; map keys come out in byte order and "<", ">", "&" as \u003c, \u003e, \u0026
// (the service's own encoder does the same). Read records take the first JSON value of a body
// and ignore members they do not define.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/feature/feature.h"
#include "lib/base/error.h"
#include "lib/json/fast.h"
#include "lib/json/writer.h"
#include "lib/mvlog/value.h"

namespace zvk::structs {

// A string-keyed map of any JSON values, possibly absent. Copies share one immutable value.
class JSONMap {
 public:
  // Absent.
  JSONMap() = default;
  // Present and empty.
  static JSONMap Empty();
  // An object becomes the map, null an absent map; anything else is an error.
  [[nodiscard]] static Result<JSONMap> FromJSON(const nlohmann::json& v);
  // The same, taking `v` over without a copy.
  [[nodiscard]] static Result<JSONMap> FromJSON(nlohmann::json&& v);
  // An object given as JSON text (see FromJSON).
  [[nodiscard]] static Result<JSONMap> Parse(std::string_view text);

  bool present() const { return v_ != nullptr; }
  // Absent, or present without members.
  bool empty() const;
  size_t size() const;
  bool Has(std::string_view key) const;
  // The member's value when it is a JSON string.
  std::optional<std::string> String(std::string_view key) const;
  // The object; the JSON null when absent. Include <nlohmann/json.hpp> to use it.
  const nlohmann::json& JSON() const;

  // The object with its keys in byte order, or null when absent.
  void WriteJSON(json::Writer& w) const;

 private:
  std::shared_ptr<const nlohmann::json> v_;
};

// One job as the service hands it out. The component reads it only.
struct Job {
  int64_t Version = 0;        // "version"
  std::string Type{};         // "type"
  feature::Flags Features{};  // "feature_flags"
  JSONMap Data{};             // "data"; decoding leaves it present (empty when the key is absent)
  // Not on the wire: why "data" could not be decoded (it is not an object), empty when it could.
  // Decoding then leaves Data empty, so that the job can still be reported as errored.
  std::string Invalid{};

  // The job's identifier: the member of Data that the job type names ("run_id" for the run
  // types, "task_result_id", "policy_evaluation_id", "ingressable_entity_id",
  // "stack_plan_operation_id", "source_bundle_id", "stack_configuration_id") when it is a JSON
  // string; otherwise, and for other types, empty.
  std::string ID() const;
  // The name of the member of Data that holds the identifier; empty for types without one.
  std::string_view IDKey() const;
  // "job_type", Type, "job_id", ID(): pairs for a log line.
  std::vector<mvlog::Value> LogContext() const;
};

// One status report of the running job, made by its component.
struct JobStatus {
  std::string Type{};    // "type"
  std::string Status{};  // "status"
  std::string Error{};   // "error", left out when empty
  JSONMap Data{};        // "data", left out when absent or empty
};

// The body of one status update.
struct Status {
  std::string Status{};                             // "status": "idle", "busy" or "exited"
  std::shared_ptr<const structs::JobStatus> Job{};  // "job", left out when absent
};

// A signal for the running job.
struct JobSignal {
  std::string JobType{};  // "type": the job type whose component receives it
  JSONMap Data{};         // "data"; absent (missing or null) signals are disregarded

  // "job_type", JobType, then for signal types that carry an identifier its key and the value
  // of that member of Data when it is a JSON string, else the empty text.
  std::vector<mvlog::Value> LogContext() const;
};

// A notice from the service.
struct FlashMessage {
  std::string Text{};   // "text"
  std::string Level{};  // "level": "trace", "debug", "info", "warn" or "error"

  // Text with its control characters escaped (\n, \r, \t, \xHH), so that a notice becomes
  // exactly one plain log line and cannot forge further lines or terminal sequences.
  std::string LogText() const;
};

// The body of a successful status update response.
struct Signal {
  std::shared_ptr<structs::JobSignal> JobSignal{};             // "job"
  std::vector<std::shared_ptr<FlashMessage>> FlashMessages{};  // "messages"
};

// The body of the registration request.
struct Registration {
  std::string Name{};  // "name", left out when empty
  std::string Arch{};  // "arch", left out when empty
  std::string OS{};    // "os", left out when empty
};

// The body of a successful registration response.
struct RegistrationReceipt {
  std::string ID{};             // "id"
  std::string PoolID{};         // "pool_id"
  std::string BrokerAddress{};  // "broker_address"
};

// Writing: one JSON object per record. Encode adds the line break that ends a written body.
void WriteJSON(json::Writer& w, const Job& v);
void WriteJSON(json::Writer& w, const JobStatus& v);
void WriteJSON(json::Writer& w, const Status& v);
void WriteJSON(json::Writer& w, const JobSignal& v);
void WriteJSON(json::Writer& w, const FlashMessage& v);
void WriteJSON(json::Writer& w, const Signal& v);
void WriteJSON(json::Writer& w, const Registration& v);
void WriteJSON(json::Writer& w, const RegistrationReceipt& v);

template <class T>
[[nodiscard]] Result<std::string> Encode(const T& v) {
  std::string out;
  json::Writer w(out);
  WriteJSON(w, v);
  if (auto st = w.status(); !st) return Fail(st.error());
  out.push_back('\n');
  return out;
}

// Reading: the first JSON value of `body`. A body that is the JSON null gives the zero record.
[[nodiscard]] Result<Job> DecodeJob(std::string_view body);
// The same, releasing the text as soon as it is parsed (pass it with std::move).
[[nodiscard]] Result<Job> DecodeOwnedJob(std::string body);
[[nodiscard]] Result<JobStatus> DecodeJobStatus(std::string_view body);
[[nodiscard]] Result<Status> DecodeStatus(std::string_view body);
[[nodiscard]] Result<Signal> DecodeSignal(std::string_view body);
[[nodiscard]] Result<Registration> DecodeRegistration(std::string_view body);
[[nodiscard]] Result<RegistrationReceipt> DecodeRegistrationReceipt(std::string_view body);

// The room a job body's buffer keeps past the text for the fast reader (see DecodeOwnedJob):
// a buffer without it is copied whole to make it.
inline constexpr size_t kJobBodySpare = json::kFastReadPadding;

// How much of a job body's start DecodeJobStart reads.
inline constexpr size_t kJobStartBytes = 1 << 20;

// A job that names itself but cannot be held (nested too deep, a body over the cap): its
// "version", "type" and the scalar members of its "data" (identifiers among them, as far as the
// first kJobStartBytes of `start` hold them), with Invalid set to `cause`, so that it is reported
// errored rather than lost. Fails when the start holds no job type.
[[nodiscard]] Result<Job> DecodeJobStart(std::string_view start, std::string_view cause);

// `text` with each number that a double cannot hold (beyond its range, or so small that it
// reads as zero) written as a JSON string of its text; nothing when it has none.
std::optional<std::string> OutOfRangeNumbersAsText(std::string_view text);

// Reads the first JSON value of `text` into `out`; what follows it is not looked at. Fails with
// "EOF" on a body without a value.
[[nodiscard]] Result<void> ReadJSONValue(std::string_view text, nlohmann::json& out);

}  // namespace zvk::structs
