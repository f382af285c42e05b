// Helpers for the desktop shell's tests: scoped environment changes, loopback sockets, a recording host.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../../runner/tests/testutil.hpp"
#include "commands.hpp"

namespace mavo::desktop::testing {

using mavo::testing::slurp;
using mavo::testing::spit;
using mavo::testing::TempDir;

// Sets (or with nullopt unsets) environment variables for one scope.
class ScopedEnv {
 public:
  // Restores in the reverse order of the set calls, so a variable set twice ends with the value it
  // had before the first call: set("A","1") then set("A","2") saves the original and then "1", and
  // unwinding applies "1" and then the original.
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }
  ScopedEnv& set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied into a std::string before apply runs, because the pointer getenv
    // returns may stop being valid once setenv or unsetenv changes the same variable.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
    return *this;
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  // One entry per set call, duplicates included; nullopt records that the variable was absent, so
  // the destructor unsets it rather than setting it to empty.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Connects to 127.0.0.1:port; -1 on failure.
inline int connectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // When the connection is refused the descriptor is closed here, so the caller only has to handle
  // -1.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// A port that was free a moment ago.
inline std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Records what the core asks of the platform.
class RecordingHost final : public DesktopHost {
 public:
  // Each override takes mu_ because the core may call the host from worker threads while the test
  // reads the recorded fields.
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mu_);
    events.emplace_back(std::string(event), payload);
    // Wakes waitForEvents, which checks the event count again under the same mutex.
    cv_.notify_all();
  }
  Result<> openUrl(const std::string& url) override {
    std::lock_guard lock(mu_);
    opened.push_back(url);
    return {};
  }
  void exitProcess(int status) override {
    std::lock_guard lock(mu_);
    exitStatus = status;
  }
  Result<> notify(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mu_);
    notifications.emplace_back(title, body);
    return {};
  }
  // Hands back pickAnswer without the lock, so tests set it before the command that asks for a
  // file.
  Result<std::optional<std::string>> pickFile(const std::string&, const std::string&) override {
    return pickAnswer;
  }
  Result<> restart() override { return fail("restart is not possible in tests"); }
  // Waits up to the limit for n events.
  bool waitForEvents(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // The predicate is checked under the lock before any wait, so events recorded before this call
    // count too; false means the limit passed with fewer than n events.
    return cv_.wait_for(lock, limit, [&] { return events.size() >= n; });
  }

  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::string> opened;
  std::optional<int> exitStatus;
  std::vector<std::pair<std::string, std::string>> notifications;
  // Setting this to nullopt makes the file picker report a cancelled choice.
  std::optional<std::string> pickAnswer = "/home/u/.ssh/id_ed25519";  // none: the user cancelled

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// Runs a command and waits for its reply, wherever it runs.
inline Result<Json> call(DesktopContext& ctx, std::string_view name, const Json& args) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<Json>> answer;
  // The reply may come from another thread or before invokeCommand returns; setting answer under
  // mu and waiting on a predicate covers both, with no lost wake-up.
  invokeCommand(ctx, name, args, [&](Result<Json> r) {
    std::lock_guard lock(mu);
    answer = std::move(r);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  // There is no time limit, so a command that never replies blocks the test forever.
  cv.wait(lock, [&] { return answer.has_value(); });
  return std::move(*answer);
}

}  // namespace mavo::desktop::testing
