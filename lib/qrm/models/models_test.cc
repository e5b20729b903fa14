/*
 * Pins down how the model records read JSON, write it back and check themselves. Sample replies go
 * in through UnmarshalBinary and out through MarshalBinary, and the whole text is compared, so key
 * order, escaping and the treatment of absent members are fixed here. The validation cases set
 * fields by hand and compare the key paths named in the composite failure. Every test builds its
 * own records; what they share is a helper that lists failure names and one date-time that cannot
 * pass the format check.
 */
#include "lib/qrm/models/models.h"

#include <gtest/gtest.h>

#include <initializer_list>

#include "lib/openapi/validate.h"

namespace zvk::qrm::models {
namespace {

// The names of the failures of a composite validation failure, in order.
std::vector<std::string> FailureNames(const Result<void>& r) {
  std::vector<std::string> out;
  // A passing result gives an empty list, so a match against a list of names also proves that
  // validation failed.
  if (r) return out;
  const auto* c = r.error().As<openapi::CompositeValidationError>();
  // A failure of another kind becomes a single entry holding its message, so the comparison fails
  // with readable text instead of reading through a null pointer.
  if (!c) return {"not composite: " + r.error().Message()};
  for (const Error& e : c->Failures) out.push_back(e.As<openapi::ValidationFailure>()->Name);
  return out;
}

// One second less would be 9999-12-31T23:59:59Z, the last second that a four-digit year can hold.
const DateTime kFar(253402300800, 0);  // year 10000: no valid date-time text

TEST(Models, DecodesAndEncodesTheOpenReply) {
  // The sample mixes three spellings of a date-time, an unknown member, keys out of order, a null
  // record and a null map entry, so one round trip covers them all.
  const std::string reply = R"({
    "secret": {
      "created_at": "2024-05-01T10:00:00.123456Z", "created_by_id": "u1", "name": "aws",
      "latest_version": 3, "provider": "aws", "type": "dynamic", "unknown": {"x": 1},
      "dynamic_instance": {"created_at": "2024-05-01 10:00:00", "expires_at": "2024-05-01T11:00Z",
                           "ttl": "3600s", "values": {"secret_key": "s<k>", "access_key": "AK"}},
      "rotating_version": {"version": 2, "keys": null, "values": {}},
      "static_version": null,
      "sync_status": {"b": {"status": "ok"}, "a": null}
    }})";
  Secrets20231128OpenAppSecretResponse r;
  ASSERT_TRUE(r.UnmarshalBinary(reply));
  ASSERT_TRUE(r.Secret && r.Secret->DynamicInstance);
  const auto& di = *r.Secret->DynamicInstance;
  EXPECT_EQ(di.Values.at("access_key"), "AK");
  EXPECT_EQ(di.ExpiresAt.String(), "2024-05-01T11:00:00.000Z");
  EXPECT_FALSE(r.Secret->StaticVersion);
  EXPECT_FALSE(r.Secret->RotatingVersion->Keys);
  // The null entry keeps its key: at() would throw if decoding had dropped "a".
  EXPECT_FALSE(r.Secret->SyncStatus.at("a"));

  auto text = r.MarshalBinary();
  ASSERT_TRUE(text);
  // The writer's rules show in this text: keys are sorted, .123456 is shortened to .123, angle
  // brackets are escaped, and the unknown member, the null static_version and the empty values map
  // are gone. Date-times that were not given are still written, as year 1.
  EXPECT_EQ(*text,
            R"({"secret":{"created_at":"2024-05-01T10:00:00.123Z","created_by_id":"u1",)"
            R"("dynamic_instance":{"created_at":"2024-05-01T10:00:00.000Z",)"
            R"("expires_at":"2024-05-01T11:00:00.000Z","ttl":"3600s",)"
            R"("values":{"access_key":"AK","secret_key":"s\u003ck\u003e"}},"latest_version":3,)"
            R"("name":"aws","provider":"aws","rotating_version":{)"
            R"("created_at":"0001-01-01T00:00:00.000Z","expires_at":"0001-01-01T00:00:00.000Z",)"
            R"("keys":null,"revoked_at":"0001-01-01T00:00:00.000Z","version":2},)"
            R"("sync_status":{"a":null,"b":{"status":"ok",)"
            R"("updated_at":"0001-01-01T00:00:00.000Z"}},"type":"dynamic"}})");

  // What is written reads back to the same text.
  Secrets20231128OpenAppSecretResponse again;
  ASSERT_TRUE(again.UnmarshalBinary(*text));
  EXPECT_EQ(*again.MarshalBinary(), *text);

  EXPECT_EQ(*MarshalBinary<GooglerpcStatus>(nullptr), "");
  // An unset list is still written, as null, while a zero code and an empty message are left out.
  EXPECT_EQ(*GooglerpcStatus().MarshalBinary(), R"({"details":null})");
  GooglerpcStatus st;
  st.Code = 5;
  // A list that is present but empty is written as [], which keeps it apart from the null of an
  // unset one.
  st.Details = std::vector<Ref<ProtobufAny>>{};
  st.Message = "gone";
  EXPECT_EQ(*st.MarshalBinary(), R"({"code":5,"details":[],"message":"gone"})");
}

TEST(Models, DateTimeFormsThroughARecord) {
  struct Case {
    // The json text is the raw token with its quotes, so that null and a bare number can be cases
    // as well.
    std::string_view json, written;  // empty `written`: refused
  };
  // Accepted forms keep their offset instead of being turned into UTC, missing parts become zero,
  // and a missing offset is read as UTC. An offset without a colon passes after a fraction but is
  // refused without one.
  for (const Case& c : std::initializer_list<Case>{
           {R"("2024-05-01T10:20:30.5+02:00")", "2024-05-01T10:20:30.500+02:00"},
           {R"("2024-05-01T10:20:30.123456+0200")", "2024-05-01T10:20:30.123+02:00"},
           {R"("2024-05-01T10:20")", "2024-05-01T10:20:00.000Z"},
           {R"("2024-05-01")", "2024-05-01T00:00:00.000Z"},
           {"null", "0001-01-01T00:00:00.000Z"},
           {R"("2024-05-01T10:20:30+0200")", ""},
           {R"("01/05/2024")", ""},
           {R"("")", ""},
           {"1714557630", ""},
       }) {
    SCOPED_TRACE(c.json);
    Secrets20231128SyncStatus s;
    s.Status = "kept";
    // Doubled braces are literal braces to fmt; the single pair takes the case's token. The good
    // status stands before the date, so a decoder that wrote straight into the record could be
    // caught by the check on "kept".
    auto r = s.UnmarshalBinary(fmt::format(R"({{"status":"new","updated_at":{}}})", c.json));
    if (c.written.empty()) {
      EXPECT_FALSE(r);
      EXPECT_EQ(s.Status, "kept");  // a failed decode leaves the record as it was
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(s.Status, "new");
      EXPECT_EQ(s.UpdatedAt.String(), c.written);
    }
  }
}

TEST(Models, FailedDecodeLeavesTheRecordUnchanged) {
  GooglerpcStatus st;
  st.Code = 7;
  st.Message = "m";
  // The third text is the telling one: its code is valid and comes before the details of the wrong
  // type, yet 1 must not replace the 7.
  for (std::string_view bad : {"not json", R"({"code":"x"})", R"({"code":1,"details":{}})", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(st.UnmarshalBinary(bad));
    EXPECT_EQ(st.Code, 7);
    EXPECT_EQ(st.Message, "m");
  }
}

TEST(Models, ValidationNamesNestedFailuresByKeyPath) {
  Secrets20231128OpenAppSecretResponse r;
  r.Secret.emplace();
  // Zero date-times pass.
  EXPECT_TRUE(r.Validate());
  r.Secret->DynamicInstance.emplace();
  r.Secret->DynamicInstance->ExpiresAt = kFar;
  r.Secret->CreatedAt = kFar;
  r.Secret->StaticVersion.emplace();  // present with all fields empty: validated, passes
  r.Secret->RotatingVersion.emplace();
  r.Secret->RotatingVersion->RevokedAt = kFar;
  r.Secret->RotatingVersion->CreatedAt = kFar;
  auto v = r.Validate();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "validation failure list");
  EXPECT_EQ(v.error().As<openapi::CompositeValidationError>()->Code, 422);
  // Failures of nested records arrive in one flat list, each under its full key path. They follow
  // the key order, not the order in which the fields were set above.
  EXPECT_EQ(FailureNames(v),
            (std::vector<std::string>{"secret.created_at", "secret.dynamic_instance.expires_at",
                                      "secret.rotating_version.created_at",
                                      "secret.rotating_version.revoked_at"}));
  const auto* f = v.error()
                      .As<openapi::CompositeValidationError>()
                      ->Failures[1]
                      .As<openapi::ValidationFailure>();
  EXPECT_EQ(f->Message(),
            "secret.dynamic_instance.expires_at in body must be of type date-time: "
            "\"10000-01-01T00:00:00.000Z\"");
  // The record that Validate has just refused passes here, so the date-time format is not part of
  // the context check.
  EXPECT_TRUE(r.Secret->ContextValidate(Background()));
}

TEST(Models, SyncStatusEntriesMustBeSetAndValid) {
  Secrets20231128OpenSecret s;
  // An entry with all fields at their defaults counts as missing, and the failure bears the map
  // key itself. Once a field is set, the entry counts as present and a failure names the field
  // instead.
  s.SyncStatus["gh"] = Secrets20231128SyncStatus{};
  EXPECT_EQ(FailureNames(s.Validate()), std::vector<std::string>{"sync_status.gh"});
  EXPECT_EQ(s.Validate().error().Causes()[0].Message(), "sync_status.gh in body is required");
  s.SyncStatus["gh"]->UpdatedAt = kFar;
  EXPECT_EQ(FailureNames(s.Validate()), std::vector<std::string>{"sync_status.gh.updated_at"});
  // With the time back at zero, the status alone is enough to make the entry count as present.
  s.SyncStatus["gh"]->UpdatedAt = DateTime();
  s.SyncStatus["gh"]->Status = "ok";
  EXPECT_TRUE(s.Validate());

  GooglerpcStatus st;
  // Neither extra members beside "@type" nor a null list element is a validation failure.
  ASSERT_TRUE(st.UnmarshalBinary(R"({"details":[{"@type":"x","more":1},null]})"));
  EXPECT_TRUE(st.Validate());
}

TEST(Models, EnumsAllowTheirValuesExactly) {
  EXPECT_TRUE(Secrets20231128Tier{"FREE"}.Validate());
  // The comparison is case-sensitive. An enum checked on its own has no key path, so the message
  // starts at "body".
  auto bad = Secrets20231128Tier{"free"}.Validate();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "body should be one of [UNKNOWN FREE STANDARD PLUS]");
  EXPECT_TRUE(Secrets20231128RotatingSecretStatus{"ROTATION_MARKING_REVOKED"}.Validate());
  EXPECT_FALSE(SyncConfigGitlabScope{""}.Validate());
  // The enum object is a temporary that is gone after this statement, so the result must not point
  // back into it.
  auto p = Secrets20231128Capability{"SYNC"}.Pointer();
  EXPECT_EQ(p->Value, "SYNC");
  EXPECT_EQ(Secrets20231128IntegrationTargetType::Allowed().size(), 2u);
}

}  // namespace
}  // namespace zvk::qrm::models
