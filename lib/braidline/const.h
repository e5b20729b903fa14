// Braidline wire protocol: frame header, codes, session configuration and the error values callers
// compare against.
#pragma once

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"

namespace zvk::braidline {

// The error record of deadline failures, so that callers handling connections generically can
// recognise a timeout: err.As<NetError>() && ->Timeout().
class NetError {
 public:
  NetError(zvk::Error err, bool timeout, bool temporary)
      : err_(std::move(err)), timeout_(timeout), temporary_(temporary) {}
  const std::string& Error() const { return err_.Message(); }
  bool Timeout() const { return timeout_; }
  bool Temporary() const { return temporary_; }

 private:
  zvk::Error err_;
  bool timeout_;
  bool temporary_;
};

inline const zvk::Error kErrInvalidVersion("invalid protocol version");
inline const zvk::Error kErrInvalidMsgType("invalid msg type");
inline const zvk::Error kErrSessionShutdown("session shutdown");
inline const zvk::Error kErrStreamsExhausted("streams exhausted");
inline const zvk::Error kErrDuplicateStream("duplicate stream initiated");
inline const zvk::Error kErrRecvWindowExceeded("recv window exceeded");
inline const zvk::Error kErrTimeout = zvk::Error::Typed(
    NetError(zvk::Error("i/o deadline reached"), true, false), "i/o deadline reached");
inline const zvk::Error kErrStreamClosed("stream closed");
inline const zvk::Error kErrUnexpectedFlag("unexpected flag");
inline const zvk::Error kErrRemoteGoAway("remote end is not accepting connections");
inline const zvk::Error kErrConnectionReset("connection reset");
inline const zvk::Error kErrConnectionWriteTimeout("connection write timeout");
inline const zvk::Error kErrKeepAliveTimeout("keepalive timeout");
// Reasons a received GoAway ends the session with.
inline const zvk::Error kErrGoAwayProtocol("braidline protocol error");
inline const zvk::Error kErrGoAwayInternal("remote braidline internal error");
inline const zvk::Error kErrGoAwayUnexpected("unexpected go away received");
// End of a byte stream: the peer closed its side and everything sent has been read.
inline const zvk::Error kErrEOF("EOF");
// AcceptStreamWithContext stopped by its stop token.
inline const zvk::Error kErrCanceled("context canceled");

inline constexpr uint8_t kProtoVersion = 0;

enum MsgType : uint8_t {
  kTypeData = 0,
  kTypeWindowUpdate = 1,
  kTypePing = 2,
  kTypeGoAway = 3,
};

enum Flag : uint16_t {
  kFlagSYN = 0x0001,
  kFlagACK = 0x0002,
  kFlagFIN = 0x0004,
  kFlagRST = 0x0008,
};

enum GoAwayCode : uint32_t {
  kGoAwayNormal = 0,
  kGoAwayProtoErr = 1,
  kGoAwayInternalErr = 2,
};

inline constexpr size_t kHeaderSize = 12;
// Both directions of a new stream start with this window, whatever the configuration says.
inline constexpr uint32_t kInitialStreamWindow = 256 * 1024;

// A 12-byte frame header: version, type, flags, stream id and length, big-endian.
class header {
 public:
  void encode(uint8_t msg_type, uint16_t flags, uint32_t stream_id, uint32_t length);
  uint8_t Version() const { return b[0]; }
  uint8_t MsgType() const { return b[1]; }
  uint16_t Flags() const { return static_cast<uint16_t>(b[2] << 8 | b[3]); }
  uint32_t StreamID() const { return Get32(4); }
  uint32_t Length() const { return Get32(8); }
  // "Vsn:%d Type:%d Flags:%d StreamID:%d Length:%d"
  std::string String() const;

  std::array<uint8_t, kHeaderSize> b{};

 private:
  uint32_t Get32(int at) const {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 |
           uint32_t{b[at + 3]};
  }
};

// Result of a byte-stream read or write: the bytes moved and, possibly, why it stopped. A read that
// hit the end of the stream reports kErrEOF.
struct IOResult {
  size_t n = 0;
  std::optional<zvk::Error> err;
};

// Something bytes can be written to (the default logger's output).
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` unless an error occurs.
  virtual IOResult Write(std::span<const char> data) = 0;
};

// A writer for the process's standard error.
std::shared_ptr<Writer> StderrWriter();

// A network address: the connection's own, or braidline:local / braidline:remote.
class Addr {
 public:
  Addr(std::string network, std::string text)
      : network_(std::move(network)), text_(std::move(text)) {}
  const std::string& Network() const { return network_; }
  const std::string& String() const { return text_; }

 private:
  std::string network_;
  std::string text_;
};

// The tag of the package's debug lines. The default logger drops them; a structured logger given as
// Config::Logger reads the level from the tag like the others.
inline constexpr std::string_view kDebugTag = "[DEBUG] ";

// Where the package writes its "[ERR] braidline: ", "[WARN] braidline: " and "[DEBUG] braidline: "
// lines. Implement Print; a structured logger can read the level from the tag.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Print(std::string_view message) = 0;
  void Println(std::string_view message) { Print(message); }
  template <class... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }
};

// The default logger: each message as one line on `out`, prefixed with the local date and time
// ("2006/01/02 15:04:05 ").
std::shared_ptr<Logger> NewStdLogger(std::shared_ptr<Writer> out);

// Session configuration. One record is shared (not copied) by the session that uses it.
struct Config {
  // Capacity of the queue of incoming streams not yet accepted; also the largest number of
  // locally opened streams waiting for the peer's ACK.
  int AcceptBacklog = 256;
  bool EnableKeepAlive = true;
  std::chrono::nanoseconds KeepAliveInterval = std::chrono::seconds(30);
  // How long a sender waits for its frame to be queued and written; also how long a ping waits for
  // its reply.
  std::chrono::nanoseconds ConnectionWriteTimeout = std::chrono::seconds(10);
  // Largest receive window a stream grants the peer, in bytes.
  uint32_t MaxStreamWindowSize = kInitialStreamWindow;
  // How long an opened stream may wait for the peer's ACK before the session is closed; <= 0: no
  // limit.
  std::chrono::nanoseconds StreamOpenTimeout = std::chrono::seconds(75);
  // How long a stream closed by this end waits for the peer's FIN before it is reset; <= 0: no
  // limit.
  std::chrono::nanoseconds StreamCloseTimeout = std::chrono::seconds(300);
  std::shared_ptr<Writer> LogOutput;
  std::shared_ptr<braidline::Logger> Logger;

  // A field-by-field copy (writer and logger are shared).
  std::shared_ptr<Config> Clone() const { return std::make_shared<Config>(*this); }
};

// A new record with the defaults; LogOutput is the process's standard error.
std::shared_ptr<Config> DefaultConfig();

// Checks a configuration; the first failure is returned as a plain error.
[[nodiscard]] Result<void> VerifyConfig(const Config& config);

}  // namespace zvk::braidline
