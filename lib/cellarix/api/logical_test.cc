/*
 * Checks what Logical puts on the wire and how it reads the replies, using a fake server that
 * answers scripted pairs of method and path and logs the requests. A test scripts replies where it
 * needs them, makes its calls through a client for that server, then compares results and log
 * entries. Together the tests pin the difference between the parsing forms, which take some 404
 * replies as nothing found, and the raw forms, which pass on reply and error as they came. The
 * unwrap calls run in a fixed order, because they depend on the token the client holds.
 */
#include "lib/cellarix/api/logical.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/cellarix/api/testing.h"
#include "test/fakes/cellarix/cellarix_server.h"

namespace zvk::cellarix::api {
namespace {

using fakes::CellarixServer;

TEST(Logical, ReadsAndWritesTreat404AsTheyShould) {
  CellarixServer srv;
  // The same status and body are scripted for the read of "missing" and the write to "gone": the
  // first must give neither secret nor error, the second the 404 error.
  srv.Reply("GET", "/v1/missing", 404, R"({"errors":[]})");
  srv.Reply("GET", "/v1/kept", 404, R"({"data":{"a":"b"}})");
  srv.Reply("GET", "/v1/denied", 403, R"({"errors":["permission denied"]})");
  srv.Reply("GET", "/v1/empty", 200, "");
  srv.Reply("PUT", "/v1/nothing", 204, "");
  srv.Reply("PUT", "/v1/gone", 404, R"({"errors":[]})");
  srv.Reply("PUT", "/v1/warned", 404, R"({"warnings":["w"]})");
  // White space only, which is not the same as empty: a write or delete takes this body for
  // nothing found in spite of the 404 status.
  srv.Reply("DELETE", "/v1/blank", 404, " \n \n");
  auto c = testing::ClientOf(srv);
  Logical l = c->Logical();

  auto missing = l.Read("missing");
  EXPECT_FALSE(missing.secret);
  EXPECT_FALSE(missing.err);
  auto kept = l.Read("kept");
  ASSERT_TRUE(kept.secret);
  EXPECT_FALSE(kept.err);
  auto denied = l.Read("denied");
  EXPECT_FALSE(denied.secret);
  ASSERT_TRUE(denied.err);
  EXPECT_EQ(denied.err->As<ResponseError>()->StatusCode, 403);
  auto empty = l.Read("empty");
  EXPECT_FALSE(empty.secret || empty.err);

  auto nothing = l.Write("nothing", {});
  EXPECT_FALSE(nothing.secret || nothing.err);
  // A null map still sends a body, the JSON text null.
  EXPECT_EQ(srv.Log().back().body, "null");
  auto gone = l.Write("gone", {});
  EXPECT_FALSE(gone.secret);
  ASSERT_TRUE(gone.err);
  // With an empty errors list the message ends after its heading, without entries.
  EXPECT_EQ(gone.err->Message(), "Error making API request.\n\nURL: PUT " + srv.URL("/v1/gone") +
                                     "\nCode: 404. Errors:\n\n");
  // The warnings make the reply worth keeping, so the secret comes back beside the 404 error.
  auto warned = l.Write("warned", {});
  EXPECT_TRUE(warned.secret);
  EXPECT_TRUE(warned.err);
  auto blank = l.Delete("blank");
  EXPECT_FALSE(blank.secret || blank.err);
}

// The first four calls have no scripted reply and drop their results, since only the logged
// requests matter.
TEST(Logical, RequestShapes) {
  CellarixServer srv;
  auto c = testing::ClientOf(srv);
  Logical l = c->Logical();

  (void)l.RecoverFromPath(Background(), "kv/a", "snap1", "kv/a");
  (void)l.RecoverFromPath(Background(), "kv/a", "snap1", "kv/b");
  (void)l.JSONMergePatch(Background(), "kv/data/a", FreeMap{{"x", JSONInt(1)}});
  url::Values v;
  v["versions"] = {"1", "2"};
  (void)l.DeleteWithData("kv/a", v);
  auto log = srv.Log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].query, "recover_snapshot_id=snap1");
  EXPECT_EQ(log[0].Header("X-Cellarix-Recover-Snapshot-Id"), "snap1");
  // Source and target are both "kv/a" in this call, so no source header is sent; the next call
  // names "kv/b" and sends it.
  EXPECT_FALSE(log[0].Has("X-Cellarix-Recover-Source-Path"));
  EXPECT_EQ(log[1].Header("X-Cellarix-Recover-Source-Path"), "kv/b");
  EXPECT_EQ(log[2].method, "PATCH");
  EXPECT_EQ(log[2].Header("Content-Type"), "application/merge-patch+json");
  EXPECT_EQ(log[2].body, R"({"x":1})");
  EXPECT_EQ(log[3].method, "DELETE");
  // Two values under one key become a repeated parameter, in the order given.
  EXPECT_EQ(log[3].query, "versions=1&versions=2");

  // Emptied so that the last check proves that the refused request never left the client.
  srv.ClearLog();
  retryhttp::Header h;
  // Given in lower case, yet the error names the canonical form: the clash with the header
  // NewRequest has already set is found whatever the case.
  h.Set("x-cellarix-request", "false");
  auto refused = l.DeleteWithRequest(Background(), LogicalRequest{"kv/a", std::nullopt, h, {}});
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err->Message(),
            "cannot add extra headers: cannot set extra header \"X-Cellarix-Request\", it is "
            "reserved");
  EXPECT_TRUE(srv.Log().empty());
}

TEST(Logical, RawFormsSendTheirRequestAndLeaveTheReplyUnparsed) {
  CellarixServer srv;
  // A body that is no secret: a parsing form would fail on it.
  for (const char* m : {"GET", "PUT", "PATCH", "DELETE"})
    srv.Reply(m, "/v1/raw/a", 200, "not json");
  auto c = testing::ClientOf(srv);
  Logical l = c->Logical();
  url::Values role;
  role["role_arn"] = {"x"};
  role["role_session_name"] = {"y"};

  struct Case {
    std::string name;
    // The calls capture l and role by reference, so both have to outlive the list of cases.
    std::function<RawResponse()> call;
    // An empty string here expects no query, no body or no Content-Type value.
    std::string method, query, body, content_type;
  };
  const std::vector<Case> cases{
      {"ReadRaw", [&] { return l.ReadRaw("raw/a"); }, "GET", "", "", ""},
      {"ReadRawWithContext", [&] { return l.ReadRawWithContext(Background(), "raw/a"); }, "GET", "",
       "", ""},
      {"ReadRawWithData", [&] { return l.ReadRawWithData("raw/a", role); }, "GET",
       "role_arn=x&role_session_name=y", "", ""},
      {"ReadRawWithData none", [&] { return l.ReadRawWithData("raw/a", std::nullopt); }, "GET", "",
       "", ""},
      {"ReadRawFromSnapshot", [&] { return l.ReadRawFromSnapshot("raw/a", "snap1"); }, "GET",
       "read_snapshot_id=snap1", "", ""},
      {"WriteRaw", [&] { return l.WriteRaw("raw/a", R"({"a":1})"); }, "PUT", "", R"({"a":1})", ""},
      {"PatchRaw", [&] { return l.PatchRaw("raw/a", R"({"Operations":[]})"); }, "PATCH", "",
       R"({"Operations":[]})", "application/scim+json"},
      {"DeleteRaw", [&] { return l.DeleteRaw("raw/a"); }, "DELETE", "", "", ""},
      {"DeleteRawWithContext", [&] { return l.DeleteRawWithContext(Background(), "raw/a"); },
       "DELETE", "", "", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Lets the size check below show that each form sends exactly one request.
    srv.ClearLog();
    RawResponse raw = k.call();
    ASSERT_FALSE(raw.err) << raw.err->Message();
    ASSERT_TRUE(raw.resp);
    EXPECT_EQ(raw.resp->StatusCode(), 200);
    // The raw forms leave the body open, so it is read first and closed afterwards, as a caller
    // has to do.
    auto body = raw.resp->ReadBody();
    ASSERT_TRUE(body) << body.error().Message();
    EXPECT_EQ(*body, "not json");
    raw.resp->CloseBody();
    ASSERT_EQ(srv.Log().size(), 1u);
    const auto sent = srv.Log().back();
    EXPECT_EQ(sent.method, k.method);
    EXPECT_EQ(sent.path, "/v1/raw/a");
    EXPECT_EQ(sent.query, k.query);
    EXPECT_EQ(sent.body, k.body);
    EXPECT_EQ(sent.Header("Content-Type"), k.content_type);
    EXPECT_EQ(sent.Header("X-Cellarix-Token"), c->Token());
  }

  // A failed status comes with the pipeline's error and the reply, whose body stays readable;
  // unlike the parsing read, a 404 is no "missing secret" here.
  srv.Reply("GET", "/v1/raw/gone", 404, R"({"errors":[]})");
  srv.Reply("DELETE", "/v1/raw/denied", 403, R"({"errors":["permission denied"]})");
  struct Failed {
    std::function<RawResponse()> call;
    int status;
    std::string body;
  };
  for (const Failed& k : std::initializer_list<Failed>{
           {[&] { return l.ReadRaw("raw/gone"); }, 404, R"({"errors":[]})"},
           {[&] { return l.DeleteRaw("raw/denied"); }, 403, R"({"errors":["permission denied"]})"},
       }) {
    SCOPED_TRACE(k.status);
    RawResponse raw = k.call();
    ASSERT_TRUE(raw.err);
    ASSERT_NE(raw.err->As<ResponseError>(), nullptr) << raw.err->Message();
    EXPECT_EQ(raw.err->As<ResponseError>()->StatusCode, k.status);
    ASSERT_TRUE(raw.resp);
    EXPECT_EQ(raw.resp->StatusCode(), k.status);
    EXPECT_EQ(*raw.resp->ReadBody(), k.body);
    raw.resp->CloseBody();
  }
  // The same 404 through the parsing read: {"errors":[]} holds no content, so no error is
  // reported.
  EXPECT_FALSE(l.Read("raw/gone").err);
}

TEST(Logical, ListFromSnapshotSendsAListOfTheSnapshot) {
  CellarixServer srv;
  srv.Reply("GET", "/v1/kv/metadata", 200, R"({"data":{"keys":["a","b/"]}})");
  auto c = testing::ClientOf(srv);
  auto listed = c->Logical().ListFromSnapshot("kv/metadata", "snap1");
  ASSERT_FALSE(listed.err) << listed.err->Message();
  ASSERT_TRUE(listed.secret && listed.secret->Data);
  EXPECT_EQ(listed.secret->Data->at("keys").Elements().size(), 2u);
  // The server sees a GET, because list changes the method before sending; list=true is what marks
  // the request as a list.
  EXPECT_EQ(srv.Log().back().method, "GET");
  EXPECT_EQ(srv.Log().back().query, "list=true&read_snapshot_id=snap1");

  // A path the snapshot does not hold is no error, as for any list.
  auto missing = c->Logical().ListFromSnapshot("kv/none", "snap1");
  // No reply is scripted for this path, so the fake's own answer has to be taken as a missing
  // path.
  EXPECT_FALSE(missing.secret || missing.err);
  EXPECT_EQ(srv.Log().back().query, "list=true&read_snapshot_id=snap1");
}

TEST(Logical, Unwrap) {
  CellarixServer srv;
  srv.Reply("PUT", "/v1/sys/wrapping/unwrap", 200, R"({"data":{"v":"1"}})");
  auto c = testing::ClientOf(srv);

  // The client starts without a token, so it adopts the trimmed wrapping token, sends it as its
  // own and names none in the body.
  auto first = c->Logical().Unwrap("  wrap-tok \n");
  ASSERT_FALSE(first.err) << first.err->Message();
  EXPECT_EQ(c->Token(), "wrap-tok");
  EXPECT_EQ(srv.Log().back().body, "null");
  EXPECT_EQ(srv.Log().back().Header("X-Cellarix-Token"), "wrap-tok");

  // With a token of its own, the client keeps that on the request and puts the wrapping token,
  // again trimmed, into the body.
  c->SetToken("s.own");
  (void)c->Logical().Unwrap(" other ");
  EXPECT_EQ(srv.Log().back().body, R"({"token":"other"})");
  EXPECT_EQ(srv.Log().back().Header("X-Cellarix-Token"), "s.own");

  // The older form: a 404 sends the client to the cubbyhole, as the wrapping token.
  srv.Reply("PUT", "/v1/sys/wrapping/unwrap", 404, "");
  // The inner secret is a string that holds JSON, so it is escaped here and decoded in two steps
  // on the way back.
  srv.Reply("GET", "/v1/cubbyhole/response", 200,
            R"({"data":{"response":"{\"data\":{\"inner\":\"x\"}}"}})");
  // This makes two requests: the unwrap gets an empty 404, then the cubbyhole is read under the
  // token "wrapped".
  auto old = c->Logical().Unwrap("wrapped");
  ASSERT_FALSE(old.err) << old.err->Message();
  ASSERT_TRUE(old.secret && old.secret->Data);
  EXPECT_EQ(old.secret->Data->at("inner").AsString(), "x");
  EXPECT_EQ(srv.Log().back().Header("X-Cellarix-Token"), "wrapped");
  // The switch of token for the cubbyhole read has been undone.
  EXPECT_EQ(c->Token(), "s.own");

  // Takes the place of the earlier cubbyhole reply, while the unwrap path still answers 404. Data
  // is present but lacks "response", so the error names that entry and not the data.
  srv.Reply("GET", "/v1/cubbyhole/response", 200, R"({"data":{"other":1}})");
  EXPECT_EQ(c->Logical().Unwrap("wrapped").err->Message(),
            "\"response\" not found in wrapping response \"data\" map");
}

}  // namespace
}  // namespace zvk::cellarix::api
