/*
 * Carries calls over a connection as length-prefixed MessagePack frames, each an array of kind,
 * sequence number, text and body. A client stores a promise under a fresh sequence number, and its
 * reader thread completes it when the response with that number arrives, so calls can overlap and
 * be answered in any order. A server reads requests one after another, runs each handler in its
 * own task and writes replies under a lock. A frame that is malformed or of the wrong kind ends
 * the connection on either side.
 */
#include "lib/plugin/rpc.h"

#include <array>
#include <cstring>
#include <vector>

#include "lib/braidline/const.h"

namespace zvk::plugin::rpc {
namespace internal {

// Throws when the data is cut short or goes past a limit; DecodeFrame turns that into an error.
// The limits are, in order, array elements, map entries, string, binary and extension bytes, and
// nesting depth.
msgpack::object_handle Unpack(std::string_view data) {
  // Bounds on what a peer can make this side allocate or recurse into.
  msgpack::unpack_limit limit(1 << 20, 1 << 20, kMaxFrame, kMaxFrame, 1 << 20, 64);
  return msgpack::unpack(data.data(), data.size(), nullptr, nullptr, limit);
}

}  // namespace internal

namespace {

// These values are sent as the first element of a frame, so both peers must agree on them.
enum Kind : int { kRequest = 0, kResponse = 1 };

struct Frame {
  int kind = -1;
  uint64_t seq = 0;
  std::string text;  // method of a request, error of a response
  std::string body;
};

std::string EncodeFrame(Kind kind, uint64_t seq, std::string_view text, std::string_view body) {
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(buf);
  pk.pack_array(4);
  pk.pack(static_cast<int>(kind));
  pk.pack(seq);
  pk.pack(text);
  // The body is packed as binary, not as a string, and DecodeFrame rejects a frame where it is
  // anything else.
  pk.pack_bin(static_cast<uint32_t>(body.size()));
  pk.pack_bin_body(body.data(), static_cast<uint32_t>(body.size()));
  return std::string(buf.data(), buf.size());
}

Result<Frame> DecodeFrame(std::string_view data) {
  try {
    msgpack::object_handle oh = internal::Unpack(data);
    const msgpack::object& o = oh.get();
    // The size is checked before the elements are indexed. A wrong element type, such as a string
    // in place of the sequence number, makes convert throw and ends in the catch below.
    if (o.type != msgpack::type::ARRAY || o.via.array.size != 4) return Fail("malformed frame");
    Frame f;
    o.via.array.ptr[0].convert(f.kind);
    o.via.array.ptr[1].convert(f.seq);
    o.via.array.ptr[2].convert(f.text);
    const msgpack::object& b = o.via.array.ptr[3];
    if (b.type != msgpack::type::BIN) return Fail("malformed frame");
    // The bytes are copied because the unpacked object is released when this function returns.
    f.body.assign(b.via.bin.ptr, b.via.bin.size);
    return f;
  } catch (const std::exception& e) {
    return Fail(Error(std::string("malformed frame: ") + e.what()));
  }
}

Result<void> ReadFull(braidline::Conn& conn, std::span<char> buf, bool* got_any) {
  size_t done = 0;
  while (done < buf.size()) {
    braidline::IOResult r = conn.Read(buf.subspan(done));
    done += r.n;
    if (done > 0) *got_any = true;
    // A full buffer counts as success even if the same read brought an error; the next read will
    // meet that error.
    if (done == buf.size()) break;
    if (r.err) return Fail(*r.err);
    // A read of zero bytes without an error is taken as the end, or this loop could spin forever.
    if (r.n == 0) return Fail(braidline::kErrEOF);
  }
  return {};
}

}  // namespace

Result<void> WriteFrame(braidline::Conn& conn, std::string_view payload) {
  if (payload.size() > kMaxFrame) return Fail("rpc: frame too large");
  // Length and payload go out in one buffer, the length with its highest byte first: a payload of
  // 300 bytes starts with 0, 0, 1, 44. Callers hold a write lock so that frames do not mix.
  std::string out(4 + payload.size(), '\0');
  const auto n = static_cast<uint32_t>(payload.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  std::memcpy(out.data() + 4, payload.data(), payload.size());
  braidline::IOResult r = conn.Write(out);
  if (r.err) return Fail(*r.err);
  return {};
}

Result<std::string> ReadFrame(braidline::Conn& conn) {
  std::array<char, 4> head{};
  bool got = false;
  if (auto r = ReadFull(conn, head, &got); !r) {
    // An end before the first byte falls between frames and stays kErrEOF. An end after, say, two
    // of the four length bytes cuts a frame and becomes "unexpected EOF".
    if (got && r.error().Is(braidline::kErrEOF)) return Fail("unexpected EOF");
    return Fail(r.error());
  }
  // Each byte is made unsigned first; where char is signed, 200 would otherwise widen as -56 and
  // spoil the higher bits.
  const uint32_t n = uint32_t{static_cast<uint8_t>(head[0])} << 24 |
                     uint32_t{static_cast<uint8_t>(head[1])} << 16 |
                     uint32_t{static_cast<uint8_t>(head[2])} << 8 |
                     uint32_t{static_cast<uint8_t>(head[3])};
  // Checked before the payload is allocated, so a bad length cannot demand up to 4 GiB.
  if (n > kMaxFrame) return Fail("rpc: frame too large");
  std::string payload(n, '\0');
  got = true;
  if (auto r = ReadFull(conn, payload, &got); !r) {
    if (r.error().Is(braidline::kErrEOF)) return Fail("unexpected EOF");
    return Fail(r.error());
  }
  return payload;
}

Client::Client(std::shared_ptr<braidline::Conn> conn) : conn_(std::move(conn)) {
  // The thread starts in the constructor body, when the members it uses have all been initialised.
  reader_ = std::jthread([this] { readLoop(); });
}

// Close makes the reader's blocked read fail, so the join can return. The reader uses the members
// and must be gone before they are.
Client::~Client() {
  (void)Close();
  reader_ = {};  // joins
}

Result<std::string> Client::CallRaw(std::string_view method, std::string args) {
  auto done = std::make_shared<std::promise<Result<std::string>>>();
  auto result = done->get_future();
  uint64_t seq;
  {
    std::lock_guard lock(mu_);
    if (closing_ || shutdown_) return Fail(kErrShutdown);
    seq = ++seq_;
    // Registered before the request is sent, because the response may arrive before WriteFrame
    // returns.
    pending_[seq] = done;
  }
  Result<void> sent;
  {
    // A separate lock from mu_, so a slow write does not keep the reader from delivering other
    // responses.
    std::lock_guard lock(write_mu_);
    sent = WriteFrame(*conn_, EncodeFrame(kRequest, seq, method, args));
  }
  if (!sent) {
    std::lock_guard lock(mu_);
    // The reader may have failed the call already; then its error stands.
    if (pending_.erase(seq) == 0) return result.get();
    return Fail(sent.error());
  }
  // Waits without a time limit, until a response arrives or failAll ends the call.
  return result.get();
}

Result<void> Client::Close() {
  {
    std::lock_guard lock(mu_);
    // Only the first Close reaches the connection. Calls still waiting are failed by the reader
    // thread once its read breaks off.
    if (closing_) return Fail(kErrShutdown);
    closing_ = true;
  }
  return conn_->Close();
}

void Client::failAll(const Error& err) {
  std::map<uint64_t, std::shared_ptr<std::promise<Result<std::string>>>> pending;
  {
    std::lock_guard lock(mu_);
    // The flag is set and the calls are taken out under one lock. A new call is therefore either
    // in the map taken here or sees shutdown_ and is refused; none is left waiting.
    shutdown_ = true;
    pending.swap(pending_);
  }
  for (auto& [seq, p] : pending) p->set_value(Fail(err));
}

void Client::readLoop() {
  for (;;) {
    auto data = ReadFrame(*conn_);
    if (!data) {
      bool closing;
      {
        std::lock_guard lock(mu_);
        closing = closing_;
      }
      // After this side's own Close any read error is expected and reported as kErrShutdown.
      // Otherwise even an end between frames counts as unexpected.
      if (closing) {
        failAll(kErrShutdown);
      } else if (data.error().Is(braidline::kErrEOF)) {
        failAll(Error("unexpected EOF"));
      } else {
        failAll(data.error());
      }
      return;
    }
    auto frame = DecodeFrame(*data);
    if (!frame || frame->kind != kResponse) {
      // Such a frame cannot be matched to a call, so all waiting calls fail and the connection is
      // closed.
      failAll(frame ? Error("rpc: unexpected request frame") : frame.error());
      (void)conn_->Close();
      return;
    }
    std::shared_ptr<std::promise<Result<std::string>>> p;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(frame->seq);
      if (it == pending_.end()) continue;  // a call whose send failed
      p = std::move(it->second);
      pending_.erase(it);
    }
    // Empty text is the only mark of success, which is why the server replaces an empty error
    // text.
    if (!frame->text.empty()) {
      p->set_value(Fail(Error(frame->text)));
    } else {
      p->set_value(std::move(frame->body));
    }
  }
}

// The pointer refers into this service's map and is good only while the service lives.
const Service::Handler* Service::Find(std::string_view name) const {
  auto it = methods_.find(name);
  return it == methods_.end() ? nullptr : &it->second;
}

Result<void> Server::Register(std::string name, std::shared_ptr<Service> service) {
  if (name.empty()) return Fail("rpc.Register: no service name");
  if (!service || service->Empty()) {
    return Fail(Error("rpc.Register: type " + name + " has no exported methods of suitable type"));
  }
  std::lock_guard lock(mu_);
  // The name is copied, not moved, because the message below still needs it. On a duplicate the
  // first service stays.
  if (!services_.emplace(name, std::move(service)).second) {
    return Fail(Error("rpc: service already defined: " + name));
  }
  return {};
}

void Server::ServeConn(std::shared_ptr<braidline::Conn> conn) {
  std::mutex write_mu;
  TaskGroup calls;
  auto reply = [&](uint64_t seq, std::string_view err, std::string_view body) {
    std::lock_guard lock(write_mu);
    (void)WriteFrame(*conn, EncodeFrame(kResponse, seq, err, body));
  };
  for (;;) {
    auto data = ReadFrame(*conn);
    if (!data) break;
    auto frame = DecodeFrame(*data);
    if (!frame || frame->kind != kRequest) break;
    const std::string& sm = frame->text;
    // The last dot splits the name: "Control.Ping" has it at 7, giving service "Control" and
    // method "Ping", while "a.b.Ping" gives service "a.b".
    const size_t dot = sm.rfind('.');
    if (dot == std::string::npos) {
      reply(frame->seq, "rpc: service/method request ill-formed: " + sm, "");
      continue;
    }
    std::shared_ptr<Service> svc;
    {
      std::lock_guard lock(mu_);
      auto it = services_.find(std::string_view(sm).substr(0, dot));
      if (it != services_.end()) svc = it->second;
    }
    if (!svc) {
      reply(frame->seq, "rpc: can't find service " + sm, "");
      continue;
    }
    const Service::Handler* h = svc->Find(std::string_view(sm).substr(dot + 1));
    if (!h) {
      reply(frame->seq, "rpc: can't find method " + sm, "");
      continue;
    }
    // The task keeps svc so that the handler pointer stays valid, and takes the body because the
    // frame ends with this round of the loop.
    calls.Go([&reply, h, svc, seq = frame->seq, body = std::move(frame->body)] {
      Result<std::string> out = (*h)(body);
      if (out) {
        reply(seq, "", *out);
      } else {
        // An error whose text is empty still has to read as a failure on the other side.
        const std::string& text = out.error().Message();
        reply(seq, text.empty() ? "rpc: error with empty text" : text, "");
      }
    });
  }
  // Handlers still running use the local lock and connection and may yet reply, so they are waited
  // for before the connection is closed.
  calls.Wait();
  (void)conn->Close();
}

}  // namespace zvk::plugin::rpc
