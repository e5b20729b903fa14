// The server's log stream (GET "/v1/sys/monitor").
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "lib/base/chan.h"
#include "lib/base/context.h"
#include "lib/cellarix/api/client.h"

namespace zvk::cellarix::api {

// A running log stream: a reading task delivers the server's lines into Lines() (room for 64);
// lines that find no room are dropped and announced by count before the next delivered line.
// Lines() is closed once, after the body. Destroying the monitor (or ending the context it was
// made with) ends the stream and joins the task.
class LogMonitor {
 public:
  // Takes the reply of the request sent under `ctx`; `cancel` ends that context.
  LogMonitor(const Context& ctx, CancelFunc cancel, std::unique_ptr<Response> resp);
  ~LogMonitor();
  LogMonitor(const LogMonitor&) = delete;
  LogMonitor& operator=(const LogMonitor&) = delete;

  const Chan<std::string>& Lines() const { return lines_; }

 private:
  void Run(Context ctx);

  Chan<std::string> lines_{64};
  std::unique_ptr<Response> resp_;
  CancelFunc cancel_;
  std::jthread task_;
};

}  // namespace zvk::cellarix::api
