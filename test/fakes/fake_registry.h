// A stand-in module and component registry on loopback: two TLS listeners (the service host and
// another registry host, both trusted through CertFile()) and one plain-HTTP listener, all
// answering from scripted replies keyed by listener and request target. Discovery documents are
// scripted the same way, at "/.well-known/zorvane.json". Every request is recorded with its
// headers.
//
//   auto reg = fakes::FakeRegistry::Start();
//   (*reg)->Reply(FakeRegistry::kService, "/.well-known/zorvane.json", {.body = R"({...})"});
//   ... EXPECT_EQ((*reg)->Requests().size(), 3u);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "test/fakes/qrm_platform.h"

namespace zvk::fakes {

struct RegistryRequest {
  std::string Method;
  std::string Scheme;  // "https" or "http"
  std::string Host;    // the listener's "127.0.0.1:<port>"
  std::string Path;    // decoded
  std::string Target;  // as sent: escaped path and query
  std::string Query;   // raw, without "?"
  std::multimap<std::string, std::string, HeaderNameLess> Headers;
};

struct RegistryReply {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  std::map<std::string, std::string> headers{};
};

class FakeRegistry {
 public:
  enum Listener { kService, kOther, kPlain };

  static Result<std::unique_ptr<FakeRegistry>> Start();
  ~FakeRegistry();
  FakeRegistry(const FakeRegistry&) = delete;
  FakeRegistry& operator=(const FakeRegistry&) = delete;

  std::string CertFile() const;
  // "127.0.0.1:<port>" of a listener.
  std::string Host(Listener l) const;
  // "https://127.0.0.1:<port>" (http for kPlain) followed by `path`.
  std::string URL(Listener l, const std::string& path = "") const;

  // The reply to requests on listener `l` whose target (path and query, as sent) is `target`.
  // Unscripted targets get 404.
  void Reply(Listener l, const std::string& target, RegistryReply reply);
  // Consulted before the scripted replies; answering none falls through to them.
  void SetScript(std::function<std::optional<RegistryReply>(const RegistryRequest&)> script);

  std::vector<RegistryRequest> Requests() const;
  void ClearRequests();

 private:
  struct State;
  FakeRegistry();
  std::unique_ptr<State> s_;
};

}  // namespace zvk::fakes
