/*
 * Pairs streams of one multiplexed session by number. Dial opens a stream, sends the id and waits
 * for the same id to come back; on the other side Run reads the id and parks the stream in
 * streams_, where Accept picks it up and sends the acknowledgement. Accept and the incoming stream
 * may come in either order, as whichever is first creates the entry. Run must be running on the
 * accepting side, and mu_ guards the entries throughout.
 */
#include "lib/plugin/mux_broker.h"

#include <fmt/format.h>

#include <array>

namespace zvk::plugin {
namespace {

// Least significant byte first: 258 becomes 2, 1, 0, 0.
std::array<char, 4> Le32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}

Result<uint32_t> ReadId(braidline::Stream& s) {
  std::array<char, 4> b{};
  size_t got = 0;
  while (got < b.size()) {
    braidline::IOResult r = s.Read(std::span<char>(b).subspan(got));
    got += r.n;
    // Checked before the error, so a read that delivers the last bytes together with an error
    // still yields the id.
    if (got == b.size()) break;
    if (r.err) return Fail(*r.err);
  }
  // Going through uint8_t stops a negative char from spreading its sign into the higher bytes.
  return uint32_t{static_cast<uint8_t>(b[0])} | uint32_t{static_cast<uint8_t>(b[1])} << 8 |
         uint32_t{static_cast<uint8_t>(b[2])} << 16 | uint32_t{static_cast<uint8_t>(b[3])} << 24;
}

Result<void> WriteId(braidline::Stream& s, uint32_t id) {
  auto b = Le32(id);
  braidline::IOResult r = s.Write(b);
  if (r.err) return Fail(*r.err);
  return {};
}

}  // namespace

MuxBroker::MuxBroker(std::shared_ptr<braidline::Session> session) : session_(std::move(session)) {}

MuxBroker::~MuxBroker() {
  {
    std::lock_guard lock(mu_);
    for (auto& [id, p] : streams_) p->cv.notify_all();
  }
  // The waiting tasks use this object, so they must finish first. A notified task leaves early
  // only if its stream was taken or the session is closed; otherwise this lasts until its timeout.
  waits_.Wait();
}

uint32_t MuxBroker::NextId() { return nextId_.fetch_add(1) + 1; }

// The caller must hold mu_.
std::shared_ptr<MuxBroker::Pending> MuxBroker::getStream(uint32_t id) {
  auto& p = streams_[id];
  if (!p) p = std::make_shared<Pending>();
  return p;
}

Result<std::shared_ptr<braidline::Stream>> MuxBroker::Dial(uint32_t id) {
  auto stream = session_->OpenStream();
  if (!stream) return Fail(stream.error());
  auto s = *stream;
  if (auto w = WriteId(*s, id); !w) {
    (void)s->Close();
    return Fail(w.error());
  }
  auto ack = ReadId(*s);
  if (!ack) {
    (void)s->Close();
    return Fail(ack.error());
  }
  if (*ack != id) {
    (void)s->Close();
    return Fail(Error(fmt::format("bad ack: {} (expected {})", *ack, id)));
  }
  return s;
}

Result<std::shared_ptr<braidline::Stream>> MuxBroker::Accept(uint32_t id) {
  std::shared_ptr<braidline::Stream> s;
  {
    std::unique_lock lock(mu_);
    auto p = getStream(id);
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    p->cv.wait_until(lock, deadline, [&] { return p->stream != nullptr; });
    if (!p->stream) {
      if (streams_[id] == p) streams_.erase(id);
      return Fail("timeout waiting for accept");
    }
    s = std::move(p->stream);
    // The stream has been moved out, so this flag is what tells Run that the id is used and
    // timeoutWait that it can end.
    p->done = true;
    p->cv.notify_all();
  }
  // Written after mu_ is released, so a slow peer does not hold up other ids.
  if (auto w = WriteId(*s, id); !w) {
    (void)s->Close();
    return Fail(w.error());
  }
  return s;
}

void MuxBroker::Run() {
  for (;;) {
    auto stream = session_->AcceptStream();
    if (!stream) return;
    auto s = *stream;
    auto id = ReadId(*s);
    if (!id) {
      (void)s->Close();
      continue;
    }
    std::shared_ptr<Pending> p;
    {
      std::lock_guard lock(mu_);
      p = getStream(*id);
      if (p->stream || p->done) {
        p.reset();  // the queue holds a stream already
      } else {
        p->stream = s;
        p->cv.notify_all();
      }
    }
    if (!p) {
      (void)s->Close();
      continue;
    }
    waits_.Go([this, id = *id, p] { timeoutWait(id, p); });
  }
}

void MuxBroker::timeoutWait(uint32_t id, std::shared_ptr<Pending> p) {
  std::shared_ptr<braidline::Stream> stale;
  {
    std::unique_lock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    const bool accepted =
        p->cv.wait_until(lock, deadline, [&] { return p->done || session_->IsClosed(); });
    auto it = streams_.find(id);
    // Erases the entry only if it is still this one, since the id may have a newer entry by now.
    if (it != streams_.end() && it->second == p) streams_.erase(it);
    // Taken out under the lock, so a late Accept cannot receive a stream that is about to be
    // closed.
    if (!accepted) stale = std::move(p->stream);
  }
  if (stale) (void)stale->Close();
}

Result<void> MuxBroker::Close() { return session_->Close(); }

}  // namespace zvk::plugin
