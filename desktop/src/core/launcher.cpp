/*
 * Starts, probes and stops the bundled control plane as a child process on a loopback port, and
 * creates the token that authorises requests to it. ensureControlPlane holds the runtime's startup
 * lock and first probes with controlPlaneAccepts. Only when the probe fails does it replace any
 * recorded child, prepare a private data directory, spawn the program with an environment carrying
 * host, port, token and directories, hand the child's stderr and reaping to the worker pool, and
 * poll until the probe passes or the ready timeout ends. The current child sits in
 * DesktopRuntime::child under processLock, and takeChild removes it, so only one caller signals a
 * given child. ChildProcess serialises signalling and reaping with its own mutex, so no signal is
 * sent to a pid after it has been reaped.
 */
#include "launcher.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "identity.hpp"
#include "listener_owner.hpp"
#include "mavo/common/fs.hpp"
#include "mavo/common/ids.hpp"
#include "mavo/common/process.hpp"
#include "text.hpp"
#include "tied_child.hpp"
#include "worker_pool.hpp"

// The process environment is copied from this variable when the child's environment is built.
extern char** environ;

namespace mavo::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// A TCP connection to host:port within the limit, or -1.
int connectWithin(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
  // Only numeric IPv4 hosts work; a host name fails inet_pton and the function returns -1.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return -1;
  // The socket is non-blocking so that the connect below can be bounded by poll instead of waiting
  // for the kernel's own timeout.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // A connect that succeeds immediately skips the wait.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int r;
    // An interrupted poll is retried with the full limit again.
    do r = ::poll(&p, 1, static_cast<int>(limit.count()));
    while (r < 0 && errno == EINTR);
    int soErr = 0;
    socklen_t len = sizeof soErr;
    // A timeout (r == 0) fails, and so does an asynchronous connect whose SO_ERROR reports a
    // failure such as a refused connection.
    if (r <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr != 0) {
      ::close(fd);
      return -1;
    }
  }
  int flags = ::fcntl(fd, F_GETFL);
  // The socket goes back to blocking mode, so the caller's SO_RCVTIMEO and SO_SNDTIMEO govern
  // later reads and writes.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

void printDiagnostic(std::string_view line) {
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
}

// Copies the child's standard error to ours, line by line, until the pipe closes.
void readChildOutput(int fd, const std::function<void(std::string_view)>& diagnostics) {
  std::string pending;
  char buf[4096];
  for (;;) {
    // Each read appends to pending, and complete lines are cut off as they appear, so a line split
    // across reads is reported whole.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t lf;
    while ((lf = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, lf);
      // "warn\r\n" is reported as "warn", so CRLF output prints like LF output.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      diagnostics("mavo control plane: " + replaceInvalidUtf8(line));
      pending.erase(0, lf + 1);
    }
  }
  // A final line without a newline is still reported once the pipe reaches EOF.
  if (!pending.empty()) diagnostics("mavo control plane: " + replaceInvalidUtf8(pending));
  ::close(fd);
}

// The child is removed from the runtime while the lock is held, so two callers can never both act
// on it. A broken lock yields nullptr and sets broken for the caller to report.
std::shared_ptr<ChildProcess> takeChild(DesktopRuntime& rt, bool& broken) {
  BreakableMutex::Guard g(rt.processLock);
  broken = g.broken();
  if (broken) return nullptr;
  return std::exchange(rt.child, nullptr);
}

}  // namespace

// fn runs under mu_, so reap cannot finish between the reaped_ check and the signal.
bool ChildProcess::whileUnreaped(const std::function<void(pid_t)>& fn) {
  std::lock_guard lock(mu_);
  if (reaped_) return false;
  fn(pid_);
  return true;
}

void ChildProcess::kill(int sig) {
  whileUnreaped([sig](pid_t pid) { ::kill(pid, sig); });
}

// Reaping happens in two stages. waitid with WNOWAIT blocks, without the lock, until the child
// exits and leaves it as a zombie. Then the lock is taken, which waits for any signal in progress,
// and waitpid frees the pid. Holding the lock during the first wait would block kill until the
// child exited by itself.
void ChildProcess::reap() {
  // Wait without reaping, so the pid cannot be recycled while someone may still signal it.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

// By default, the program comes from resourceDir()/binaries, runner artifacts come from
// resourceDir()/runner, and diagnostics go to standard error.
LauncherConfig::LauncherConfig()
    : programPath(controlPlaneProgramPath),
      runnerArtifactDir([]() -> Result<std::string> {
        auto dir = resourceDir();
        if (!dir) return std::unexpected(dir.error());
        return joinPath(*dir, "runner");
      }),
      diagnostics(printDiagnostic) {}

std::string LauncherConfig::url() const { return fmt::format("http://{}:{}", host, port); }

// The token is two newUuid() strings with every '-' removed, joined together.
std::string newControlToken() {
  std::string token;
  for (int i = 0; i < 2; ++i)
    for (char c : newUuid())
      if (c != '-') token += c;
  return token;
}

// An existing token is reused across runs. A new token is returned only after it has been stored,
// so the child never receives a token the store lost.
Result<std::string> readOrCreateControlToken(const SecretStore& secrets) {
  auto stored = secrets.read(kControlTokenAccount);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) return **stored;
  std::string token = newControlToken();
  if (auto written = secrets.write(kControlTokenAccount, token); !written) return std::unexpected(written.error());
  return token;
}

Result<std::string> controlPlaneDataDir() {
  // When MAVO_DESKTOP_DATA_DIR is set, its value is used exactly as given.
  if (auto dir = envValue("MAVO_DESKTOP_DATA_DIR")) return *dir;
  auto data = AppDirs::data();
  if (!data) return std::unexpected(data.error());
  return joinPath(*data, "control-plane");
}

std::vector<std::string> childEnvironment(const LauncherConfig& cfg, const std::string& dataDir,
                                          const std::string& token, const std::string& artifactDir) {
  // These variables are always set from the config, even when the parent environment already
  // defines them.
  const std::pair<const char*, std::string> ours[] = {
      {"CONTROL_PLANE_DATA_DIR", dataDir},
      {"CONTROL_PLANE_HOST", cfg.host},
      {"CONTROL_PLANE_PORT", std::to_string(cfg.port)},
      {"CONTROL_PLANE_TOKEN", token},
      {"CONTROL_PLANE_PUBLIC_URL", cfg.url()},
      {"RUNNER_ARTIFACT_DIR", artifactDir},
  };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    bool replaced = false;
    for (const auto& [name, value] : ours)
      if (kv.starts_with(name) && kv.size() > std::strlen(name) && kv[std::strlen(name)] == '=') replaced = true;
    if (!replaced) env.emplace_back(kv);
  }
  // The configured values are appended after the inherited entries.
  for (const auto& [name, value] : ours) env.push_back(std::string(name) + "=" + value);
  return env;
}

// "Connection: close" asks the server to close after answering, which is how the read loop in
// controlPlaneAccepts knows the answer is complete.
std::string probeRequest(std::uint16_t port, std::string_view token) {
  return fmt::format("GET /v1/diagnostics HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                     "Connection: close\r\n\r\n",
                     port, token);
}

bool probeAnswerAccepted(std::string_view answer) {
  // Only status 200 counts; a 401 caused by a wrong token fails the probe just as a refused
  // connection does.
  return answer.size() >= 12 && (answer.starts_with("HTTP/1.1 200") || answer.starts_with("HTTP/1.0 200"));
}

bool controlPlaneAccepts(const LauncherConfig& cfg, const std::string& token) {
  int fd = connectWithin(cfg.host, cfg.port, std::chrono::milliseconds(200));
  if (fd < 0) return false;
  // Another account's listener on the port must never receive the token.
  if (loopbackPeerOwner(fd) != static_cast<long>(::geteuid())) {
    ::close(fd);
    return false;
  }
  // Each send and recv is bounded to 0.5 s, so a listener that stalls cannot hang the probe.
  timeval tv{0, 500'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string request = probeRequest(cfg.port, token);
  std::string_view rest = request;
  while (!rest.empty()) {
    // MSG_NOSIGNAL makes a peer that has already closed produce an error instead of a SIGPIPE.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string answer;
  char buf[4096];
  // The answer is read until the peer closes; a read error discards everything read so far.
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The whole answer must be valid UTF-8 before its status line is checked.
  return isValidUtf8(answer) && probeAnswerAccepted(answer);
}

Result<> ensureControlPlane(const LauncherConfig& cfg, DesktopRuntime& rt, WorkerPool& pool, const std::string& token) {
  // Concurrent callers, such as runStartupStep and the setup commands, are serialised here, so
  // only one of them can spawn a child at a time.
  BreakableMutex::Guard startup(rt.startupLock);
  if (startup.broken()) return fail("Desktop startup lock is unavailable");
  // A control plane that already answers with this token is left running.
  if (controlPlaneAccepts(cfg, token)) return {};

  bool broken = false;
  // A recorded child that no longer answers is killed before a new one is spawned. Its earlier
  // reap task is still on the pool and completes the reaping.
  if (auto old = takeChild(rt, broken)) old->kill(SIGKILL);
  if (broken) return fail("Control-plane process lock is unavailable");

  auto dataDir = controlPlaneDataDir();
  if (!dataDir) return std::unexpected(dataDir.error());
  // The directory is created with 0777 and then forced to 0700, so it ends up private whatever the
  // umask or any earlier mode.
  if (auto made = makeDirs(*dataDir, 0777); !made) return std::unexpected(made.error());
  if (::chmod(dataDir->c_str(), 0700) != 0) return failErrno("chmod", *dataDir, errno);
  auto artifacts = cfg.runnerArtifactDir();
  if (!artifacts) return std::unexpected(artifacts.error());
  auto program = cfg.programPath();
  if (!program) return std::unexpected(program.error());

  int errPipe[2];
  // Both pipe ends are close-on-exec; the write end is handed to spawnTiedChild explicitly.
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return failErrno("pipe", "", errno);
  // Tied to this program: a desktop that is killed or crashes must not leave its control plane behind.
  auto pid = spawnTiedChild(*program, childEnvironment(cfg, *dataDir, token, *artifacts), errPipe[1]);
  ::close(errPipe[1]);
  if (!pid) {
    ::close(errPipe[0]);
    return std::unexpected(pid.error());
  }
  // The child is published under processLock, so later calls to takeChild and stopControlPlane can
  // find it.
  auto child = std::make_shared<ChildProcess>(*pid);
  {
    BreakableMutex::Guard g(rt.processLock);
    if (g.broken()) {
      // A child that cannot be recorded is killed at once, and still reaped, so it does not remain
      // as a zombie.
      child->kill(SIGKILL);
      ::close(errPipe[0]);
      pool.post([child] { child->reap(); });
      return fail("Control-plane process lock is unavailable");
    }
    rt.child = child;
  }
  // The reader and the reaper each occupy a worker thread until the child's stderr closes or the
  // child exits.
  pool.post([fd = errPipe[0], diagnostics = cfg.diagnostics] { readChildOutput(fd, diagnostics); });
  pool.post([child] { child->reap(); });

  // The probe is retried every 100 ms until the ready timeout ends.
  auto deadline = Clock::now() + cfg.readyTimeout;
  for (;;) {
    if (controlPlaneAccepts(cfg, token)) return {};
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // After the timeout, whatever child is recorded is taken and killed before the failure is
  // reported.
  if (auto failed = takeChild(rt, broken)) failed->kill(SIGKILL);
  if (broken) return fail("Control-plane process lock is unavailable");
  return fail("The bundled local control plane did not become ready");
}

// The child is first asked to stop with /bin/kill, whose default signal is SIGTERM. The kill runs
// inside whileUnreaped, so the pid cannot be reused while it is signalled. The function then waits
// up to stopTimeout for the port to stop accepting connections, and finally sends SIGKILL, which
// does nothing once the child has been reaped. If /bin/kill fails, the wait is skipped and SIGKILL
// follows at once.
void stopControlPlane(const LauncherConfig& cfg, DesktopRuntime& rt) {
  bool broken = false;
  auto child = takeChild(rt, broken);
  if (!child) return;
  bool signalled = false;
  child->whileUnreaped([&](pid_t pid) {
    auto killed = runCommand({"/bin/kill", std::to_string(pid)});
    signalled = killed && killed->exitCode == 0;
  });
  if (signalled) {
    auto deadline = Clock::now() + cfg.stopTimeout;
    // Each round tries a 100 ms connect, then sleeps 50 ms.
    while (Clock::now() < deadline) {
      int fd = connectWithin(cfg.host, cfg.port, std::chrono::milliseconds(100));
      if (fd < 0) return;  // the port is free: the control plane has gone
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  child->kill(SIGKILL);
}

}  // namespace mavo::desktop
