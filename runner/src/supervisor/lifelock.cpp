// flock(2) locks belong to the open file description: they vanish when the holder dies, however it dies,
// and O_CLOEXEC keeps them out of the agent and tmux processes the supervisor starts.
#include "supervisor/lifelock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "mavo/common/fs.hpp"

namespace mavo::supervisor {
namespace {

int tryLock(int fd) {
  int r;
  do r = ::flock(fd, LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : errno;
}

}  // namespace

Result<> holdSupervisorLock(const std::string& sessionDir) {
  std::string path = joinPath(sessionDir, SupervisorLockFile);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return failErrno("open", path, errno);
  int err = tryLock(fd);
  if (err == EWOULDBLOCK) {
    ::close(fd);
    return fail("session already has a supervisor");
  }
  if (err != 0) {
    ::close(fd);
    return failErrno("lock", path, err);
  }
  return {};  // fd stays open for the life of the process
}

SessionLock::SessionLock(const std::string& sessionDir, Create create) {
  std::string path = joinPath(sessionDir, SupervisorLockFile);
  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create == Create::Yes ? O_CREAT : 0), 0600);
  if (fd_ < 0) return;
  outcome_ = tryLock(fd_) == 0 ? Outcome::Taken : Outcome::Busy;
}

SessionLock::~SessionLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace mavo::supervisor
