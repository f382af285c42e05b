// One running program per application data directory: the first launch holds a lock there and listens on
// a socket beside it; a later launch asks it to raise its window and leaves.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "mavo/common/error.hpp"

namespace mavo::desktop {

// Held by the first instance for its whole life; owned and used by the main thread only.
class InstanceLock {
 public:
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // The lock, or nullopt when another live instance holds it. The lock dies with the process, however
  // it ends, so a crashed instance never blocks the next launch.
  static Result<std::optional<std::unique_ptr<InstanceLock>>> claim(const std::string& dir);

  // Readable when another launch is knocking.
  int listenFd() const { return listenFd_; }

  // Takes one waiting request (at most 200 ms); true when a launch of this account asked to be raised.
  bool acceptRaiseRequest();

 private:
  InstanceLock(int lockFd, int listenFd) : lockFd_(lockFd), listenFd_(listenFd) {}
  int lockFd_;
  int listenFd_;
};

// Asks the instance holding dir's lock to raise its window; fails when none confirms within the limit.
Result<> askToRaise(const std::string& dir, std::chrono::milliseconds limit);

}  // namespace mavo::desktop
