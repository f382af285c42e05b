// One daemon per data directory: the daemon holds an exclusive lock on daemon.lock for its whole life.
#pragma once

#include <chrono>
#include <string>

#include "mavo/common/error.hpp"

namespace mavo::daemon {

class InstanceLock {
 public:
  // Fails with "another mavo-runner daemon is running for <dataDir>" when one holds the lock.
  static Result<InstanceLock> take(const std::string& dataDir);
  InstanceLock(InstanceLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

// Whether a daemon holds the data directory's lock right now.
bool daemonRunning(const std::string& dataDir);

// Asks the daemon recorded in daemon-pid.json to stop (SIGTERM, only when that process is a mavo-runner
// daemon) and waits up to `limit` for the lock to be released; true when no daemon holds it afterwards.
// A lock held by a daemon that was not recorded (the service's own) answers false at once.
bool stopRunningDaemon(const std::string& dataDir, std::chrono::milliseconds limit);

}  // namespace mavo::daemon
