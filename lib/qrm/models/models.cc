/*
 * Turns the service's records into JSON text, reads them back and checks them. MarshalBinary picks
 * the Encode overload for its record, and nested records are written by their own overloads into
 * the same writer. UnmarshalBinary leaves parsing to the record decoder. Each Validate that has
 * rules gathers failures in a list, with nested failures placed under the member's key, and turns
 * the list into one result at the end. A new record needs an Encode overload, an instantiation
 * line and a Validate.
 */
#include "lib/qrm/models/models.h"

#include <initializer_list>
#include <utility>

#include "lib/json/writer.h"
#include "lib/openapi/validate.h"

namespace zvk::qrm::models {

namespace {

// Writing. Keys follow the records' declaration order; optional members are left out as each
// record's fields say; date-times are always written, with milliseconds.

void Put(json::Writer& w, std::string_view key, const DateTime& t) {
  w.Key(key).String(t.String());
}
// An empty text is left out, so a reader of the output cannot tell it from a missing member.
void PutString(json::Writer& w, std::string_view key, const std::string& s) {
  if (!s.empty()) w.Key(key).String(s);
}
// Zero is left out as well: a status with code 0 has no "code" key.
void PutInt(json::Writer& w, std::string_view key, int64_t v) {
  if (v != 0) w.Key(key).Int(v);
}
// An empty map is left out, but an empty text inside a map is written, since its key carries
// meaning. The map is sorted, so equal maps give equal text.
void PutValues(json::Writer& w, std::string_view key, const std::map<std::string, std::string>& m) {
  if (m.empty()) return;
  w.Key(key).BeginObject();
  for (const auto& [k, v] : m) w.Key(k).String(v);
  w.EndObject();
}

void Encode(json::Writer& w, const ProtobufAny& r) {
  w.BeginObject();
  PutString(w, "@type", r.AtType);
  w.EndObject();
}

void Encode(json::Writer& w, const GooglerpcStatus& r) {
  w.BeginObject();
  PutInt(w, "code", r.Code);
  w.Key("details");
  // The key is already written, so a value must follow in either branch: null for an absent list,
  // [] for an empty one.
  if (!r.Details) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& d : *r.Details) {
      // An absent element is written as null rather than skipped, which keeps the later elements
      // at their positions.
      if (d) {
        Encode(w, *d);
      } else {
        w.Null();
      }
    }
    w.EndArray();
  }
  PutString(w, "message", r.Message);
  w.EndObject();
}

void Encode(json::Writer& w, const Secrets20231128SyncStatus& r) {
  w.BeginObject();
  PutString(w, "last_error_code", r.LastErrorCode);
  PutString(w, "status", r.Status);
  Put(w, "updated_at", r.UpdatedAt);
  w.EndObject();
}

void Encode(json::Writer& w, const Secrets20231128OpenSecretStaticVersion& r) {
  w.BeginObject();
  Put(w, "created_at", r.CreatedAt);
  PutString(w, "created_by_id", r.CreatedByID);
  PutString(w, "value", r.Value);
  PutInt(w, "version", r.Version);
  w.EndObject();
}

void Encode(json::Writer& w, const Secrets20231128OpenSecretRotatingVersion& r) {
  w.BeginObject();
  Put(w, "created_at", r.CreatedAt);
  PutString(w, "created_by_id", r.CreatedByID);
  Put(w, "expires_at", r.ExpiresAt);
  w.Key("keys");
  // As with the status details, absent gives null and empty gives [], so the two stay distinct in
  // the text.
  if (!r.Keys) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& k : *r.Keys) w.String(k);
    w.EndArray();
  }
  Put(w, "revoked_at", r.RevokedAt);
  PutValues(w, "values", r.Values);
  PutInt(w, "version", r.Version);
  w.EndObject();
}

void Encode(json::Writer& w, const Secrets20231128OpenSecretDynamicInstance& r) {
  w.BeginObject();
  Put(w, "created_at", r.CreatedAt);
  Put(w, "expires_at", r.ExpiresAt);
  PutString(w, "ttl", r.TTL);
  PutValues(w, "values", r.Values);
  w.EndObject();
}

void Encode(json::Writer& w, const Secrets20231128OpenSecret& r) {
  w.BeginObject();
  Put(w, "created_at", r.CreatedAt);
  PutString(w, "created_by_id", r.CreatedByID);
  // The key is written only inside the condition, and Key hands back the writer so that Encode
  // supplies the value right after it.
  if (r.DynamicInstance) Encode(w.Key("dynamic_instance"), *r.DynamicInstance);
  PutInt(w, "latest_version", r.LatestVersion);
  PutString(w, "name", r.Name);
  PutString(w, "provider", r.Provider);
  if (r.RotatingVersion) Encode(w.Key("rotating_version"), *r.RotatingVersion);
  if (r.StaticVersion) Encode(w.Key("static_version"), *r.StaticVersion);
  if (!r.SyncStatus.empty()) {
    w.Key("sync_status").BeginObject();
    for (const auto& [k, v] : r.SyncStatus) {
      w.Key(k);
      // The name was written just above, so an absent state must still produce a value; null keeps
      // the entry visible.
      if (v) {
        Encode(w, *v);
      } else {
        w.Null();
      }
    }
    w.EndObject();
  }
  PutString(w, "type", r.Type);
  w.EndObject();
}

void Encode(json::Writer& w, const Secrets20231128OpenAppSecretResponse& r) {
  w.BeginObject();
  if (r.Secret) Encode(w.Key("secret"), *r.Secret);
  w.EndObject();
}

// Validation.

const Registry& Formats(const Registry* formats) {
  // A null registry means the default one, so callers of Validate may omit it.
  return formats ? *formats : openapi::DefaultRegistry();
}

// A non-zero date-time must have a valid date-time text.
void CheckDateTime(std::vector<Error>& fails, std::string_view key, const DateTime& t,
                   const Registry& formats) {
  if (t.IsZero()) return;
  if (auto r = openapi::FormatOf(key, "body", "date-time", t.String(), formats); !r) {
    fails.push_back(r.error());
  }
}

// An absent record passes, so this check never makes a member required. A failure inside is added
// under `key`, which tells the reader where in the document it lies.
template <class T>
void CheckNested(std::vector<Error>& fails, std::string_view key, const Ref<T>& v,
                 const Registry& formats) {
  if (!v) return;
  if (auto r = v->Validate(&formats); !r) openapi::AppendNested(fails, key, r.error());
}

// The composite of the date-time checks of a record whose only rules are its date-times.
Result<void> ValidateDates(
    const Registry* formats,
    std::initializer_list<std::pair<std::string_view, const DateTime&>> dates) {
  std::vector<Error> fails;
  // The pairs refer to the record's own members instead of copying them, and the loop goes on
  // after a failure so that every bad date-time is reported.
  for (const auto& [key, t] : dates) CheckDateTime(fails, key, t, Formats(formats));
  return openapi::CompositeOrOK(std::move(fails));
}

// Counts a state as missing when it is absent or has nothing set, so an entry with only a status
// text passes. A field added to the record must be added here too.
bool AllZero(const Ref<Secrets20231128SyncStatus>& s) {
  return !s || (s->LastErrorCode.empty() && s->Status.empty() && s->UpdatedAt.IsZero());
}

}  // namespace

template <class T>
Result<std::string> Model<T>::MarshalBinary() const {
  std::string out;
  json::Writer w(out);
  // The cast is valid because each record derives from Model of itself; it selects the Encode
  // overload for the real type.
  Encode(w, static_cast<const T&>(*this));
  // Encode returns nothing, so writer errors are picked up here, once, before the text is handed
  // out.
  if (auto st = w.status(); !st) return Fail(st.error());
  return out;
}

template <class T>
Result<void> Model<T>::UnmarshalBinary(std::string_view data) {
  T fresh;
  if (auto r = record::DecodeText(data, fresh); !r) return r;
  // The whole record is replaced, so members missing from `data` return to their defaults instead
  // of keeping earlier values.
  static_cast<T&>(*this) = std::move(fresh);
  return {};
}

// The two Model methods are defined only in this source, so each record must be instantiated here;
// a record left out fails to link where it is marshalled or unmarshalled.
template struct Model<ProtobufAny>;
template struct Model<GooglerpcStatus>;
template struct Model<Secrets20231128SyncStatus>;
template struct Model<Secrets20231128OpenSecretStaticVersion>;
template struct Model<Secrets20231128OpenSecretRotatingVersion>;
template struct Model<Secrets20231128OpenSecretDynamicInstance>;
template struct Model<Secrets20231128OpenSecret>;
template struct Model<Secrets20231128OpenAppSecretResponse>;

Result<void> ProtobufAny::Validate(const Registry*) const { return {}; }

Result<void> GooglerpcStatus::Validate(const Registry* formats) const {
  std::vector<Error> fails;
  if (Details) {
    for (size_t i = 0; i < Details->size(); ++i) {
      // The second element is named "details.1". ProtobufAny has no rules, so no element can fail
      // unless some are added to it.
      CheckNested(fails, "details." + std::to_string(i), (*Details)[i], Formats(formats));
    }
  }
  return openapi::CompositeOrOK(std::move(fails));
}

Result<void> Secrets20231128SyncStatus::Validate(const Registry* formats) const {
  return ValidateDates(formats, {{"updated_at", UpdatedAt}});
}

Result<void> Secrets20231128OpenSecretStaticVersion::Validate(const Registry* formats) const {
  return ValidateDates(formats, {{"created_at", CreatedAt}});
}

Result<void> Secrets20231128OpenSecretRotatingVersion::Validate(const Registry* formats) const {
  return ValidateDates(
      formats, {{"created_at", CreatedAt}, {"expires_at", ExpiresAt}, {"revoked_at", RevokedAt}});
}

Result<void> Secrets20231128OpenSecretDynamicInstance::Validate(const Registry* formats) const {
  return ValidateDates(formats, {{"created_at", CreatedAt}, {"expires_at", ExpiresAt}});
}

Result<void> Secrets20231128OpenSecret::Validate(const Registry* formats) const {
  // Resolved once and passed down, so the nested records check against the same registry.
  const Registry& f = Formats(formats);
  std::vector<Error> fails;
  CheckDateTime(fails, "created_at", CreatedAt, f);
  CheckNested(fails, "dynamic_instance", DynamicInstance, f);
  CheckNested(fails, "rotating_version", RotatingVersion, f);
  CheckNested(fails, "static_version", StaticVersion, f);
  // Each entry must be set and valid; the first entry that is not ends the check.
  for (const auto& [key, entry] : SyncStatus) {
    const std::string name = "sync_status." + key;
    // This must come before entry->Validate below, because it also catches the absent entry, which
    // must not be dereferenced. For key "a" the failure names "sync_status.a".
    if (AllZero(entry)) {
      fails.push_back(openapi::RequiredFailure(name, "body"));
      break;
    }
    if (auto r = entry->Validate(&f); !r) {
      openapi::AppendNested(fails, name, r.error());
      break;
    }
  }
  return openapi::CompositeOrOK(std::move(fails));
}

Result<void> Secrets20231128OpenAppSecretResponse::Validate(const Registry* formats) const {
  std::vector<Error> fails;
  CheckNested(fails, "secret", Secret, Formats(formats));
  return openapi::CompositeOrOK(std::move(fails));
}

Result<void> ValidateEnum(std::string_view value, std::span<const std::string_view> allowed) {
  return openapi::EnumOf("", "body", value, allowed);
}

}  // namespace zvk::qrm::models
