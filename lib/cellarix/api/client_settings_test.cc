// Copies of a client, read-your-writes and the plain-HTTP send against the stand-in server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <set>

#include "lib/cellarix/api/client.h"
#include "lib/cellarix/api/logical.h"
#include "lib/cellarix/api/replication.h"
#include "lib/cellarix/api/testing.h"
#include "test/fakes/cellarix/cellarix_server.h"
#include "test/fakes/scoped_env.h"

namespace zvk::cellarix::api {
namespace {

using fakes::CellarixServer;

std::string Base64(std::string_view s) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock also writes
  // a closing NUL, hence the extra 1. For 5 bytes that is 4 * (7 / 3) + 1 = 9; the call returns 8,
  // and the resize drops the NUL.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A state header as a server makes it, signed with `key`.
std::string State(std::string_view cluster, int local, int replicated, std::string_view key = "k") {
  // State("c1", 7, 5) signs "v1:c1:7:5". The HMAC follows after one more colon as 64 lower-case
  // hex digits, and the whole is then encoded as base64.
  const std::string body = fmt::format("v1:{}:{}:{}", cluster, local, replicated);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", mac[i]);
  return Base64(body + ":" + hex);
}

TEST(ReplicationState, ParsesAndChecksTheHMAC) {
  auto ok = ParseReplicationState(State("c1", 7, 5), "k");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->ClusterID, "c1");
  EXPECT_EQ(ok->LocalIndex, 7u);
  EXPECT_EQ(ok->ReplicatedIndex, 5u);
  // Without a key the HMAC is not checked, so a state signed with "other" still parses.
  EXPECT_TRUE(ParseReplicationState(State("c1", 7, 5, "other"), std::nullopt));

  struct Case {
    std::string raw, error;
  };
  // These cases pass a key and fail at or before the signature. "v2:c:1:2:00" reports the mismatch
  // and not its version, which shows that the HMAC is checked before the fields are looked at.
  for (const Case& k : std::initializer_list<Case>{
           {State("c1", 7, 5, "other"), "invalid state header HMAC (mismatch)"},
           {Base64("no-colon"), "invalid full state header format"},
           {Base64("v1:c:1:2:zz"),
            "invalid state header HMAC: zz, encoding/hex: invalid byte: U+007A 'z'"},
           {Base64("v2:c:1:2:00"), "invalid state header HMAC (mismatch)"},
           {"!!", "illegal base64 data at input byte 0"},
       }) {
    SCOPED_TRACE(k.raw);
    auto r = ParseReplicationState(k.raw, "k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), k.error);
  }
  // Without a key the parser goes on to the fields: the same "v2" string now fails on its format,
  // as does an empty cluster name, and the two indexes must be unsigned numbers.
  for (
      const Case& k : std::initializer_list<Case>{
          {Base64("v2:c:1:2:00"), "invalid state header format"},
          {Base64("v1::1:2:00"), "invalid state header format"},
          {Base64("v1:c:x:2:00"),
           R"(invalid local index in state header: strconv.ParseUint: parsing "x": invalid syntax)"},
          {Base64("v1:c:1:-2:00"),
           R"(invalid replicated index in state header: strconv.ParseUint: parsing "-2": invalid syntax)"},
      }) {
    SCOPED_TRACE(k.raw);
    auto r = ParseReplicationState(k.raw, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), k.error);
  }
}

TEST(ReplicationState, MergeKeepsTheNewestPerLine) {
  // `newer` is ahead of `a` in both indexes. `side` is ahead of `newer` locally (7 > 6) but behind
  // it in the replicated index (4 < 6), so neither replaces the other.
  const std::string a = State("c", 5, 5), newer = State("c", 6, 6), side = State("c", 7, 4);
  using V = std::vector<std::string>;
  EXPECT_EQ(MergeReplicationStates({}, a), V{a});
  EXPECT_EQ(MergeReplicationStates({a}, newer), V{newer});
  // An older state that arrives late must not push out the newer one.
  EXPECT_EQ(MergeReplicationStates({newer}, a), V{newer});
  V both = {newer, side};
  // Merged states come back sorted by their encoded text, so the expected list is sorted rather
  // than written in a fixed order.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(MergeReplicationStates({newer}, side), both);
  // Three states, or another cluster, leave only the new state.
  EXPECT_EQ(MergeReplicationStates({a, newer, side}, State("c", 1, 1)), V{State("c", 1, 1)});
  EXPECT_EQ(MergeReplicationStates({newer}, State("d", 1, 1)), V{State("d", 1, 1)});
}

TEST(ReadYourWrites, StatesComeBackOnLaterRequests) {
  CellarixServer srv;
  // Chosen so that neither is newer: s2 leads in the local index (7 > 5) and trails in the
  // replicated one (4 < 5).
  const std::string s1 = State("c", 5, 5), s2 = State("c", 7, 4);
  srv.Handle("PUT", "/v1/secret/a", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Cellarix-Index", s1);
    res.status = 204;
  });
  srv.Handle("PUT", "/v1/secret/b", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Cellarix-Index", s2);
    res.status = 204;
  });
  auto c = testing::ClientOf(srv);
  // This reply already carries s1, so the next read would send it back if states were recorded
  // while the setting is off.
  EXPECT_FALSE(c->Logical().Write("secret/a", FreeMap{}).err);
  EXPECT_FALSE(c->Logical().Read("secret/x").secret);
  EXPECT_FALSE(srv.Log().back().Has("X-Cellarix-Index"));  // off by default

  c->SetReadYourWrites(true);
  EXPECT_TRUE(c->ReadYourWrites());
  EXPECT_FALSE(c->Logical().Write("secret/a", FreeMap{}).err);
  EXPECT_FALSE(c->Logical().Write("secret/b", FreeMap{}).err);
  // The second write can carry only s1, because s2 arrives with its own reply.
  EXPECT_EQ(srv.Log().back().Header("X-Cellarix-Index"), s1);
  // Neither state is newer than the other: both go back, and a clone shares them.
  auto clone = c->Clone();
  ASSERT_TRUE(clone);
  (void)(*clone)->Logical().Read("secret/x");
  // The header is repeated once per state, so the logged headers are walked to collect all its
  // values. `sent` is deliberately not sorted: the comparison also fixes the order in which the
  // states go out.
  std::vector<std::string> sent;
  const auto log = srv.Log();
  for (const auto& [k, v] : log.back().headers) {
    if (k == "X-Cellarix-Index") sent.push_back(v);
  }
  std::vector<std::string> want = {s1, s2};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sent, want);
}

TEST(ClientCopies, CloneAndWithNamespace) {
  CellarixServer srv;
  auto c = testing::ClientOf(srv);
  c->SetToken("s.source");
  c->SetNamespace("team");
  c->AddHeader("x-extra", "1");

  auto plain = c->Clone();
  ASSERT_TRUE(plain) << plain.error().Message();
  // With CloneToken and CloneHeaders off, which is the default, a clone takes over the address but
  // neither the token nor the headers.
  EXPECT_EQ((*plain)->Token(), "");
  EXPECT_EQ((*plain)->Headers().Get("X-Extra"), "");
  EXPECT_EQ((*plain)->Address(), c->Address());

  c->SetCloneToken(true);
  c->SetCloneHeaders(true);
  auto full = c->Clone();
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)->Token(), "s.source");
  EXPECT_EQ((*full)->Headers().Get("X-Extra"), "1");
  // The namespace is itself a header, so it travels with CloneHeaders and has no switch of its
  // own.
  EXPECT_EQ((*full)->Namespace(), "team");

  auto none = c->WithNamespace("");
  EXPECT_EQ(none->Namespace(), "");
  EXPECT_EQ(none->Token(), "s.source");
  // WithNamespace edits the headers of the copy alone, so the source keeps "team".
  EXPECT_EQ(c->Namespace(), "team");
  (void)none->Logical().Read("secret/x");
  EXPECT_FALSE(srv.Log().back().Has("X-Cellarix-Namespace"));
  auto other = c->WithNamespace("ops");
  (void)other->Logical().Read("secret/x");
  EXPECT_EQ(srv.Log().back().Header("X-Cellarix-Namespace"), "ops");
  // The configuration is shared with the copy.
  other->SetMaxRetries(7);
  EXPECT_EQ(c->MaxRetries(), 7);

  auto cfg = c->CloneConfig();
  EXPECT_EQ(cfg->Address, c->Config()->Address);
  EXPECT_EQ(cfg->MaxRetries, 7);
  // The HTTP clients differ but their transport is the same object, so a redirect rule set on one
  // leaves the other alone.
  EXPECT_NE(cfg->HttpClient, c->Config()->HttpClient);
  EXPECT_EQ(cfg->HttpClient->Transport, c->Config()->HttpClient->Transport);
}

TEST(ClientSettings, DisableKeepAlivesGivesEachRequestItsOwnConnection) {
  CellarixServer srv;
  auto c = testing::ClientOf(srv);
  // Each client here has a transport of its own: the connections seen are only this test's.
  ASSERT_TRUE(PooledTransport(*c->Config()));
  // Makes four requests and gives the number of distinct client ports the server saw, which stands
  // for the number of connections. The log is cleared first so that earlier requests don't count.
  auto ports = [&] {
    srv.ClearLog();
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(c->Logical().Read("secret/x").err);
    std::set<int> seen;
    for (const auto& l : srv.Log()) seen.insert(l.remote_port);
    return seen.size();
  };
  // Reused by default (the server may still close a connection that idles a second).
  EXPECT_FALSE(c->DisableKeepAlives());
  // Fewer than four is enough to show reuse; asking for exactly one would fail whenever the server
  // had closed an idle connection in between.
  EXPECT_LT(ports(), 4u);
  c->SetDisableKeepAlives(true);
  EXPECT_TRUE(c->DisableKeepAlives());
  EXPECT_EQ(ports(), 4u);
  c->SetDisableKeepAlives(false);
  EXPECT_FALSE(c->DisableKeepAlives());
}

TEST(ClientSettings, CheckRedirectRuleFollowsThroughTheHTTPClient) {
  CellarixServer srv;
  // Two redirects in a row, from a to b and from b to c, are one more than the pipeline follows.
  // That makes it visible whether the pipeline or the HTTP client did the following.
  for (const auto& [from, to] :
       {std::pair{"/v1/secret/a", "/v1/secret/b"}, std::pair{"/v1/secret/b", "/v1/secret/c"}}) {
    srv.Handle("GET", from,
               [to = std::string(to)](const httplib::Request&, httplib::Response& res) {
                 res.status = 307;
                 res.set_header("Location", to);
               });
  }
  srv.Reply("GET", "/v1/secret/c", 200, R"({"data":{"v":"1"}})");
  auto c = testing::ClientOf(srv);

  // By default the pipeline follows one redirect and gives the second 307 back: no secret.
  auto by_pipeline = c->Logical().Read("secret/a");
  // A 307 lies within 200 to 399, so handing it back is not an error, and without data there is no
  // secret either.
  EXPECT_FALSE(by_pipeline.secret || by_pipeline.err);
  EXPECT_EQ(srv.Log().size(), 2u);

  std::vector<std::string> asked;
  // The rule captures `asked` by reference and stays installed on the client after this statement,
  // so `asked` has to outlive the requests made under it.
  c->SetCheckRedirect([&](const retryhttp::HttpRequest& next, int followed) -> Result<void> {
    asked.push_back(fmt::format("{} {}", next.URL.Path, followed));
    return {};
  });
  auto followed = c->Logical().Read("secret/a");
  ASSERT_FALSE(followed.err) << followed.err->Message();
  ASSERT_TRUE(followed.secret && followed.secret->Data);
  EXPECT_EQ(followed.secret->Data->at("v").AsString(), "1");
  // The rule is asked before each hop with the target and the count so far: 0 redirects followed
  // before b, 1 before c.
  EXPECT_EQ(asked, (std::vector<std::string>{"/v1/secret/b 0", "/v1/secret/c 1"}));
  // A configuration copied from the client keeps the rule.
  auto cfg = c->CloneConfig();
  EXPECT_TRUE(cfg->HttpClient->FollowRedirects);
  EXPECT_TRUE(cfg->HttpClient->CheckRedirect);

  c->SetCheckRedirect([](const retryhttp::HttpRequest& next, int) -> Result<void> {
    return Fail("no redirect to " + next.URL.Path);
  });
  srv.ClearLog();
  auto refused = c->Logical().Read("secret/a");
  EXPECT_FALSE(refused.secret);
  ASSERT_TRUE(refused.err);
  EXPECT_THAT(refused.err->Message(), ::testing::HasSubstr("no redirect to /v1/secret/b"));
  // The rule is asked before the request to b goes out, so b must not appear in the log. The loop
  // checks paths and not a count, so repeated requests to a would also pass.
  for (const auto& l : srv.Log()) EXPECT_EQ(l.path, "/v1/secret/a");

  // No rule: back to the pipeline's single redirect.
  asked.clear();
  // Passing null must clear both the rule and FollowRedirects; the two logged requests and the
  // empty `asked` below show that the pipeline is in charge again.
  c->SetCheckRedirect(nullptr);
  srv.ClearLog();
  auto again = c->Logical().Read("secret/a");
  EXPECT_FALSE(again.secret || again.err);
  EXPECT_EQ(srv.Log().size(), 2u);
  EXPECT_TRUE(asked.empty());
}

TEST(PlainHTTPSend, StreamsOnceAndFollowsOneRedirect) {
  CellarixServer srv;
  srv.Handle("POST", "/v1/sys/storage/raft/snapshot",
             [](const httplib::Request&, httplib::Response& res) {
               res.status = 307;
               res.set_header("Location", "/v1/sys/storage/raft/snapshot-force");
             });
  srv.Handle("POST", "/v1/sys/storage/raft/snapshot-force",
             [](const httplib::Request& req, httplib::Response& res) {
               res.set_content("got " + req.body, "text/plain");
             });
  srv.Reply("GET", "/v1/sys/storage/raft/bad", 500, R"({"errors":["nope"]})");
  auto c = testing::ClientOf(srv);
  c->SetToken("s.t");

  // A JSON body is encoded again for the redirect.
  Request r = c->NewRequest("POST", "/v1/sys/storage/raft/snapshot");
  ASSERT_TRUE(r.SetJSONBody(JSONObject{{"a", JSONInt(1)}}));
  RawResponse raw = c->httpRequestWithContext(Background(), r);
  ASSERT_FALSE(raw.err) << raw.err->Message();
  // The second handler echoes what it received, so this shows that the body went out again with
  // the redirected request and not just with the first.
  EXPECT_EQ(*raw.resp->ReadBody(), R"(got {"a":1})");
  raw.resp->CloseBody();
  ASSERT_EQ(srv.Log().size(), 2u);
  // The token header must be carried over to the redirected request too.
  EXPECT_EQ(srv.Log()[1].Header("X-Cellarix-Token"), "s.t");

  // A streamed body cannot be replayed: the redirect fails rather than sending it empty.
  Request streamed = c->NewRequest("POST", "/v1/sys/storage/raft/snapshot");
  streamed.Body = std::make_shared<retryhttp::BytesReader>(std::string("snapshot bytes"));
  raw = c->httpRequestWithContext(Background(), streamed);
  ASSERT_TRUE(raw.err);
  EXPECT_EQ(raw.err->Message(),
            "redirect failed: the request body was streamed and cannot be sent again");
  // The last request logged is still the first send with its whole body; no second one followed
  // with the stream already used up.
  EXPECT_EQ(srv.Log().back().body, "snapshot bytes");

  Request bad = c->NewRequest("GET", "/v1/sys/storage/raft/bad");
  raw = c->httpRequestWithContext(Background(), bad);
  // A failed reply is turned into the error here and `resp` stays null, so the caller has no body
  // to close in this case.
  EXPECT_FALSE(raw.resp);
  ASSERT_TRUE(raw.err);
  EXPECT_EQ(raw.err->As<ResponseError>()->StatusCode, 500);
  // Taken before the output settings are tried: both are refused before anything is sent, so the
  // count must be the same at the end.
  const std::size_t sent = srv.Log().size();

  c->SetOutputCurlString(true);
  raw = c->httpRequestWithContext(Background(), bad);
  EXPECT_EQ(raw.err->Message(), "output-curl-string is not implemented for this request");
  // Switched off again so that the next call can fail only because of the policy setting.
  c->SetOutputCurlString(false);
  c->SetOutputPolicy(true);
  raw = c->httpRequestWithContext(Background(), bad);
  EXPECT_EQ(raw.err->Message(), "output-policy is not implemented for this request");
  EXPECT_EQ(srv.Log().size(), sent);
}

TEST(PlainHTTPSend, RefusesADowngradeFromHTTPS) {
  fakes::TempDir dir;
  const fakes::CellarixCerts certs = fakes::MakeCellarixCerts(dir.path());
  CellarixServer tls({&certs, false});
  CellarixServer plain;
  tls.Handle("GET", "/v1/sys/storage/raft/snapshot",
             [&](const httplib::Request&, httplib::Response& res) {
               res.status = 307;
               res.set_header("Location", plain.URL("/v1/sys/storage/raft/snapshot"));
             });
  auto cfg = DefaultConfig();
  // The client has to accept the test server's certificate; otherwise the handshake would fail and
  // the redirect would never be reached.
  ASSERT_TRUE(cfg->ConfigureTLS(TLSConfig{certs.CA, "", "", "", "", "", false}));
  auto c = testing::ClientFor(tls.URL(), cfg);
  c->SetToken("s.t");
  Request r = c->NewRequest("GET", "/v1/sys/storage/raft/snapshot");
  RawResponse raw = c->httpRequestWithContext(Background(), r);
  ASSERT_TRUE(raw.err);
  EXPECT_EQ(raw.err->Message(), "redirect would cause protocol downgrade");
  // The error alone would not prove that nothing was sent. An empty log shows that the request,
  // with its token, never reached the plain HTTP server.
  EXPECT_TRUE(plain.Log().empty());
}

}  // namespace
}  // namespace zvk::cellarix::api
