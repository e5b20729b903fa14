// The gRPC stream broker: on the one broker stream of a gRPC plugin connection, host and plugin
// arrange further gRPC connections between themselves, each named by a number. One side accepts on
// an identifier (a listener announced on the stream, or a door opened in the connection muxer
// after a knock); the other dials the same identifier.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/plugin/grpc_plugin.h"
#include "lib/plugin/handshake.h"
#include "lib/plugin/protocol.h"
#include "lib/plugin/runner/runner.h"
#include "lib/plugin/tasks.h"
#include "lib/plugin/unix_socket.h"

namespace zvk::plugin {

class GRPCMuxer;
namespace internal {
class GRPCStreamer;
}  // namespace internal

inline const Error kErrBrokerClosed("broker closed");

class GRPCBroker : public std::enable_shared_from_this<GRPCBroker> {
 public:
  // `translator` (the host's process runner) may be absent; so may `muxer` (then disabled).
  GRPCBroker(std::shared_ptr<internal::GRPCStreamer> streamer, std::shared_ptr<TLSConfig> tls,
             UnixSocketConfig unix_socket_cfg, std::shared_ptr<runner::AddrTranslator> translator,
             std::shared_ptr<GRPCMuxer> muxer);
  // Closes the broker and waits for its own tasks.
  ~GRPCBroker();
  GRPCBroker(const GRPCBroker&) = delete;
  GRPCBroker& operator=(const GRPCBroker&) = delete;

  // 1, 2, 3, ... (wrapping to 0 after 4294967295).
  uint32_t NextId();
  // A listener on which the other side's dial for `id` arrives.
  Result<std::shared_ptr<Listener>> Accept(uint32_t id);
  // Accepts on `id` and serves a new gRPC server made by `server` (which also registers the
  // services) until the server stops or the broker closes. Failures are only logged.
  void AcceptAndServe(uint32_t id, const GRPCServerFunc& server);
  Result<std::shared_ptr<grpc::Channel>> Dial(uint32_t id);
  Result<std::shared_ptr<grpc::Channel>> DialWithOptions(uint32_t id,
                                                         const std::vector<GRPCDialOption>& opts);
  // The dispatch loop; ends when the stream end fails or closes.
  void Run();
  // Closes the stream end; every later broker operation fails. Safe to call twice.
  Result<void> Close();

  // How long a dial waits for its announcement or knock acknowledgement.
  static constexpr std::chrono::seconds kTimeout{5};

 private:
  struct Pending;
  std::shared_ptr<Pending> getPending(std::map<uint32_t, std::shared_ptr<Pending>>& table,
                                      uint32_t id);
  Result<void> knock(uint32_t id);
  Result<void> listenForKnocks(uint32_t id, std::shared_ptr<Pending> p);
  bool muxEnabled() const;

  std::atomic<uint32_t> nextId_{0};
  std::shared_ptr<internal::GRPCStreamer> streamer_;
  std::shared_ptr<TLSConfig> tls_;
  Context done_;
  CancelFunc closeDone_;
  UnixSocketConfig unixSocketCfg_;
  std::shared_ptr<runner::AddrTranslator> addrTranslator_;
  std::shared_ptr<GRPCMuxer> muxer_;
  std::mutex dialMutex_;  // serialises knocking dials
  std::mutex mu_;         // guards the two tables; never held while waiting
  std::map<uint32_t, std::shared_ptr<Pending>> clientStreams_;
  std::map<uint32_t, std::shared_ptr<Pending>> serverStreams_;
  TaskGroup tasks_;  // clean-ups and knock listeners
};

}  // namespace zvk::plugin
