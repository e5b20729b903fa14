// The far end of the two-process tests: serves a Braidline session on descriptor 3.
//
// Every stream the client opens starts with 16 bytes: the stream's pattern number and a size. The
// peer then sends `size` bytes of its own pattern while it reads `size` bytes, and finally sends
// the checksum of what it received and of what it sent, and half-closes. It exits when the session
// ends.
#include <fmt/format.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "lib/braidline/session.h"
#include "lib/braidline/testpeer/pattern.h"

namespace braidline = zvk::braidline;
using braidline::testing::Checksum;
using braidline::testing::Get64;
using braidline::testing::Pattern;
using braidline::testing::Put64;

namespace {

bool ReadFull(braidline::Stream& s, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = s.Read(buf.subspan(got));
    got += r.n;
    if (r.err) return got == buf.size();
  }
  return true;
}

void Serve(std::shared_ptr<braidline::Stream> s) {
  char head[16];
  if (!ReadFull(*s, head)) return;
  const uint64_t k = Get64(head), size = Get64(head + 8);
  Checksum sent, received;
  std::jthread writer([&] {
    std::vector<char> buf(256 << 10);
    for (uint64_t off = 0; off < size;) {
      size_t n = std::min<uint64_t>(buf.size(), size - off);
      Pattern::Get().Fill(k + 1000, off, std::span(buf).first(n));
      sent.Add(std::span(buf).first(n));
      if (s->Write(std::span(buf).first(n)).err) return;
      off += n;
    }
  });
  std::vector<char> buf(64 << 10);
  for (uint64_t got = 0; got < size;) {
    auto r = s->Read(std::span(buf).first(std::min<uint64_t>(buf.size(), size - got)));
    received.Add(std::span(buf).first(r.n));
    got += r.n;
    if (r.err) break;
  }
  writer.join();
  char tail[16];
  Put64(tail, received.Sum());
  Put64(tail + 8, sent.Sum());
  (void)s->Write(tail);
  (void)s->Close();
}

}  // namespace

int main() {
  auto session = braidline::Server(braidline::NewFdConn(3));
  if (!session) {
    fmt::print(stderr, "peer: {}\n", session.error());
    return 2;
  }
  std::vector<std::jthread> workers;
  for (;;) {
    auto s = (*session)->AcceptStream();
    if (!s) break;
    workers.emplace_back(Serve, *s);
  }
  workers.clear();
  return 0;
}
