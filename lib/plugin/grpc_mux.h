// The gRPC connection muxer: host and plugin make one connection, run one multiplexed session
// over it and carry the main gRPC connection and every brokered one as its streams. A brokered
// stream is tied to its identifier by a knock on the broker stream (grpc_broker.h). No program of
// this system turns it on; it is the plugin system's contract for other hosts and plugins.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/base/chan.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/braidline/session.h"
#include "lib/mvlog/logger.h"
#include "lib/plugin/protocol.h"
#include "lib/plugin/runner/runner.h"

namespace zvk::plugin {

// What the broker needs of a muxer; both ends implement it.
class GRPCMuxer {
 public:
  virtual ~GRPCMuxer() = default;
  // Readies the muxer to take the next incoming stream for `id`.
  virtual Result<void> AcceptKnock(uint32_t id) = 0;
  virtual Result<void> Close() = 0;
  // Opens a new stream to the other side.
  virtual Result<std::shared_ptr<braidline::Conn>> Dial() = 0;
  // True for any muxer (an absent one counts as disabled).
  virtual bool Enabled() { return true; }
  // A listener of `id`'s incoming streams; it reports the end once `done` is done.
  virtual Result<std::shared_ptr<plugin::Listener>> Listener(uint32_t id, Context done) = 0;
};

// The host's end: dials the plugin and is the session's client end.
class GRPCClientMuxer : public GRPCMuxer {
 public:
  ~GRPCClientMuxer() override;
  Result<void> AcceptKnock(uint32_t id) override;
  Result<void> Close() override;
  Result<std::shared_ptr<braidline::Conn>> Dial() override;
  Result<std::shared_ptr<plugin::Listener>> Listener(uint32_t id, Context done) override;

  struct blockedClientListener;

 private:
  friend Result<std::shared_ptr<GRPCClientMuxer>> NewGRPCClientMuxer(mvlog::LoggerPtr,
                                                                     const runner::NetAddr&);
  GRPCClientMuxer() = default;

  mvlog::LoggerPtr logger_;
  std::shared_ptr<braidline::Session> session_;
  std::mutex acceptMutex_;  // guards acceptListeners_
  std::map<uint32_t, std::shared_ptr<blockedClientListener>> acceptListeners_;
};

Result<std::shared_ptr<GRPCClientMuxer>> NewGRPCClientMuxer(mvlog::LoggerPtr logger,
                                                            const runner::NetAddr& addr);

// The plugin's end: accepts the one connection on the plugin's listener, is the session's server
// end, and through MainListener is the listener of the plugin's gRPC server.
class GRPCServerMuxer : public GRPCMuxer, public std::enable_shared_from_this<GRPCServerMuxer> {
 public:
  // Closes the plugin's listener and joins the initial accept.
  ~GRPCServerMuxer() override;
  Result<void> AcceptKnock(uint32_t id) override;
  Result<void> Close() override;
  Result<std::shared_ptr<braidline::Conn>> Dial() override;
  Result<std::shared_ptr<plugin::Listener>> Listener(uint32_t id, Context done) override;

  // The next stream that belongs to no knocked identifier (the main gRPC connection).
  Result<std::shared_ptr<braidline::Conn>> Accept();
  // Accept as a listener, with the plugin listener's address.
  std::shared_ptr<plugin::Listener> MainListener();

  struct acceptResult {
    std::shared_ptr<braidline::Conn> conn;
    std::optional<Error> err;
  };

 private:
  friend std::shared_ptr<GRPCServerMuxer> NewGRPCServerMuxer(mvlog::LoggerPtr,
                                                             std::shared_ptr<plugin::Listener>);
  GRPCServerMuxer() = default;
  void acceptSession();
  Result<std::shared_ptr<braidline::Session>> session();

  struct acceptChannel {
    Chan<acceptResult> ch{0};
    Context done;
  };

  mvlog::LoggerPtr logger_;
  std::shared_ptr<plugin::Listener> listener_;
  runner::NetAddr addr_;
  std::mutex sessMu_;  // guards the initial accept's outcome
  std::condition_variable sessCv_;
  bool acceptOver_ = false;
  std::optional<Error> sessionErr_;  // delivered to one caller
  std::shared_ptr<braidline::Session> sess_;
  Chan<uint32_t> knockCh_{1};
  std::mutex acceptMutex_;  // guards acceptChannels_
  std::map<uint32_t, std::shared_ptr<acceptChannel>> acceptChannels_;
  std::thread acceptTask_;
};

// Takes over `listener`'s address and starts accepting its one connection.
std::shared_ptr<GRPCServerMuxer> NewGRPCServerMuxer(mvlog::LoggerPtr logger,
                                                    std::shared_ptr<plugin::Listener> listener);

}  // namespace zvk::plugin
