// The session's life lock: the supervisor holds it while it lives, so the daemon can tell a live owner
// of the session's files from a dead one without trusting a recorded pid.
#pragma once

#include <string>

#include "mavo/common/error.hpp"

namespace mavo::supervisor {

inline constexpr const char* SupervisorLockFile = "supervisor.lock";

// Takes the exclusive lock on <sessionDir>/supervisor.lock and keeps it until the process exits (the
// descriptor is deliberately never closed and is not inherited by children). Fails with
// "session already has a supervisor" when another process holds it.
Result<> holdSupervisorLock(const std::string& sessionDir);

// A non-blocking attempt on the same lock, released on destruction. Used by the daemon before it writes a
// session's status or events, which it may do only when no supervisor is alive.
class SessionLock {
 public:
  enum class Create { No, Yes };
  enum class Outcome { Taken, Busy, NoFile };

  SessionLock(const std::string& sessionDir, Create create);
  ~SessionLock();
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

  Outcome outcome() const { return outcome_; }

 private:
  int fd_ = -1;
  Outcome outcome_ = Outcome::NoFile;
};

}  // namespace mavo::supervisor
