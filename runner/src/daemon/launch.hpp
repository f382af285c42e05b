// Session launch and housekeeping on the daemon's side: starting supervisors, recording launches that
// fail before one exists, failing sessions whose supervisor vanished, and deleting old finished sessions.
// All of it runs on the control connection's event loop, one call at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "mavo/common/error.hpp"
#include "mavo/common/timefmt.hpp"

namespace mavo::daemon {

using SequenceMap = std::map<std::string, std::uint64_t>;
using OffsetMap = std::map<std::string, std::int64_t>;

inline constexpr std::chrono::hours PruneAfter{24};

// "session_" followed by a name that stays one path component.
bool validSessionId(std::string_view id);

// <dataDir>/sessions/<sessionId>
std::string sessionDirectory(const std::string& dataDir, const std::string& sessionId);

struct LaunchOptions {
  std::string executable;            // started as `supervise`; empty: this process's own executable
  std::function<SystemTime()> now;   // for failure records; empty: the system clock
};

// Validates the launch specification, writes spec.json and starts `<exe> supervise --session-dir DIR`
// detached in a new session with its output appended to supervisor.log; a thread reaps the child.
// Failures after the directory exists (and before a supervisor runs) are recorded by reportLaunchFailure.
Result<> launchSupervisor(const std::string& dataDir, const nlohmann::json& spec, const LaunchOptions& options = {});

// Writes the failed status and one "agent.failed" event from the runner, both with the redacted error.
// Does nothing while a supervisor holds the session.
void reportLaunchFailure(const std::string& sessionDir, const Error& err, const nlohmann::json& spec, SystemTime now);

// Marks every "running" session whose supervisor is gone as failed, with an "agent.failed" event, and
// logs it to runner.log. A session whose supervisor still holds its life lock is never touched.
void reconcileSessions(const std::string& dataDir, SystemTime now);

// Signal 0 reaches the process, or is refused only for lack of permission.
bool processAlive(pid_t pid);

// Deletes finished sessions that ended at least a day ago and whose events are all acknowledged, then
// forgets every session that no longer exists from `acknowledged`, `sent` and `offsets`. `closeControl`
// is called with the id of each deleted session. True when `acknowledged` or `sent` changed, i.e. the
// caller must write state.json.
bool pruneSessions(const std::string& dataDir, SystemTime now, SequenceMap& acknowledged, SequenceMap& sent,
                   OffsetMap& offsets, const std::function<void(const std::string&)>& closeControl = {});

}  // namespace mavo::daemon
