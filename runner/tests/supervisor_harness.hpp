// Runs the real `mavo-runner supervise` on a throwaway session directory with its own HOME and tmux socket
// directory, so nothing touches the developer's files or tmux servers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "mavo/common/process.hpp"
#include "testutil.hpp"

namespace mavo::testing {

inline const std::string kRunner = MAVO_RUNNER_BINARY;
inline const std::string kAgent = MAVO_TEST_AGENT;

class Session {
 public:
  Session() : root_("mavo-sv-") {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(dir());
    std::filesystem::create_directories(tmux());
  }
  std::string dir() const { return root_ / "s"; }
  std::string home() const { return root_ / "home"; }
  std::string tmux() const { return root_ / "tmux"; }
  std::string file(const std::string& name) const { return dir() + "/" + name; }
  // Uses other's HOME and tmux socket directory, as two sessions of one machine do.
  void shareMachineWith(const Session& other) {
    std::filesystem::remove_all(home());
    std::filesystem::remove_all(tmux());
    std::filesystem::create_directory_symlink(other.home(), home());
    std::filesystem::create_directory_symlink(other.tmux(), tmux());
    sharesMachine_ = true;
  }

  // The supervisor's own environment; tests add to it.
  std::vector<std::string> env() const {
    return {"HOME=" + home(), "MAVO_TEST_HOME=" + home(), "PATH=/usr/local/bin:/usr/bin:/bin",
            "TMUX_TMPDIR=" + tmux(), "LANG=C.UTF-8"};
  }

  void writeSpec(nlohmann::json spec) {
    if (!spec.contains("sessionId")) spec["sessionId"] = "session_" + sessionSuffix();
    if (!spec.contains("cwd")) spec["cwd"] = dir();
    if (!spec.contains("adapter")) spec["adapter"] = "shell";
    sessionId_ = spec["sessionId"];
    spit(file("spec.json"), spec.dump());
  }
  const std::string& sessionId() const { return sessionId_; }

  // Runs the supervisor to its end.
  RunResult run(std::vector<std::string> extraEnv = {}) {
    RunOptions o;
    o.env = env();
    o.env->insert(o.env->end(), extraEnv.begin(), extraEnv.end());
    o.timeout = std::chrono::seconds(60);
    auto r = runCommand({kRunner, "supervise", "--session-dir", dir()}, o);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
    return r ? *r : RunResult{};
  }

  // Starts the supervisor in the background; wait() collects it.
  void start(std::vector<std::string> extraEnv = {}) {
    SpawnOptions o;
    o.env = env();
    o.env->insert(o.env->end(), extraEnv.begin(), extraEnv.end());
    o.newSession = true;
    auto pid = spawnProcess({kRunner, "supervise", "--session-dir", dir()}, o);
    ASSERT_TRUE(pid.has_value()) << pid.error().text;
    pid_ = *pid;
  }
  // Exit status of the background supervisor, -1 when it had to be killed after the deadline.
  int wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
    if (pid_ <= 0) return -1;
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    ADD_FAILURE() << "supervisor did not end in time";
    return -1;
  }
  // A tmux command against this test's own "mavo" server.
  RunResult tmuxCmd(std::vector<std::string> args) const {
    args.insert(args.begin(), {"tmux", "-L", "mavo"});
    RunOptions o;
    o.env = env();
    o.timeout = std::chrono::seconds(10);
    auto r = runCommand(args, o);
    return r ? *r : RunResult{};
  }
  ~Session() {
    if (!sharesMachine_) tmuxCmd({"kill-server"});
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }

  nlohmann::json status() const {
    auto j = nlohmann::json::parse(slurp(file("status.json")), nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
  }
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(slurp(file("events.jsonl")));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::string raw() const { return slurp(file("raw.log")); }

  // Polls until pred holds or the limit passes.
  template <typename Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
  }

 private:
  static std::string sessionSuffix() { return newId().substr(0, 16); }
  TempDir root_;
  std::string sessionId_;
  pid_t pid_ = 0;
  bool sharesMachine_ = false;
};

// Connected to a supervisor's control socket; messages are written as they are given.
class ControlClient {
 public:
  explicit ControlClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ControlClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool sendRaw(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool send(const nlohmann::json& msg) { return sendRaw(msg.dump() + "\n"); }
  // True when the supervisor closed its side within the limit.
  bool closedByPeer(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) <= 0;
  }

 private:
  int fd_ = -1;
};

// Alive and not a zombie.
inline bool processAlive(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

inline int readPid(const std::string& path) {
  try {
    return std::stoi(slurp(path));
  } catch (...) {
    return 0;
  }
}

inline std::string startNotice(const std::string& command) { return "[mavo] Starting " + command + "\xE2\x80\xA6\r\n"; }

}  // namespace mavo::testing
