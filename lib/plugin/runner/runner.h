// The interfaces through which the plugin host starts, watches and stops a plugin process.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace zvk::plugin::runner {

// A network and an address, as written in a handshake line ("unix", "/tmp/x/plugin123").
struct NetAddr {
  std::string network = {};
  std::string address = {};
};

// A byte source (the read end of a child's output pipe).
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one byte; 0 at the end of the stream.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Ends the stream for this side: a Read under way and later reads report the end.
  virtual void Close() = 0;
};

// How a plugin program is started: the host client fills the environment and standard input.
struct Cmd {
  std::string Path = {};
  // The full argument list, program name first; empty means {Path}.
  std::vector<std::string> Args = {};
  // "NAME=value" entries; where a name occurs twice the later entry wins.
  std::vector<std::string> Env = {};
  std::string Dir = {};
  // The child's standard input: -1 for /dev/null, otherwise a descriptor that the child gets as
  // its descriptor 0 (the host client passes its own standard input).
  int Stdin = -1;
};

// Translates a network address between the host's and the plugin's view.
class AddrTranslator {
 public:
  virtual ~AddrTranslator() = default;
  virtual Result<NetAddr> HostToPlugin(const NetAddr& addr) = 0;
  virtual Result<NetAddr> PluginToHost(const NetAddr& addr) = 0;
};

// A plugin process the host can wait for and stop.
class AttachedRunner : public AddrTranslator {
 public:
  // The process id in decimal ("0" before the process started).
  virtual std::string ID() = 0;
  virtual Result<void> Kill(const Context& ctx) = 0;
  virtual Result<void> Wait(const Context& ctx) = 0;
};

// A plugin process the host starts itself.
class Runner : public AttachedRunner {
 public:
  // Why a start may have failed, for the handshake error.
  virtual std::string Diagnose(const Context& ctx) = 0;
  virtual std::string Name() = 0;
  virtual Result<void> Start(const Context& ctx) = 0;
  virtual std::shared_ptr<Reader> Stderr() = 0;
  virtual std::shared_ptr<Reader> Stdout() = 0;
};

}  // namespace zvk::plugin::runner
