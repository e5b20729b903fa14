// The process-wide standard output and error handles. Every writer of a plugin program (its
// loggers and prints) goes through them; Serve points them at the pipes whose contents travel to
// the host. Descriptors 1 and 2 stay the real standard output and error: the handshake line, the
// plugin system's own log lines and fault reports of a crashing process are written there.
#pragma once

#include <memory>
#include <string_view>

#include "lib/mvlog/logger.h"

namespace zvk::plugin {

// Writers that follow the handles: what is written goes to the descriptor the handle names at
// the moment of the write (1 and 2 until Serve redirects them).
std::shared_ptr<mvlog::Writer> Stdout();
std::shared_ptr<mvlog::Writer> Stderr();

namespace internal {
// Points the handles at other descriptors (not owned); returns the previous ones.
std::pair<int, int> SetStdio(int out, int err);

// The plain log facility of the plugin system: "2006/01/02 15:04:05 " (local time) and the text as
// one line on the real standard error.
void Logf(std::string_view line);
}  // namespace internal

}  // namespace zvk::plugin
