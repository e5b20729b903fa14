// The body caps of the local API proxy's routes and the bounds of its connections, apart from the rest of the proxy's building
// blocks so that the proxy's users need not include the HTTP server library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zvk::pellamproxy::proxyutil {

// The largest request bodies the proxy takes, per kind of route. Creation of a state version is
// read whole (its older form carries the state inline); what falls through to the service
// streams, and API calls carry small JSON; the blob routes take a whole state. Routes that read
// nothing (downloads) take no body.
struct BodyLimits {
  uint64_t StateVersionCreation = uint64_t{32} << 20;
  uint64_t Forwarded = uint64_t{64} << 20;
  uint64_t StateBlob = uint64_t{2} << 30;
  // A JSON state's plaintext kept in memory for its sanitized copy; a larger state gets none.
  uint64_t SanitizedCopy = uint64_t{128} << 20;
};

// The bounds of the proxy's connections: a request's whole head must arrive within HeadDeadline
// (a kept-alive connection waits as long for its next request), each 64 KiB window of a body
// within BodyStall, and an answer's writes must make progress within WriteDeadline; an answer is
// held AnswerBuffer bytes at a time. At most MaxConnections are open; of those that wait for
// their client, sending or reading, the one that has gone longest without progress gives way to
// a new one. Workers run the handlers once a request has arrived whole. Spooled bodies hold at
// most SpoolBudget bytes together and leave SpoolReserve bytes free in the spool directory.
// SendBuffer sets each connection's SO_SNDBUF (0: the system's).
struct ServerLimits {
  std::chrono::milliseconds HeadDeadline = std::chrono::seconds(30);
  std::chrono::milliseconds BodyStall = std::chrono::seconds(30);
  std::chrono::milliseconds WriteDeadline = std::chrono::seconds(30);
  size_t AnswerBuffer = size_t{128} << 10;
  int SendBuffer = 0;
  size_t MaxConnections = 64;
  size_t Workers = 8;
  uint64_t SpoolBudget = uint64_t{4} << 30;
  uint64_t SpoolReserve = uint64_t{64} << 20;
};

}  // namespace zvk::pellamproxy::proxyutil
