// The process-wide panic recorder: what core RPC server children printed after a crash, kept
// per child executable so that the stack jobs can report it.
#pragma once

#include <string>
#include <vector>

namespace zvk::zvcorerpc {

// The lines recorded under one logger name.
struct Panic {
  // The name under which the plugin system asked for a named logger: for a child's standard-error
  // relay, the base name of the child's executable.
  std::string Name;
  // The recorded lines joined with "\n" (none at the end).
  std::string StackTrace;
};

// One record per name that holds recorded lines, in no particular order. The lines stay until
// their name is registered again (a new child of the same executable).
std::vector<Panic> Panics();

}  // namespace zvk::zvcorerpc
