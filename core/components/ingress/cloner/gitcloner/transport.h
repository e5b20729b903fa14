// The agent's own transports for the in-process git library: smart HTTP for http and https over
// the agent's HTTP client, and ssh through the ssh executable. They serve whatever clone runs on
// the calling thread (a Session), so that its context ends a transfer at once, its proxy and
// credentials apply, and only the job's SSH key and the agent's known-hosts policy are used.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/components/ingress/cloner/download.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/progresswatch/progresswatch.h"
#include "lib/retryhttp/client.h"
#include "lib/url/url.h"

namespace zvk::retryhttp {
struct HttpRequest;
}

namespace zvk::gitcloner {

// Basic credentials of the repository address, sent only to its scheme and exact host and port.
struct BasicAuth {
  std::string Scheme;    // lower case
  std::string Hostname;  // host and port exactly as in the address
  std::string Username;
  std::string Password;
  bool HasCredentials = false;  // the address carried a non-empty user name or password

  // Sets basic authorization when the request's scheme is Scheme and its host (with port)
  // equals Hostname exactly.
  void SetAuth(retryhttp::HttpRequest& req) const;
  // True when credentials are given and `u` is not where they go.
  bool WithheldFrom(const url::URL& u) const;
  // The repository's scheme and host, for errors.
  url::URL Origin() const;
  std::string Name() const { return "http-basic-auth-redacted"; }
  std::string String() const;
};

// The clone that uses the transports on this thread.
struct Session {
  Context ctx;
  std::optional<BasicAuth> http_auth;
  std::optional<url::URL> proxy;  // absent: direct connections
  std::string ssh_key_file;       // empty: no SSH key was given
  // The cloner's bound on each network wait (an answer, a stalled transfer, an ssh connection).
  std::chrono::milliseconds network_bound = retryhttp::kDefaultResponseHeaderTimeout;
  // The one deadline of the clone's downloads: each request, and each ssh connection until its
  // first bytes, ends when it passes (absent: none).
  std::optional<cloner::Deadline> deadline;
  // The progress rule over every byte the transports read for the clone (made with the
  // deadline): progress renews the deadline; a transfer that falls below the floor, or an ssh
  // connection that goes silent, fails once it has made no progress for the deadline.
  std::optional<progresswatch::Tracker> progress;
  uint64_t received = 0;
  // The last failure of a transport, kept whole (its cause chain) for the cloner.
  std::optional<Error> transport_error;
};

// Starts the clone's one deadline (the rule's) and its progress rule.
void StartDeadline(Session& s, const progresswatch::Rule& rule);

// Counts `n` more bytes read from the remote, renewing the deadline when they are progress.
void Progressed(Session& s, size_t n);

// Counts `n` more bytes read from the remote; the failure "the repository made no progress for
// <deadline> while receiving the answer" once the rule is broken.
[[nodiscard]] Result<void> Received(Session& s, size_t n);

// How long the clone may still go without progress before the rule is broken (absent: no rule).
std::optional<std::chrono::nanoseconds> UntilStall(const Session& s);

// Makes `s` the session of the calling thread while alive.
class SessionScope {
 public:
  explicit SessionScope(Session& s);
  ~SessionScope();
  SessionScope(const SessionScope&) = delete;
  SessionScope& operator=(const SessionScope&) = delete;

 private:
  Session* previous_;
};

// Registers the transports for "http", "https" and "ssh" with the library, once per process;
// they are consulted before the library's own.
void RegisterTransports();

// True for the addresses the cloner may hand to the library: http, https and ssh URLs, and the
// scp form ([user@]host:path) when `allow_scp` is set. Local paths and every other scheme fail.
bool AllowedRemote(std::string_view address, bool allow_scp);

// `s` as one word of a remote shell command, quoted the way git quotes it.
std::string QuoteRemotePath(std::string_view s);

}  // namespace zvk::gitcloner
