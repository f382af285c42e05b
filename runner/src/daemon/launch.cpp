// Session launch, launch failure records, reconciliation and pruning.
#include "daemon/launch.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "mavo/common/fs.hpp"
#include "mavo/common/process.hpp"
#include "model/model.hpp"
#include "redact/redact.hpp"
#include "redact/runner_log.hpp"
#include "store/store.hpp"
#include "supervisor/lifelock.hpp"

namespace mavo::daemon {
namespace {

using supervisor::SessionLock;

// The string stored under key, or empty when the key is absent or holds another type.
std::string text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Uses lstat, so a dangling symlink still counts as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

SystemTime systemNow() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

void appendRunnerEvent(const std::string& sessionDir, const std::string& sessionId, const std::string& when,
                       const char* summary, const std::string& error) {
  // Opening or appending failures are ignored, so the event is best effort and never turns into an
  // error.
  auto writer = store::NewEventWriter(joinPath(sessionDir, "events.jsonl"), sessionId);
  if (!writer) return;
  model::AgentEvent ev;
  ev.timestamp = when;
  ev.type = "agent.failed";
  ev.source = "runner";
  ev.summary = summary;
  ev.data = nlohmann::json{{"error", error}};
  (void)(*writer)->Append(std::move(ev));
}

// The supervisor is the session's only writer while it lives; a missing lock file means a supervisor
// that predates the lock, and then only the recorded pid can tell.
bool supervisorGone(const SessionLock& lock, pid_t recordedPid) {
  // Taken means this call got the life lock, so no supervisor holds it. Busy means one still does.
  switch (lock.outcome()) {
    case SessionLock::Outcome::Taken: return true;
    case SessionLock::Outcome::Busy: return false;
    case SessionLock::Outcome::NoFile: return !processAlive(recordedPid);
  }
  // Reached only for an outcome outside the enum. It is treated as a live supervisor, so the
  // session is left alone.
  return false;
}

}  // namespace

// Rejecting '/' and NUL keeps the id a single path component. For example, "session_a/b" fails,
// while "session_a" passes.
bool validSessionId(std::string_view id) {
  return id.starts_with("session_") && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

std::string sessionDirectory(const std::string& dataDir, const std::string& sessionId) {
  return joinPath(joinPath(dataDir, "sessions"), sessionId);
}

bool processAlive(pid_t pid) {
  if (pid <= 0) return false;  // 0 and negatives would address process groups
  // EPERM means the process exists but may not be signalled by us. Any other error counts as gone.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

Result<> launchSupervisor(const std::string& dataDir, const nlohmann::json& spec, const LaunchOptions& options) {
  // A spec that is not an object, or that has no string sessionId, fails here before any directory
  // exists, so nothing is recorded.
  std::string sessionId = spec.is_object() ? text(spec, "sessionId") : std::string();
  if (!validSessionId(sessionId)) return fail("invalid session ID");
  std::string dir = sessionDirectory(dataDir, sessionId);
  // The directory must exist before the checks below, and before report can write a failure into
  // it.
  if (auto made = makeDirs(dir, 0700); !made) return made;
  // A supervisor that has not written its first status yet already owns the session.
  if (exists(joinPath(dir, "status.json")) || SessionLock(dir, SessionLock::Create::No).outcome() == SessionLock::Outcome::Busy)
    return fail("session has already been launched");

  // From here on, each failure writes a failed status.json and an agent.failed event into dir,
  // then returns the same error.
  auto report = [&](Error err) -> Result<> {
    reportLaunchFailure(dir, err, spec, options.now ? options.now() : systemNow());
    return std::unexpected(std::move(err));
  };
  std::string command = text(spec, "command"), cwd = text(spec, "cwd");
  if (command.empty() || cwd.empty()) return report(Error{"launch command and working directory are required"});
  struct stat st {};
  if (::stat(cwd.c_str(), &st) != 0) return report(wrap("working directory is unavailable", failErrno("stat", cwd, errno).error()).error());
  // spec.json is written before the executable is resolved and spawned. A later failure therefore
  // leaves the spec beside its failed status.
  if (auto written = store::WriteJSONAtomic(joinPath(dir, "spec.json"), spec, 0600); !written) return report(written.error());
  std::string exe = options.executable;
  if (exe.empty()) {
    auto self = executablePath();
    if (!self) return report(self.error());
    exe = *self;
  }
  std::string logPath = joinPath(dir, "supervisor.log");
  store::RotateIfLarge(logPath, store::LogRotateBytes);
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (logFd < 0) return report(failErrno("open", logPath, errno).error());
  SpawnOptions spawn;
  spawn.stdoutFd = logFd;
  spawn.stderrFd = logFd;
  spawn.newSession = true;
  // newSession puts the supervisor in its own session. The daemon's copy of logFd is closed right
  // after the spawn, whether or not it succeeded.
  auto pid = spawnProcess({exe, "supervise", "--session-dir", dir}, spawn);
  ::close(logFd);
  if (!pid) return report(pid.error());
  // The detached thread waits for the child so it is reaped when it exits. waitpid is retried only
  // when a signal interrupts it.
  std::thread([child = *pid] {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

void reportLaunchFailure(const std::string& sessionDir, const Error& err, const nlohmann::json& spec, SystemTime now) {
  // Create::Yes makes the lock file when it is absent. Holding the lock during the writes keeps a
  // supervisor that started meanwhile from having its files overwritten.
  SessionLock lock(sessionDir, SessionLock::Create::Yes);
  if (lock.outcome() == SessionLock::Outcome::Busy) return;  // a supervisor owns the files after all
  std::string when = formatTimestamp(now);
  std::string reason = redact::String(err.text);
  std::string sessionId = text(spec, "sessionId");
  nlohmann::ordered_json status;
  status["sessionId"] = sessionId;
  status["state"] = "failed";
  status["command"] = text(spec, "command");
  status["endedAt"] = when;
  status["error"] = reason;
  (void)store::WriteJSONAtomic(joinPath(sessionDir, "status.json"), status, 0600);
  appendRunnerEvent(sessionDir, sessionId, when, "Agent could not start", reason);
}

void reconcileSessions(const std::string& dataDir, SystemTime now) {
  auto dirs = store::SessionDirectories(dataDir);
  if (!dirs) return;
  for (const auto& dir : *dirs) {
    std::string statusPath = joinPath(dir, "status.json");
    auto status = store::ReadJSON(statusPath);
    // Only sessions recorded as running are candidates.
    if (!status || !status->is_object() || text(*status, "state") != "running") continue;
    auto pidIt = status->find("pid");
    if (pidIt == status->end() || !pidIt->is_number_integer()) continue;
    auto pid = pidIt->get<long long>();
    // A pid above INT32_MAX would not fit pid_t, and zero or a negative pid would address process
    // groups, so all of these are skipped.
    if (pid <= 0 || pid > INT32_MAX) continue;
    SessionLock lock(dir, SessionLock::Create::No);
    if (!supervisorGone(lock, static_cast<pid_t>(pid))) continue;
    // The supervisor may have written its final status and exited after the first read.
    status = store::ReadJSON(statusPath);
    if (!status || !status->is_object() || text(*status, "state") != "running") continue;

    std::string when = formatTimestamp(now);
    std::string sessionId = text(*status, "sessionId");
    // When status has no sessionId, the directory name is used for the event and the log entry.
    if (sessionId.empty()) sessionId = std::filesystem::path(dir).filename().string();
    nlohmann::ordered_json next;
    next["sessionId"] = text(*status, "sessionId");
    next["state"] = "failed";
    next["command"] = text(*status, "command");
    // startedAt is copied only when it is present and non-empty.
    if (auto started = text(*status, "startedAt"); !started.empty()) next["startedAt"] = started;
    next["endedAt"] = when;
    next["error"] = "The agent process ended without reporting a final status";
    (void)store::WriteJSONAtomic(statusPath, next, 0600);
    appendRunnerEvent(dir, sessionId, when, "Agent process ended unexpectedly",
                      "The session's supervisor is no longer running");
    writeLog(dataDir, "warn", "session supervisor died without a final status", {{"sessionId", sessionId}, {"pid", pid}});
  }
}

bool pruneSessions(const std::string& dataDir, SystemTime now, SequenceMap& acknowledged, SequenceMap& sent,
                   OffsetMap& offsets, const std::function<void(const std::string&)>& closeControl) {
  // When the directories cannot be listed, nothing is deleted or forgotten and false is returned,
  // so the maps stay as they are.
  auto dirs = store::SessionDirectories(dataDir);
  if (!dirs) return false;
  std::set<std::string> present;
  bool changed = false;
  for (const auto& dir : *dirs) {
    // Every listed directory counts as present, even one skipped below. Only a deleted directory
    // is removed from the set again.
    std::string s = std::filesystem::path(dir).filename().string();
    present.insert(s);
    auto status = store::ReadJSON(joinPath(dir, "status.json"));
    if (!status || !status->is_object()) continue;
    std::string state = text(*status, "state");
    if (state != "completed" && state != "failed" && state != "stopped") continue;
    auto ended = parseTimestamp(text(*status, "endedAt"));
    // A session is deleted only after PruneAfter (24 h). One that ended 23 h ago stays, and an
    // unparsable endedAt keeps the session.
    if (!ended || now - *ended < PruneAfter) continue;
    auto last = store::LastSequence(joinPath(dir, "events.jsonl"));
    auto ack = acknowledged.find(s);
    // Deleted only when the last event sequence is at most the acknowledged one, taken as 0 when
    // none is recorded. A last sequence of 12 with an acknowledgement of 12 is deleted, while 11
    // keeps it. A failed LastSequence also keeps it.
    if (!last || *last > (ack == acknowledged.end() ? 0 : ack->second)) continue;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    // On a failed removal the session stays in present, so its map entries survive and
    // closeControl is not called.
    if (ec) continue;
    if (closeControl) closeControl(s);
    present.erase(s);
    changed = true;
  }
  // Only removals from acknowledged and sent count toward the result; offsets are trimmed without
  // affecting it.
  changed |= std::erase_if(acknowledged, [&](const auto& kv) { return !present.contains(kv.first); }) > 0;
  changed |= std::erase_if(sent, [&](const auto& kv) { return !present.contains(kv.first); }) > 0;
  std::erase_if(offsets, [&](const auto& kv) { return !present.contains(kv.first); });
  return changed;
}

}  // namespace mavo::daemon
