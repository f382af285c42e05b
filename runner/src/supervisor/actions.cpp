// The supervisor's control actions, beside its run loop. Every action runs under the supervisor's lock, so
// actions from different connections never interleave and never race the start or end of a run.
#include <chrono>
#include <csignal>
#include <thread>

#include <unistd.h>

#include <sys/ioctl.h>
#include <termios.h>

#include "mavo/common/crypto.hpp"
#include "supervisor/pty.hpp"
#include "supervisor/session.hpp"
#include "supervisor/tmux.hpp"

namespace mavo::supervisor {

void Supervisor::signalGroup(int sig) {
  if (process_ > 0) ::kill(-process_, sig);
}

void Supervisor::redraw() {
  if (terminal_ < 0) return;
  if (usingTmux_ && refreshTmuxClient(tmux_, spec.sessionId)) return;
  winsize ws{};
  if (::ioctl(terminal_, TIOCGWINSZ, &ws) != 0 || ws.ws_row < 2) return;
  winsize smaller = ws;
  smaller.ws_row = static_cast<unsigned short>(ws.ws_row - 1);
  ::ioctl(terminal_, TIOCSWINSZ, &smaller);
  ::ioctl(terminal_, TIOCSWINSZ, &ws);
}

void Supervisor::stopAgent(int sig) {
  if (usingTmux_ && !tmux_.empty()) {
    // tmux ends a session with a hang-up, which an agent may ignore: the pane's group is signalled first.
    if (sig == SIGKILL) {
      killTmuxAgent();
      return;
    }
    if (terminateTmuxAgent()) return;
  }
  if (process_ <= 0) return;
  signalSession(process_, sig);
  if (sig != SIGKILL) startEscalation();
}

void Supervisor::startEscalation() {
  if (escalateAt_) return;  // one already runs: a second stop does not push it back
  escalation_ = 0;
  escalateAt_ = std::chrono::steady_clock::now() + kTerminateGrace;
  std::uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

int Supervisor::escalate() {
  if (!escalateAt_ || process_ <= 0) return -1;
  auto now = std::chrono::steady_clock::now();
  if (now < *escalateAt_)
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*escalateAt_ - now).count()) + 1;
  if (escalation_++ == 0) {
    signalSession(process_, SIGHUP);
    escalateAt_ = now + kTerminateGrace;
    return static_cast<int>(kTerminateGrace.count());
  }
  signalSession(process_, SIGKILL);
  escalateAt_.reset();
  return -1;
}

void Supervisor::endLeftovers(pid_t sid) {
  if (signalSession(sid, SIGTERM) == 0) return;
  signalSession(sid, SIGHUP);
  const auto deadline = std::chrono::steady_clock::now() + kTerminateGrace;
  while (signalSession(sid, 0) > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  signalSession(sid, SIGKILL);
}

void Supervisor::killTmuxAgent() {
  if (auto pane = tmuxPanePID(tmux_, spec.sessionId)) ::kill(-*pane, SIGKILL);
  tmuxKillSession(tmux_, spec.sessionId);
}

bool Supervisor::terminateTmuxAgent() {
  auto pane = tmuxPanePID(tmux_, spec.sessionId);
  if (pane) ::kill(-*pane, SIGTERM);
  const bool ended = tmuxKillSession(tmux_, spec.sessionId);
  if (!pane) return ended;
  // Once the session is gone nothing else will ever stop what is left of the pane's group (it now belongs
  // to pid 1), so an agent that ignores both signals gets a short grace and then SIGKILL. The group's id
  // cannot be handed out again while any member lives, so the last signal reaches only what remains.
  const auto deadline = std::chrono::steady_clock::now() + kTerminateGrace;
  while (::kill(-*pane, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(-*pane, SIGKILL);
  return true;
}

void Supervisor::handle(const ControlMessage& msg) {
  std::lock_guard lock(mu_);
  const std::string& a = msg.action;
  auto pauseOrResume = [&](int sig) {
    if (usingTmux_) {
      if (auto pane = tmuxPanePID(tmux_, spec.sessionId)) {
        ::kill(-*pane, sig);
        return;
      }
    }
    signalGroup(sig);
  };
  if (a == "input") {
    if (terminal_ >= 0) writeTerminal(terminal_, msg.text + "\n");
  } else if (a == "write") {
    if (terminal_ < 0) return;
    if (auto bytes = base64Decode(msg.data)) writeTerminal(terminal_, *bytes);
  } else if (a == "refresh") {
    redraw();
  } else if (a == "resize") {
    if (terminal_ < 0 || msg.cols == 0 || msg.rows == 0) return;
    winsize ws{};
    ws.ws_col = msg.cols;
    ws.ws_row = msg.rows;
    ::ioctl(terminal_, TIOCSWINSZ, &ws);
  } else if (a == "kill" || a == "terminate") {
    // Between runs there is no process, but the stop still counts: the run loop starts nothing more, and
    // under tmux the agent itself lives on in the tmux server until stopped here.
    if (intentional_ != "disk_failure") intentional_ = a;
    if (process_ != 0 || usingTmux_) stopAgent(a == "kill" ? SIGKILL : SIGTERM);
  } else if (process_ == 0) {
    return;  // every remaining action needs a process
  } else if (a == "pause") {
    pauseOrResume(SIGSTOP);
  } else if (a == "resume") {
    pauseOrResume(SIGCONT);
  } else if (a == "restart") {
    if (stopPending()) return;  // a stop already asked for stands
    restart_ = true;
    intentional_ = "restart";
    stopAgent(SIGTERM);
  } else if (a == "interrupt") {
    if (usingTmux_ && tmuxInterrupt(tmux_, spec.sessionId)) return;
    signalGroup(SIGINT);
  }
}

}  // namespace mavo::supervisor
