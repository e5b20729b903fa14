#include "core/components/zorvane/pellamproxy/pellamproxy.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/hyok/kms.h"
#include "internal/telemetry/memory_scope.h"
#include "test/fakes/blob_store.h"
#include "test/fakes/http_server.h"
#include "test/fakes/hyok/key_services.h"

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

  Fixture() {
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
    auto u = url::Parse(service->URL(""));
    auto p = NewPellamProxy({.PellamURL = *u,
                             .Telemetry = scope.tel,
                             .AuthToken = std::string(kToken),
                             .HyokManager = *m,
                             .Stream = out});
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

TEST(PellamProxy, StoresNothingWhenAnUploadBodyIsCutShort) {
  Fixture f;
  f.Create();
  // A client that announces more bytes than it sends and hangs up.
  const std::string addr = f.proxy->Addr();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const std::string head =
      "PUT /state-upload/sv-1 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer run-token\r\n"
      "Content-Length: 100000\r\n\r\npartial";
  ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  ::shutdown(fd, SHUT_WR);
  char buf[512];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
  // The proxy has finished with the request once a later one is answered.
  auto later = f.Client().Get("/api/v2/other");
  ASSERT_TRUE(later);
  EXPECT_FALSE(f.store->Object("/sv/sv-1/state"));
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
