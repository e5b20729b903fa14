#include "lib/httpserver/httpserver.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "lib/base/unnamed_file.h"
#include "lib/mvlog/logger.h"

namespace zvk::httpserver {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

bool SameFieldName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The transfer codings of every Transfer-Encoding field, in order.
std::vector<std::string_view> TransferCodings(const std::vector<Field>& fields) {
  std::vector<std::string_view> out;
  for (const Field& f : fields) {
    if (!SameFieldName(f.Name, "Transfer-Encoding")) continue;
    std::string_view v = f.Value;
    while (true) {
      const size_t comma = v.find(',');
      std::string_view item = TrimSpace(v.substr(0, comma));
      if (!item.empty()) out.push_back(item);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool SafeFieldText(std::string_view s) {
  return s.find_first_of("\r\n") == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

// The head of an answer. `keep` keeps the connection open after it; `chunked` is set when a
// streamed body of unknown length follows in chunks.
std::string SerializeHead(const Response& r, bool keep, bool& chunked) {
  const auto known = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(r.Status)));
  std::string reason(known.data(), known.size());
  if (reason.empty() || reason.front() == '<') reason = "Unknown";
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.Status, reason);
  for (const Field& f : r.Headers) {
    if (SameFieldName(f.Name, "Content-Length") || SameFieldName(f.Name, "Transfer-Encoding") ||
        SameFieldName(f.Name, "Connection") || f.Name.empty() || !SafeFieldText(f.Name) ||
        !SafeFieldText(f.Value)) {
      continue;
    }
    out += f.Name;
    out += ": ";
    out += f.Value;
    out += "\r\n";
  }
  chunked = false;
  const bool bodyless = r.Status / 100 == 1 || r.Status == 204 || r.Status == 304;
  if (!bodyless) {
    if (!r.Stream) {
      out += fmt::format("Content-Length: {}\r\n", r.Body.size());
    } else if (r.StreamLength) {
      out += fmt::format("Content-Length: {}\r\n", *r.StreamLength);
    } else {
      out += "Transfer-Encoding: chunked\r\n";
      chunked = true;
    }
  }
  if (!keep) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

Response PlainAnswer(int status) {
  Response r;
  r.Status = status;
  return r;
}

// Logs a fault the server caught at one of its boundaries, once per fault.
void LogFault(std::string_view where, std::string_view what) {
  mvlog::Default()->Error(fmt::format("http server: {} failed; its connection is closed", where),
                          "err", std::string(what));
}

// Runs `f`; an exception it throws is logged and handed to `on_fault` instead of going further.
template <class F, class G>
void Guarded(std::string_view where, F&& f, G&& on_fault) {
  try {
    f();
    return;
  } catch (const std::exception& e) {
    LogFault(where, e.what());
  } catch (...) {
    LogFault(where, "unknown exception");
  }
  on_fault();
}

// A small pool of tasks that run handlers.
class WorkerPool {
 public:
  explicit WorkerPool(size_t n) {
    for (size_t i = 0; i < std::max<size_t>(n, 1); ++i) {
      threads_.emplace_back([this] { Run(); });
    }
  }
  ~WorkerPool() { Stop(); }
  void Post(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    cv_.notify_one();
  }
  // Drops the jobs that have not started and waits for those that run.
  void Stop() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      dropped.swap(jobs_);
      cv_.notify_all();
    }
    threads_.clear();
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Jobs guard themselves; this is the worker's last boundary.
      Guarded("a worker", job, [] {});
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

// The disk that request bodies may take, shared by every connection of one server: at most
// `limit` bytes promised to spooled bodies at once, and never so much that the spool directory's
// file system would keep less than `reserve` bytes free. Bytes are promised before they arrive
// (a declared length at once, a chunked body as it grows), so a body is refused before it takes
// the disk from another.
class SpoolBudget {
 public:
  SpoolBudget(uint64_t limit, uint64_t reserve, std::string dir)
      : limit_(limit), reserve_(reserve), dir_(std::move(dir)) {}

  // Promises `n` more bytes: 0 when they may be kept; otherwise the status that refuses them,
  // 507 when they can never fit (more than the whole budget, or than the disk holds beyond its
  // reserve), 503 while other bodies hold the budget.
  int Take(uint64_t n) {
    std::lock_guard lock(mu_);
    if (n > limit_) return 507;
    if (promised_ + n > limit_) return 503;
    struct statvfs fs {};
    if (::statvfs(dir_.c_str(), &fs) == 0) {
      const uint64_t free_bytes = uint64_t{fs.f_bavail} * fs.f_frsize;
      const uint64_t unwritten = promised_ - written_;
      if (free_bytes < reserve_ || free_bytes - reserve_ < unwritten + n) {
        return unwritten > 0 ? 503 : 507;
      }
    }
    promised_ += n;
    return 0;
  }
  // Bytes of a promise have been written.
  void Wrote(uint64_t n) {
    std::lock_guard lock(mu_);
    written_ += n;
  }
  // A body is gone: `promised` bytes of which `written` were written are free again.
  void Give(uint64_t promised, uint64_t written) {
    std::lock_guard lock(mu_);
    promised_ -= std::min(promised, promised_);
    written_ -= std::min(written, written_);
  }
  uint64_t Written() const {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  mutable std::mutex mu_;
  const uint64_t limit_;
  const uint64_t reserve_;
  const std::string dir_;
  uint64_t promised_ = 0;
  uint64_t written_ = 0;
};

// The payload of the error that keeping a body gives when the spool budget refuses it.
struct SpoolFull {
  int status;
};

// A request body as the I/O thread receives it: the first `memory` bytes in memory, the rest in
// an unnamed file in the spool directory. It is filled whole (or up to the admitted limit) before
// the handler runs, so that reading it never waits for the client; the hand-over to the worker
// orders the two.
class SpooledBody final : public BodySource {
 public:
  SpooledBody(size_t memory, std::string dir, std::shared_ptr<SpoolBudget> budget)
      : memory_(memory), dir_(std::move(dir)), budget_(std::move(budget)) {}
  ~SpooledBody() override {
    if (fd_ >= 0) ::close(fd_);
    budget_->Give(promised_, in_file_);
  }

  // I/O thread: promises `n` bytes beyond the memory window at once (a declared length); 0, or
  // the status that refuses them.
  int Promise(uint64_t n) {
    const int status = budget_->Take(n);
    if (status == 0) promised_ += n;
    return status;
  }
  SpooledBody(const SpooledBody&) = delete;
  SpooledBody& operator=(const SpooledBody&) = delete;

  // I/O thread: keeps `bytes` after those kept so far.
  Result<void> Append(std::string_view bytes) {
    const size_t to_memory = std::min(bytes.size(), memory_ - std::min(memory_, mem_.size()));
    mem_.append(bytes.substr(0, to_memory));
    bytes.remove_prefix(to_memory);
    if (bytes.empty()) return {};
    if (in_file_ + bytes.size() > promised_) {
      // A body of no declared length grows its promise a step at a time.
      const uint64_t needed = in_file_ + bytes.size() - promised_;
      int status = Promise(std::max<uint64_t>(needed, uint64_t{memory_} * 16));
      if (status != 0) status = Promise(needed);
      if (status != 0) {
        return zvk::Fail(Error::Typed(SpoolFull{status}, "no room to keep the request body"));
      }
    }
    if (fd_ < 0) {
      auto fd = UnnamedFile(dir_, ".request-body-");
      if (!fd) return Fail(fd.error());
      fd_ = *fd;
    }
    while (!bytes.empty()) {
      const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(in_file_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        return Fail(fmt::format("cannot keep a request body: {}", std::strerror(errno)));
      }
      in_file_ += static_cast<uint64_t>(n);
      budget_->Wrote(static_cast<uint64_t>(n));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  // I/O thread: the body has arrived whole.
  void MarkComplete() { complete_ = true; }
  // I/O thread: the body is not received further; reads fail with `err` after what was kept.
  void MarkFailed(Error err) { err_ = std::move(err); }

  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    if (pos_ < mem_.size()) {
      const size_t n = std::min<size_t>(buf.size(), mem_.size() - pos_);
      std::memcpy(buf.data(), mem_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    const uint64_t file_pos = pos_ - mem_.size();
    if (file_pos < in_file_) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), in_file_ - file_pos));
      for (;;) {
        const ssize_t n = ::pread(fd_, buf.data(), want, static_cast<off_t>(file_pos));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Fail(fmt::format("request body unreadable: {}", std::strerror(errno)));
        pos_ += static_cast<uint64_t>(n);
        return static_cast<size_t>(n);
      }
    }
    if (err_) return zvk::Fail(*err_);
    return size_t{0};
  }
  bool Complete() const override { return complete_ && !err_; }

 private:
  const size_t memory_;
  const std::string dir_;
  const std::shared_ptr<SpoolBudget> budget_;
  uint64_t promised_ = 0;  // bytes of the budget this body holds
  std::string mem_;
  int fd_ = -1;
  uint64_t in_file_ = 0;
  uint64_t pos_ = 0;  // the reader's position over memory, then file
  bool complete_ = false;
  std::optional<Error> err_;
};

class Conn;

// The parser of a request: Beast's, except that a field (trailer fields included) whose name or
// value its field storage cannot hold fails the parse with header_limit, answered 431, instead
// of throwing out of the read.
class RequestParser final : public http::request_parser<http::buffer_body> {
 public:
  // The longest field name or value the storage holds (its offsets are 16 bits, two of them
  // taken by the separator).
  static constexpr size_t kFieldTextLimit = std::numeric_limits<std::uint16_t>::max() - 2;

 private:
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    if (name_string.size() > kFieldTextLimit || value.size() > kFieldTextLimit) {
      ec = http::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }
};

// The connection's read buffer. While a head is read it counts the bytes the parser has taken
// (it takes the request line before the fields end): once those and the buffered ones reach the
// limit, no more is read and the read fails with buffer_overflow, so the whole head is bounded,
// request line included.
class HeadBoundBuffer {
 public:
  using const_buffers_type = beast::flat_buffer::const_buffers_type;
  using mutable_buffers_type = beast::flat_buffer::mutable_buffers_type;

  explicit HeadBoundBuffer(size_t window) : inner_(window) {}

  void BoundHead(size_t limit) {
    limit_ = limit;
    taken_ = 0;
  }
  void Unbound() { limit_ = std::numeric_limits<size_t>::max(); }

  size_t size() const { return inner_.size(); }
  size_t max_size() const {
    if (limit_ == std::numeric_limits<size_t>::max()) return inner_.max_size();
    const size_t left = taken_ < limit_ ? limit_ - taken_ : 0;
    return std::max(inner_.size(), std::min(left, inner_.max_size()));
  }
  size_t capacity() const { return inner_.capacity(); }
  const_buffers_type data() const { return inner_.data(); }
  mutable_buffers_type prepare(size_t n) { return inner_.prepare(n); }
  void commit(size_t n) { inner_.commit(n); }
  void consume(size_t n) {
    taken_ += std::min(n, inner_.size());
    inner_.consume(n);
  }

 private:
  beast::flat_buffer inner_;
  size_t limit_ = std::numeric_limits<size_t>::max();
  size_t taken_ = 0;
};

}  // namespace

struct Server::Impl {
  Options opts;
  net::io_context io;
  tcp::acceptor acceptor{io};
  net::steady_timer accept_pause{io};
  int port = 0;
  // I/O thread only: the open connections by the order they were accepted in.
  std::map<uint64_t, std::shared_ptr<Conn>> conns;
  uint64_t next_id = 0;
  std::atomic<size_t> open{0};
  std::atomic<bool> stopping{false};
  std::unique_ptr<WorkerPool> pool;
  // Where bodies past the memory window wait, and the disk they may take there.
  std::string spool_dir;
  std::shared_ptr<SpoolBudget> budget;
  std::jthread io_thread;

  void Accept();
  // I/O thread: serves an accepted (or adopted) socket, or closes it when every connection is
  // busy in a handler.
  void Take(tcp::socket sock);
  bool MakeRoom();
};

namespace {

// The connection's socket as Beast's reads see it: every completion of a read runs inside the
// connection's guard, so that an exception thrown while the parser takes the bytes (or in the
// connection's own code that the read then calls) ends this connection and nothing else. Each
// read that brings bytes counts as the client's progress.
class GuardedStream {
 public:
  using executor_type = tcp::socket::executor_type;
  GuardedStream(tcp::socket& sock, Conn& conn) : sock_(sock), conn_(conn) {}
  executor_type get_executor() { return sock_.get_executor(); }
  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler);

 private:
  tcp::socket& sock_;
  Conn& conn_;
};

// One connection; its state belongs to the I/O thread, except the request and its body while a
// handler runs on a worker.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::Impl& srv, uint64_t id, tcp::socket sock)
      : srv_(srv),
        id_(id),
        sock_(std::move(sock)),
        stream_(sock_, *this),
        timer_(srv.io),
        write_timer_(srv.io),
        buf_(std::max<size_t>(srv.opts.HeadLimit, size_t{64} << 10)) {}

  void Start() {
    boost::system::error_code ignored;
    sock_.set_option(tcp::no_delay(true), ignored);
    ReadHead();
  }

  // Whether the connection waits for its client (to send a head or a body, to take an answer,
  // or to end) rather than for its handler, and when its client last made progress (sent or
  // took a byte), or the wait began. A connection whose answer is being refilled counts as
  // waiting: its client has just taken what there was, so it is the last to give way.
  bool Waiting() const { return !dispatched_; }
  Clock::time_point Since() const { return since_; }

  // I/O thread: the client has sent or taken bytes.
  void Progress() { since_ = Clock::now(); }

  // I/O thread: runs `f`; an exception it throws is logged once and ends this connection.
  template <class F>
  void Guard(F&& f) {
    Guarded("serving a connection", std::forward<F>(f), [this] { Close(); });
  }

  // I/O thread: ends the connection with a reset, dropping what waits to be sent, so that a
  // client that does not read learns of the end at once and the system keeps nothing for it.
  void Abort() {
    if (closed_) return;
    boost::system::error_code ignored;
    sock_.set_option(net::socket_base::linger(true, 0), ignored);
    sock_.close(ignored);
    Close();
  }

  // I/O thread: ends the connection at once.
  void Close() {
    if (closed_) return;
    closed_ = true;
    ++timer_gen_;
    ++write_gen_;
    boost::system::error_code ignored;
    timer_.cancel();
    write_timer_.cancel();
    sock_.shutdown(tcp::socket::shutdown_both, ignored);
    sock_.close(ignored);
    // A body kept in a file goes with the connection (a handler that runs holds its own).
    request_.reset();
    body_.reset();
    Settle(std::exchange(answer_, nullptr));
    auto keep = shared_from_this();
    srv_.conns.erase(id_);
    srv_.open = srv_.conns.size();
  }

 private:
  // Arms the phase timer: `on_expiry` runs unless the timer is re-armed or disarmed first.
  void Arm(std::chrono::milliseconds d, std::function<void()> on_expiry) {
    const uint64_t gen = ++timer_gen_;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), gen, f = std::move(on_expiry)](
                          const boost::system::error_code& ec) {
      if (ec || gen != self->timer_gen_ || self->closed_) return;
      self->Guard(f);
    });
  }
  void Disarm() {
    ++timer_gen_;
    timer_.cancel();
  }

  void ReadHead() {
    if (closed_) return;
    dispatched_ = false;
    lingering_ = false;
    since_ = Clock::now();
    request_.reset();
    body_.reset();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(srv_.opts.HeadLimit, std::numeric_limits<std::uint32_t>::max())));
    // Routes apply their own limits; the parser takes any length (no limit as "none" would
    // compare below every length in this version).
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    buf_.BoundHead(srv_.opts.HeadLimit);
    Arm(srv_.opts.HeadDeadline, [this] { Close(); });
    http::async_read_header(stream_, buf_, *parser_,
                            [self = shared_from_this()](const boost::system::error_code& ec,
                                                        size_t) { self->OnHead(ec); });
  }

  // Whether a read failed on a limit of the head (or of a trailer section): answered 431.
  static bool TooLarge(const boost::system::error_code& ec) {
    return ec == http::error::header_limit || ec == http::error::buffer_overflow;
  }

  void OnHead(const boost::system::error_code& ec) {
    if (closed_) return;
    Disarm();
    buf_.Unbound();
    if (ec) {
      if (TooLarge(ec)) return Refuse(431);
      const bool parse_error =
          ec.category() == http::make_error_code(http::error::header_limit).category();
      if (!parse_error || ec == http::error::end_of_stream || ec == http::error::partial_message) {
        return Close();
      }
      return Refuse(400);  // a malformed head, Content-Length or Transfer-Encoding
    }
    auto& msg = parser_->get();
    std::vector<Field> fields;
    for (const auto& f : msg) {
      if (fields.size() >= srv_.opts.MaxFields) return Refuse(431);
      fields.push_back(Field{std::string(f.name_string()), std::string(f.value())});
    }
    // Only a plain path is routed or sent on: an absolute, authority or asterisk form, or a path
    // that a later hop would read differently, never reaches a handler.
    if (!OriginFormTarget(std::string_view(msg.target().data(), msg.target().size()))) {
      return Refuse(400);
    }
    size_t te_fields = 0;
    bool te_empty = false;
    for (const Field& f : fields) {
      if (!SameFieldName(f.Name, "Transfer-Encoding")) continue;
      ++te_fields;
      if (TransferCodings({f}).empty()) te_empty = true;
    }
    const auto codings = TransferCodings(fields);
    const bool has_length = std::any_of(fields.begin(), fields.end(), [](const Field& f) {
      return SameFieldName(f.Name, "Content-Length");
    });
    // A body framed two ways, or by a field that a next hop could read another way (empty or
    // given twice), is refused (RFC 9112 6.3).
    if ((te_fields > 0 && has_length) || te_fields > 1 || te_empty) return Refuse(400);
    if (!codings.empty() && !(codings.size() == 1 && SameFieldName(codings[0], "chunked"))) {
      return Refuse(501);
    }
    const bool chunked = parser_->chunked();
    std::optional<uint64_t> length;
    if (!chunked && parser_->content_length()) length = *parser_->content_length();
    keep_alive_ = parser_->keep_alive() && msg.version() >= 11;
    std::string expect;
    for (const Field& f : fields) {
      if (SameFieldName(f.Name, "Expect")) expect = f.Value;
    }
    body_ = std::make_shared<SpooledBody>(srv_.opts.BodyWindow, srv_.spool_dir, srv_.budget);
    request_ = std::make_shared<Request>(std::string(msg.method_string()),
                                         std::string(msg.target()), static_cast<int>(msg.version()),
                                         std::move(fields), length, chunked, body_);
    if (srv_.opts.Admit) {
      Admission verdict = srv_.opts.Admit(*request_);
      if (verdict.Refusal) {
        return AnswerAsync(std::move(*verdict.Refusal), keep_alive_ && !request_->HasBody());
      }
      if (verdict.BodyLimit) {
        body_limit_ = *verdict.BodyLimit;
        parser_->body_limit(*verdict.BodyLimit);
      }
    }
    if (!request_->HasBody()) {
      body_->MarkComplete();
      return Dispatch();
    }
    // A declared body takes its room in the spool budget before any of it is read.
    if (length && *length > srv_.opts.BodyWindow) {
      if (const int status = body_->Promise(*length - srv_.opts.BodyWindow); status != 0) {
        return AnswerAsync(PlainAnswer(status), false);
      }
    }
    if (msg.version() >= 11 && SameFieldName(TrimSpace(expect), "100-continue")) {
      // The body will be read: the client may send it now.
      auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      ArmWrite();
      net::async_write(
          sock_, net::buffer(*cont),
          [self = shared_from_this(), cont](const boost::system::error_code& wec, size_t) {
            self->Guard([&] {
              self->DisarmWrite();
              if (wec) return self->Close();
              self->ReadBodyWindow();
            });
          });
      return;
    }
    ReadBodyWindow();
  }

  // I/O thread: receives the body's next window; the whole window must arrive within the stall
  // deadline.
  void ReadBodyWindow() {
    if (closed_ || !body_ || lingering_ || body_reading_) return;
    window_got_ = 0;
    Arm(srv_.opts.BodyStall, [this] { Close(); });
    ReadBodyMore();
  }

  void ReadBodyMore() {
    scratch_.resize(std::max<size_t>(srv_.opts.BodyWindow, 1));
    auto& b = parser_->get().body();
    b.data = scratch_.data();
    b.size = scratch_.size();
    b.more = true;
    body_reading_ = true;
    http::async_read_some(stream_, buf_, *parser_,
                          [self = shared_from_this()](boost::system::error_code ec, size_t) {
                            self->OnBodyRead(ec);
                          });
  }

  void OnBodyRead(boost::system::error_code ec) {
    body_reading_ = false;
    if (closed_) return;
    if (lingering_) return Drain();  // the answer has gone out: the rest is dropped
    if (ec == http::error::need_buffer) ec = {};
    const size_t got = scratch_.size() - parser_->get().body().size;
    if (got > 0) {
      if (auto kept = body_->Append(std::string_view(scratch_.data(), got)); !kept) {
        Disarm();
        if (const auto* full = kept.error().As<SpoolFull>()) return Refuse(full->status);
        LogFault("keeping a request body", kept.error().Message());
        return Refuse(500);
      }
      window_got_ += got;
    }
    if (ec == http::error::body_limit) {
      // What came within the limit is handed on; the read past it fails.
      Disarm();
      body_->MarkFailed(
          Error::Typed(BodyTooLarge{body_limit_},
                       fmt::format("request body is larger than {} bytes", body_limit_)));
      return Dispatch();
    }
    if (TooLarge(ec)) return Refuse(431);  // a trailer field or section too large
    if (ec) {
      // Cut short, or malformed: the handler never runs, so nothing of it goes anywhere.
      Disarm();
      return Refuse(400);
    }
    if (parser_->is_done()) {
      Disarm();
      scratch_ = {};
      body_->MarkComplete();
      return Dispatch();
    }
    if (window_got_ >= srv_.opts.BodyWindow) return ReadBodyWindow();
    ReadBodyMore();
  }

  // The worker gets the request (and its body) of its own, so that a close on the I/O thread may
  // let go of them at once.
  void Dispatch() {
    dispatched_ = true;
    srv_.pool->Post([self = shared_from_this(), req = request_] { self->RunHandler(*req); });
  }

  // Worker: runs the handler and hands its answer to the connection, which writes it without a
  // worker; an exception from the handler ends the connection.
  void RunHandler(Request& req) {
    Guarded(
        "a request handler", [&] { ServeRequest(req); }, [this] { PostClose(); });
  }

  void ServeRequest(Request& req) {
    auto res = std::make_shared<Response>();
    srv_.opts.OnRequest(req, *res);
    const bool keep = keep_alive_ && req.BodyComplete() && !srv_.stopping;
    const bool head_only = req.Method() == "HEAD";
    net::post(srv_.io, [self = shared_from_this(), res, keep, head_only] {
      self->Guard([&] { self->StartAnswer(std::move(*res), keep, head_only); });
    });
  }

  void PostClose() {
    net::post(srv_.io, [self = shared_from_this()] { self->Close(); });
  }

  // An answer on its way to the client: what refills its body, and what runs once it has gone.
  struct Outgoing {
    std::function<Result<size_t>(std::span<char>)> stream;
    std::optional<uint64_t> length;  // of a streamed body
    bool chunked = false;
    uint64_t pulled = 0;  // bytes the stream has handed out
    std::function<void()> after_sent;
    bool keep = false;
  };

  // I/O thread: the answer's completion runs, and its stream (which may hold a transfer from an
  // upstream whose end can wait) is let go of on a worker.
  void Settle(std::shared_ptr<Outgoing> a) {
    if (!a) return;
    if (auto f = std::exchange(a->after_sent, nullptr)) {
      Guarded("an answer's completion", f, [] {});
    }
    if (a->stream) srv_.pool->Post([a = std::move(a)] {});
  }

  // I/O thread: writes `res`, then goes on as `keep` says. A streamed body is pulled on a worker
  // a piece at a time into a bounded buffer, and only while the client takes what is there: a
  // client that reads slowly holds its connection, never a worker.
  void StartAnswer(Response res, bool keep, bool head_only) {
    auto a = std::make_shared<Outgoing>();
    a->after_sent = std::move(res.AfterSent);
    a->keep = keep;
    bool chunked = false;
    std::string head = SerializeHead(res, keep, chunked);
    a->stream = std::move(res.Stream);
    if (closed_) return Settle(std::move(a));
    dispatched_ = false;
    since_ = Clock::now();
    out_ = std::move(head);
    more_.clear();
    stream_end_ = true;
    const bool bodyless = res.Status / 100 == 1 || res.Status == 204 || res.Status == 304;
    if (!head_only && !bodyless) {
      if (a->stream) {
        a->length = res.StreamLength;
        a->chunked = chunked;
        stream_end_ = false;
      } else {
        out_ += res.Body;
      }
    }
    answer_ = std::move(a);
    Pump();
  }

  size_t Pending() const { return out_.size() + more_.size(); }

  // I/O thread: moves the answer on: writes what waits, refills the buffer, or completes.
  void Pump() {
    if (closed_ || !answer_) return;
    if (!writing_ && !more_.empty()) {
      out_ += more_;
      more_.clear();
    }
    // Refilled once half the buffer has gone, so that the pieces pulled stay large.
    const size_t bound = std::max<size_t>(srv_.opts.AnswerBuffer, 2);
    if (!stream_end_ && !refilling_ && Pending() <= bound / 2) Refill(bound - Pending());
    if (writing_) return;
    if (!out_.empty()) return WriteSome();
    if (stream_end_ && !refilling_) {
      auto a = std::move(answer_);
      const bool keep = a->keep;
      Settle(std::move(a));
      Finish(keep);
    }
  }

  // I/O thread: writes what waits; each write that the client takes is its progress, and a
  // write that takes nothing within the write deadline ends the connection.
  void WriteSome() {
    writing_ = true;
    ArmWrite();
    sock_.async_write_some(
        net::buffer(out_.data(), out_.size()),
        [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
          self->Guard([&] {
            self->writing_ = false;
            self->DisarmWrite();
            if (self->closed_) return;
            if (ec) return self->Close();
            if (n > 0) {
              self->Progress();
              self->out_.erase(0, n);
            }
            self->Pump();
          });
        });
  }

  // I/O thread: pulls at most `room` more bytes of the streamed body on a worker.
  void Refill(size_t room) {
    refilling_ = true;
    const size_t want = std::min(room, size_t{64} << 10);
    srv_.pool->Post([self = shared_from_this(), a = answer_, want] {
      std::string buf(want, '\0');
      Result<size_t> n = size_t{0};
      Guarded(
          "an answer's stream", [&] { n = a->stream(std::span<char>(buf.data(), buf.size())); },
          [&] { n = Fail("the answer's stream failed"); });
      net::post(self->srv_.io, [self, buf = std::move(buf), n = std::move(n)]() mutable {
        self->Guard([&] { self->OnRefill(buf, std::move(n)); });
      });
    });
  }

  // I/O thread: a piece of the streamed body has come (0: its end). A stream that fails, or
  // hands out more or less than the length it declared, cannot be completed: the connection
  // ends instead.
  void OnRefill(const std::string& buf, Result<size_t> n) {
    refilling_ = false;
    if (closed_ || !answer_) return;
    Outgoing& a = *answer_;
    if (!n) return Close();
    if (*n == 0) {
      if (a.length && a.pulled != *a.length) return Close();
      if (a.chunked) more_ += "0\r\n\r\n";
      stream_end_ = true;
      return Pump();
    }
    const size_t got = std::min(*n, buf.size());
    a.pulled += got;
    if (a.length && a.pulled > *a.length) return Close();
    if (a.chunked) more_ += fmt::format("{:x}\r\n", got);
    more_.append(buf.data(), got);
    if (a.chunked) more_ += "\r\n";
    Pump();
  }

  void ArmWrite() {
    const uint64_t gen = ++write_gen_;
    write_timer_.expires_after(srv_.opts.WriteDeadline);
    write_timer_.async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
      if (ec || gen != self->write_gen_) return;
      self->Abort();
    });
  }
  void DisarmWrite() {
    ++write_gen_;
    write_timer_.cancel();
  }

  // I/O thread: answers without a handler (a refusal), then goes on as `keep` says.
  void AnswerAsync(Response res, bool keep) {
    StartAnswer(std::move(res), keep, request_ != nullptr && request_->Method() == "HEAD");
  }

  void Refuse(int status) { AnswerAsync(PlainAnswer(status), false); }

  // I/O thread: after an answer, waits for the next request or ends the connection. A client
  // may still be sending a body nobody read: the server stops sending, reads and drops what
  // comes for a short while, then closes, so that the answer is not lost to a reset.
  void Finish(bool keep) {
    if (closed_) return;
    if (keep && !srv_.stopping) return ReadHead();
    dispatched_ = false;
    lingering_ = true;
    since_ = Clock::now();
    boost::system::error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
    Arm(std::min<std::chrono::milliseconds>(srv_.opts.HeadDeadline, std::chrono::seconds(2)),
        [this] { Close(); });
    // A read of the body still under way drains once it completes: one read at a time.
    if (!body_reading_) Drain();
  }

  void Drain() {
    auto sink = std::make_shared<std::array<char, 16384>>();
    sock_.async_read_some(net::buffer(*sink), [self = shared_from_this(), sink](
                                                  const boost::system::error_code& ec, size_t) {
      if (self->closed_) return;
      if (ec) return self->Close();
      self->Drain();
    });
  }

  Server::Impl& srv_;
  uint64_t id_;
  tcp::socket sock_;
  GuardedStream stream_;
  net::steady_timer timer_;
  net::steady_timer write_timer_;
  uint64_t timer_gen_ = 0;
  uint64_t write_gen_ = 0;
  HeadBoundBuffer buf_;
  std::optional<RequestParser> parser_;
  std::shared_ptr<Request> request_;
  std::shared_ptr<SpooledBody> body_;
  std::vector<char> scratch_;  // where the parser puts the body before it is kept
  size_t window_got_ = 0;      // bytes of the body since the stall deadline was last armed
  bool keep_alive_ = false;
  uint64_t body_limit_ = 0;
  bool body_reading_ = false;  // a read of the body is under way
  bool lingering_ = false;     // the answer has gone; what comes is dropped until the close
  bool dispatched_ = false;
  bool closed_ = false;
  // The answer being written: `out_` is what the write under way (if any) takes from, `more_`
  // what the stream has handed out meanwhile.
  std::shared_ptr<Outgoing> answer_;
  std::string out_;
  std::string more_;
  bool writing_ = false;
  bool refilling_ = false;  // a piece of the streamed body is being pulled on a worker
  bool stream_end_ = true;
  Clock::time_point since_ = Clock::now();
};

template <class Buffers, class Handler>
void GuardedStream::async_read_some(const Buffers& buffers, Handler&& handler) {
  sock_.async_read_some(buffers,
                        [conn = conn_.shared_from_this(), h = std::forward<Handler>(handler)](
                            const boost::system::error_code& ec, size_t n) mutable {
                          conn->Guard([&] {
                            if (n > 0) conn->Progress();
                            h(ec, n);
                          });
                        });
}

}  // namespace

// Makes room for one more connection at the cap: of the connections that wait for their client,
// reading or writing, the one that has gone longest without progress gives way (reset). False
// when every connection has its request queued for a handler or running in one.
bool Server::Impl::MakeRoom() {
  if (conns.size() < opts.MaxConnections) return true;
  std::shared_ptr<Conn> oldest;
  for (auto& [id, c] : conns) {
    if (c->Waiting() && (!oldest || c->Since() < oldest->Since())) oldest = c;
  }
  if (!oldest) return false;
  oldest->Abort();
  return true;
}

void Server::Impl::Accept() {
  acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket sock) {
    if (stopping) return;
    if (ec) {
      // Out of descriptors or memory: the connection stays queued; try again a little later
      // instead of spinning.
      accept_pause.expires_after(std::chrono::milliseconds(100));
      accept_pause.async_wait([this](const boost::system::error_code& wec) {
        if (!wec && !stopping) Accept();
      });
      return;
    }
    Guarded(
        "accepting a connection", [&] { Take(std::move(sock)); }, [] {});
    Accept();
  });
}

void Server::Impl::Take(tcp::socket sock) {
  // Accepted connections are not handed to programs the process starts either.
  ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
  if (!MakeRoom()) {
    // Every connection is being served: the newcomer is reset.
    boost::system::error_code ignored;
    sock.set_option(net::socket_base::linger(true, 0), ignored);
    sock.close(ignored);
    return;
  }
  if (opts.SendBuffer > 0) {
    boost::system::error_code ignored;
    sock.set_option(net::socket_base::send_buffer_size(opts.SendBuffer), ignored);
  }
  auto c = std::make_shared<Conn>(*this, next_id++, std::move(sock));
  conns.emplace(next_id - 1, c);
  open = conns.size();
  c->Guard([&] { c->Start(); });
}

bool OriginFormTarget(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  if (target.find_first_of("\\#") != std::string_view::npos) return false;
  std::string_view path = target.substr(0, target.find('?'));
  path.remove_prefix(1);
  for (;;) {
    const size_t slash = path.find('/');
    const std::string_view seg = path.substr(0, slash);
    // Decoded the way a next hop may decode it: escaped dots are dots, an escaped backslash a
    // separator.
    std::string plain;
    for (size_t i = 0; i < seg.size(); ++i) {
      if (seg[i] == '%') {
        // A "%" that begins no escape is the client's error, not something to pass on.
        if (seg.size() - i < 3 || !std::isxdigit(static_cast<unsigned char>(seg[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(seg[i + 2]))) {
          return false;
        }
        const std::string_view esc = seg.substr(i + 1, 2);
        if (SameFieldName(esc, "2e")) {
          plain += '.';
          i += 2;
          continue;
        }
        if (SameFieldName(esc, "5c")) return false;
      }
      plain += seg[i];
    }
    if (plain == "." || plain == "..") return false;
    if (slash == std::string_view::npos) return true;
    if (seg.empty()) return false;  // "//": an empty segment before another
    path.remove_prefix(slash + 1);
  }
}

Request::Request(std::string method, std::string target, int version, std::vector<Field> fields,
                 std::optional<uint64_t> content_length, bool chunked,
                 std::shared_ptr<BodySource> body)
    : method_(std::move(method)),
      target_(std::move(target)),
      version_(version),
      fields_(std::move(fields)),
      content_length_(content_length),
      chunked_(chunked),
      body_(std::move(body)) {}

std::string_view Request::Path() const {
  return std::string_view(target_).substr(0, target_.find('?'));
}

std::string Request::Header(std::string_view name) const {
  for (const Field& f : fields_) {
    if (SameFieldName(f.Name, name)) return f.Value;
  }
  return "";
}

bool Request::HasHeader(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return SameFieldName(f.Name, name); });
}

Result<size_t> Request::ReadBody(std::span<char> buf) {
  if (!HasBody() || !body_) return size_t{0};
  return body_->Read(buf);
}

bool Request::BodyComplete() const { return !HasBody() || !body_ || body_->Complete(); }

void Response::SetHeader(std::string_view name, std::string value) {
  std::erase_if(Headers, [&](const Field& f) { return SameFieldName(f.Name, name); });
  Headers.push_back(Field{std::string(name), std::move(value)});
}

void Response::AddHeader(std::string_view name, std::string value) {
  Headers.push_back(Field{std::string(name), std::move(value)});
}

std::string Response::Header(std::string_view name) const {
  for (const Field& f : Headers) {
    if (SameFieldName(f.Name, name)) return f.Value;
  }
  return "";
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Start(Options opts) {
  if (!opts.OnRequest) return Fail("the server has no request handler");
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  const Options& o = impl->opts;
  boost::system::error_code ec;
  const auto addr = net::ip::make_address(o.Host, ec);
  if (ec) return Fail(fmt::format("listen tcp {}: not an IP address", o.Host));
  const tcp::endpoint ep(addr, static_cast<unsigned short>(o.Port));
  // Close-on-exec from the start, so that no program the process starts holds the port.
  const int fd = ::socket(addr.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(fmt::format("listen tcp {}: {}", o.Host, std::strerror(errno)));
  impl->acceptor.assign(ep.protocol(), fd, ec);
  if (ec) ::close(fd);
  if (!ec && o.ReuseAddress) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    const std::string where =
        addr.is_v6() ? fmt::format("[{}]:{}", o.Host, o.Port) : fmt::format("{}:{}", o.Host, o.Port);
    return Fail(fmt::format("listen tcp {}: {}", where, ec.message()));
  }
  impl->port = impl->acceptor.local_endpoint().port();
  impl->pool = std::make_unique<WorkerPool>(o.Workers);
  impl->spool_dir = o.SpoolDir;
  if (impl->spool_dir.empty()) {
    std::error_code tec;
    impl->spool_dir = std::filesystem::temp_directory_path(tec).string();
    if (tec) impl->spool_dir = "/tmp";
  }
  impl->budget = std::make_shared<SpoolBudget>(o.SpoolBudget, o.SpoolReserve, impl->spool_dir);
  Impl* p = impl.get();
  p->Accept();
  p->io_thread = std::jthread([p] {
    auto guard = net::make_work_guard(p->io);
    // The I/O thread's last boundary: what a connection's guard did not catch is logged, and
    // serving goes on.
    for (bool done = false; !done;) {
      Guarded(
          "the I/O thread",
          [&] {
            p->io.run();
            done = true;
          },
          [] {});
    }
  });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::Port() const { return impl_->port; }

size_t Server::OpenConnections() const { return impl_->open; }

uint64_t Server::SpooledBytes() const { return impl_->budget->Written(); }

void Server::Adopt(int fd) {
  Impl* p = impl_.get();
  net::post(p->io, [p, fd] {
    tcp::socket sock(p->io);
    boost::system::error_code ec;
    sock.assign(tcp::v4(), fd, ec);
    if (ec || p->stopping) {
      if (ec) ::close(fd);
      return;
    }
    Guarded(
        "accepting a connection", [&] { p->Take(std::move(sock)); }, [] {});
  });
}

void Server::Stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  Impl* p = impl_.get();
  std::promise<void> closed;
  net::post(p->io, [p, &closed] {
    boost::system::error_code ignored;
    p->acceptor.close(ignored);
    p->accept_pause.cancel();
    auto conns = p->conns;
    for (auto& [id, c] : conns) c->Close();
    closed.set_value();
  });
  closed.get_future().wait();
  // Handlers that run see their connections closed; the I/O thread serves their last writes.
  p->pool->Stop();
  net::post(p->io, [p] { p->io.stop(); });
  if (p->io_thread.joinable()) p->io_thread.join();
}

}  // namespace zvk::httpserver
