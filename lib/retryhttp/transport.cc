// The pooled transport on libcurl. One worker task per transport drives a curl multi handle, so
// connections (and HTTP/2 streams) are pooled and reused across requests; callers wait on their
// transfer's condition variable for the response head and pull the body as it arrives. A body
// that is not read pauses its transfer once a megabyte is buffered.
#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "lib/base/gofmt.h"
#include "lib/retryhttp/download.h"
#include "lib/retryhttp/http.h"

namespace zvk::retryhttp {
namespace internal {
constexpr size_t kPauseAbove = 1 << 20;     // buffered body bytes that pause a transfer
constexpr size_t kResumeBelow = 256 << 10;  // unread bytes below which it resumes
// What libcurl reads from the socket at a time and hands to OnWrite (its default is 16 KiB). Each
// hand-over takes the transfer's lock and wakes the reader, so a large body in small pieces spent
// much of its time in those.
constexpr size_t kReceiveBuffer = 256 << 10;

class Engine;

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// One request in flight. Fields marked (worker) are used by the worker task only; the rest are
// guarded by mu.
struct Transfer {
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
    if (connect_to != nullptr) curl_slist_free_all(connect_to);
  }

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
  TLSSettings tls;  // the settings in force when the request started; libcurl reads its texts
  std::string url_text;
  bool https = false;
  std::string host_port;
  // Connections are pooled per target and proxy; the per-host idle limit counts them by this.
  std::string pool_key;
  Engine* engine = nullptr;

  std::mutex mu;
  std::condition_variable cv;
  int status = 0;
  std::string proto;
  std::string reason;
  Header header;
  bool headers_done = false;
  std::string buf;
  size_t off = 0;
  bool paused = false;
  bool unpause_posted = false;
  bool done = false;
  bool cancelled = false;
  std::optional<Error> error;

  // (worker)
  std::shared_ptr<Reader> body;
  std::string pending;
  size_t pending_off = 0;
  bool has_body = false;
  // The body reader has returned its end. libcurl stops reading a body of known length after
  // its last byte, so for such a body this is never set: its bytes sent count instead.
  bool body_eof = false;
  int64_t body_length = -1;  // -1: unknown (sent chunked)
  std::optional<Error> body_err;
  std::optional<std::chrono::steady_clock::time_point> sent_at;
  // Progress of a body of known length on its way out: bytes sent and when that count last grew.
  curl_off_t up_seen = -1;
  std::chrono::steady_clock::time_point up_at;
  std::optional<std::chrono::steady_clock::time_point> tls_started;
  std::chrono::milliseconds header_timeout{0};
  std::chrono::milliseconds tls_timeout{0};
  int socket_errno = 0;  // why the last socket could not be made (0: it could)
  char errbuf[CURL_ERROR_SIZE] = {};
};

class Engine {
 public:
  Engine(long max_connects, int max_idle_per_host)
      : max_connects_(max_connects), max_idle_per_host_(max_idle_per_host) {
    GlobalInit();
    multi_ = NewMulti();
    thread_ = std::jthread([this] { Loop(); });
  }
  ~Engine() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      curl_multi_wakeup(multi_);
    }
    thread_.join();
    for (auto& [easy, t] : active_) curl_multi_remove_handle(multi_, easy);
    active_.clear();
    curl_multi_cleanup(multi_);
  }

  enum class Kind { kAdd, kRemove, kUnpause, kAbort, kCloseIdle };

  // Socket callbacks of libcurl (worker): every connection's socket is known with its pool key.
  static curl_socket_t OpenSocket(void* clientp, curlsocktype, curl_sockaddr* addr) {
    auto* t = static_cast<Transfer*>(clientp);
    const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0) {
      t->socket_errno = errno;
      return CURL_SOCKET_BAD;
    }
    t->engine->sockets_[fd] = t->pool_key;
    return fd;
  }
  static int CloseSocket(void* clientp, curl_socket_t fd) {
    auto* e = static_cast<Engine*>(clientp);
    e->sockets_.erase(fd);
    e->shut_.erase(fd);
    return ::close(fd);
  }
  void Post(Kind kind, std::shared_ptr<Transfer> t) {
    std::lock_guard lock(mu_);
    cmds_.push_back({kind, std::move(t)});
    curl_multi_wakeup(multi_);
  }

 private:
  struct Cmd {
    Kind kind;
    std::shared_ptr<Transfer> t;
  };

  CURLM* NewMulti() {
    CURLM* m = curl_multi_init();
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, max_connects_);
    // A handle made while the process is out of descriptors has no wake-up pair, and a posted
    // command would wait for the idle timeout: then the worker looks at its commands often.
    wakeable_ = curl_multi_wakeup(m) == CURLM_OK;
    return m;
  }

  static void Finish(Transfer& t, std::optional<Error> err) {
    {
      std::lock_guard lock(t.mu);
      if (!t.done) {
        t.done = true;
        if (!t.error) t.error = std::move(err);
      }
    }
    t.cv.notify_all();
  }

  void Detach(const std::shared_ptr<Transfer>& t, std::optional<Error> err) {
    auto it = active_.find(t->easy);
    if (it == active_.end()) return;
    curl_multi_remove_handle(multi_, t->easy);
    active_.erase(it);
    Finish(*t, std::move(err));
  }

  // The connection could not be made for want of a file descriptor: the process's limit (EMFILE)
  // or the system's (ENFILE) is reached. The error names the limit; no retry can change it.
  static Error DescriptorLimit(const Transfer& t) {
    if (t.socket_errno == ENFILE) {
      return Error::Typed(DescriptorLimitError{},
                          fmt::format("dial tcp {}: socket: too many open files in system (the "
                                      "system's limit on open files is reached)",
                                      t.host_port));
    }
    rlimit lim{};
    std::string limit = "on";
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
      limit = fmt::format("of {}", lim.rlim_cur);
    }
    return Error::Typed(DescriptorLimitError{},
                        fmt::format("dial tcp {}: socket: too many open files (the process's limit "
                                    "{} open file descriptors is reached)",
                                    t.host_port, limit));
  }

  static Error MapError(Transfer& t, CURLcode code) {
    if (t.body_err) return *t.body_err;
    const std::string detail = t.errbuf[0] != '\0' ? t.errbuf : curl_easy_strerror(code);
    switch (code) {
      case CURLE_PEER_FAILED_VERIFICATION:
        return Error::Typed(CertificateVerificationError{},
                            "tls: failed to verify certificate: " + detail);
      case CURLE_UNSUPPORTED_PROTOCOL:
        return Error("unsupported protocol scheme: " + detail);
      case CURLE_COULDNT_RESOLVE_HOST:
        return Error(fmt::format("dial tcp: lookup {}: {}", t.host_port, detail));
      case CURLE_COULDNT_CONNECT: {
        if (t.socket_errno == EMFILE || t.socket_errno == ENFILE) return DescriptorLimit(t);
        long os_errno = 0;
        curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
        if (os_errno == ECONNREFUSED) {
          return Error::Typed(ConnectionRefusedError{},
                              fmt::format("dial tcp {}: {}", t.host_port, detail));
        }
        return Error(fmt::format("dial tcp {}: {}", t.host_port, detail));
      }
      case CURLE_COULDNT_RESOLVE_PROXY:
        return Error("proxyconnect tcp: " + detail);
      case CURLE_PARTIAL_FILE:
        return Error("unexpected EOF");
      case CURLE_GOT_NOTHING:
        return Error("EOF");
      case CURLE_OPERATION_TIMEDOUT:
        return Error("i/o timeout: " + detail);
      default:
        return Error(detail);
    }
  }

  // Aborts transfers past their TLS-handshake or response-header deadline; returns whether any
  // transfer still has such a deadline pending.
  bool CheckDeadlines() {
    const auto now = std::chrono::steady_clock::now();
    bool pending = false;
    std::vector<std::pair<std::shared_ptr<Transfer>, Error>> expired;
    for (auto& [easy, t] : active_) {
      {
        std::lock_guard lock(t->mu);
        if (t->headers_done) continue;
      }
      curl_off_t pre = 0;
      curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
      if (t->https && pre == 0 && t->tls_timeout.count() > 0) {
        curl_off_t conn = 0;
        curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &conn);
        if (conn > 0 && !t->tls_started) t->tls_started = now;
        pending = true;
        if (t->tls_started && now - *t->tls_started > t->tls_timeout) {
          expired.emplace_back(t, Error("net/http: TLS handshake timeout"));
          continue;
        }
      }
      if (t->header_timeout.count() > 0) {
        pending = true;
        // The wait for the response head starts once the request, its body included, has gone
        // out, for requests with a body as for those without. libcurl stops reading a body of
        // known length after its last byte, so for such a body its bytes sent count; one of
        // unknown length has gone out when its reader has returned its end.
        if (!t->sent_at && pre > 0) {
          const bool sized = t->has_body && t->body_length >= 0;
          curl_off_t up = 0;
          if (sized) curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
          if (!t->has_body || (sized ? up >= t->body_length : t->body_eof)) {
            t->sent_at = now;
          } else if (sized) {
            // A body of known length that stops moving (a peer that no longer reads) is bounded
            // as the wait for the head is. One of unknown length may come from a slow producer:
            // its pace is not judged here.
            if (up != t->up_seen) {
              t->up_seen = up;
              t->up_at = now;
            } else if (now - t->up_at > t->header_timeout) {
              expired.emplace_back(t, Error("net/http: timeout writing request body"));
              continue;
            }
          }
        }
        if (t->sent_at && now - *t->sent_at > t->header_timeout) {
          expired.emplace_back(t, kErrResponseHeaderTimeout);
        }
      }
    }
    for (auto& [t, err] : expired) Detach(t, err);
    return pending;
  }

  // Keeps at most max_idle_per_host_ idle connections per pool key, judged when a transfer ends
  // and its connection goes back to the pool: when that makes one too many, this connection is
  // the surplus. libcurl has no call that closes one pooled connection, so its socket is shut
  // down: the peer sees the connection end at once, and libcurl finds it dead and closes it
  // before it would reuse it. Connections of transfers still running, or still to be made,
  // count as busy, so the estimate of idle ones errs towards keeping them.
  void LimitIdle(Transfer& t) {
    if (max_idle_per_host_ <= 0) return;
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(t.easy, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK) return;
    if (fd == CURL_SOCKET_BAD || !sockets_.contains(fd) || shut_.contains(fd)) return;
    int open = 0;
    for (const auto& [s, key] : sockets_) open += key == t.pool_key && !shut_.contains(s);
    int busy = 0;
    for (const auto& [easy, other] : active_) {
      busy += other.get() != &t && other->pool_key == t.pool_key;
    }
    if (open - busy > max_idle_per_host_) {
      ::shutdown(fd, SHUT_RDWR);
      shut_.insert(fd);
    }
  }

  void Loop() {
    for (;;) {
      std::vector<Cmd> cmds;
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        cmds.swap(cmds_);
      }
      for (Cmd& c : cmds) {
        switch (c.kind) {
          case Kind::kAdd:
            active_[c.t->easy] = c.t;
            curl_multi_add_handle(multi_, c.t->easy);
            break;
          case Kind::kRemove:
          case Kind::kAbort:
            Detach(c.t, Error("transfer aborted"));
            break;
          case Kind::kUnpause:
            if (active_.contains(c.t->easy)) {
              {
                std::lock_guard lock(c.t->mu);
                c.t->paused = false;
                c.t->unpause_posted = false;
              }
              curl_easy_pause(c.t->easy, CURLPAUSE_CONT);
            }
            break;
          case Kind::kCloseIdle:
            close_idle_ = true;
            break;
        }
      }
      if (close_idle_ && active_.empty()) {
        // libcurl has no call that closes only idle connections; with nothing in flight a new
        // multi handle (and so an empty pool) does exactly that.
        std::lock_guard lock(mu_);
        curl_multi_cleanup(multi_);
        multi_ = NewMulti();
        close_idle_ = false;
        // A wake-up sent to the old handle is lost with it: a stop or a command posted meanwhile
        // must be seen now, not after the idle wait.
        if (stop_ || !cmds_.empty()) continue;
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        std::shared_ptr<Transfer> t = it->second;
        const CURLcode code = msg->data.result;
        std::optional<Error> err;
        if (code != CURLE_OK) {
          err = MapError(*t, code);
        } else {
          std::lock_guard lock(t->mu);
          if (!t->headers_done) err = Error("malformed HTTP response");
        }
        LimitIdle(*t);  // while the handle still knows its connection
        curl_multi_remove_handle(multi_, t->easy);
        active_.erase(t->easy);
        Finish(*t, std::move(err));
      }
      const bool deadlines = CheckDeadlines();
      long timeout_ms = -1;
      curl_multi_timeout(multi_, &timeout_ms);
      if (timeout_ms < 0) timeout_ms = active_.empty() ? 60000 : 1000;
      if (deadlines || !wakeable_) timeout_ms = std::min(timeout_ms, 50L);
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(timeout_ms), nullptr);
    }
  }

  const long max_connects_;
  const int max_idle_per_host_;
  std::mutex mu_;  // guards cmds_, stop_ and the multi_ pointer against replacement
  CURLM* multi_;
  std::vector<Cmd> cmds_;
  bool stop_ = false;
  std::map<CURL*, std::shared_ptr<Transfer>> active_;  // (worker)
  bool close_idle_ = false;                            // (worker)
  bool wakeable_ = true;  // (worker) whether curl_multi_wakeup reaches multi_
  std::map<curl_socket_t, std::string> sockets_;  // (worker) open sockets by pool key
  std::set<curl_socket_t> shut_;                  // (worker) surplus idle sockets shut down
  std::jthread thread_;
};

}  // namespace internal

namespace {

using internal::Engine;
using internal::kPauseAbove;
using internal::kResumeBelow;
using internal::Transfer;

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  {
    std::lock_guard lock(t->mu);
    if (line.starts_with("HTTP/")) {
      t->header = Header();
      t->headers_done = false;
      const size_t sp = line.find(' ');
      t->proto = std::string(line.substr(0, sp));
      std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
      const size_t sp2 = rest.find(' ');
      t->status = std::atoi(std::string(rest.substr(0, sp2)).c_str());
      t->reason = sp2 == std::string_view::npos ? "" : std::string(rest.substr(sp2 + 1));
      return len;
    }
    if (t->headers_done) return len;  // trailers
    if (line.empty()) {
      if (t->status >= 200 || t->status == 101) t->headers_done = true;
    } else if (line.front() == ' ' || line.front() == '\t') {
      if (!t->header.Fields().empty()) {
        // Folded continuation of the previous field.
        const auto& last = t->header.Fields().back();
        std::string v = last.second.back() + " ";
        std::string_view cont = line;
        while (!cont.empty() && (cont.front() == ' ' || cont.front() == '\t'))
          cont.remove_prefix(1);
        v += cont;
        std::string key = last.first;
        std::vector<std::string> vals = last.second;
        vals.back() = v;
        t->header.Del(key);
        for (auto& x : vals) t->header.Add(key, x);
      }
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      t->header.Add(line.substr(0, colon), std::string(value));
    }
  }
  if (line.empty()) t->cv.notify_all();
  return len;
}

size_t OnWrite(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const size_t len = size * n;
  {
    std::lock_guard lock(t->mu);
    if (t->buf.size() - t->off > kPauseAbove) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->off > 0 && t->off == t->buf.size()) {
      t->buf.clear();
      t->off = 0;
    } else if (t->off > (64 << 10)) {
      t->buf.erase(0, t->off);
      t->off = 0;
    }
    t->buf.append(data, len);
  }
  t->cv.notify_all();
  return len;
}

size_t OnRead(char* buffer, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const size_t room = size * n;
  if (t->pending_off < t->pending.size()) {
    const size_t k = std::min(room, t->pending.size() - t->pending_off);
    std::memcpy(buffer, t->pending.data() + t->pending_off, k);
    t->pending_off += k;
    return k;
  }
  if (t->body_eof || !t->body) return 0;
  auto r = t->body->Read(std::span<char>(buffer, room));
  if (!r) {
    t->body_err = r.error();
    return CURL_READFUNC_ABORT;
  }
  if (*r == 0) t->body_eof = true;
  return *r;
}

bool ValidToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f) return false;
    if (std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
  }
  return true;
}

bool ValidFieldValue(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < ' ' && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The body of a response: pulls bytes from its transfer.
class CurlBody final : public ReadCloser {
 public:
  CurlBody(std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> t, Context ctx,
           ContextCallback cb, std::chrono::milliseconds timeout, std::chrono::milliseconds stall,
           std::optional<ProgressRule> floor, std::shared_ptr<Download> download)
      : engine_(std::move(engine)),
        t_(std::move(t)),
        ctx_(std::move(ctx)),
        cb_(std::move(cb)),
        stall_(stall),
        floor_(floor),
        download_(std::move(download)) {
    if (timeout.count() > 0) {
      timeout_ = timeout;
      deadline_ = std::chrono::steady_clock::now() + timeout;
    }
  }
  ~CurlBody() override { (void)Close(); }

  Result<size_t> Read(std::span<char> out) override {
    if (closed_) return Fail("http: read on closed response body");
    if (out.empty()) return size_t{0};
    if (failed_) return Fail(*failed_);
    Transfer& t = *t_;
    std::unique_lock lock(t.mu);
    auto ready = [&] { return t.off < t.buf.size() || t.done || t.cancelled; };
    for (;;) {
      // A window of waiting is over: it brought the floor's bytes, or the body has stalled.
      if (floor_ && waited_ >= floor_->Window) {
        if (window_bytes_ < floor_->FloorBytes()) {
          lock.unlock();
          engine_->Post(Engine::Kind::kAbort, t_);
          stalled_ = true;
          failed_ = Error(fmt::format(
              "net/http: response body stalled after {} bytes: fewer than {} bytes in {}", total_,
              floor_->FloorBytes(), FormatDuration(floor_->Window)));
          return Fail(*failed_);
        }
        waited_ = std::chrono::nanoseconds::zero();
        window_bytes_ = 0;
      }
      // The wait for the peer's next bytes ends at the body's deadline, at the end of the floor's
      // window or after the stall bound, whichever comes first; time the reader spends elsewhere
      // is not counted.
      const auto start = std::chrono::steady_clock::now();
      std::optional<std::chrono::steady_clock::time_point> until = deadline_;
      const auto bound = [&](std::chrono::steady_clock::time_point at) {
        if (!until || at < *until) until = at;
      };
      if (floor_) {
        bound(start + (floor_->Window - waited_));
      } else if (stall_.count() > 0) {
        bound(start + stall_);
      }
      if (until) {
        t.cv.wait_until(lock, *until, ready);
      } else {
        t.cv.wait(lock, ready);
      }
      const auto now = std::chrono::steady_clock::now();
      waited_ += now - start;
      if (t.cancelled) return Fail(ctx_.Err().value_or(kCanceled));
      if (ready()) break;
      if (until && now >= *until) {
        if (floor_ && !(deadline_ && now >= *deadline_)) continue;  // judged at the loop's top
        const bool past_deadline = deadline_ && now >= *deadline_;
        lock.unlock();
        engine_->Post(Engine::Kind::kAbort, t_);
        if (past_deadline) {
          failed_ = Error(fmt::format("net/http: response body not complete after {}",
                                      FormatDuration(timeout_)));
        } else {
          failed_ = Error(fmt::format("net/http: response body stalled: no bytes for {}",
                                      FormatDuration(stall_)));
        }
        return Fail(*failed_);
      }
    }
    if (t.off < t.buf.size()) {
      const size_t n = std::min(out.size(), t.buf.size() - t.off);
      std::memcpy(out.data(), t.buf.data() + t.off, n);
      t.off += n;
      total_ += static_cast<int64_t>(n);
      window_bytes_ += static_cast<int64_t>(n);
      if (t.paused && !t.unpause_posted && t.buf.size() - t.off < kResumeBelow) {
        t.unpause_posted = true;
        lock.unlock();
        engine_->Post(Engine::Kind::kUnpause, t_);
      }
      return n;
    }
    if (t.error) {
      failed_ = Error::Typed(TransferCutError{}, t.error->Message(), {*t.error});
      return Fail(*failed_);
    }
    ended_ = true;
    return size_t{0};
  }

  Result<void> Close() override {
    if (closed_) return {};
    closed_ = true;
    cb_.Stop();
    bool done;
    {
      std::lock_guard lock(t_->mu);
      done = t_->done;
    }
    if (!done) engine_->Post(Engine::Kind::kRemove, t_);
    if (download_) {
      // A body read to its end made progress throughout; otherwise the waiting of the window
      // that had not made the floor yet counts against the download's deadline.
      const std::chrono::nanoseconds charged = ended_ ? std::chrono::nanoseconds::zero() : waited_;
      download_->BodyEnded(total_, charged, stalled_, failed_ && !stalled_ ? &*failed_ : nullptr);
    }
    return {};
  }

 private:
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Transfer> t_;
  Context ctx_;
  ContextCallback cb_;
  std::chrono::milliseconds stall_{0};
  std::chrono::milliseconds timeout_{0};
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool closed_ = false;
  // The floor rate (absent: the stall bound instead) and the download told of the body's end.
  std::optional<ProgressRule> floor_;
  std::shared_ptr<Download> download_;
  std::chrono::nanoseconds waited_{0};  // waiting for bytes in the current window
  int64_t window_bytes_ = 0;            // bytes read in the current window
  int64_t total_ = 0;
  bool ended_ = false;  // read to its end
  bool stalled_ = false;
  std::optional<Error> failed_;
};

}  // namespace

Transport::Transport() = default;
Transport::~Transport() = default;

TLSSettings Transport::TLSSettings() const {
  std::lock_guard lock(tls_mu_);
  return tls_;
}

void Transport::SetTLSSettings(zvk::retryhttp::TLSSettings s) {
  std::lock_guard lock(tls_mu_);
  tls_ = std::move(s);
}

std::shared_ptr<internal::Engine> Transport::GetEngine() {
  std::call_once(engine_once_, [this] {
    engine_ = std::make_shared<Engine>(std::max(MaxIdleConns, 1), MaxIdleConnsPerHost);
  });
  return engine_;
}

void Transport::CloseIdleConnections() {
  bool started = false;
  std::call_once(engine_once_, [&] {
    started = true;
    engine_ = std::make_shared<Engine>(std::max(MaxIdleConns, 1), MaxIdleConnsPerHost);
  });
  if (!started && engine_) engine_->Post(Engine::Kind::kCloseIdle, nullptr);
}

Result<ResponsePtr> Transport::RoundTrip(HttpRequest& req) {
  const url::URL& u = req.URL;
  if (u.Scheme != "http" && u.Scheme != "https") {
    return Fail(Errorf("unsupported protocol scheme {}", Quote(u.Scheme)));
  }
  if (u.Host.empty()) return Fail("http: no Host in request URL");
  if (!ValidToken(req.Method))
    return Fail(Errorf("net/http: invalid method {}", Quote(req.Method)));
  for (const auto& [k, vals] : req.Header.Fields()) {
    if (!ValidToken(k)) return Fail(Errorf("net/http: invalid header field name {}", Quote(k)));
    for (const auto& v : vals) {
      if (!ValidFieldValue(v)) {
        return Fail(Errorf("net/http: invalid header field value for {}", Quote(k)));
      }
    }
  }
  if (auto err = req.Ctx.Err()) return Fail(*err);

  std::optional<url::URL> proxy;
  if (Proxy) {
    auto p = Proxy(req);
    if (!p) return Fail(p.error());
    proxy = *p;
  }

  auto engine = GetEngine();
  auto t = std::make_shared<Transfer>();
  t->easy = curl_easy_init();
  if (t->easy == nullptr) return Fail("net/http: cannot create transfer");
  CURL* e = t->easy;
  t->tls = TLSSettings();
  t->url_text = u.String();
  t->https = u.Scheme == "https";
  t->host_port = u.Host;
  if (u.Port().empty()) t->host_port += t->https ? ":443" : ":80";
  std::string extra_host;  // a Host header the request must keep when the URL's host changes
  if (t->https && !t->tls.ServerName.empty() && t->tls.UnixSocketPath.empty()) {
    // libcurl sends the URL's host name as the TLS server name and verifies against it, so the
    // URL names the server name and connect-to sends the connection to the real host.
    url::URL named = u;
    const std::string port = u.Port().empty() ? "443" : u.Port();
    named.Host = (t->tls.ServerName.find(':') != std::string::npos ? "[" + t->tls.ServerName + "]"
                                                                   : t->tls.ServerName) +
                 ":" + port;
    t->url_text = named.String();
    std::string target = u.Hostname();
    if (target.find(':') != std::string::npos) target = "[" + target + "]";
    const std::string line = t->tls.ServerName + ":" + port + ":" + target + ":" + port;
    t->connect_to = curl_slist_append(nullptr, line.c_str());
    if (!req.Header.Has("Host")) extra_host = u.Host;
  }
  const std::shared_ptr<Download>& download = req.Progress;
  t->header_timeout = req.ResponseHeaderTimeout.value_or(
      download ? std::chrono::milliseconds(download->Rule().Head) : ResponseHeaderTimeout);
  t->tls_timeout = TLSHandshakeTimeout;
  t->engine = engine.get();

  // A body of unknown length is probed: an empty one is sent as no body at all.
  int64_t length = req.ContentLength;
  if (req.Body) {
    t->body = std::move(req.Body);
    t->has_body = true;
    if (length <= 0) {
      t->pending.resize(32 * 1024);
      auto n = t->body->Read(t->pending);
      if (!n) return Fail(n.error());
      t->pending.resize(*n);
      if (*n == 0) {
        t->has_body = false;
        t->body.reset();
        length = 0;
      } else {
        length = -1;
      }
    }
  }

  t->body_length = t->has_body ? length : 0;

  curl_easy_setopt(e, CURLOPT_URL, t->url_text.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  const bool body_method = req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH";
  if (req.Method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (t->has_body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
  } else if (body_method) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(internal::kReceiveBuffer));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  if (!extra_host.empty()) {
    t->headers = curl_slist_append(t->headers, ("Host: " + extra_host).c_str());
  }
  for (const auto& [k, vals] : req.Header.Fields()) {
    for (const auto& v : vals) {
      // libcurl sends a field with an empty value only in the "Name;" form.
      const std::string line = v.empty() ? k + ";" : k + ": " + v;
      t->headers = curl_slist_append(t->headers, line.c_str());
    }
  }
  // No fields of libcurl's own that the caller did not ask for.
  for (const char* k : {"Expect", "Accept", "Content-Type"}) {
    if (!req.Header.Has(k))
      t->headers = curl_slist_append(t->headers, (std::string(k) + ":").c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

  if (DisableKeepAlives) {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(DialTimeout.count()));
  if (KeepAlive.count() > 0) {
    const long secs = std::max<long>(1, static_cast<long>(KeepAlive.count() / 1000));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
  }
  curl_easy_setopt(e, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, DualStack ? 300L : 0L);
  if (!DualStack) curl_easy_setopt(e, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  if (IdleConnTimeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                     std::max<long>(1, static_cast<long>(IdleConnTimeout.count() / 1000)));
  }
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS,
                   static_cast<long>(ExpectContinueTimeout.count()));
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   ForceAttemptHTTP2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  const bool insecure = InsecureSkipVerify || t->tls.InsecureSkipVerify;
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, insecure ? 0L : 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, insecure ? 0L : 2L);
  const zvk::retryhttp::TLSSettings& tls = t->tls;
  if (!tls.CABytes.empty()) {
    curl_blob blob{const_cast<char*>(tls.CABytes.data()), tls.CABytes.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    // Only these roots: no default bundle file or directory besides them.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  } else if (!tls.CAFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, tls.CAFile.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  } else if (!tls.CAPath.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, tls.CAPath.c_str());
  } else if (!CAFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, CAFile.c_str());
  } else {
    // No roots of its own: the operator's roots named by the standard OpenSSL variables replace
    // the system's bundle file or directory, as for every other TLS client of the agent.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
      curl_easy_setopt(e, CURLOPT_CAINFO, file);
    }
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
      curl_easy_setopt(e, CURLOPT_CAPATH, dir);
    }
  }
  if (!tls.ClientCertPEM.empty() && !tls.ClientKeyPEM.empty()) {
    curl_blob cert{const_cast<char*>(tls.ClientCertPEM.data()), tls.ClientCertPEM.size(),
                   CURL_BLOB_NOCOPY};
    curl_blob key{const_cast<char*>(tls.ClientKeyPEM.data()), tls.ClientKeyPEM.size(),
                  CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (t->connect_to != nullptr) curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connect_to);
  if (!tls.UnixSocketPath.empty()) {
    curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, tls.UnixSocketPath.c_str());
  }
  // The proxy is always chosen here: an empty text turns libcurl's own environment lookup off.
  const std::string proxy_text = proxy ? proxy->String() : std::string();
  curl_easy_setopt(e, CURLOPT_PROXY, proxy_text.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  t->pool_key = t->host_port + " " + proxy_text + " " + tls.UnixSocketPath;
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Engine::OpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Engine::CloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, engine.get());

  Context ctx = req.Ctx;
  Engine* eng = engine.get();
  ContextCallback cb = AfterFunc(ctx, [eng, t] {
    {
      std::lock_guard lock(t->mu);
      t->cancelled = true;
    }
    t->cv.notify_all();
    eng->Post(Engine::Kind::kAbort, t);
  });
  engine->Post(Engine::Kind::kAdd, t);

  std::unique_lock lock(t->mu);
  t->cv.wait(lock, [&] { return t->headers_done || t->done || t->cancelled; });
  if (t->cancelled) {
    lock.unlock();
    cb.Stop();
    engine->Post(Engine::Kind::kRemove, t);
    return Fail(ctx.Err().value_or(kCanceled));
  }
  if (!t->headers_done) {
    Error err = t->error.value_or(Error("malformed HTTP response"));
    lock.unlock();
    cb.Stop();
    if (download) download->Attempted(err);
    return Fail(err);
  }
  auto resp = std::make_unique<HttpResponse>();
  resp->StatusCode = t->status;
  resp->Status =
      t->reason.empty() ? std::to_string(t->status) : std::to_string(t->status) + " " + t->reason;
  resp->Proto = t->proto;
  resp->Header = t->header;
  lock.unlock();
  if (auto cl = resp->Header.Get("Content-Length"); !cl.empty()) {
    char* end = nullptr;
    const long long v = std::strtoll(cl.c_str(), &end, 10);
    if (end != nullptr && *end == '\0' && v >= 0) resp->ContentLength = v;
  }
  if (req.Method == "HEAD" || resp->StatusCode == 204 || resp->StatusCode == 304) {
    if (req.Method != "HEAD") resp->ContentLength = 0;
  }
  std::optional<ProgressRule> floor = BodyProgress;
  if (download) {
    floor = download->Rule();
    download->Answered(resp->StatusCode, resp->Status);
  }
  resp->Body = std::make_unique<CurlBody>(engine, t, ctx, std::move(cb), ResponseBodyTimeout,
                                          req.ResponseStallTimeout.value_or(ResponseStallTimeout),
                                          floor, download);
  return resp;
}

}  // namespace zvk::retryhttp
