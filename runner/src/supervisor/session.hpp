// The state of one supervisor: its launch spec, its files and the current run.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "mavo/common/error.hpp"
#include "store/store.hpp"

namespace mavo::supervisor {

struct LaunchSpec {
  std::string sessionId;
  std::string adapter;
  std::string command;
  std::vector<std::string> args;
  std::string cwd;
  std::string prompt;
  std::map<std::string, std::string> env;
  std::string permissionPreset;  // carried, not acted on
  std::string restartPolicy;     // carried, not acted on
  bool tmux = false;
};

Result<LaunchSpec> decodeLaunchSpec(const nlohmann::json& j);

// One message of the control socket.
struct ControlMessage {
  std::string action;
  std::string text;
  std::string data;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

// nullopt for lines that do not decode, including sizes out of the 16-bit range.
std::optional<ControlMessage> decodeControlMessage(std::string_view line);

// When to attach a tmux client again after one ended while its agent lives on: the first pause is a second,
// each client in a row that ends within SteadyRun doubles it, and after MaxQuickEnds of those the
// supervisor gives up (nullopt).
class ReattachPolicy {
 public:
  static constexpr auto FirstPause = std::chrono::milliseconds(1000);
  static constexpr auto SteadyRun = std::chrono::seconds(30);
  static constexpr int MaxQuickEnds = 5;
  std::optional<std::chrono::milliseconds> next(std::chrono::steady_clock::duration ranFor);

 private:
  int quickEnds_ = 0;
};

class Supervisor {
 public:
  Supervisor(std::string directory, LaunchSpec spec, std::unique_ptr<store::EventWriter> events, int raw);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  Result<> processLoop();
  // Carries out one control message under mu.
  void handle(const ControlMessage& msg);

 private:
  struct StatusFields {
    std::string state;
    pid_t pid = 0;
    std::string startedAt;
    std::string endedAt;
    std::optional<int> exitCode;
    std::string error;
  };

  Result<> runOnce();
  void writeStatus(const StatusFields& s);
  void emit(const std::string& type, const std::string& summary, nlohmann::json data);
  void storageFailure(const Error& err);
  void writeNotice(const std::string& text);
  void signalGroup(int sig);  // needs mu
  void redraw();              // needs mu
  bool stopPending() const;   // needs mu: kill, terminate or a storage failure was asked for
  void stopAgent(int sig);    // needs mu: through tmux when the run uses it, else by signal
  void killTmuxAgent();       // needs mu: SIGKILL to the pane's process group, then the tmux session
  // needs mu: SIGTERM to the pane's process group, the tmux session ended, then after at most
  // kTerminateGrace SIGKILL to whatever of that group is left; false when neither could be done.
  bool terminateTmuxAgent();
  static constexpr std::chrono::milliseconds kTerminateGrace{2000};
  // needs mu: a stop by SIGTERM that the agent may ignore becomes SIGHUP after kTerminateGrace and SIGKILL
  // after another; the run loop sends them (escalate) while it waits for the agent.
  void startEscalation();
  int escalate();  // needs mu: sends what is due; milliseconds until the next step, -1 for none
  // What is left of the run's session once its leader ended on a stop: background jobs, nohup'ed commands.
  static void endLeftovers(pid_t sid);
  void endBeforeStart();      // a stop that came between runs ends the session instead of a new run

 public:
  const std::string directory;
  const LaunchSpec spec;

 private:
  std::unique_ptr<store::EventWriter> events_;
  int raw_;
  std::string rawPath_;

  std::mutex mu_;
  // Guarded by mu_: the current run. process_ is 0 and terminal_ -1 outside a run.
  pid_t process_ = 0;
  int terminal_ = -1;
  bool restart_ = false;
  std::string intentional_;  // "", "kill", "restart", "terminate" or "disk_failure"; survives between runs
  std::string diskError_;    // the status error of a storage failure
  bool usingTmux_ = false;
  std::string tmux_;  // the tmux program of the current tmux run
  std::optional<std::chrono::steady_clock::time_point> escalateAt_;  // guarded by mu_
  int escalation_ = 0;                                                // guarded by mu_: steps sent so far
  int wake_ = -1;  // eventfd: tells the run loop's wait that an escalation started

  ReattachPolicy reattach_;  // run loop only
};

}  // namespace mavo::supervisor
