// zvk-agent: the launcher. It reads its options, hands its configuration to a re-executed copy
// of itself, and runs the core beside it until the work ends or a signal ends it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/zvk-agent/agent.h"
#include "cmd/zvk-agent/entry.h"

int main(int argc, char** argv) {
  zvk::launcher::IgnoreBrokenPipes();
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string argv0 = argc > 0 ? argv[0] : "zvk-agent";
  bool abandoned = false;
  const int code = zvk::launcher::realMain(stdout, stderr, argv0, args, &abandoned);
  std::fflush(nullptr);
  // An aborted shutdown leaves tasks running: end without running destructors under them.
  if (abandoned) std::_Exit(code);
  return code;
}
