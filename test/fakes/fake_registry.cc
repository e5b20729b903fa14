/*
 * Serves scripted HTTP replies on three listeners that share one State. The handler of a listener
 * passes its own index to State::Handle, which records the request and then picks the reply: the
 * script first, then the table, then a 404. Tests may change the script and the table while the
 * servers run, because both sit behind State's mutex together with the recorded requests.
 */
#include "test/fakes/fake_registry.h"

#include <filesystem>
#include <mutex>

#include "test/fakes/http_server.h"
#include "test/fakes/test_cert.h"

namespace zvk::fakes {

struct FakeRegistry::State {
  TestCert cert;
  std::unique_ptr<HttpServer> servers[3];
  mutable std::mutex mu;
  std::map<std::pair<int, std::string>, RegistryReply> replies;
  std::function<std::optional<RegistryReply>(const RegistryRequest&)> script;
  std::vector<RegistryRequest> requests;

  void Handle(int listener, const httplib::Request& req, httplib::Response& res) {
    RegistryRequest r;
    r.Method = req.method;
    r.Scheme = listener == kPlain ? "http" : "https";
    r.Host = "127.0.0.1:" + std::to_string(servers[listener]->port());
    r.Path = req.path;
    r.Target = req.target;
    if (auto q = req.target.find('?'); q != std::string::npos) r.Query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) r.Headers.emplace(k, v);
    std::function<std::optional<RegistryReply>(const RegistryRequest&)> scr;
    std::optional<RegistryReply> reply;
    {
      // Script and reply are copied out so that the script runs with the mutex free; it may then
      // call Reply or Requests without deadlock.
      std::lock_guard lock(mu);
      requests.push_back(r);
      scr = script;
      // The key is the whole target, so a reply set for "/v1/x" does not answer "/v1/x?a=1". The
      // entry stays in the table and answers repeated requests too.
      if (auto it = replies.find({listener, req.target}); it != replies.end()) reply = it->second;
    }
    if (scr) {
      if (auto scripted = scr(r)) reply = std::move(scripted);
    }
    if (!reply)
      reply = RegistryReply{.status = 404, .body = "not found", .content_type = "text/plain"};
    res.status = reply->status;
    for (const auto& [k, v] : reply->headers) res.set_header(k, v);
    res.body = reply->body;
    res.set_header("Content-Type", reply->content_type);
  }
};

FakeRegistry::FakeRegistry() : s_(std::make_unique<State>()) {}

FakeRegistry::~FakeRegistry() {
  // The servers go first, since their handlers hold a raw pointer to State.
  for (auto& s : s_->servers) s.reset();
  // With an error code, a failed removal is ignored instead of throwing from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(s_->cert.Dir, ec);
}

Result<std::unique_ptr<FakeRegistry>> FakeRegistry::Start() {
  auto cert = MakeTempTestCert("zvk-registry");
  if (!cert) return Fail(cert.error());
  std::unique_ptr<FakeRegistry> reg(new FakeRegistry());
  State* s = reg->s_.get();
  s->cert = *cert;
  for (int l : {kService, kOther, kPlain}) {
    auto h = [s, l](const httplib::Request& req, httplib::Response& res) {
      s->Handle(l, req, res);
    };
    s->servers[l] = l == kPlain ? std::make_unique<HttpServer>(h)
                                : std::make_unique<HttpServer>(h, cert->CertFile, cert->KeyFile);
  }
  return reg;
}

std::string FakeRegistry::CertFile() const { return s_->cert.CertFile; }

std::string FakeRegistry::Host(Listener l) const {
  return "127.0.0.1:" + std::to_string(s_->servers[l]->port());
}

std::string FakeRegistry::URL(Listener l, const std::string& path) const {
  return (l == kPlain ? "http://" : "https://") + Host(l) + path;
}

void FakeRegistry::Reply(Listener l, const std::string& target, RegistryReply reply) {
  std::lock_guard lock(s_->mu);
  s_->replies[{l, target}] = std::move(reply);
}

void FakeRegistry::SetScript(
    std::function<std::optional<RegistryReply>(const RegistryRequest&)> script) {
  std::lock_guard lock(s_->mu);
  s_->script = std::move(script);
}

std::vector<RegistryRequest> FakeRegistry::Requests() const {
  std::lock_guard lock(s_->mu);
  return s_->requests;
}

void FakeRegistry::ClearRequests() {
  std::lock_guard lock(s_->mu);
  s_->requests.clear();
}

}  // namespace zvk::fakes
