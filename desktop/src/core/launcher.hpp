// The private control plane beside the desktop shell: its token, consent, data directory, start, readiness
// probe, adoption and stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "mavo/common/error.hpp"
#include "secrets.hpp"

namespace mavo::desktop {

class WorkerPool;

// A mutex that remembers when a holder left it by an exception; a broken lock is not used again.
class BreakableMutex {
 public:
  class Guard {
   public:
    explicit Guard(BreakableMutex& m) : m_(m), lock_(m.mu_), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) m_.broken_ = true;
    }
    bool broken() const { return m_.broken_; }

   private:
    BreakableMutex& m_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_;
  };

 private:
  std::mutex mu_;
  bool broken_ = false;  // guarded by mu_
};

// A child this program started. The pid stays valid for signals until the child is reaped, which only
// happens under mu, so a signal never reaches a recycled pid.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }
  // Runs fn(pid) while the child is not yet reaped; false when it already was.
  bool whileUnreaped(const std::function<void(pid_t)>& fn);
  void kill(int sig);
  // Blocks until the child exits, then reaps it.
  void reap();

 private:
  pid_t pid_;
  std::mutex mu_;
  bool reaped_ = false;  // guarded by mu_
};

// Managed state shared by every command and hook. Lock order: startupLock, then processLock; the process
// lock is only held for short take-or-store steps.
struct DesktopRuntime {
  BreakableMutex startupLock;
  BreakableMutex processLock;
  std::shared_ptr<ChildProcess> child;  // guarded by processLock
};

struct LauncherConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8678;
  std::function<Result<std::string>()> programPath;        // default: the bundled mavo-control-plane
  std::function<Result<std::string>()> runnerArtifactDir;  // default: resources/runner
  std::chrono::milliseconds readyTimeout{8000};
  std::chrono::milliseconds stopTimeout{1500};
  std::function<void(std::string_view)> diagnostics;  // one prefixed line, no newline; default: standard error

  LauncherConfig();
  std::string url() const;
};

// 64 lower-case hex characters: two version-4 UUIDs without hyphens.
std::string newControlToken();
Result<std::string> readOrCreateControlToken(const SecretStore& secrets);

// MAVO_DESKTOP_DATA_DIR unchanged, else the application data directory joined with "control-plane".
Result<std::string> controlPlaneDataDir();

// The child's environment: this process's, with the six control plane variables set last, in order.
std::vector<std::string> childEnvironment(const LauncherConfig& cfg, const std::string& dataDir,
                                          const std::string& token, const std::string& artifactDir);

// The exact readiness request.
std::string probeRequest(std::uint16_t port, std::string_view token);
// The acceptance rule applied to the whole answer.
bool probeAnswerAccepted(std::string_view answer);

// Sends the probe to host:port and applies the rule. Never fails; the token is only sent to a socket
// owned by this account.
bool controlPlaneAccepts(const LauncherConfig& cfg, const std::string& token);

Result<> ensureControlPlane(const LauncherConfig& cfg, DesktopRuntime& rt, WorkerPool& pool, const std::string& token);
void stopControlPlane(const LauncherConfig& cfg, DesktopRuntime& rt);

}  // namespace mavo::desktop
