// The data directory's daemon lock, and the replacement of a running daemon by install.
#include "daemon/instance_lock.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "mavo/common/fs.hpp"
#include "mavo/common/json_field.hpp"
#include "store/store.hpp"

namespace mavo::daemon {

Result<InstanceLock> InstanceLock::take(const std::string& dataDir) {
  std::string path = joinPath(dataDir, "daemon.lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return failErrno("open", path, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return fail("another mavo-runner daemon is running for " + dataDir);
    return failErrno("lock", path, e);
  }
  return InstanceLock(fd);
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool daemonRunning(const std::string& dataDir) {
  auto lock = InstanceLock::take(dataDir);
  return !lock && lock.error().text.starts_with("another mavo-runner daemon");
}

namespace {
// The recorded pid, when that process is still a `mavo-runner daemon` (a pid may have been reused).
int recordedDaemon(const std::string& dataDir) {
  auto text = readFile(joinPath(dataDir, "daemon-pid.json"));
  if (!text) return 0;
  auto doc = jsonf::parseObject(*text);
  if (!doc) return 0;
  auto pid = jsonf::integer(*doc, "pid");
  if (!pid || *pid <= 1 || *pid > INT32_MAX) return 0;
  auto cmdline = readFile("/proc/" + std::to_string(*pid) + "/cmdline");
  if (!cmdline) return 0;
  std::string_view c = *cmdline;
  auto first = c.find('\0');
  if (first == std::string_view::npos || !c.substr(0, first).ends_with("mavo-runner")) return 0;
  if (!c.substr(first + 1).starts_with(std::string_view("daemon\0", 7))) return 0;
  return static_cast<int>(*pid);
}
}  // namespace

bool stopRunningDaemon(const std::string& dataDir, std::chrono::milliseconds limit) {
  if (!daemonRunning(dataDir)) return true;
  int pid = recordedDaemon(dataDir);
  if (pid <= 0) return false;  // held by a daemon we did not start in the background (the service's)
  ::kill(pid, SIGTERM);
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!daemonRunning(dataDir)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !daemonRunning(dataDir);
}

}  // namespace mavo::daemon
