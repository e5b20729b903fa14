// A plain HTTP listener on a Unix socket for tests (python3's HTTP server on a Unix stream
// socket): every request is answered 200 with the body "<METHOD> <path> host=<Host header>".
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace zvk::fakes {

class UnixHttpListener {
 public:
  // Listens on `socket_path`; `dir` holds the script.
  UnixHttpListener(const std::string& dir, std::string socket_path)
      : path_(std::move(socket_path)) {
    const std::string script = dir + "/unix_http.py";
    std::ofstream(script) << R"(import http.server, socketserver, sys
class H(http.server.BaseHTTPRequestHandler):
    def answer(self):
        n = int(self.headers.get('Content-Length') or 0)
        if n:
            self.rfile.read(n)
        body = ('%s %s host=%s' % (self.command, self.path, self.headers.get('Host'))).encode()
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_PUT = do_POST = do_DELETE = answer
    def log_message(self, *a):
        pass
class S(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True
    def get_request(self):
        r, _ = super().get_request()
        return r, ('local', 0)
S(sys.argv[1], H).serve_forever()
)";
    pid_ = fork();
    if (pid_ == 0) {
      execlp("python3", "python3", script.c_str(), path_.c_str(), nullptr);
      _exit(127);
    }
    // The socket file appears at bind, before the server listens, and python3 can take seconds to
    // start on a loaded machine: wait until a connection is accepted (30 s at most).
    for (int i = 0; i < 3000 && !Accepts(); ++i) usleep(10000);
  }
  ~UnixHttpListener() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  UnixHttpListener(const UnixHttpListener&) = delete;
  UnixHttpListener& operator=(const UnixHttpListener&) = delete;

  const std::string& path() const { return path_; }

 private:
  bool Accepts() const {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path_.size() >= sizeof a.sun_path) std::abort();
    std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }

  std::string path_;
  pid_t pid_ = -1;
};

}  // namespace zvk::fakes
