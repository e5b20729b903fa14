// The body caps of the local API proxy's routes and the bounds of its connections, apart from the rest of the proxy's building
// blocks so that the proxy's users need not include the HTTP server library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zvk::pellamproxy::proxyutil {

// The largest request bodies the proxy takes, per kind of route. Creation of a state version is
// read whole (its older form carries the state inline); what falls through to the service
// streams, and API calls carry small JSON. The blob routes stream any size.
struct BodyLimits {
  uint64_t StateVersionCreation = uint64_t{32} << 20;
  uint64_t Forwarded = uint64_t{64} << 20;
  // A JSON state's plaintext kept in memory for its sanitized copy; a larger state gets none.
  uint64_t SanitizedCopy = uint64_t{128} << 20;
};

// The bounds of the proxy's connections: a request's whole head must arrive within HeadDeadline
// (a kept-alive connection waits as long for its next request), each 64 KiB window of a body
// within BodyStall, each write of an answer within WriteDeadline. At most MaxConnections are
// open; the one whose client has gone longest without sending a byte gives way to a new one.
// Workers run the handlers once a request has arrived whole.
struct ServerLimits {
  std::chrono::milliseconds HeadDeadline = std::chrono::seconds(30);
  std::chrono::milliseconds BodyStall = std::chrono::seconds(30);
  std::chrono::milliseconds WriteDeadline = std::chrono::seconds(30);
  size_t MaxConnections = 64;
  size_t Workers = 8;
};

}  // namespace zvk::pellamproxy::proxyutil
