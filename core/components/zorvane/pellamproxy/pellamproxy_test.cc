#include "core/components/zorvane/pellamproxy/pellamproxy.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/hyok/kms.h"
#include "internal/telemetry/memory_scope.h"
#include "test/fakes/blob_store.h"
#include "test/fakes/hostile_peer.h"
#include "test/fakes/http_server.h"
#include "test/fakes/hyok/key_services.h"
#include "test/fakes/raw_http.h"

namespace zvk::pellamproxy {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kToken = "run-token";

// Keeps the system messages written to the run output.
class MemoryStream final : public stream::StreamWriter {
 public:
  Result<size_t> Write(std::string_view b) override { return b.size(); }
  Result<void> Close() override { return {}; }
  void WriteSystemMessageText(std::string_view m) override {
    std::lock_guard lock(mu);
    messages.emplace_back(m);
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu);
    return messages;
  }
  std::mutex mu;
  std::vector<std::string> messages;
};

// The service stand-in: state versions whose storage lives in a gzipping blob store.
struct Fixture {
  telemetry::MemoryScope scope{false};
  std::unique_ptr<fakes::BlobStore> store;
  std::shared_ptr<MemoryStream> out = std::make_shared<MemoryStream>();
  std::mutex mu;
  std::vector<httplib::Request> service_calls;
  std::unique_ptr<fakes::HttpServer> service;
  std::shared_ptr<PellamProxy> proxy;
  std::string current_dek = "dek-1";

  explicit Fixture(proxyutil::BodyLimits limits = {}, std::string upstream = "",
                   proxyutil::ServerLimits server = {}, std::string spool = "") {
    fakes::RegisterMockKMS(std::string(32, 'k'), std::string(16, 'v'));
    store = std::move(*fakes::BlobStore::Start({.Gzip = true}));
    service = std::make_unique<fakes::HttpServer>(
        [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
    fakes::MockKMS kms(std::string(32, 'k'), std::string(16, 'v'));
    auto wrapped = kms.Encrypt(Background(), std::string(32, 'd'));
    hyok::Config cfg{};
    cfg.IdentityToken = "jwt";
    cfg.EncryptedDataKey = {"dek-1", hyok::EncodeBase64(wrapped->Ciphertext)};
    auto m = hyok::InitManagerWithEncryptionDataKey(scope.tel, true, cfg);
    EXPECT_TRUE(m && (*m)->Enabled());
    auto u = url::Parse(upstream.empty() ? service->URL("") : upstream);
    auto p = NewPellamProxy({.PellamURL = *u,
                             .Telemetry = scope.tel,
                             .AuthToken = std::string(kToken),
                             .HyokManager = *m,
                             .Stream = out,
                             .Limits = limits,
                             .Server = server,
                             .SpoolDir = std::move(spool)});
    EXPECT_TRUE(p) << p.error().Message();
    proxy = *p;
  }

  void Serve(const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      service_calls.push_back(req);
    }
    auto attrs = [&](const std::string& id) {
      return json{{"hosted-state-upload-url", store->URL("/sv/" + id + "/state?sig=1")},
                  {"hosted-json-state-upload-url", store->URL("/sv/" + id + "/json?sig=1")},
                  {"sanitized-state-upload-url", store->URL("/sv/" + id + "/sanitized?sig=1")},
                  {"encrypted-state-download-url", store->URL("/sv/" + id + "/state?sig=2")},
                  {"hosted-state-download-url", "https://elsewhere/plain"},
                  {"hosted-json-state-download-url", store->URL("/sv/" + id + "/json?sig=2")},
                  {"sanitized-state-download-url", store->URL("/sv/" + id + "/sanitized")},
                  {"serial", 9007199254740993}};
    };
    auto doc = [&](const std::string& id) {
      json d = {{"data", {{"type", "state-versions"}, {"id", id}, {"attributes", attrs(id)}}}};
      if (!current_dek.empty()) {
        d["data"]["relationships"]["hyok-encrypted-data-key"] = {
            {"data", {{"type", "hyok-encrypted-data-keys"}, {"id", current_dek}}}};
      }
      return d.dump();
    };
    if (req.method == "POST" && req.path == "/api/v2/workspaces/bad/state-versions") {
      res.status = 422;
      res.set_content(R"({"errors":[{"status":"422"}]})", "application/vnd.api+json");
    } else if (req.method == "POST" && req.path == "/api/v2/workspaces/ws/state-versions") {
      res.status = 201;
      res.set_content(doc("sv-1"), "application/vnd.api+json");
    } else if (req.path == "/api/v2/workspaces/ws/current-state-version") {
      res.set_content(doc("sv-1"), "application/vnd.api+json");
    } else {
      res.status = 418;
      res.set_header("X-Seen", req.method + " " + req.target);
      res.set_content("teapot:" + req.body, "text/plain");
    }
  }

  size_t ServiceCalls() {
    std::lock_guard lock(mu);
    return service_calls.size();
  }

  httplib::Client Client(bool auth = true) {
    httplib::Client c("http://" + proxy->Addr());
    if (auth) c.set_bearer_token_auth(std::string(kToken).c_str());
    return c;
  }

  // Creates sv-1 through the proxy and returns the creation answer.
  json Create() {
    auto r = Client().Post("/api/v2/workspaces/ws/state-versions",
                           R"({"data":{"type":"state-versions","attributes":{"serial":3}}})",
                           "application/vnd.api+json");
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 201);
    return json::parse(r->body);
  }
};

// The proxy's port, for raw connections.
int PortOf(const PellamProxy& p) { return std::stoi(p.Addr().substr(p.Addr().rfind(':') + 1)); }

std::string PathOf(const std::string& u) {
  auto p = url::Parse(u);
  return p->RequestURI();
}

TEST(PellamProxy, EncryptsUploadsAndDecryptsDownloadsOfAStateVersion) {
  Fixture f;
  json created = f.Create();
  {
    // The service got the data key relationship; the CLI's attributes are untouched.
    std::lock_guard lock(f.mu);
    json sent = json::parse(f.service_calls.at(0).body);
    EXPECT_EQ(sent["data"]["relationships"]["hyok-encrypted-data-key"]["data"],
              (json{{"type", "hyok-encrypted-data-keys"}, {"id", "dek-1"}}));
    EXPECT_EQ(sent["data"]["attributes"]["serial"], 3);
    EXPECT_EQ(f.service_calls.at(0).get_header_value("Authorization"),
              "Bearer " + std::string(kToken));
  }
  const auto& attrs = created["data"]["attributes"];
  const std::string up = attrs["hosted-state-upload-url"];
  const std::string json_up = attrs["hosted-json-state-upload-url"];
  EXPECT_THAT(up, ::testing::StartsWith("http://" + f.proxy->Addr() + "/state-upload/sv-1?"));
  EXPECT_THAT(json_up,
              ::testing::StartsWith("http://" + f.proxy->Addr() + "/json-state-upload/sv-1?"));
  // Integers pass through exactly.
  EXPECT_EQ(attrs["serial"].get<uint64_t>(), 9007199254740993u);

  // The upload URLs work without the token: they carry the proxy's secret.
  const std::string state = R"({"version":4,"resources":[]})";
  const std::string json_state =
      R"({"format_version":"1.0","values":{"root_module":{"resources":[{"address":"a.b",)"
      R"("mode":"managed","type":"a","name":"b","provider_name":"p","values":{"secret":"hunter2"},)"
      R"("sensitive_values":{"secret":true}}]}}})";
  auto put = f.Client(false).Put(PathOf(up), state, "application/octet-stream");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200);
  auto put_json = f.Client(false).Put(PathOf(json_up), json_state, "application/octet-stream");
  ASSERT_TRUE(put_json);
  EXPECT_EQ(put_json->status, 200);

  auto stored = f.store->Object("/sv/sv-1/state");
  ASSERT_TRUE(stored);
  EXPECT_THAT(*stored, Not(HasSubstr("resources")));
  auto stored_json = f.store->Object("/sv/sv-1/json");
  ASSERT_TRUE(stored_json);
  EXPECT_THAT(*stored_json, Not(HasSubstr("hunter2")));
  auto sanitized = f.store->Object("/sv/sv-1/sanitized");
  ASSERT_TRUE(sanitized);
  EXPECT_THAT(*sanitized, Not(HasSubstr("hunter2")));
  EXPECT_THAT(*sanitized, HasSubstr("[REDACTED]"));

  // The current state version points the CLI at the proxy, which decrypts.
  auto cur = f.Client().Get("/api/v2/workspaces/ws/current-state-version");
  ASSERT_TRUE(cur);
  ASSERT_EQ(cur->status, 200);
  EXPECT_EQ(cur->get_header_value("Content-Length"), std::to_string(cur->body.size()));
  json current = json::parse(cur->body);
  const std::string down = current["data"]["attributes"]["hosted-state-download-url"];
  const std::string json_down = current["data"]["attributes"]["hosted-json-state-download-url"];
  EXPECT_EQ(down, "http://" + f.proxy->Addr() + "/state-download/sv-1");
  auto got = f.Client().Get(PathOf(down));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, state);
  auto got_json = f.Client().Get(PathOf(json_down));
  ASSERT_TRUE(got_json);
  EXPECT_EQ(got_json->body, json_state);

  // Storage never sees the run token.
  for (const auto& r : f.store->Requests()) EXPECT_FALSE(r.HasHeader("Authorization")) << r.Path;
  EXPECT_TRUE(f.out->Messages().empty());
}

TEST(PellamProxy, RefusesRequestsWithoutTokenOrSecret) {
  Fixture f;
  json created = f.Create();
  const size_t calls = f.ServiceCalls();
  const std::string up = PathOf(created["data"]["attributes"]["hosted-state-upload-url"]);
  struct Case {
    std::string method, path, auth;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"POST", "/api/v2/workspaces/ws/state-versions", "", 401},
           {"POST", "/api/v2/workspaces/ws/state-versions", "bearer run-token", 401},
           {"POST", "/api/v2/workspaces/ws/state-versions", "Bearer other", 401},
           {"PUT", "/state-upload/sv-1", "", 401},
           {"PUT", "/state-upload/sv-1?proxy_secret=wrong", "", 401},
           {"PUT", "/json-state-upload/sv-1", "Bearer run-tokenx", 401},
           {"GET", "/state-download/sv-1", "", 401},
           {"GET", "/json-state-download/sv-1", "Bearer nope", 401},
           {"GET", "/api/v2/workspaces/ws/state-versions", "Bearer run-token", 405},
           {"GET", "/state-upload/sv-1", "Bearer run-token", 405},
       }) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.auth);
    httplib::Client cl("http://" + f.proxy->Addr());
    httplib::Headers h;
    if (!c.auth.empty()) h.emplace("Authorization", c.auth);
    auto r = c.method == "GET"   ? cl.Get(c.path.c_str(), h)
             : c.method == "PUT" ? cl.Put(c.path.c_str(), h, "x", "text/plain")
                                 : cl.Post(c.path.c_str(), h, "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, "");
    if (c.status == 405) {
      EXPECT_FALSE(r->get_header_value("Allow").empty());
    }
  }
  EXPECT_EQ(f.ServiceCalls(), calls);
  EXPECT_FALSE(f.store->Object("/sv/sv-1/state"));
  // The bearer token also opens the upload route.
  auto ok = f.Client().Put("/state-upload/sv-1", "s", "application/octet-stream");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST(PellamProxy, ReportsStorageFailuresToTheCLIAndOnceWithTheNotice) {
  Fixture f;
  f.Create();
  auto cur = f.Client().Get("/api/v2/workspaces/ws/current-state-version");
  ASSERT_TRUE(cur);
  f.store->Put("/sv/sv-1/state", "whatever");
  f.store->Script("GET", "/sv/sv-1/state", {.Status = 403, .Body = "denied"}, 0);

  std::vector<std::thread> parallel;
  std::vector<int> statuses(3);
  std::vector<std::string> bodies(3);
  for (int i = 0; i < 3; ++i) {
    parallel.emplace_back([&, i] {
      auto r = f.Client().Get("/state-download/sv-1");
      statuses[i] = r ? r->status : -1;
      bodies[i] = r ? r->body : "";
    });
  }
  for (auto& t : parallel) t.join();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(statuses[i], 500);
    json e = json::parse(bodies[i]);
    ASSERT_EQ(e["errors"].size(), 1u);
    EXPECT_EQ(e["errors"][0]["title"], "HYOK Error");
    EXPECT_EQ(e["errors"][0]["status"], "500");
    EXPECT_THAT(e["errors"][0]["detail"].get<std::string>(), HasSubstr("403"));
  }
  auto msgs = f.out->Messages();
  ASSERT_EQ(msgs.size(), 3u);
  int notices = 0;
  for (const auto& m : msgs) {
    notices += m.starts_with("Notice: This workspace uses HYOK");
    EXPECT_THAT(m, HasSubstr("error occurred while attempting to decrypt state version. The "
                             "error was:\n"));
  }
  EXPECT_EQ(notices, 1);
  EXPECT_THAT(msgs[0], HasSubstr("recovery process.\n\nerror occurred"));

  // An id the proxy never recorded.
  auto missing = f.Client().Get("/state-download/sv-9");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_THAT(missing->body, HasSubstr("state version sv-9 could not be found"));
}

TEST(PellamProxy, PassesOtherCallsThroughAndFreesItsPortOnStop) {
  Fixture f;
  auto r = f.Client().Post("/api/v2/other?q=1", "body", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 418);
  EXPECT_EQ(r->get_header_value("X-Seen"), "POST /api/v2/other?q=1");
  EXPECT_EQ(r->body, "teapot:body");

  // A current state version without a data key passes unchanged.
  f.current_dek = "";
  auto cur = f.Client().Get("/api/v2/workspaces/ws/current-state-version");
  ASSERT_TRUE(cur);
  EXPECT_THAT(cur->body, HasSubstr("https://elsewhere/plain"));
  auto never = f.Client().Get("/state-download/sv-1");
  ASSERT_TRUE(never);
  EXPECT_EQ(never->status, 404);

  const std::string addr = f.proxy->Addr();
  ASSERT_TRUE(f.proxy->Stop());
  httplib::Client after("http://" + addr);
  EXPECT_FALSE(after.Get("/api/v2/other"));
}

TEST(PellamProxy, UploadsInlineStateItselfAndPassesServiceRefusalsOn) {
  Fixture f;
  // The older creation form carries the state inline: the proxy uploads it encrypted and passes
  // the service's answer on as it came.
  auto r =
      f.Client().Post("/api/v2/workspaces/ws/state-versions",
                      R"({"data":{"type":"state-versions","attributes":{"serial":1,"state":")" +
                          hyok::EncodeBase64("inline-state-bytes") + R"("}}})",
                      "application/vnd.api+json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_THAT(r->body, HasSubstr(f.store->URL("/sv/sv-1/state?sig=1")));
  {
    std::lock_guard lock(f.mu);
    json sent = json::parse(f.service_calls.back().body);
    EXPECT_FALSE(sent["data"]["attributes"].contains("state"));
  }
  auto stored = f.store->Object("/sv/sv-1/state");
  ASSERT_TRUE(stored);
  EXPECT_THAT(*stored, Not(HasSubstr("inline-state-bytes")));
  EXPECT_FALSE(f.store->Object("/sv/sv-1/json"));
  EXPECT_FALSE(f.store->Object("/sv/sv-1/sanitized"));
  // Nothing was recorded: the blob routes do not know the id.
  auto unknown = f.Client().Put("/state-upload/sv-1", "x", "application/octet-stream");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);

  // Bodies the proxy cannot use and refusals of the service.
  struct Case {
    std::string path, body;
    int status;
    std::string detail;
  };
  for (const Case& c : std::vector<Case>{
           {"/api/v2/workspaces/ws/state-versions", "not json", 400,
            "request body was malformed: "},
           {"/api/v2/workspaces/ws/state-versions", R"({"meta":{}})", 400,
            "request body was malformed: "},
           {"/api/v2/workspaces/ws/state-versions",
            R"({"data":{"type":"state-versions","relationships":[]}})", 400,
            "failed to inject HYOK data key into the request body you provided"},
           {"/api/v2/workspaces/ws/state-versions",
            R"({"data":{"type":"state-versions","attributes":{"json-state":"e30="}}})", 500,
            "failed to extract state included in state version creation request body: "},
           {"/api/v2/workspaces/ws/state-versions",
            R"({"data":{"type":"state-versions","attributes":{"state":"!!"}}})", 500,
            "failed to extract state included in state version creation request body: "},
           {"/api/v2/workspaces/bad/state-versions", R"({"data":{"type":"state-versions"}})", 422,
            ""},
       }) {
    SCOPED_TRACE(c.body);
    auto res = f.Client().Post(c.path, c.body, "application/vnd.api+json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    json e = json::parse(res->body);
    if (c.status == 422) {
      EXPECT_EQ(res->body, R"({"errors":[{"status":"422"}]})");
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/vnd.api+json");
      continue;
    }
    ASSERT_EQ(e["errors"].size(), 1u);
    EXPECT_EQ(e["errors"][0]["status"], std::to_string(c.status));
    EXPECT_THAT(e["errors"][0]["detail"].get<std::string>(), ::testing::StartsWith(c.detail));
  }
}

// A client on a raw socket, to send what a well-behaved HTTP client would not.
class RawClient {
 public:
  explicit RawClient(const std::string& addr) {
    const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  ~RawClient() { ::close(fd_); }
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void HalfClose() { ::shutdown(fd_, SHUT_WR); }
  // The answer's status line and header fields.
  std::string ReadHead() {
    std::string all;
    char c;
    while (all.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) all += c;
    return all;
  }
  // Everything the proxy sends until it ends the connection.
  std::string ReadToEnd() {
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) all.append(buf, n);
    return all;
  }

 private:
  int fd_ = -1;
};

std::string Head(const std::string& request_line, uint64_t length) {
  return request_line + "\r\nHost: x\r\nAuthorization: Bearer run-token\r\n" +
         "Content-Type: application/vnd.api+json\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

TEST(PellamProxy, StoresNothingWhenAnUploadBodyIsCutShort) {
  Fixture f;
  f.Create();
  // A client that announces more bytes than it sends and hangs up.
  {
    RawClient c(f.proxy->Addr());
    c.Send(Head("PUT /state-upload/sv-1 HTTP/1.1", 100000) + "partial");
    c.HalfClose();
    c.ReadToEnd();
  }
  // The proxy has finished with the request once a later one is answered.
  auto later = f.Client().Get("/api/v2/other");
  ASSERT_TRUE(later);
  EXPECT_FALSE(f.store->Object("/sv/sv-1/state"));
}

// A body cut short, on the route that reads it whole and on the one that forwards it, fails in
// the proxy: the service gets none of it, and the next client's request arrives whole.
TEST(PellamProxy, ABodyCutShortReachesTheServiceNotAtAll) {
  fakes::RecordingUpstream up;
  Fixture f({}, up.URL());
  for (const std::string line :
       {"POST /api/v2/workspaces/ws/state-versions HTTP/1.1", "PUT /api/v2/other HTTP/1.1"}) {
    SCOPED_TRACE(line);
    RawClient raw(f.proxy->Addr());
    raw.Send(Head(line, 10000000) + std::string(200000, 'p'));
    raw.HalfClose();
    EXPECT_THAT(raw.ReadToEnd(), ::testing::StartsWith("HTTP/1.1 400 "));
  }
  fakes::RawConn next("127.0.0.1", PortOf(*f.proxy));
  ASSERT_TRUE(
      next.Send("PUT /api/v2/next HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
                "run-token\r\nContent-Length: 4\r\n\r\nnext"));
  auto answer = next.ReadAnswer();
  EXPECT_EQ(answer.Status, 200);
  EXPECT_EQ(answer.Body, "ok");
  const auto reqs = up.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Target, "/api/v2/next");
  EXPECT_EQ(reqs[0].Body, "next");
  ASSERT_EQ(up.Conns().size(), 1u);
  EXPECT_THAT(up.Conns()[0].Raw, ::testing::StartsWith("PUT /api/v2/next HTTP/1.1\r\n"));
}

// Only a plain origin-form path is routed and sent on, to the configured service: a target that
// names another host, or a path the service would read differently from the proxy's routes, is
// answered 400 and goes nowhere (the catcher on another port gets nothing).
TEST(PellamProxy, SendsOnlyPlainPathsToTheService) {
  fakes::RecordingUpstream up;
  fakes::RecordingUpstream catcher;
  Fixture f({}, up.URL());
  const std::string elsewhere = "127.0.0.1:" + std::to_string(catcher.Port());
  for (const std::string& line : std::vector<std::string>{
           "GET @" + elsewhere + "/x HTTP/1.1",
           "GET http://" + elsewhere + "/x HTTP/1.1",
           "GET //" + elsewhere + "/x HTTP/1.1",
           "GET .attacker.example/x HTTP/1.1",
           "GET x HTTP/1.1",
           "OPTIONS * HTTP/1.1",
           "POST /api/v2/workspaces/../state-versions HTTP/1.1",
           "POST /api/v2/workspaces/%2e%2e/state-versions HTTP/1.1",
           "GET /api/v2/./other HTTP/1.1",
           "GET /api/v2\\other HTTP/1.1",
       }) {
    SCOPED_TRACE(line);
    fakes::RawConn conn("127.0.0.1", PortOf(*f.proxy));
    ASSERT_TRUE(conn.Send(line + "\r\nHost: x\r\nAuthorization: Bearer run-token\r\n"
                                 "Content-Length: 2\r\n\r\n{}"));
    EXPECT_EQ(conn.ReadAnswer().Status, 400);
  }
  // A plain path still goes to the service, query and all.
  fakes::RawConn conn("127.0.0.1", PortOf(*f.proxy));
  ASSERT_TRUE(conn.Send("GET /api/v2/other?q=a%2Fb&r=../x HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(conn.ReadAnswer().Status, 200);
  const auto reqs = up.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Target, "/api/v2/other?q=a%2Fb&r=../x");
  EXPECT_TRUE(catcher.Conns().empty());
}

// A field too large for the parser, in the head or in a trailer, is answered 431; the proxy lives
// and answers the next client.
TEST(PellamProxy, AnswersAFieldTooLargeWith431AndGoesOn) {
  fakes::RecordingUpstream up;
  Fixture f({}, up.URL());
  for (const std::string& request : std::vector<std::string>{
           "GET /api/v2/other HTTP/1.1\r\nX-Big: " + std::string(65534, 'a') + "\r\n\r\n",
           "GET /api/v2/other HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
           "PUT /api/v2/other HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
           "run-token\r\nTransfer-Encoding: chunked\r\n\r\n"
           "2\r\n{}\r\n0\r\nX-Trailer: " +
               std::string(70000, 't') + "\r\n\r\n",
       }) {
    fakes::RawConn conn("127.0.0.1", PortOf(*f.proxy));
    (void)conn.Send(request);
    EXPECT_EQ(conn.ReadAnswer().Status, 431);
    fakes::RawConn next("127.0.0.1", PortOf(*f.proxy));
    ASSERT_TRUE(next.Send("GET /api/v2/next HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(next.ReadAnswer().Status, 200);
  }
  EXPECT_EQ(up.Requests().size(), 3u);
}

// A declared body above the route's cap is refused before any of it is read: the client sends
// none of it and still gets its answer, and the connection ends.
TEST(PellamProxy, RefusesADeclaredBodyAboveTheRouteCap) {
  Fixture f({.StateVersionCreation = 1024, .Forwarded = 4096, .SanitizedCopy = 1 << 20});
  for (const std::string line :
       {"POST /api/v2/workspaces/ws/state-versions HTTP/1.1", "PUT /api/v2/other HTTP/1.1"}) {
    SCOPED_TRACE(line);
    RawClient raw(f.proxy->Addr());
    raw.Send(Head(line, uint64_t{600} << 20));
    const std::string answer = raw.ReadToEnd();
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 413 "));
    EXPECT_THAT(answer, HasSubstr("request body of 629145600 bytes is larger than the "));
  }
  // Within the caps, and a chunked body that grows past it.
  auto ok = f.Client().Put("/api/v2/other", std::string(4096, 'x'), "text/plain");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 418);
  {
    RawClient raw(f.proxy->Addr());
    raw.Send(
        "PUT /api/v2/other HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
        "run-token\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 5; ++i) raw.Send("400\r\n" + std::string(1024, 'y') + "\r\n");
    EXPECT_THAT(raw.ReadToEnd(), ::testing::StartsWith("HTTP/1.1 413 "));
  }
  {
    std::lock_guard lock(f.mu);
    ASSERT_EQ(f.service_calls.size(), 1u);
    EXPECT_EQ(f.service_calls[0].body.size(), 4096u);
  }
  // The blob routes stream state of any size: the caps are not theirs.
  json created = f.Create();
  const std::string up = created["data"]["attributes"]["hosted-state-upload-url"];
  auto big =
      f.Client(false).Put(PathOf(up), std::string(64 * 1024, 's'), "application/octet-stream");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 200);
  EXPECT_TRUE(f.store->Object("/sv/sv-1/state"));
}

// The plaintext kept for the sanitized copy is bounded: a larger JSON state is still stored
// encrypted, and gets no sanitized copy, which the run output says.
TEST(PellamProxy, KeepsNoSanitizedCopyOfAJsonStateAboveItsCap) {
  Fixture f({.SanitizedCopy = 64});
  json created = f.Create();
  const std::string json_up = created["data"]["attributes"]["hosted-json-state-upload-url"];
  const std::string json_state = R"({"format_version":"1.0","values":{"root_module":{}},"pad":")" +
                                 std::string(1000, 'p') + R"("})";
  auto put = f.Client(false).Put(PathOf(json_up), json_state, "application/octet-stream");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200);
  EXPECT_TRUE(f.store->Object("/sv/sv-1/json"));
  EXPECT_FALSE(f.store->Object("/sv/sv-1/sanitized"));
  ASSERT_EQ(f.out->Messages().size(), 1u);
  EXPECT_THAT(f.out->Messages()[0],
              HasSubstr("the JSON state is larger than the 64 bytes kept for its sanitized copy"));
}

// What falls through to the service is received whole first (a body above 64 KiB waiting in a
// file of the spool directory) and then reaches the service byte for byte; the file is gone
// once the request is.
TEST(PellamProxy, ForwardsABodyWholeOnceItHasArrived) {
  fakes::RecordingUpstream up;
  const std::filesystem::path spool =
      std::filesystem::path(::testing::TempDir()) / ("proxy-spool-" + std::to_string(::getpid()));
  std::filesystem::create_directories(spool);
  Fixture f({}, up.URL(), {}, spool.string());
  std::string body(3 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 % 253);
  RawClient raw(f.proxy->Addr());
  raw.Send(Head("PUT /api/v2/other HTTP/1.1", body.size()) + body.substr(0, 100000));
  raw.Send(body.substr(100000));
  EXPECT_THAT(raw.ReadHead(), ::testing::StartsWith("HTTP/1.1 200 "));
  const auto reqs = up.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Content-Length"), std::to_string(body.size()));
  EXPECT_TRUE(reqs[0].Body == body);
  ASSERT_TRUE(f.proxy->Stop());
  EXPECT_TRUE(std::filesystem::is_empty(spool));
  std::filesystem::remove_all(spool);
}

// A body framed two ways, or framed by a coding the proxy does not read, is refused before any of
// it reaches the service; nothing is left on the proxy's connection to the service for the next
// client, whose request and answer stay its own.
TEST(PellamProxy, RefusesAmbiguousFramingAndNeverCrossesAnswers) {
  fakes::RecordingUpstream up;
  Fixture f({}, up.URL());
  const std::string chunked_1000 = "3e8\r\n" + std::string(1000, 'z') + "\r\n0\r\n\r\n";
  struct Case {
    std::string fields;
    int status;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Transfer-Encoding: chunked\r\nContent-Length: 10\r\n", 400},
           {"Content-Length: 10\r\nTransfer-Encoding: chunked\r\n", 400},
           {"Content-Length: 1007\r\nContent-Length: 10\r\n", 400},
           {"Transfer-Encoding: gzip\r\n", 501},
           {"Transfer-Encoding: gzip, chunked\r\n", 501},
       }) {
    SCOPED_TRACE(c.fields);
    fakes::RawConn conn("127.0.0.1", PortOf(*f.proxy));
    ASSERT_TRUE(
        conn.Send("PUT /api/v2/other HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer run-token\r\n" +
                  c.fields + "\r\n" + chunked_1000));
    EXPECT_EQ(conn.ReadAnswer().Status, c.status);
    EXPECT_TRUE(conn.WaitClosed());
  }
  // Another client's request reaches the service and gets the service's own answer.
  fakes::RawConn other("127.0.0.1", PortOf(*f.proxy));
  ASSERT_TRUE(
      other.Send("PUT /api/v2/mine HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
                 "run-token\r\nContent-Length: 4\r\n\r\nmine"));
  auto answer = other.ReadAnswer();
  EXPECT_EQ(answer.Status, 200);
  EXPECT_EQ(answer.Body, "ok");
  const auto reqs = up.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Target, "/api/v2/mine");
  EXPECT_EQ(reqs[0].Body, "mine");
  ASSERT_EQ(up.Conns().size(), 1u);
  EXPECT_EQ(up.Conns()[0].Raw.substr(up.Conns()[0].Raw.find("\r\n\r\n") + 4), "mine");
}

// Bodies fall through exactly as sent, content coding and all, a cut gzip stream too; the routes
// that read a body themselves refuse an encoded one with 415 and store nothing.
TEST(PellamProxy, ForwardsEncodedBodiesUntouchedAndRefusesThemWhereItReadsThem) {
  fakes::RecordingUpstream up;
  Fixture f;
  Fixture through({}, up.URL());
  const std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x2a\x2e\x49\x2c\x49\x55\xb2\x52\xca\x48"
      "\xcd\xc9\xc9\x57\xc0\x20\x95\x6a\x01\xaa\xee\x3f\x96\x23\x00\x00\x00",
      39);
  for (const std::string& body : {gz, gz.substr(0, 20)}) {
    fakes::RawConn conn("127.0.0.1", PortOf(*through.proxy));
    ASSERT_TRUE(
        conn.Send("PUT /api/v2/blob HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
                  "run-token\r\nContent-Encoding: gzip\r\n"
                  "Content-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body));
    EXPECT_EQ(conn.ReadAnswer().Status, 200);
  }
  const auto reqs = up.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(reqs[i].Header("Content-Encoding"), "gzip");
    EXPECT_EQ(reqs[i].Header("Content-Length"), std::to_string(reqs[i].Body.size()));
  }
  EXPECT_EQ(reqs[0].Body, gz);
  EXPECT_EQ(reqs[1].Body, gz.substr(0, 20));

  json created = f.Create();
  const std::string upload = created["data"]["attributes"]["hosted-state-upload-url"];
  // Every Content-Encoding field counts, and every coding in one.
  for (const std::string codings :
       {"Content-Encoding: gzip\r\n", "Content-Encoding: identity\r\nContent-Encoding: gzip\r\n",
        "Content-Encoding: identity, gzip\r\n"}) {
    for (const std::string& line :
         {"PUT " + PathOf(upload) + " HTTP/1.1",
          std::string("POST /api/v2/workspaces/ws/state-versions HTTP/1.1")}) {
      SCOPED_TRACE(line + " " + codings);
      fakes::RawConn conn("127.0.0.1", PortOf(*f.proxy));
      ASSERT_TRUE(conn.Send(line + "\r\nHost: x\r\nAuthorization: Bearer run-token\r\n" + codings +
                            "Content-Length: 39\r\n\r\n" + gz));
      auto a = conn.ReadAnswer();
      EXPECT_EQ(a.Status, 415);
      EXPECT_THAT(a.Body, HasSubstr("Content-Encoding gzip"));
    }
  }
  EXPECT_FALSE(f.store->Object("/sv/sv-1/state"));
  EXPECT_EQ(f.ServiceCalls(), 1u);  // the creation above
}

// Three normal requests in turn are answered by the service, and only they reach it.
void ExpectNormalRequestsServed(Fixture& f, fakes::RecordingUpstream& up) {
  for (int i = 0; i < 3; ++i) {
    fakes::RawConn conn("127.0.0.1", PortOf(*f.proxy));
    ASSERT_TRUE(conn.Send("GET /api/v2/fast HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto a = conn.ReadAnswer();
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.Body, "ok");
  }
  for (const auto& r : up.Requests()) EXPECT_EQ(r.Target, "/api/v2/fast");
}

// Local clients that send one byte a second, more of them than the proxy takes connections and
// than it has workers, in the head and in the body: a normal request is still served.
TEST(PellamProxy, SlowClientsDoNotHoldTheProxy) {
  fakes::RecordingUpstream up;
  Fixture f({}, up.URL(), {.MaxConnections = 4, .Workers = 2});
  fakes::Drippers drippers;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(drippers.Add("127.0.0.1", PortOf(*f.proxy), "P",
                             "UT /api/v2/other HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(drippers.Add("127.0.0.1", PortOf(*f.proxy),
                             "PUT /api/v2/slow HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
                             "run-token\r\nContent-Length: 100\r\n\r\n",
                             std::string(100, 's')));
  }
  ExpectNormalRequestsServed(f, up);
}

// Eight clients (as many as the proxy has workers) that each send a 64 KiB window of a body and
// then a byte a second hold no worker: a normal request is answered meanwhile.
TEST(PellamProxy, SlowUploadsPastTheFirstWindowHoldNoWorker) {
  fakes::RecordingUpstream up;
  Fixture f({}, up.URL(), {.BodyStall = std::chrono::minutes(10)});
  fakes::Drippers drippers;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(drippers.Add("127.0.0.1", PortOf(*f.proxy),
                             "PUT /api/v2/slow HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
                             "run-token\r\nContent-Length: 1048576\r\n\r\n" +
                                 std::string((size_t{64} << 10) + 1, 's'),
                             std::string(100, 's')));
  }
  // One after the other, so that the later ones come once the slow windows are in.
  ExpectNormalRequestsServed(f, up);
}

// A head of 100,000 fields is refused at once, and a head within the proxy's bounds reaches the
// service field for field.
TEST(PellamProxy, BoundsLargeHeads) {
  fakes::RecordingUpstream up;
  Fixture f({}, up.URL());
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  {
    fakes::RawConn conn("127.0.0.1", PortOf(*f.proxy));
    (void)conn.Send("GET /api/v2/other HTTP/1.1\r\nHost: x\r\n" + many + "\r\n");
    EXPECT_EQ(conn.ReadAnswer().Status, 431);
  }
  std::string fields;
  for (int i = 0; i < 900; ++i) fields += "X-" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
  fakes::RawConn conn("127.0.0.1", PortOf(*f.proxy));
  ASSERT_TRUE(conn.Send("GET /api/v2/other HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n"));
  EXPECT_EQ(conn.ReadAnswer().Status, 200);
  const auto reqs = up.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  for (int i = 0; i < 900; ++i) {
    EXPECT_EQ(reqs[0].Header("X-" + std::to_string(i)), "v" + std::to_string(i));
  }
  EXPECT_TRUE(up.Conns()[0].Raw.find("X-899: v899\r\n") != std::string::npos);
}

// A client that asks before sending its body is told to continue only when the body will be
// read: a body above the route's cap gets its 413 without a "100 Continue" first.
TEST(PellamProxy, Sends100ContinueOnlyForABodyItReads) {
  fakes::RecordingUpstream up;
  Fixture f({.StateVersionCreation = 1024, .Forwarded = 4096, .SanitizedCopy = 1 << 20}, up.URL());
  fakes::RawConn big("127.0.0.1", PortOf(*f.proxy));
  ASSERT_TRUE(
      big.Send("PUT /api/v2/other HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
               "run-token\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\n"));
  auto refused = big.ReadAnswer();
  EXPECT_EQ(refused.Status, 413);
  EXPECT_THAT(refused.Body, HasSubstr("request body of 5000 bytes is larger than the 4096 bytes"));

  fakes::RawConn small("127.0.0.1", PortOf(*f.proxy));
  ASSERT_TRUE(
      small.Send("PUT /api/v2/other HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
                 "run-token\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  EXPECT_EQ(small.ReadAnswer().Status, 100);
  ASSERT_TRUE(small.Send("abc"));
  EXPECT_EQ(small.ReadAnswer().Status, 200);
  const auto reqs = up.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Body, "abc");
}

// A request that is not allowed is answered from its head alone: a client that declares 300 MiB
// and sends none of it (asking to be told to continue) gets its answer, and the spool directory
// stays empty. Credentials come first, then the state version, then the route's body rules.
TEST(PellamProxy, AnswersRequestsThatAreNotAllowedFromTheirHead) {
  const std::filesystem::path spool =
      std::filesystem::path(::testing::TempDir()) / ("proxy-admit-" + std::to_string(::getpid()));
  std::filesystem::create_directories(spool);
  Fixture f({}, "", {.SpoolBudget = 1 << 20}, spool.string());
  f.Create();
  struct Case {
    std::string method, path, auth;
    int status;
  };
  const std::string bearer = "Authorization: Bearer run-token\r\n";
  for (const Case& c : std::vector<Case>{
           {"PUT", "/state-upload/nosuch", "", 401},
           {"POST", "/state-upload/nosuch", "", 401},
           {"GET", "/state-download/nosuch", "", 401},
           {"DELETE", "/json-state-upload/x", "", 401},
           {"PUT", "/state-upload/sv-1?proxy_secret=wrong", "", 401},
           {"PUT", "/api/v2/other", "", 401},
           {"PUT", "/state-upload/nosuch", bearer, 404},
           {"DELETE", "/json-state-upload/x", bearer, 404},
           {"GET", "/state-download/sv-1", bearer, 413},
           {"GET", "/api/v2/workspaces/ws/current-state-version", bearer, 413},
           {"PUT", "/api/v2/other", bearer, 413},
           // Allowed, but more than all spooled bodies may hold together.
           {"PUT", "/state-upload/sv-1", bearer, 507},
       }) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.auth);
    fakes::RawConn conn("127.0.0.1", PortOf(*f.proxy));
    ASSERT_TRUE(conn.Send(c.method + " " + c.path + " HTTP/1.1\r\nHost: x\r\n" + c.auth +
                          "Expect: 100-continue\r\nContent-Length: 314572800\r\n\r\n"));
    auto a = conn.ReadAnswer();
    EXPECT_EQ(a.Status, c.status);
    EXPECT_TRUE(conn.WaitClosed());
  }
  EXPECT_TRUE(std::filesystem::is_empty(spool));
  EXPECT_FALSE(f.store->Object("/sv/sv-1/state"));
  std::filesystem::remove_all(spool);
}

// Slow readers of a large answer, as many as the proxy takes connections, hold no worker: normal
// requests are answered beside them.
TEST(PellamProxy, SlowReadersOfALargeAnswerHoldNoWorker) {
  const std::string large(512 << 10, 'L');
  fakes::HttpServer upstream([&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.path == "/api/v2/large" ? large : std::string("ok"), "text/plain");
  });
  Fixture f({}, upstream.URL(""),
            {.WriteDeadline = std::chrono::minutes(10),
             .AnswerBuffer = size_t{16} << 10,
             .SendBuffer = 4096});
  fakes::HostileClients readers("127.0.0.1", PortOf(*f.proxy), 64,
                                {.Kind = fakes::ClientHostility::kSlowReader,
                                 .Request = "GET /api/v2/large HTTP/1.1\r\nHost: x\r\n\r\n",
                                 .ReadBytes = 1,
                                 .Every = std::chrono::seconds(1)});
  ASSERT_TRUE(readers.WaitAnswered(64, std::chrono::seconds(120)));
  for (int i = 0; i < 16; ++i) {
    fakes::RawConn conn("127.0.0.1", PortOf(*f.proxy));
    ASSERT_TRUE(conn.Send("GET /api/v2/fast HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto a = conn.ReadAnswer();
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.Body, "ok");
  }
  // The first normal request found every connection taken: the reader longest without progress
  // gave way (the later ones found the room that each normal client left).
  EXPECT_TRUE(readers.WaitClosed(1, std::chrono::seconds(60)));
}

TEST(ProxySteps, StartAProxyOnlyForAnEnabledManagerAndStopIt) {
  telemetry::MemoryScope scope{false};
  fakes::RegisterMockKMS(std::string(32, 'k'), std::string(16, 'v'));
  fakes::MockKMS kms(std::string(32, 'k'), std::string(16, 'v'));
  hyok::Config cfg{};
  cfg.EncryptedDataKey = {"dek-1", hyok::EncodeBase64(kms.Encrypt(Background(), "k")->Ciphertext)};
  auto out = std::make_shared<MemoryStream>();

  // Without an identity token the manager is disabled and no proxy starts.
  auto off = InitHyok(scope.tel, true, cfg, "https://svc.example:8443", "t", nullptr);
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_FALSE((*off)->Enabled());
  auto none = StartProxy(scope.tel, *off, "t", "svc.example:8443", out);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  EXPECT_TRUE(StopProxy(scope.tel, *none));

  cfg.IdentityToken = "jwt";
  auto on = InitHyok(scope.tel, true, cfg, "http://svc.example:8443", "t", nullptr);
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_TRUE((*on)->Enabled());
  auto proxy = StartProxy(scope.tel, *on, "t", "svc.example:8443", out);
  ASSERT_TRUE(proxy) << proxy.error().Message();
  ASSERT_NE(*proxy, nullptr);
  EXPECT_THAT(scope.out->Text(), HasSubstr("https://svc.example:8443"));
  const std::string addr = (*proxy)->Addr();
  EXPECT_TRUE(StopProxy(scope.tel, *proxy));
  EXPECT_FALSE(httplib::Client("http://" + addr).Get("/"));

  auto bad = InitHyok(scope.tel, true, cfg, "://no-scheme", "t", nullptr);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("invalid URL: "));
}

}  // namespace
}  // namespace zvk::pellamproxy
