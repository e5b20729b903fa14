// A small HTTP/1.1 server for the agent's local listeners (the local API proxy, the login redirect
// listener). Connections are served asynchronously on one I/O thread: a request's head is read
// within one deadline for the whole head and within the parser's limits, and an admitter decides
// from the head alone whether the request is taken (route, method, credentials, body limit): one
// that is not is answered at once and its body is never read. A taken request's whole body is
// received before a handler runs on a small pool of workers (request buffering): the first window
// in memory, the rest in an unnamed 0600 file in the spool directory, gone with the request. The
// spooled bodies of all connections share one budget (bytes, and a reserve of free space in the
// spool directory), taken by a declared length before any of it is read: beyond it the request is
// answered 503 (the budget is held by others) or 507 (it can never fit). Each window of the body
// must arrive within the stall deadline. The handler hands its answer to the connection and
// returns: the connection writes it without a worker, pulling a streamed body on a worker a piece
// at a time into a bounded buffer only as the client takes it, and each write must make progress
// within the write deadline. A handler therefore never waits for its client, and a client that
// sends or reads slowly, at any rate, costs a connection and never a worker.
// The number of connections is capped: at the cap, of the connections that wait for their client
// (a head, a body, taking an answer), the one that has gone longest without progress (a byte sent
// or taken) gives way to a new one (it is reset); a newcomer is reset at once only when every
// connection has its request queued for a handler or running in one.
//
// Every limit of the parser is the server's own decision: a head or a field (trailer fields
// included) too large is answered 431, any other malformed request 400, and the connection ends.
// Targets are origin-form paths (OriginFormTarget); framing is strict: Transfer-Encoding together
// with Content-Length, an empty or repeated Transfer-Encoding, or two different Content-Length
// values are refused with 400, a Transfer-Encoding other than chunked with 501. Bodies are handed
// on exactly as received: content codings are never decoded. No exception leaves the server: one
// thrown while a connection is served is logged once and ends that connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace zvk::httpserver {

struct Field {
  std::string Name;
  std::string Value;
};

// Where a request's body comes from; the server's own, one per request.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Fills `buf`; 0 at the end of the body; an error when the body ends before its framing says,
  // stalls past its deadline, or the connection ends.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // True once the whole body has arrived, as its framing says.
  virtual bool Complete() const = 0;
};

// Whether `target` is an origin-form request target that names its path plainly: it begins with
// "/", and its path holds no empty segment ("//"), no dot segment ("." or "..", escaped or not), no
// backslash (escaped or not), no fragment, and no "%" that does not begin an escape of two hex
// digits. The server answers 400 to any other target before an admitter or a handler sees it.
bool OriginFormTarget(std::string_view target);

// A request as a handler sees it: its head, and its body to read.
class Request {
 public:
  Request(std::string method, std::string target, int version, std::vector<Field> fields,
          std::optional<uint64_t> content_length, bool chunked,
          std::shared_ptr<BodySource> body = nullptr);

  const std::string& Method() const { return method_; }
  // As sent: path and query.
  const std::string& Target() const { return target_; }
  // The target without its query.
  std::string_view Path() const;
  // 11 for HTTP/1.1, 10 for HTTP/1.0.
  int Version() const { return version_; }
  // The fields in the order sent, repeated names included.
  const std::vector<Field>& Fields() const { return fields_; }
  // The first value of a field, names compared without regard to case; "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The declared body length; none for a chunked body or no body.
  std::optional<uint64_t> ContentLength() const { return content_length_; }
  bool Chunked() const { return chunked_; }
  bool HasBody() const { return chunked_ || content_length_.value_or(0) > 0; }

  // Reads the body as received (content codings not decoded, chunked framing removed): fills
  // `buf`, 0 at its end. Never waits for the client: the body is in before the handler runs.
  [[nodiscard]] Result<size_t> ReadBody(std::span<char> buf);
  // True when the whole body has arrived (or there is none).
  bool BodyComplete() const;

 private:
  std::string method_;
  std::string target_;
  int version_;
  std::vector<Field> fields_;
  std::optional<uint64_t> content_length_;
  bool chunked_;
  std::shared_ptr<BodySource> body_;
};

// An answer. Its body is `Body`, or, with `Stream` set, what `Stream` hands out after the handler
// has returned: it fills the buffer and returns 0 at the end; an error ends the connection
// without completing the answer. `Stream` is called on a worker, one call at a time, only while
// the connection's answer buffer has room, and is let go of on a worker. A streamed body of known
// length gives `StreamLength`; one without is sent chunked.
struct Response {
  int Status = 200;
  std::vector<Field> Headers;
  std::string Body;
  std::function<Result<size_t>(std::span<char>)> Stream;
  std::optional<uint64_t> StreamLength;
  // Runs once the answer has been written, or has failed to be, on the I/O thread: must not
  // block.
  std::function<void()> AfterSent;

  // Replaces every field of that name (compared without regard to case).
  void SetHeader(std::string_view name, std::string value);
  void AddHeader(std::string_view name, std::string value);
  std::string Header(std::string_view name) const;
};

// The payload of the error a body read gives when the body grows past the admitted limit.
struct BodyTooLarge {
  uint64_t Limit;
};

// Runs on a worker once the whole request is in (or its body has grown past the admitted limit),
// and returns its answer without writing it.
using Handler = std::function<void(Request&, Response&)>;

// What is decided about a request once its head is in, before any of its body is read or
// "100 Continue" is sent: every request, with a body or without, is put to the admitter.
struct Admission {
  // Answered at once, the body left unread (the connection then ends when there is one).
  std::optional<Response> Refusal;
  // A body that grows past this is not received further: the handler runs at once, and its read
  // fails with BodyTooLarge after the bytes within the limit.
  std::optional<uint64_t> BodyLimit;
};
// Decides on the I/O thread; must not block.
using Admitter = std::function<Admission(const Request&)>;

struct Options {
  // A loopback address (or any other the caller chooses) and a port; 0 lets the system choose.
  std::string Host = "127.0.0.1";
  int Port = 0;
  // Reuse a port left in TIME_WAIT by an earlier listener (never share one that is in use).
  bool ReuseAddress = false;
  // The request line and fields together; a larger head is answered with 431.
  size_t HeadLimit = size_t{64} << 10;
  // Fields in one head; more are answered with 431.
  size_t MaxFields = 1000;
  // The whole head must arrive within this, counted from the moment the server waits for it (a
  // kept-alive connection waits for its next request as long).
  std::chrono::milliseconds HeadDeadline = std::chrono::seconds(30);
  // Each window of the body must arrive within this.
  std::chrono::milliseconds BodyStall = std::chrono::seconds(30);
  // A write of an answer must make progress (the client takes a byte) within this.
  std::chrono::milliseconds WriteDeadline = std::chrono::seconds(30);
  // The bytes of an answer held for a connection at most: a streamed body is pulled again only
  // once the client has taken enough of them.
  size_t AnswerBuffer = size_t{128} << 10;
  // SO_SNDBUF of each connection; 0 leaves the system's (tests make it small, so that a slow
  // reader is felt after a few bytes).
  int SendBuffer = 0;
  // Bytes of a body kept in memory; the rest waits in a file in SpoolDir until the handler has
  // run. It is also the window that must arrive within BodyStall.
  size_t BodyWindow = size_t{64} << 10;
  size_t MaxConnections = 64;
  size_t Workers = 8;
  // The directory of the files that hold bodies larger than BodyWindow (the agent's data
  // directory); the system's temporary directory when empty. Each file is unnamed (or unlinked
  // as soon as it is made), 0600, and gone when its request is.
  std::string SpoolDir{};
  // The bytes that spooled bodies of all connections may hold together, and the free space the
  // spool directory's file system keeps beyond them: a body that does not fit is refused with 503
  // (others hold the budget) or 507 (it can never fit), before any of a declared one is read.
  uint64_t SpoolBudget = uint64_t{4} << 30;
  uint64_t SpoolReserve = uint64_t{64} << 20;
  Handler OnRequest{};
  Admitter Admit{};
};

class Server {
 public:
  // Binds and listens on Options' host and port and starts serving.
  [[nodiscard]] static Result<std::unique_ptr<Server>> Start(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const;
  // Closes the listener and every connection and waits for the handlers that run; later calls do
  // nothing.
  void Stop();
  // Connections open now (for tests that wait for clients to be served).
  size_t OpenConnections() const;
  // Bytes of request bodies written to spool files and not yet let go of.
  uint64_t SpooledBytes() const;
  // Serves `fd`, a connected stream socket (one end of a socket pair, say), as if it had been
  // accepted; the server owns it from then on.
  void Adopt(int fd);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zvk::httpserver
