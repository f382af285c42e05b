// Idle shutdown: a machine that opted in through idle-stop.json powers itself off after going unused.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <sys/types.h>
#include <unistd.h>

#include "mavo/common/error.hpp"
#include "mavo/common/timefmt.hpp"

namespace mavo::daemon {

inline constexpr std::chrono::seconds IdleCheckInterval{60};
inline constexpr std::chrono::seconds SsProbeLimit{5};

// Nanoseconds since the Unix epoch: the unit of the daemon's lastActiveAt.
std::int64_t unixNanos(SystemTime t);

// The threshold from <dataDir>/idle-stop.json, read afresh on every call; nullopt when shutdown is off
// (file missing or malformed, idleMinutes not a number or not above 0).
std::optional<std::chrono::nanoseconds> idleThreshold(const std::string& dataDir);

// Some session's status.json says "running" with a live pid. A failed listing counts as running.
bool hasRunningSession(const std::string& dataDir);

// Whether a /proc/net/tcp-style table holds an established connection whose local port is `port`.
bool scanEstablishedOnPort(std::string_view table, int port);

// Where the SSH probe looks; tests point it at missing files or programs.
struct SshProbeSources {
  std::vector<std::string> tables{"/proc/net/tcp", "/proc/net/tcp6"};
  std::string ssProgram = "ss";
};

// An inbound connection to local port 22 is established: from the kernel tables, else from ss.
Result<bool> inboundSSHEstablished(const SshProbeSources& sources = {});
Result<bool> sshEstablishedViaSs(const std::string& ssProgram = "ss");

// The programs powerOffNow runs and the effective user it decides by; tests substitute harmless ones.
struct PowerOffCommands {
  std::string sudo = "sudo";
  std::string shutdown = "shutdown";
  uid_t euid = ::geteuid();
};

// `sudo -n shutdown -h now`, or `shutdown -h now` directly when running as root after sudo failed.
Result<> powerOffNow(const PowerOffCommands& commands = {});

// Replaceable effects of the idle check; an empty member means the real operation.
struct IdleHooks {
  std::function<SystemTime()> now;          // the system clock
  std::function<Result<bool>()> sshProbe;   // inboundSSHEstablished
  std::function<Result<>()> powerOff;       // powerOffNow
};

// The idle watcher. Owned by the daemon; reads the daemon's connection counter and shares its
// lastActiveAt (both atomics, so no lock is needed against the connection's event loop). The
// counter and the clock value must outlive the watcher.
class IdleWatcher {
 public:
  IdleWatcher(std::string dataDir, const std::atomic<std::int64_t>& connections,
              std::atomic<std::int64_t>& lastActiveAt, IdleHooks hooks = {});
  ~IdleWatcher();
  IdleWatcher(const IdleWatcher&) = delete;
  IdleWatcher& operator=(const IdleWatcher&) = delete;

  SystemTime clock() const;
  void markActive();  // stores clock() in lastActiveAt
  bool busy();
  // One evaluation; true when the power-off was issued successfully.
  bool idleCheck();

  // Starts the watcher thread: a check every `interval`, the first one `interval` after start; the
  // thread ends after a successful power-off or on stop(). Calling start() twice is a no-op.
  void start(std::chrono::milliseconds interval = IdleCheckInterval);
  // Wakes and joins the thread; safe to call when it never started or already finished.
  void stop();
  bool finished() const { return finished_.load(); }

 private:
  void watch(std::chrono::milliseconds interval);

  const std::string dataDir_;
  const std::atomic<std::int64_t>& connections_;
  std::atomic<std::int64_t>& lastActiveAt_;
  const IdleHooks hooks_;

  std::mutex mu_;  // guards stopping_ and thread_ against concurrent start/stop
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
  std::atomic<bool> finished_{false};  // set by the watcher thread after a successful power-off
};

}  // namespace mavo::daemon
