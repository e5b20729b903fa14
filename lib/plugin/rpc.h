// Request/response RPC over one byte stream: calls name "Service.Method", carry one argument and
// one reply encoded with MessagePack, and may be under way concurrently (replies are matched to
// their calls). Each frame is a 4-byte big-endian length followed by a MessagePack array:
//   request  [0, seq, "Service.Method", argument bytes]
//   response [1, seq, error text ("" for success), reply bytes]
#pragma once

#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <msgpack.hpp>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "lib/base/error.h"
#include "lib/braidline/conn.h"
#include "lib/plugin/tasks.h"

namespace zvk::plugin::rpc {

// The error of a call on a client that was closed or whose connection failed.
inline const Error kErrShutdown("connection is shut down");

// Frames larger than this are refused (the connection is then dropped).
inline constexpr size_t kMaxFrame = 64 << 20;

// An argument or reply without content (encoded as nil; any value decodes into it).
struct Empty {};

// MessagePack encoding of a value; decoding reports malformed or mistyped input as an error.
template <class T>
std::string Encode(const T& v) {
  msgpack::sbuffer buf;
  msgpack::pack(buf, v);
  return std::string(buf.data(), buf.size());
}
namespace internal {
msgpack::object_handle Unpack(std::string_view data);
}  // namespace internal
template <class T>
Result<void> Decode(std::string_view data, T* out) {
  try {
    msgpack::object_handle oh = internal::Unpack(data);
    oh.get().convert(*out);
    return {};
  } catch (const std::exception& e) {
    return Fail(Error(std::string("decoding: ") + e.what()));
  }
}

// Writes and reads whole frames.
Result<void> WriteFrame(braidline::Conn& conn, std::string_view payload);
// An error equal to braidline::kErrEOF when the stream ended cleanly before a frame.
Result<std::string> ReadFrame(braidline::Conn& conn);

// The calling side of one connection. A reader task matches replies to calls.
class Client {
 public:
  explicit Client(std::shared_ptr<braidline::Conn> conn);
  // Closes the connection and joins the reader task.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Calls and waits for the reply. An error text sent by the server comes back as an error with
  // that text; a failed connection as kErrShutdown or the connection's error.
  template <class A, class R>
  Result<void> Call(std::string_view method, const A& args, R* reply) {
    auto body = CallRaw(method, Encode(args));
    if (!body) return Fail(body.error());
    if (auto d = Decode(*body, reply); !d) return Fail(Errorf("reading body {}", d.error()));
    return {};
  }
  Result<std::string> CallRaw(std::string_view method, std::string args);

  // Ends the connection: pending and later calls fail. Later calls return kErrShutdown.
  Result<void> Close();

 private:
  void readLoop();
  void failAll(const Error& err);

  std::shared_ptr<braidline::Conn> conn_;
  std::mutex write_mu_;
  std::mutex mu_;  // guards the fields below
  uint64_t seq_ = 0;
  bool closing_ = false;
  bool shutdown_ = false;
  std::map<uint64_t, std::shared_ptr<std::promise<Result<std::string>>>> pending_;
  std::jthread reader_;
};

// A named set of methods. Each method decodes its argument, runs, and encodes its reply.
class Service {
 public:
  using Handler = std::function<Result<std::string>(std::string_view args)>;

  template <class A, class R>
  void Method(std::string name, std::function<Result<void>(const A&, R*)> fn) {
    methods_[std::move(name)] = [fn = std::move(fn)](std::string_view body) -> Result<std::string> {
      A args{};
      if (auto d = Decode(body, &args); !d) return Fail(Errorf("reading body {}", d.error()));
      R reply{};
      if (auto r = fn(args, &reply); !r) return Fail(r.error());
      return Encode(reply);
    };
  }
  const Handler* Find(std::string_view name) const;
  bool Empty() const { return methods_.empty(); }

 private:
  std::map<std::string, Handler, std::less<>> methods_;
};

// The serving side: a registry of services; each incoming call runs in a task of its own.
class Server {
 public:
  // Fails when the name is empty or taken, or the service has no methods.
  Result<void> Register(std::string name, std::shared_ptr<Service> service);
  // Serves calls on `conn` until it ends, waits for the calls under way, then closes it.
  void ServeConn(std::shared_ptr<braidline::Conn> conn);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Service>, std::less<>> services_;
};

}  // namespace zvk::plugin::rpc

namespace msgpack {
MSGPACK_API_VERSION_NAMESPACE(MSGPACK_DEFAULT_API_NS) {
  namespace adaptor {
  template <>
  struct pack<zvk::plugin::rpc::Empty> {
    template <typename Stream>
    packer<Stream>& operator()(packer<Stream>& o, const zvk::plugin::rpc::Empty&) const {
      o.pack_nil();
      return o;
    }
  };
  template <>
  struct convert<zvk::plugin::rpc::Empty> {
    const msgpack::object& operator()(const msgpack::object& o, zvk::plugin::rpc::Empty&) const {
      return o;
    }
  };
  }  // namespace adaptor
}
}  // namespace msgpack
