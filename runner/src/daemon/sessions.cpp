// Session launch, launch failures, reconciliation of sessions whose supervisor vanished, and pruning.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/daemon.hpp"
#include "mavo/common/fs.hpp"
#include "mavo/common/process.hpp"
#include "redact/redact.hpp"
#include "redact/runner_log.hpp"
#include "store/store.hpp"
#include "supervisor/lifelock.hpp"
#include "supervisor/session.hpp"
#include "supervisor/pty.hpp"
#include "supervisor/tmux.hpp"
#include "supervisor/toolenv.hpp"

namespace mavo::daemon {

namespace {

std::string text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

using supervisor::SessionLock;

// The daemon's own "agent.failed" record, for sessions whose supervisor never ran or is gone.
// False when the log could not be opened for appending.
bool appendRunnerFailure(const std::string& sessionDir, const std::string& sessionId, const std::string& when,
                         const char* summary, const std::string& error) {
  auto writer = store::NewEventWriter(joinPath(sessionDir, "events.jsonl"), sessionId);
  if (!writer) return false;
  model::AgentEvent ev;
  ev.type = "agent.failed";
  ev.source = "runner";
  ev.summary = summary;
  ev.timestamp = when;
  ev.data = {{"error", error}};
  (void)(*writer)->Append(ev);
  return true;
}

// When the process `pid` started, from the kernel's own record; nullopt when it is gone or unreadable.
std::optional<SystemTime> processStarted(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto boot = readFile("/proc/stat");
  if (!stat || !boot) return std::nullopt;
  auto close = stat->rfind(')');
  auto at = boot->find("\nbtime ");
  if (close == std::string::npos || at == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22 && (fields >> field); ++i) {
  }
  long long ticks = 0, bootSeconds = 0;
  if (std::sscanf(field.c_str(), "%lld", &ticks) != 1 || std::sscanf(boot->c_str() + at + 7, "%lld", &bootSeconds) != 1)
    return std::nullopt;
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::nullopt;
  return SystemTime(std::chrono::system_clock::time_point(std::chrono::seconds(bootSeconds)) +
                    std::chrono::milliseconds(ticks * 1000 / hz));
}

// A supervisor that died leaves its agent running, in the tmux server or as the leader of its own process
// session, where nothing would ever stop it. Both are ended before the session is recorded as failed. The
// recorded pid counts only while it names a process that started when the run did: after the agent ended, its
// number may have gone to something else.
void endOrphanedAgent(const std::string& dir, const nlohmann::json& status) {
  if (auto spec = store::ReadJSON(joinPath(dir, "spec.json"))) {
    auto launch = supervisor::decodeLaunchSpec(*spec);
    if (launch && launch->tmux) {
      // The supervisor looked tmux up on the session's search path.
      supervisor::Env env = supervisor::withUserInstallPaths(supervisor::processEnvironment());
      for (const auto& [k, v] : launch->env) env.push_back(k + "=" + v);
      std::string searchPath;
      supervisor::lookupEnv(env, "PATH", &searchPath);
      std::string tmux = lookPath("tmux", searchPath.c_str());
      if (!tmux.empty()) {
        if (auto pane = supervisor::tmuxPanePID(tmux, launch->sessionId)) ::kill(-*pane, SIGKILL);
        supervisor::tmuxKillSession(tmux, launch->sessionId);
      }
    }
  }
  auto pidIt = status.find("pid");
  auto started = parseTimestamp(text(status, "startedAt"));
  if (pidIt == status.end() || !pidIt->is_number_integer() || !started) return;
  const long long pid = pidIt->get<long long>();
  if (pid <= 1 || pid > INT32_MAX || pid == ::getpid() || pid == ::getsid(0)) return;
  auto began = processStarted(static_cast<pid_t>(pid));
  if (!began || *began < *started - std::chrono::seconds(10) || *began > *started + std::chrono::seconds(10)) return;
  if (::getsid(static_cast<pid_t>(pid)) != pid) return;  // not the leader of the session it started
  supervisor::signalSession(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace

bool supervisorGone(const std::string& sessionDir, int pid) {
  SessionLock lock(sessionDir, SessionLock::Create::No);
  if (lock.outcome() == SessionLock::Outcome::NoFile) return !processAlive(pid);
  return lock.outcome() == SessionLock::Outcome::Taken;
}

Result<> Daemon::launchSupervisor(const nlohmann::json& spec) {
  // Checked whole before anything is written: a spec that does not decode leaves no directory behind.
  auto decoded = supervisor::decodeLaunchSpec(spec);
  if (!decoded) {
    if (auto id = model::SessionId::parse(text(spec, "sessionId")); !id) return std::unexpected(id.error());
    return std::unexpected(decoded.error());
  }
  auto id = model::SessionId::parse(decoded->sessionId);
  if (!id) return std::unexpected(id.error());
  std::string dir = store::SessionDirectory(config.DataDir, *id);
  if (auto r = makeDirs(dir, 0700); !r) return r;
  struct stat st {};
  if (::stat(joinPath(dir, "status.json").c_str(), &st) == 0) return fail("session has already been launched");
  // A supervisor that holds the session but has not written its first status yet owns it just the same.
  if (SessionLock probe(dir, SessionLock::Create::No); probe.outcome() == SessionLock::Outcome::Busy)
    return fail("session has already been launched");
  auto report = [&](Error err) -> Result<> {
    reportLaunchFailure(dir, err, spec);
    return std::unexpected(std::move(err));
  };
  std::string command = text(spec, "command"), cwd = text(spec, "cwd");
  if (command.empty() || cwd.empty()) return report(Error{"launch command and working directory are required"});
  if (::stat(cwd.c_str(), &st) != 0)
    return report(Error{"working directory is unavailable: stat " + cwd + ": " + errnoText(errno)});
  if (auto r = store::WriteJSONAtomic(joinPath(dir, "spec.json"), spec, 0600); !r) return report(r.error());
  auto exe = executablePath();
  if (!exe) return report(exe.error());
  std::string logPath = joinPath(dir, "supervisor.log");
  store::RotateIfLarge(logPath, store::LogRotateBytes);
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (logFd < 0) return report(failErrno("open", logPath, errno).error());
  SpawnOptions opts;
  opts.stdoutFd = logFd;
  opts.stderrFd = logFd;
  opts.newSession = true;
  opts.env = supervisor::cleanEnvironment(supervisor::processEnvironment());
  auto pid = spawnProcess({supervisorExecutable.empty() ? *exe : supervisorExecutable, "supervise", "--session-dir", dir},
                          opts);
  ::close(logFd);
  if (!pid) return report(pid.error());
  children_.push_back(*pid);
  return {};
}

void Daemon::reportLaunchFailure(const std::string& sessionDir, const Error& err, const nlohmann::json& spec) {
  std::string when = formatTimestamp(clock());
  std::string reason = redact::String(err.text);
  SessionLock lock(sessionDir, SessionLock::Create::Yes);
  if (lock.outcome() == SessionLock::Outcome::Busy) return;  // a supervisor owns the files after all
  nlohmann::ordered_json status;
  status["sessionId"] = text(spec, "sessionId");
  status["state"] = "failed";
  status["command"] = text(spec, "command");
  status["endedAt"] = when;
  status["error"] = reason;
  (void)store::WriteJSONAtomic(joinPath(sessionDir, "status.json"), status, 0600);
  appendRunnerFailure(sessionDir, text(spec, "sessionId"), when, "Agent could not start", reason);
}

// A launch writes spec.json and then starts the supervisor, whose first act is to take the session's lock; a
// daemon that died in between, or a supervisor that ended before writing any status, leaves a directory with
// a spec, no status and no holder. Judged only once the spec is older than any start takes.
bool Daemon::neverStarted(const std::string& dir) const {
  struct stat st {};
  if (::stat(joinPath(dir, "status.json").c_str(), &st) == 0 || errno != ENOENT) return false;
  if (::stat(joinPath(dir, "spec.json").c_str(), &st) != 0) return false;
  const SystemTime written{std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
  if (clock() - written < LaunchGrace) return false;
  SessionLock lock(dir, SessionLock::Create::No);
  return lock.outcome() != SessionLock::Outcome::Busy;
}

void Daemon::reconcileSessions() {
  auto dirs = store::SessionDirectories(config.DataDir);
  if (!dirs) return;
  for (const auto& dir : *dirs) {
    auto status = store::ReadJSON(joinPath(dir, "status.json"));
    if (!status && neverStarted(dir)) {
      if (auto spec = store::ReadJSON(joinPath(dir, "spec.json")); spec && spec->is_object()) {
        reportLaunchFailure(dir, Error{"The session's supervisor never started"}, *spec);
        writeLog(config.DataDir, "warn", "session supervisor never started", {{"sessionId", text(*spec, "sessionId")}});
      }
      continue;
    }
    if (!status || !status->is_object()) continue;
    const std::string recorded = text(*status, "state");
    // "starting" is written between two runs and carries no pid. A supervisor that died there (killed, or
    // its final status write found the disk full) would leave the session starting for ever, so it is
    // judged by the supervisor's lock alone.
    const bool betweenRuns = recorded == "starting";
    if (recorded != "running" && !betweenRuns) continue;
    long long pid = 0;
    if (!betweenRuns) {
      auto pidIt = status->find("pid");
      if (pidIt == status->end() || !pidIt->is_number_integer()) continue;
      pid = pidIt->get<long long>();
      if (pid <= 0 || pid > INT32_MAX) continue;
    }
    // Judge the supervisor, not the agent: between the agent's end and the supervisor's final status write
    // the agent's pid is gone while its supervisor is still the session's writer.
    SessionLock lock(dir, SessionLock::Create::No);
    if (lock.outcome() == SessionLock::Outcome::Busy) continue;
    if (betweenRuns && lock.outcome() != SessionLock::Outcome::Taken) continue;
    if (lock.outcome() == SessionLock::Outcome::NoFile && processAlive(static_cast<int>(pid))) continue;
    // The status may have changed between the first read and taking the lock.
    status = store::ReadJSON(joinPath(dir, "status.json"));
    if (!status || !status->is_object() || text(*status, "state") != recorded) continue;
    endOrphanedAgent(dir, *status);
    std::string when = formatTimestamp(clock());
    std::string sessionId = text(*status, "sessionId");
    nlohmann::ordered_json next;
    next["sessionId"] = sessionId;
    next["state"] = "failed";
    next["command"] = text(*status, "command");
    if (auto s = text(*status, "startedAt"); !s.empty()) next["startedAt"] = s;
    next["endedAt"] = when;
    next["error"] = "The agent process ended without reporting a final status";
    (void)store::WriteJSONAtomic(joinPath(dir, "status.json"), next, 0600);
    if (!appendRunnerFailure(dir, sessionId, when, "Agent process ended unexpectedly",
                             "The session's supervisor is no longer running"))
      continue;
    writeLog(config.DataDir, "warn", "session supervisor died without a final status",
             {{"sessionId", sessionId}, {"pid", pid}});
  }
}

void Daemon::pruneSessions(SequenceMap& sent, OffsetMap& offsets) {
  auto dirs = store::SessionDirectories(config.DataDir);
  if (!dirs) return;
  std::set<std::string> present;
  bool changed = false;
  auto nowTime = clock();
  for (const auto& dir : *dirs) {
    std::string s = dir.substr(dir.rfind('/') + 1);
    present.insert(s);
    auto status = store::ReadJSON(joinPath(dir, "status.json"));
    if (!status || !status->is_object()) continue;
    std::string st = text(*status, "state");
    if (st != "completed" && st != "failed" && st != "stopped") continue;
    auto ended = parseTimestamp(text(*status, "endedAt"));
    if (!ended || nowTime - *ended < std::chrono::hours(24)) continue;
    auto last = store::LastSequence(joinPath(dir, "events.jsonl"));
    if (!last) continue;
    auto ack = state.acknowledged.find(s);
    if (*last > (ack == state.acknowledged.end() ? 0 : ack->second)) continue;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) continue;
    controls.closeControl(s);
    present.erase(s);
    changed = true;
  }
  for (auto it = state.acknowledged.begin(); it != state.acknowledged.end();) {
    if (present.contains(it->first)) ++it;
    else it = state.acknowledged.erase(it), changed = true;
  }
  for (auto it = sent.begin(); it != sent.end();) {
    if (present.contains(it->first)) ++it;
    else it = sent.erase(it), changed = true;
  }
  std::erase_if(offsets, [&](const auto& kv) { return !present.contains(kv.first); });
  if (changed) (void)saveState();
}

}  // namespace mavo::daemon
