#include "core/structs/structs.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>

#include "lib/base/gofmt.h"
#include "lib/json/bounded.h"
#include "lib/json/fast.h"
#include "lib/json/nlohmann.h"

namespace zvk::structs {

using nlohmann::json;

// ---- JSONMap ----

JSONMap JSONMap::Empty() {
  JSONMap m;
  m.v_ = std::make_shared<const json>(json::object());
  return m;
}

Result<JSONMap> JSONMap::FromJSON(const json& v) {
  JSONMap m;
  if (v.is_null()) return m;
  if (!v.is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into a map", v.type_name()));
  }
  m.v_ = std::make_shared<const json>(v);
  return m;
}

Result<JSONMap> JSONMap::FromJSON(json&& v) {
  JSONMap m;
  if (v.is_null()) return m;
  if (!v.is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into a map", v.type_name()));
  }
  m.v_ = std::make_shared<const json>(std::move(v));
  return m;
}

Result<JSONMap> JSONMap::Parse(std::string_view text) {
  json v;
  if (auto r = ReadJSONValue(text, v); !r) return Fail(r.error());
  return FromJSON(std::move(v));
}

bool JSONMap::empty() const { return v_ == nullptr || v_->empty(); }
size_t JSONMap::size() const { return v_ == nullptr ? 0 : v_->size(); }

bool JSONMap::Has(std::string_view key) const {
  return v_ != nullptr && v_->find(key) != v_->end();
}

std::optional<std::string> JSONMap::String(std::string_view key) const {
  if (v_ == nullptr) return std::nullopt;
  auto it = v_->find(key);
  if (it == v_->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

const json& JSONMap::JSON() const {
  static const json kNull;
  return v_ == nullptr ? kNull : *v_;
}

void JSONMap::WriteJSON(zvk::json::Writer& w) const {
  if (v_ == nullptr) {
    w.Null();
    return;
  }
  (void)zvk::json::WriteValue(w, *v_);  // a failure is recorded in the writer
}

// ---- identifiers and log pairs ----

namespace {

std::string_view JobIDKey(std::string_view type) {
  for (std::string_view t :
       {"plan", "apply", "query", "test", "test_cleanup", "assessment", "runtime_report"}) {
    if (type == t) return "run_id";
  }
  if (type == "task") return "task_result_id";
  if (type == "policy") return "policy_evaluation_id";
  if (type == "ingress") return "ingressable_entity_id";
  if (type == "stack_plan" || type == "stack_apply" || type == "stack_aggregate_outputs") {
    return "stack_plan_operation_id";
  }
  if (type == "source_bundle") return "source_bundle_id";
  if (type == "stack_prepare") return "stack_configuration_id";
  return "";
}

// The signal table differs from the job table on purpose: fewer types carry an identifier, and
// output aggregation goes by "stack_output_aggregation".
std::string_view SignalIDKey(std::string_view type) {
  if (type == "plan" || type == "apply" || type == "query") return "run_id";
  if (type == "policy") return "policy_evaluation_id";
  if (type == "stack_plan" || type == "stack_apply" || type == "stack_output_aggregation") {
    return "stack_plan_operation_id";
  }
  if (type == "source_bundle") return "source_bundle_id";
  if (type == "stack_prepare") return "stack_configuration_id";
  return "";
}

}  // namespace

std::string_view Job::IDKey() const { return JobIDKey(Type); }

std::string Job::ID() const {
  std::string_view key = JobIDKey(Type);
  if (key.empty()) return "";
  return Data.String(key).value_or("");
}

std::vector<mvlog::Value> Job::LogContext() const {
  return {mvlog::Value("job_type"), mvlog::Value(Type).Own(), mvlog::Value("job_id"),
          mvlog::Value(ID())};
}

std::vector<mvlog::Value> JobSignal::LogContext() const {
  std::vector<mvlog::Value> out = {mvlog::Value("job_type"), mvlog::Value(JobType).Own()};
  std::string_view key = SignalIDKey(JobType);
  if (!key.empty()) {
    out.push_back(mvlog::Value(key));
    out.push_back(mvlog::Value(Data.String(key).value_or("")));
  }
  return out;
}

std::string FlashMessage::LogText() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(Text.size());
  for (char ch : Text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

// ---- writing ----

void WriteJSON(zvk::json::Writer& w, const Job& v) {
  w.BeginObject();
  w.Key("version").Int(v.Version);
  w.Key("type").String(v.Type);
  w.Key("feature_flags");
  v.Features.WriteJSON(w);
  w.Key("data");
  v.Data.WriteJSON(w);
  w.EndObject();
}

void WriteJSON(zvk::json::Writer& w, const JobStatus& v) {
  w.BeginObject();
  w.Key("type").String(v.Type);
  w.Key("status").String(v.Status);
  if (!v.Error.empty()) w.Key("error").String(v.Error);
  if (!v.Data.empty()) {
    w.Key("data");
    v.Data.WriteJSON(w);
  }
  w.EndObject();
}

void WriteJSON(zvk::json::Writer& w, const Status& v) {
  w.BeginObject();
  w.Key("status").String(v.Status);
  if (v.Job) {
    w.Key("job");
    WriteJSON(w, *v.Job);
  }
  w.EndObject();
}

void WriteJSON(zvk::json::Writer& w, const JobSignal& v) {
  w.BeginObject();
  w.Key("type").String(v.JobType);
  w.Key("data");
  v.Data.WriteJSON(w);
  w.EndObject();
}

void WriteJSON(zvk::json::Writer& w, const FlashMessage& v) {
  w.BeginObject();
  w.Key("text").String(v.Text);
  w.Key("level").String(v.Level);
  w.EndObject();
}

void WriteJSON(zvk::json::Writer& w, const Signal& v) {
  w.BeginObject();
  w.Key("job");
  if (v.JobSignal) {
    WriteJSON(w, *v.JobSignal);
  } else {
    w.Null();
  }
  w.Key("messages");
  if (v.FlashMessages.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& m : v.FlashMessages) {
      if (m) {
        WriteJSON(w, *m);
      } else {
        w.Null();
      }
    }
    w.EndArray();
  }
  w.EndObject();
}

void WriteJSON(zvk::json::Writer& w, const Registration& v) {
  w.BeginObject();
  if (!v.Name.empty()) w.Key("name").String(v.Name);
  if (!v.Arch.empty()) w.Key("arch").String(v.Arch);
  if (!v.OS.empty()) w.Key("os").String(v.OS);
  w.EndObject();
}

void WriteJSON(zvk::json::Writer& w, const RegistrationReceipt& v) {
  w.BeginObject();
  w.Key("id").String(v.ID);
  w.Key("pool_id").String(v.PoolID);
  w.Key("broker_address").String(v.BrokerAddress);
  w.EndObject();
}

// ---- reading ----

namespace {

bool OnlySpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// Decoders of one member each: a missing member or null leaves the field as it is. The decoded
// value is scratch: a map member is moved out of it rather than copied.
class Fields {
 public:
  Fields(json& obj, std::string_view record) : obj_(obj), record_(record) {}

  Result<void> Text(std::string_view key, std::string& out) const {
    json* v = Find(key);
    if (v == nullptr) return {};
    if (!v->is_string()) return Fail(TypeError(*v, key, "string"));
    out = v->get<std::string>();
    return {};
  }
  Result<void> Int(std::string_view key, int64_t& out) const {
    json* v = Find(key);
    if (v == nullptr) return {};
    if (v->is_number_integer() &&
        !(v->is_number_unsigned() &&
          v->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))) {
      out = v->get<int64_t>();
      return {};
    }
    return Fail(TypeError(*v, key, "int"));
  }
  Result<void> Map(std::string_view key, JSONMap& out) const {
    json* v = Find(key);
    if (v == nullptr) return {};
    if (!v->is_object()) return Fail(TypeError(*v, key, "map"));
    auto m = JSONMap::FromJSON(std::move(*v));
    if (!m) return Fail(m.error());
    out = std::move(*m);
    return {};
  }
  Result<void> Flags(std::string_view key, feature::Flags& out) const {
    json* v = Find(key);
    if (v == nullptr) return {};
    if (!v->is_object()) return Fail(TypeError(*v, key, "map"));
    auto f = feature::Flags::FromJSON(*v);
    if (!f) return Fail(f.error());
    out = std::move(*f);
    return {};
  }
  // A member holding an object decoded with `fill` into a new T; absent or null leaves `out`.
  template <class T, class F>
  Result<void> Object(std::string_view key, std::shared_ptr<T>& out, F&& fill) const {
    json* v = Find(key);
    if (v == nullptr) return {};
    if (!v->is_object()) return Fail(TypeError(*v, key, "object"));
    auto t = std::make_shared<T>();
    if (auto r = fill(Fields(*v, TypeName<T>()), *t); !r) return Fail(r.error());
    out = std::move(t);
    return {};
  }
  // A member holding an array of objects, each decoded with `fill` (null elements stay null).
  template <class T, class F>
  Result<void> List(std::string_view key, std::vector<std::shared_ptr<T>>& out, F&& fill) const {
    json* v = Find(key);
    if (v == nullptr) return {};
    if (!v->is_array()) return Fail(TypeError(*v, key, "array"));
    std::vector<std::shared_ptr<T>> items;
    for (json& e : *v) {
      if (e.is_null()) {
        items.push_back(nullptr);
        continue;
      }
      if (!e.is_object()) return Fail(TypeError(e, key, "object"));
      auto t = std::make_shared<T>();
      if (auto r = fill(Fields(e, TypeName<T>()), *t); !r) return Fail(r.error());
      items.push_back(std::move(t));
    }
    out = std::move(items);
    return {};
  }

 private:
  template <class T>
  static std::string_view TypeName() {
    if constexpr (std::is_same_v<T, JobStatus>) return "JobStatus";
    if constexpr (std::is_same_v<T, JobSignal>) return "JobSignal";
    if constexpr (std::is_same_v<T, FlashMessage>) return "FlashMessage";
    return "value";
  }
  Error TypeError(const json& v, std::string_view key, std::string_view want) const {
    return Error(fmt::format("json: cannot unmarshal {} into {}.{} of type {}", v.type_name(),
                             record_, key, want));
  }
  json* Find(std::string_view key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  json& obj_;
  std::string_view record_;
};

#define ZVK_TRY(expr)                                   \
  do {                                                  \
    if (auto r_ = (expr); !r_) return Fail(r_.error()); \
  } while (0)

Result<void> FillJobStatus(const Fields& f, JobStatus& out) {
  ZVK_TRY(f.Text("type", out.Type));
  ZVK_TRY(f.Text("status", out.Status));
  ZVK_TRY(f.Text("error", out.Error));
  ZVK_TRY(f.Map("data", out.Data));
  return {};
}

Result<void> FillJobSignal(const Fields& f, JobSignal& out) {
  ZVK_TRY(f.Text("type", out.JobType));
  ZVK_TRY(f.Map("data", out.Data));
  return {};
}

Result<void> FillFlashMessage(const Fields& f, FlashMessage& out) {
  ZVK_TRY(f.Text("text", out.Text));
  ZVK_TRY(f.Text("level", out.Level));
  return {};
}

// Reads the first JSON value of a body, an object, into a new T with `fill`; null gives the zero
// record.
template <class T, class F>
Result<T> DecodeParsed(json& v, std::string_view record, F&& fill) {
  T out{};
  if (v.is_null()) return out;
  if (!v.is_object()) {
    return Fail(
        fmt::format("json: cannot unmarshal {} into value of type {}", v.type_name(), record));
  }
  ZVK_TRY(fill(Fields(v, record), out));
  return out;
}

template <class T, class F>
Result<T> DecodeObject(std::string_view body, std::string_view record, F&& fill) {
  json v;
  ZVK_TRY(ReadJSONValue(body, v));
  return DecodeParsed<T>(v, record, std::forward<F>(fill));
}

Result<void> FillJob(const Fields& f, Job& j) {
  ZVK_TRY(f.Int("version", j.Version));
  ZVK_TRY(f.Text("type", j.Type));
  ZVK_TRY(f.Flags("feature_flags", j.Features));
  // Data of another type still gives a job, which the core reports errored instead of losing it.
  if (auto r = f.Map("data", j.Data); !r) {
    j.Invalid = r.error().Message();
    j.Data = JSONMap::Empty();
  }
  return {};
}

// Components look members up without checking for an absent map.
Result<Job> WithData(Result<Job> job) {
  if (job && !job->Data.present()) job->Data = JSONMap::Empty();
  return job;
}

}  // namespace

Result<void> ReadJSONValue(std::string_view text, json& out) {
  if (OnlySpace(text)) return Fail("EOF");
  json v;
  if (auto r = zvk::json::ParseBounded(text, v, {.strict = false}); !r) {
    const auto* pe = r.error().As<zvk::json::ParseError>();
    // Depth and range keep the reader's own words: they name what is wrong.
    if (pe == nullptr || pe->kind == zvk::json::ParseError::Kind::kTooDeep ||
        pe->kind == zvk::json::ParseError::Kind::kRange) {
      return Fail(r.error());
    }
    if (pe->kind == zvk::json::ParseError::Kind::kEndOfInput) return Fail("unexpected EOF");
    return Fail(fmt::format("invalid character {} in JSON at offset {}",
                            Quote(text.substr(pe->offset, 1)), pe->offset));
  }
  out = std::move(v);
  return {};
}

Result<Job> DecodeJob(std::string_view body) {
  return WithData(DecodeObject<Job>(body, "Job", FillJob));
}

Result<Job> DecodeOwnedJob(std::string body) {
  json v;
  // A plain body is read by the fast reader, which lets the text go before it builds the value;
  // any other goes through the tolerant reader, which reports what is wrong with it.
  if (!zvk::json::ParseFast(body, v, {.strict = false})) {
    Result<void> read = ReadJSONValue(body, v);
    if (!read) {
      // A number beyond a double's range (1e400, 1e-400) cannot be held as a number: it is kept
      // as its text, so that a member the job ignores does not stop it and one it reads fails
      // the job naming that member.
      if (const auto* pe = read.error().As<zvk::json::ParseError>();
          pe != nullptr && pe->kind == zvk::json::ParseError::Kind::kRange) {
        if (std::optional<std::string> kept = OutOfRangeNumbersAsText(body)) {
          if (ReadJSONValue(*kept, v)) read = {};
        }
      }
    }
    if (!read) {
      // Valid JSON the agent cannot hold (nested too deep, say) still names its job: it is
      // reported errored with the identifiers read from its start.
      Result<Job> named = DecodeJobStart(body, read.error().Message());
      if (named) return named;
      return Fail(read.error());
    }
  }
  // The parsed value is all that is needed from here: the text goes before the value is decoded,
  // so that a large job is never held three times (text, parsed value, decoded map).
  std::string().swap(body);
  return WithData(DecodeParsed<Job>(v, "Job", FillJob));
}

namespace {

// Collects, from the start of a job body, its "version", its "type" and the scalar members of
// its "data" that may identify it, as far as the text can be read.
class JobStartSax {
 public:
  // How many members of "data" are kept, and how long a kept text may be.
  static constexpr size_t kMaxMembers = 64;
  static constexpr size_t kMaxText = 1024;

  bool null() { return Scalar(nullptr); }
  bool boolean(bool) { return Scalar(nullptr); }
  bool number_integer(json::number_integer_t v) { return Scalar(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return Scalar(json(v)); }
  bool number_float(json::number_float_t, const std::string&) { return Scalar(nullptr); }
  bool string(std::string& v) { return Scalar(json(v)); }
  bool binary(json::binary_t&) { return Scalar(nullptr); }
  bool start_object(std::size_t) { return Open(true); }
  bool start_array(std::size_t) { return Open(false); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(std::string& k) {
    key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  std::optional<std::string> type;
  int64_t version = 0;
  json data = json::object();

 private:
  // Depth 1 is the job's object, 2 the members of "data".
  bool Open(bool object) {
    ++depth_;
    if (depth_ == 1 && !object) return false;  // no job
    if (depth_ == 2) in_data_ = object && key_ == "data";
    return true;
  }
  bool Close() {
    if (depth_ == 2) in_data_ = false;
    // Past the job's object there is nothing more to read.
    return --depth_ > 0;
  }
  bool Scalar(json v) {
    if (depth_ == 1 && key_ == "type" && v.is_string()) type = v.get<std::string>();
    if (depth_ == 1 && key_ == "version" && v.is_number_integer()) version = v.get<int64_t>();
    if (depth_ == 2 && in_data_ && !v.is_null() && data.size() < kMaxMembers &&
        (!v.is_string() || v.get_ref<const std::string&>().size() <= kMaxText)) {
      data[key_] = std::move(v);
    }
    return true;
  }

  size_t depth_ = 0;
  bool in_data_ = false;
  std::string key_;
};

}  // namespace

Result<Job> DecodeJobStart(std::string_view start, std::string_view cause) {
  // Only the start is looked at: it names the job.
  start = start.substr(0, kJobStartBytes);
  const std::optional<std::string> tolerant = zvk::json::TolerantText(start);
  if (tolerant) start = *tolerant;
  JobStartSax sax;
  try {
    (void)json::sax_parse(start.begin(), start.end(), &sax, json::input_format_t::json,
                          /*strict=*/false);
  } catch (const std::exception&) {
    // What was read so far still counts.
  }
  if (!sax.type || sax.type->empty()) return Fail("no job type at the start of the job");
  auto data = JSONMap::FromJSON(std::move(sax.data));
  if (!data) return Fail(data.error());
  return Job{.Version = sax.version,
             .Type = std::move(*sax.type),
             .Features = {},
             .Data = std::move(*data),
             .Invalid = std::string(cause)};
}

std::optional<std::string> OutOfRangeNumbersAsText(std::string_view text) {
  std::string out;
  size_t copied = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    // A number: its whole token, and whether a double holds it.
    size_t end = i + 1;
    bool nonzero = c >= '1' && c <= '9';
    bool exponent = false;
    while (end < text.size()) {
      const char d = text[end];
      if (d >= '0' && d <= '9') {
        if (!exponent && d != '0') nonzero = true;
      } else if (d == 'e' || d == 'E') {
        exponent = true;
      } else if (d != '.' && d != '+' && d != '-') {
        break;
      }
      ++end;
    }
    const std::string token(text.substr(i, end - i));
    errno = 0;
    const double value = std::strtod(token.c_str(), nullptr);
    if (!std::isfinite(value) || (value == 0 && nonzero)) {
      out.append(text.substr(copied, i - copied));
      out.append("\"").append(token).append("\"");
      copied = end;
    }
    i = end - 1;
  }
  if (copied == 0) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

Result<JobStatus> DecodeJobStatus(std::string_view body) {
  return DecodeObject<JobStatus>(body, "JobStatus", FillJobStatus);
}

Result<Status> DecodeStatus(std::string_view body) {
  return DecodeObject<Status>(body, "Status", [](const Fields& f, Status& s) -> Result<void> {
    ZVK_TRY(f.Text("status", s.Status));
    std::shared_ptr<JobStatus> job;
    ZVK_TRY(f.Object("job", job, FillJobStatus));
    s.Job = std::move(job);
    return {};
  });
}

Result<Signal> DecodeSignal(std::string_view body) {
  return DecodeObject<Signal>(body, "Signal", [](const Fields& f, Signal& s) -> Result<void> {
    ZVK_TRY(f.Object("job", s.JobSignal, FillJobSignal));
    ZVK_TRY(f.List("messages", s.FlashMessages, FillFlashMessage));
    return {};
  });
}

Result<Registration> DecodeRegistration(std::string_view body) {
  return DecodeObject<Registration>(body, "Registration",
                                    [](const Fields& f, Registration& r) -> Result<void> {
                                      ZVK_TRY(f.Text("name", r.Name));
                                      ZVK_TRY(f.Text("arch", r.Arch));
                                      ZVK_TRY(f.Text("os", r.OS));
                                      return {};
                                    });
}

Result<RegistrationReceipt> DecodeRegistrationReceipt(std::string_view body) {
  return DecodeObject<RegistrationReceipt>(
      body, "RegistrationReceipt", [](const Fields& f, RegistrationReceipt& r) -> Result<void> {
        ZVK_TRY(f.Text("id", r.ID));
        ZVK_TRY(f.Text("pool_id", r.PoolID));
        ZVK_TRY(f.Text("broker_address", r.BrokerAddress));
        return {};
      });
}

#undef ZVK_TRY

}  // namespace zvk::structs
