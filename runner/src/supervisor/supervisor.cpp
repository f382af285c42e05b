// The supervisor: reads the launch spec, runs the agent (again, when asked) on a pseudo-terminal or
// through tmux, records status and events, and copies redacted output into raw.log.
#include "supervisor/supervisor.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "mavo/common/fs.hpp"
#include "mavo/common/json_field.hpp"
#include "mavo/common/timefmt.hpp"
#include "model/session_id.hpp"
#include "redact/redact.hpp"
#include "mavo/common/process.hpp"
#include "supervisor/agent_env.hpp"
#include "supervisor/control.hpp"
#include "supervisor/lifelock.hpp"
#include "supervisor/output.hpp"
#include "supervisor/pty.hpp"
#include "supervisor/session.hpp"
#include "supervisor/tmux.hpp"
#include "supervisor/toolenv.hpp"

namespace mavo::supervisor {
namespace {

constexpr unsigned short kCols = 140;
constexpr unsigned short kRows = 36;


const char* const kTmuxMissingNotice =
    "[mavo] tmux is not installed on this machine \xE2\x80\x94 running without it; the session still persists "
    "through the Mavo helper.\r\n";

Env ownEnvironment() { return processEnvironment(); }

}  // namespace

std::optional<std::chrono::milliseconds> ReattachPolicy::next(std::chrono::steady_clock::duration ranFor) {
  if (ranFor >= SteadyRun) quickEnds_ = 0;
  if (++quickEnds_ > MaxQuickEnds) return std::nullopt;
  return FirstPause * (1 << (quickEnds_ - 1));
}

Result<LaunchSpec> decodeLaunchSpec(const nlohmann::json& j) {
  auto bad = [](const Error& e) { return fail("decode launch spec: " + e.text); };
  if (!j.is_object()) return fail("decode launch spec: not an object");
  LaunchSpec s;
  for (auto [key, out] : {std::pair{"sessionId", &s.sessionId}, {"adapter", &s.adapter}, {"command", &s.command},
                          {"cwd", &s.cwd}, {"prompt", &s.prompt}, {"permissionPreset", &s.permissionPreset},
                          {"restartPolicy", &s.restartPolicy}}) {
    auto v = jsonf::optString(j, key);
    if (!v) return bad(v.error());
    if (*v) *out = std::move(**v);
  }
  auto args = jsonf::optArray(j, "args");
  if (!args) return bad(args.error());
  if (*args) {
    for (const auto& a : **args) {
      if (!a.is_string()) return fail("decode launch spec: field \"args\" must hold only strings");
      s.args.push_back(a.get<std::string>());
    }
  }
  auto env = jsonf::optObject(j, "env");
  if (!env) return bad(env.error());
  if (*env) {
    for (const auto& [k, v] : (*env)->items()) {
      if (!v.is_string()) return fail("decode launch spec: field \"env\" must hold only strings");
      s.env[k] = v.get<std::string>();
    }
  }
  auto tmux = jsonf::optBool(j, "tmux");
  if (!tmux) return bad(tmux.error());
  s.tmux = tmux->value_or(false);
  // The id names the session's directory and its tmux session: only a valid one is accepted anywhere.
  if (auto id = model::SessionId::parse(s.sessionId); !id) return bad(id.error());
  return s;
}

Supervisor::Supervisor(std::string dir, LaunchSpec launch, std::unique_ptr<store::EventWriter> events, int raw)
    : directory(std::move(dir)),
      spec(std::move(launch)),
      events_(std::move(events)),
      raw_(raw),
      rawPath_(joinPath(directory, "raw.log")),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Supervisor::~Supervisor() {
  if (wake_ >= 0) ::close(wake_);
}

void Supervisor::writeStatus(const StatusFields& s) {
  nlohmann::ordered_json j;
  j["sessionId"] = spec.sessionId;
  j["state"] = s.state;
  if (s.pid != 0) j["pid"] = s.pid;
  j["command"] = spec.command;
  if (!s.startedAt.empty()) j["startedAt"] = s.startedAt;
  if (!s.endedAt.empty()) j["endedAt"] = s.endedAt;
  if (s.exitCode) j["exitCode"] = *s.exitCode;
  if (!s.error.empty()) j["error"] = s.error;
  (void)store::WriteJSONAtomic(joinPath(directory, "status.json"), j, 0600);  // a failed write waits for the next change
}

void Supervisor::emit(const std::string& type, const std::string& summary, nlohmann::json data) {
  model::AgentEvent e;
  e.timestamp = nowTimestamp();
  e.type = type;
  e.source = "adapter";
  e.summary = redact::String(summary);
  e.data = redact::Value(data);
  if (auto r = events_->Append(std::move(e)); !r) storageFailure(r.error());
}

void Supervisor::storageFailure(const Error& err) {
  std::lock_guard lock(mu_);
  intentional_ = "disk_failure";
  diskError_ = "Session log persistence failed: " + redact::String(err.text);
  if (usingTmux_ && !tmux_.empty()) killTmuxAgent();
  if (process_ == 0) return;  // between runs: the loop ends the session before another run can start
  signalSession(process_, SIGTERM);
  startEscalation();
  StatusFields s;
  s.state = "failed";
  s.endedAt = nowTimestamp();
  s.error = "Session log persistence failed: " + redact::String(err.text);
  writeStatus(s);
}

void Supervisor::writeNotice(const std::string& text) { (void)writeAll(raw_, text); }

bool Supervisor::stopPending() const { return intentional_ == "kill" || intentional_ == "terminate" || intentional_ == "disk_failure"; }

Result<> Supervisor::processLoop() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      restart_ = false;
      // A stop that arrived between runs still stands; only the restart request is used up.
      if (intentional_ == "restart") intentional_.clear();
    }
    if (auto r = runOnce(); !r) return r;
    bool again, stopAfterRestart;
    {
      std::lock_guard lock(mu_);
      again = restart_ && !stopPending();
      stopAfterRestart = restart_ && stopPending();
    }
    if (stopAfterRestart) endBeforeStart();  // the last status says "starting": end it properly
    if (!again) return {};
    emit("agent.status_changed", "Restarting agent", {{"status", "starting"}});
  }
}

void Supervisor::endBeforeStart() {
  std::string why;
  {
    std::lock_guard lock(mu_);
    why = intentional_;
    if (usingTmux_ && !tmux_.empty()) killTmuxAgent();
  }
  StatusFields end;
  end.endedAt = nowTimestamp();
  if (why == "disk_failure") {
    end.state = "failed";
    end.error = diskError_;
    writeStatus(end);
    return;  // the log cannot take the event
  }
  end.state = "stopped";
  writeStatus(end);
  emit("agent.status_changed", "Agent stopped", {{"status", "stopped"}});
}

Result<> Supervisor::runOnce() {
  Env env = withUserInstallPaths(ownEnvironment());
  for (auto& e : toolEnvEntries(env, spec.adapter)) env.push_back(std::move(e));
  for (const auto& [k, v] : spec.env) env.push_back(k + "=" + v);
  bool hasTerm = false;
  for (const auto& e : env)
    if (e.rfind("TERM=", 0) == 0) hasTerm = true;
  if (!hasTerm) env.emplace_back("TERM=xterm-256color");
  env = dedupEnv(withColorSupport(env));

  // Commands, tmux included, are looked up on the session's search path.
  std::string searchPath;
  if (lookupEnv(env, "PATH", &searchPath)) {
    const char* cur = std::getenv("PATH");
    if (!cur || searchPath != cur) ::setenv("PATH", searchPath.c_str(), 1);
  } else if (const char* cur = std::getenv("PATH")) {
    searchPath = cur;
  }

  std::vector<std::string> argv = {spec.command};
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  bool useTmux = false;
  std::string tmux;
  if (spec.tmux) {
    tmux = lookPath("tmux", searchPath.c_str());
    if (!tmux.empty()) {
      auto helper = executablePath();
      // A client that attaches again to a session whose agent lives on starts no pane, so nothing would ever
      // read (and remove) a new hand-over file.
      auto envFile = !helper ? Result<std::string>(std::unexpected(helper.error()))
                     : tmuxSessionAlive(tmux, spec.sessionId) ? Result<std::string>(agentEnvPath(directory))
                                                              : writeAgentEnv(directory, env);
      if (envFile) {
        std::string conf = writeTmuxConfig(directory);
        applyTmuxOptions(tmux);
        // The tmux server keeps the environment of whichever client started it, so the agent's own comes
        // through the file, whole, whichever session that was.
        PaneSpec pane{spec.command, spec.args, spec.cwd, *helper, *envFile};
        argv = {tmux};
        for (auto& a : tmuxClientArgs(spec.sessionId, conf, pane)) argv.push_back(std::move(a));
        useTmux = true;
      } else {
        writeNotice("[mavo] could not hand the environment to tmux (" + redact::String(envFile.error().text) +
                    ") \xE2\x80\x94 running without it.\r\n");
      }
    } else {
      writeNotice(kTmuxMissingNotice);
    }
  }
  bool stopFirst;
  {
    std::lock_guard lock(mu_);
    stopFirst = stopPending();
  }
  if (stopFirst) {
    endBeforeStart();
    return {};
  }
  writeNotice("[mavo] Starting " + spec.command + "\xE2\x80\xA6\r\n");

  // The tmux client, and a server it starts, get only the clean environment with the session's search path and
  // terminal type: a server shares its environment with every pane of every session, so the agent's own
  // values (its keys) reach its pane through the hand-over file alone.
  Env clientEnv;
  if (useTmux) {
    clientEnv = cleanEnvironment(ownEnvironment());
    if (!searchPath.empty()) clientEnv.push_back("PATH=" + searchPath);
    std::string term;
    if (lookupEnv(env, "TERM", &term)) clientEnv.push_back("TERM=" + term);
    clientEnv = dedupEnv(clientEnv);
  }
  auto started = startInPty(argv, useTmux ? clientEnv : env, spec.cwd, searchPath, kCols, kRows);
  if (!started) {
    std::string text = redact::String(started.error().text);
    StatusFields s;
    s.state = "failed";
    s.endedAt = nowTimestamp();
    s.error = text;
    writeStatus(s);
    emit("agent.failed", "Agent could not start", {{"error", text}});
    return {};
  }
  const pid_t pid = started->pid;
  const std::string startedAt = nowTimestamp();
  const auto runStart = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    process_ = pid;
    terminal_ = started->master;
    usingTmux_ = useTmux;
    tmux_ = useTmux ? tmux : std::string();
    // A stop that came while the process was being started found nothing to signal yet.
    if (intentional_ == "kill" || intentional_ == "disk_failure") stopAgent(SIGKILL);
    else if (intentional_ == "terminate") stopAgent(SIGTERM);
  }
  StatusFields running;
  running.state = "running";
  running.pid = pid;
  running.startedAt = startedAt;
  writeStatus(running);
  emit("agent.started", "Agent process started", {{"pid", pid}, {"command", spec.command}});

  if (spec.adapter == "mock" && !spec.prompt.empty()) writeTerminal(started->master, spec.prompt + "\n");

  OutputPipeline pipeline(started->master, raw_, rawPath_, [this](const Error& e) { storageFailure(e); });
  pipeline.start();

  // Wait without reaping: the zombie keeps the process group's id from being reused while control
  // actions may still signal it. The wait also carries out the escalation of a stop the agent ignores; the
  // eventfd cuts it short when a stop starts one.
  siginfo_t info{};
  int waitErr = 0;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    info = {};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      waitErr = errno;
      break;
    }
    if (info.si_pid == pid) break;
    int waitMs;
    {
      std::lock_guard lock(mu_);
      waitMs = escalate();
    }
    if (pidfd < 0) waitMs = waitMs < 0 || waitMs > 100 ? 100 : waitMs;  // no pidfd: look again now and then
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, waitMs) > 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t n;
      (void)!::read(wake_, &n, sizeof n);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  bool stopAsked;
  {
    std::lock_guard lock(mu_);
    stopAsked = !intentional_.empty();
    escalateAt_.reset();
  }
  if (stopAsked) endLeftovers(pid);
  pipeline.waitFinished(std::chrono::milliseconds(200));
  pipeline.stopAndJoin();

  bool restart;
  bool stopped;
  {
    std::lock_guard lock(mu_);
    ::close(terminal_);
    terminal_ = -1;
    process_ = 0;
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    restart = restart_;
    stopped = !intentional_.empty();
  }
  std::optional<std::string> gaveUp;
  if (useTmux && !stopped && !restart && tmuxSessionAlive(tmux, spec.sessionId)) {
    // The client ended but the agent lives on in tmux: attach again. A client that keeps ending at once is
    // retried with growing pauses and then given up, instead of writing events for ever.
    auto ranFor = std::chrono::steady_clock::now() - runStart;
    auto pause = reattach_.next(ranFor);
    if (!pause) {
      gaveUp = "the tmux client ended " + std::to_string(ReattachPolicy::MaxQuickEnds) + " times in a row";
      std::lock_guard lock(mu_);
      killTmuxAgent();
    } else {
      auto until = runStart + std::max<std::chrono::steady_clock::duration>(*pause, ranFor);
      // Sleeps in slices so a stop request cuts the pause short.
      while (std::chrono::steady_clock::now() < until) {
        {
          std::lock_guard lock(mu_);
          if (stopPending()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::lock_guard lock(mu_);
      if (stopPending()) stopped = true;
      else restart_ = restart = true;
    }
  }

  // With the tmux session gone, a hand-over file still there was never read and never will be.
  if (useTmux && !tmuxSessionAlive(tmux, spec.sessionId)) ::unlink(agentEnvPath(directory).c_str());

  int exitCode = -1;
  if (!waitErr && info.si_code == CLD_EXITED) exitCode = info.si_status;

  std::string state, type, summary;
  if (restart) state = "starting", type = "agent.status_changed", summary = "Agent restarting";
  else if (stopped) state = "stopped", type = "agent.status_changed", summary = "Agent stopped";
  else if (gaveUp || waitErr || exitCode != 0) state = "failed", type = "agent.failed", summary = "Agent failed";
  else state = "completed", type = "agent.completed", summary = "Agent completed";

  StatusFields end;
  end.state = state;
  end.startedAt = startedAt;
  end.endedAt = nowTimestamp();
  end.exitCode = exitCode;
  if (gaveUp) end.error = *gaveUp;
  writeStatus(end);
  nlohmann::json data = {{"exitCode", exitCode}};
  if (gaveUp) data["error"] = *gaveUp;
  if (type == "agent.status_changed") data["status"] = state;
  emit(type, summary, data);
  return {};
}

Result<> Run(const std::string& sessionDir) {
  // Taken only here and held until exit: while it is, the daemon leaves this session's status and events to us.
  if (auto locked = holdSupervisorLock(sessionDir); !locked) return locked;
  auto specJson = store::ReadJSON(joinPath(sessionDir, "spec.json"));
  if (!specJson) return wrap("read launch spec", specJson.error());
  auto spec = decodeLaunchSpec(*specJson);
  if (!spec) return wrap("read launch spec", spec.error());
  auto events = store::NewEventWriter(joinPath(sessionDir, "events.jsonl"), spec->sessionId);
  if (!events) return std::unexpected(events.error());
  std::string rawPath = joinPath(sessionDir, "raw.log");
  int raw = ::open(rawPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (raw < 0) return failErrno("open", rawPath, errno);
  ::signal(SIGPIPE, SIG_IGN);  // a control client that hangs up must not end the supervisor

  Supervisor sup(sessionDir, std::move(*spec), std::move(*events), raw);
  auto server = ControlServer::Open(store::ControlSocketPath(sessionDir), sup);
  if (!server) {
    ::close(raw);
    return std::unexpected(server.error());
  }
  (*server)->start();
  auto result = sup.processLoop();
  (*server)->shutdown();
  ::close(raw);
  return result;
}

}  // namespace mavo::supervisor
