// tinyproxy in the foreground with a configuration of our own, on a loopback port, as the HTTP
// (and CONNECT) proxy of tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "test/fakes/loopback.h"

namespace zvk::fakes {

class Tinyproxy {
 public:
  // Writes its configuration and log into `dir`. With `user`, clients must authenticate with
  // Basic credentials `user`:`password`.
  explicit Tinyproxy(const std::string& dir, const std::string& user = "",
                     const std::string& password = "")
      : log_(dir + "/tinyproxy.log") {
    port_ = FreeLoopbackPort();
    const std::string conf = dir + "/tinyproxy.conf";
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\n"
                        << "Allow 127.0.0.1\nLogLevel Info\nLogFile \"" << log_ << "\"\n";
    if (!user.empty())
      std::ofstream(conf, std::ios::app) << "BasicAuth " << user << " " << password << "\n";
    pid_ = fork();
    if (pid_ == 0) {
      execlp("tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), nullptr);
      _exit(127);
    }
    // Generous: the proxy may take seconds to start on a loaded machine.
    for (int i = 0; i < 3000 && !(ready_ = LoopbackAccepts(port_)); ++i) usleep(20000);
  }
  ~Tinyproxy() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  std::string URL() const { return "http://" + Addr(); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  bool Ready() const { return ready_; }
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string log_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace zvk::fakes
