// The one progress rule of every download the agent makes (a file, an archive, a job's body, a
// document fetched whole), and the figures a child process that downloads (git) is held to as
// well:
//
// - A download fails when it makes no progress for its bound: no response head within Head once
//   the request has gone out, or fewer than FloorBytes() in a Window of waiting for its body (one
//   byte every 20 s fails; 1 KB/s passes with room to spare).
// - Its attempts and the waits between them, while nothing moves, share one Deadline; time in
//   which the body keeps coming at or above the floor is not counted against it, so a large
//   download on a slow link is never cut while it moves.
// - A cut transfer (a reset, or a close before the body's end) is one attempt: it is tried again,
//   resuming with Range guarded by If-Range where the server allows it, else read again from the
//   start (Download::Resumable). Time in which new bytes arrive gives the deadline back.
// - A failure that another attempt cannot change ends the download at once (retryhttp::Permanent).
#pragma once

#include <chrono>
#include <cstdint>

namespace zvk::retryhttp {

struct ProgressRule {
  // The wait for the response head once the request has gone out (the transport's connect and
  // TLS handshake bounds come before it).
  std::chrono::milliseconds Head{std::chrono::seconds(30)};
  // The floor rate: a body that brings fewer bytes than this many per second, over a Window of
  // waiting for them, has stalled.
  int64_t FloorBytesPerSecond = 256;
  std::chrono::milliseconds Window{std::chrono::seconds(30)};
  // The time a download may spend without progress: connecting, waiting for heads, answers that
  // are retried, waits between attempts and windows that fell below the floor.
  std::chrono::nanoseconds Deadline{std::chrono::seconds(90)};
  // The first wait before a cut transfer is tried again; it doubles with each attempt that
  // brings no new bytes, up to a Window.
  std::chrono::milliseconds RetryWait{std::chrono::seconds(1)};

  // The bytes a Window must bring (at least one).
  constexpr int64_t FloorBytes() const {
    const int64_t n = FloorBytesPerSecond * Window.count() / 1000;
    return n > 0 ? n : 1;
  }
};

// The agent's figures: 30 s for a head, 256 bytes/s over 30 s, 90 s without progress.
inline constexpr ProgressRule kDownloadProgress{};

}  // namespace zvk::retryhttp
