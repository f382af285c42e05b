// Starts the real mavo-control-plane on a free loopback port in a throwaway data directory.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client.hpp"
#include "mavo/common/ids.hpp"
#include "mavo/common/process.hpp"

extern char** environ;

namespace mavo::cptest {

class ControlPlane {
 public:
  // `dataDir` empty: a fresh directory removed with the object.
  explicit ControlPlane(std::string binary, std::string dataDir = {}, std::vector<std::string> extraEnv = {})
      : binary_(std::move(binary)), extraEnv_(std::move(extraEnv)) {
    if (dataDir.empty()) {
      ownDir_ = (std::filesystem::temp_directory_path() / ("mavo-cp-" + newId().substr(0, 12))).string();
      dataDir = ownDir_ + "/data";
    }
    dataDir_ = dataDir;
    token_ = newId() + newId();
  }
  ~ControlPlane() {
    stop();
    if (!ownDir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(ownDir_, ec);
    }
  }
  ControlPlane(const ControlPlane&) = delete;
  ControlPlane& operator=(const ControlPlane&) = delete;

  // Starts the program with port 0 and reads the bound port from its first line of output.
  void start() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "CONTROL_PLANE_", 14) != 0) env.emplace_back(*e);
    env.push_back("CONTROL_PLANE_DATA_DIR=" + dataDir_);
    env.push_back("CONTROL_PLANE_HOST=127.0.0.1");
    env.push_back("CONTROL_PLANE_PORT=0");
    env.push_back("CONTROL_PLANE_TOKEN=" + token_);
    for (const auto& e : extraEnv_) env.push_back(e);
    SpawnOptions opts;
    opts.env = env;
    opts.stdoutFd = fds[1];
    opts.stderrFd = 2;
    // A test that aborts (a sanitizer report) must not leave its server holding ctest's output pipe.
    opts.dieWithParentThread = true;
    int logFd = -1;
    if (!logPath_.empty()) {
      logFd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (logFd >= 0) opts.stderrFd = logFd;
    }
    auto pid = spawnProcess({binary_}, opts);
    if (logFd >= 0) ::close(logFd);
    ::close(fds[1]);
    if (!pid) {
      ::close(fds[0]);
      throw std::runtime_error(pid.error().text);
    }
    pid_ = *pid;
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    auto colon = line.rfind(':');
    if (line.find('\n') == std::string::npos || colon == std::string::npos)
      throw std::runtime_error("control plane did not start: " + line);
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
  }

  // SIGTERM, then wait; answers the exit status (-1 when it had to be killed) and the time it took.
  int stop(std::chrono::milliseconds* took = nullptr) {
    if (pid_ <= 0) return 0;
    auto begin = std::chrono::steady_clock::now();
    ::kill(pid_, SIGTERM);
    int status = 0;
    auto deadline = begin + std::chrono::seconds(5);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (took) *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Sends the program's standard error to this file instead of the test's (set before start()).
  void captureLog(std::string path) { logPath_ = std::move(path); }

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::string& dataDir() const { return dataDir_; }

  // Records a machine as this computer the way scripts/up does, with the program's own command line on its
  // data directory; `extra` adds arguments. Answers the machine's id, or what went wrong.
  Result<std::string> addThisComputer(const std::string& alias, const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> argv = {binary_, "registration-token", "--alias", alias, "--hostname", "localhost",
                                     "--this-computer"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "CONTROL_PLANE_", 14) != 0) env.emplace_back(*e);
    env.push_back("CONTROL_PLANE_DATA_DIR=" + dataDir_);
    RunOptions o;
    o.env = env;
    o.timeout = std::chrono::seconds(30);
    auto r = runCommand(argv, o);
    if (!r) return std::unexpected(r.error());
    if (r->exitCode != 0) return fail("registration-token: " + r->err);
    auto hosts = call("GET", "/v1/hosts");
    if (!hosts) return std::unexpected(hosts.error());
    const auto listed = nlohmann::json::parse(hosts->body, nullptr, false);
    if (listed.is_object() && listed.contains("hosts"))
      for (const auto& h : listed["hosts"])
        if (h.value("alias", "") == alias) return h.value("id", "");
    return fail("the machine " + alias + " is not listed");
  }

  Result<HttpReply> call(const std::string& method, const std::string& target, const nlohmann::json& body = nullptr,
                         Headers headers = {}) const {
    headers.emplace_back("Authorization", "Bearer " + token_);
    return httpRequest(port_, method, target, body.is_null() ? std::string() : body.dump(), headers);
  }

 private:
  std::string binary_;
  std::vector<std::string> extraEnv_;
  std::string ownDir_;
  std::string dataDir_;
  std::string token_;
  std::string logPath_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace mavo::cptest
