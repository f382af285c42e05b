// The session's control socket: newline-delimited JSON messages in, nothing out.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mavo/common/error.hpp"

namespace mavo::supervisor {

class Supervisor;

inline constexpr std::size_t MaxControlLine = 1024 * 1024;

// Owned by Run; the accept thread and one thread per connection live until shutdown().
class ControlServer {
 public:
  static Result<std::unique_ptr<ControlServer>> Open(const std::string& path, Supervisor& sup);
  ~ControlServer();

  void start();
  // Deletes the socket file, closes the listening socket and ends every connection.
  void shutdown();

 private:
  ControlServer(std::string path, int fd, Supervisor& sup) : path_(std::move(path)), fd_(fd), sup_(sup) {}
  void acceptLoop();
  void serve(int fd);

  struct Conn {
    int fd = -1;
    bool done = false;
    std::thread thread;
  };

  std::string path_;
  int fd_;
  Supervisor& sup_;
  std::thread acceptThread_;
  std::mutex mu_;
  std::list<Conn> conns_;  // guarded by mu_; a connection's fd is closed only under mu_
  bool stopping_ = false;  // guarded by mu_
};

}  // namespace mavo::supervisor
