// Kept-alive reverse tunnels: ssh's own keep-alives notice a dead link, check() brings the tunnel back.
#include "machines/tunnels.hpp"

#include <signal.h>
#include <algorithm>
#include <sys/wait.h>

#include <thread>

#include "mavo/common/process.hpp"

namespace mavo::cp::machines {

// Builds on the plain ssh command line, so it inherits its settings and destination; the forward
// binds only the machine's loopback address, not its other addresses.
std::vector<std::string> tunnelArgv(const ssh::Settings& settings, const ssh::Target& target, int remotePort,
                                    int localPort) {
  auto a = ssh::argv(settings, target, "");
  // Options go before "--"; ssh::argv ends with "--" and the destination.
  auto dashes = std::find(a.begin(), a.end(), "--");
  // -N runs no remote command, and ExitOnForwardFailure makes ssh exit when the remote port cannot
  // be bound, so a taken port shows up as an ended child that check() starts again.
  a.insert(dashes, {"-N", "-o", "ExitOnForwardFailure=yes", "-R",
                    "127.0.0.1:" + std::to_string(remotePort) + ":127.0.0.1:" + std::to_string(localPort)});
  return a;
}

// Hashes the alias byte by byte (xor, then multiply, in 32 bits), so an alias always gives the
// same port; each attempt adds 7919 before the remainder, e.g. a hash with remainder 15000 gives
// 35000 at attempt 0 and 22919 at attempt 1 when the sum does not wrap.
int tunnelPort(const std::string& alias, int attempt) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : alias) h = (h ^ c) * 16777619u;
  return 20000 + static_cast<int>((h + static_cast<std::uint32_t>(attempt) * 7919u) % 20000u);
}

Result<pid_t> Tunnels::start(const std::vector<std::string>& argv) {
  SpawnOptions o;
  o.newSession = true;
  return spawnProcess(argv, o);
}

void Tunnels::end(Tunnel& t) {
  // A pid of -1 marks a tunnel with no live child, so ending it twice does nothing; the blocking
  // waitpid reaps the child so no zombie is left.
  if (t.pid <= 0) return;
  ::kill(t.pid, SIGTERM);
  ::waitpid(t.pid, nullptr, 0);
  t.pid = -1;
}

Result<void> Tunnels::keep(const std::string& alias, std::vector<std::string> argv, int remotePort) {
  std::lock_guard lock(mu_);
  // operator[] creates the entry for a new alias; an existing tunnel's child is ended before its
  // replacement starts.
  auto& t = tunnels_[alias];
  end(t);
  t.argv = std::move(argv);
  t.remotePort = remotePort;
  auto pid = start(t.argv);
  // On failure the entry stays with pid -1 and the new argv, so check() retries it once five
  // seconds have passed since startedAt.
  if (!pid) return std::unexpected(pid.error());
  t.pid = *pid;
  t.startedAt = std::chrono::steady_clock::now();
  return {};
}

void Tunnels::check() {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  for (auto& [alias, t] : tunnels_) {
    // With WNOHANG, waitpid returns the pid only once the child has ended, and that call also
    // reaps it.
    if (t.pid > 0 && ::waitpid(t.pid, nullptr, WNOHANG) == t.pid) t.pid = -1;
    // startedAt is set before trying, so a failing start is retried at most once per five seconds;
    // an ssh that dies two seconds after starting waits three more seconds.
    if (t.pid <= 0 && now - t.startedAt >= std::chrono::seconds(5)) {
      t.startedAt = now;
      if (auto pid = start(t.argv)) t.pid = *pid;
    }
  }
}

void Tunnels::stop(const std::string& alias) {
  std::lock_guard lock(mu_);
  auto it = tunnels_.find(alias);
  if (it == tunnels_.end()) return;
  end(it->second);
  tunnels_.erase(it);
}

bool Tunnels::portHeldByOther(int remotePort, const std::string& alias) {
  std::lock_guard lock(mu_);
  for (const auto& [name, t] : tunnels_)
    if (name != alias && t.remotePort == remotePort) return true;
  return false;
}

bool Tunnels::running(const std::string& alias) {
  std::lock_guard lock(mu_);
  auto it = tunnels_.find(alias);
  if (it == tunnels_.end() || it->second.pid <= 0) return false;
  // 0 means the child still runs; a pid result means it ended and was reaped here, and -1 means
  // there is no such child to wait on.
  if (::waitpid(it->second.pid, nullptr, WNOHANG) == 0) return true;
  // Reaped here, so check() must see it as ended rather than wait on a pid that is gone.
  it->second.pid = -1;
  return false;
}

void Tunnels::stopAll() {
  std::lock_guard lock(mu_);
  // Every tunnel gets its SIGTERM before any wait, so their shutdowns overlap with the per-tunnel
  // wait below.
  for (auto& [_, t] : tunnels_)
    if (t.pid > 0) ::kill(t.pid, SIGTERM);
  for (auto& [_, t] : tunnels_) {
    if (t.pid <= 0) continue;
    // ssh ends at once on SIGTERM; a stuck one gets SIGKILL after a second so shutdown stays bounded.
    for (int i = 0; i < 20 && ::waitpid(t.pid, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // If the poll loop already reaped the child, this returns -1 rather than 0, so only a child
    // still running is killed and waited for.
    if (::waitpid(t.pid, nullptr, WNOHANG) == 0) {
      ::kill(t.pid, SIGKILL);
      ::waitpid(t.pid, nullptr, 0);
    }
    t.pid = -1;
  }
  tunnels_.clear();
}

}  // namespace mavo::cp::machines
