// A stand-in for the service's broker and a scripted HTTP CONNECT proxy, both on loopback.
//
// The broker accepts the agent's outbound connections (plain or TLS) and, on each, runs a gRPC
// client of the agent service: a test takes the session of a connection and makes calls, sends
// status events and drops the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/v1/service.grpc.pb.h"
#include "lib/base/chan.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace zvk::fakes {

// One agent connection as the broker sees it.
class BrokerSession {
 public:
  BrokerSession(std::shared_ptr<grpc::Channel> channel, CancelFunc drop, Context closed);
  ~BrokerSession();
  agent::v1::AgentService::Stub& Stub() { return *stub_; }
  // Closes the connection from the broker's side.
  void Drop() { drop_(); }
  // Done once the connection has ended (either side).
  const Context& Closed() const { return closed_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<agent::v1::AgentService::Stub> stub_;
  CancelFunc drop_;
  Context closed_;
};

struct BrokerOptions {
  // Serve TLS with this PEM certificate (chain) and key; empty: plain TCP.
  std::string CertFile;
  std::string KeyFile;
};

class FakeBroker {
 public:
  static Result<std::unique_ptr<FakeBroker>> Start(BrokerOptions options = {});
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  // "127.0.0.1:port".
  std::string Address() const;
  // The next connection the agent opened; fails after `timeout`.
  Result<std::shared_ptr<BrokerSession>> NextSession(std::chrono::nanoseconds timeout);
  // Connections accepted so far (including ones whose TLS handshake failed).
  int Accepted() const { return accepted_; }

 private:
  FakeBroker() = default;
  void acceptLoop();
  void serve(int fd);

  BrokerOptions options_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  Context stop_;
  CancelFunc cancel_;
  Chan<std::shared_ptr<BrokerSession>> sessions_{64};
  std::mutex mu_;
  std::vector<std::jthread> tasks_;
  std::jthread acceptor_;
};

struct ProxyOptions {
  // Answer CONNECT with this status and close (0: tunnel with 200).
  int RefuseWith = 0;
  // Before answering 200, wait for the target's first bytes and send them in the same write as
  // the reply.
  bool Coalesce = false;
};

// An HTTP CONNECT proxy that records each request head.
class ScriptedProxy {
 public:
  static Result<std::unique_ptr<ScriptedProxy>> Start(ProxyOptions options);
  ~ScriptedProxy();
  ScriptedProxy(const ScriptedProxy&) = delete;
  ScriptedProxy& operator=(const ScriptedProxy&) = delete;

  std::string Address() const;
  std::vector<std::string> Requests() const;

 private:
  ScriptedProxy() = default;
  void acceptLoop();
  void handle(int fd);

  ProxyOptions options_;
  int listen_fd_ = -1;
  int port_ = 0;
  Context stop_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> open_fds_;
  std::vector<std::jthread> tasks_;
  std::jthread acceptor_;
};

}  // namespace zvk::fakes
