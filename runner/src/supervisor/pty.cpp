// fork/exec onto a pseudo-terminal. Between fork and exec only async-signal-safe calls: the supervisor has
// other threads running.
#include "supervisor/pty.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "mavo/common/fs.hpp"
#include "mavo/common/process.hpp"

namespace mavo::supervisor {
namespace {

struct CStrings {
  std::vector<std::string> storage;
  std::vector<char*> ptrs;
  explicit CStrings(const std::vector<std::string>& v) : storage(v) {
    for (auto& s : storage) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
};

// Stage codes the child reports before _exit, so the parent can word the error.
enum ChildStage : int { StageSlave = 1, StageChdir = 2, StageExec = 3 };

[[noreturn]] void childFail(int fd, int stage) {
  int msg[2] = {stage, errno};
  ssize_t ignored = ::write(fd, msg, sizeof msg);
  (void)ignored;
  _exit(127);
}

}  // namespace

Result<PtyProcess> startInPty(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                              const std::string& cwd, const std::string& searchPath, unsigned short cols,
                              unsigned short rows) {
  if (argv.empty() || argv[0].empty()) return fail("exec: no command");
  // The child starts in cwd, so a relative name ("./run.sh") means a file there, not beside the supervisor.
  std::string name = argv[0];
  if (name.find('/') != std::string::npos && name[0] != '/' && !cwd.empty()) name = joinPath(cwd, name);
  std::string exe = lookPath(name, searchPath.c_str());
  if (exe.empty()) {
    if (argv[0].find('/') != std::string::npos) return fail("fork/exec " + argv[0] + ": no such file or directory");
    return fail("exec: \"" + argv[0] + "\": executable file not found in $PATH");
  }

  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return failErrno("open", "/dev/ptmx", errno);
  char slaveName[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, slaveName, sizeof slaveName) != 0) {
    int e = errno;
    ::close(master);
    return failErrno("open", "pty", e);
  }
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  ::ioctl(master, TIOCSWINSZ, &ws);

  CStrings cargv(argv), cenv(env);
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(master);
    return failErrno("pipe", "", e);
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(master);
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return failErrno("fork", "", e);
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) signal(s, SIG_DFL);
    ::setsid();
    int slave = ::open(slaveName, O_RDWR);  // the first terminal a session leader opens becomes its own
    if (slave < 0) childFail(errPipe[1], StageSlave);
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    if (slave > 2) ::close(slave);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) childFail(errPipe[1], StageChdir);
    markCloseOnExecFrom(3);  // the same descriptor rule as every other child (process.hpp)
    ::execve(exe.c_str(), cargv.ptrs.data(), cenv.ptrs.data());
    childFail(errPipe[1], StageExec);
  }
  ::close(errPipe[1]);
  int msg[2] = {0, 0};
  ssize_t n;
  do n = ::read(errPipe[0], msg, sizeof msg);
  while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (n == sizeof msg) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(master);
    if (msg[0] == StageChdir) return fail("chdir " + cwd + ": " + errnoText(msg[1]));
    if (msg[0] == StageSlave) return fail("open " + std::string(slaveName) + ": " + errnoText(msg[1]));
    return fail("fork/exec " + exe + ": " + errnoText(msg[1]));
  }
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  return PtyProcess{pid, master};
}

void writeTerminal(int master, std::string_view bytes, int limitMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!bytes.empty()) {
    ssize_t n = ::write(master, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      // The limit is for a reader that stops, not for a large input that a reader takes steadily.
      deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{master, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

int signalSession(pid_t sid, int sig) {
  if (sid <= 1) return 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  int count = 0;
  while (dirent* d = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(d->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    auto stat = readFile(std::string("/proc/") + d->d_name + "/stat");
    if (!stat) continue;
    // pid (comm) state ppid pgrp session ...: comm may hold spaces and parentheses, so count from the last ')'.
    auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0, pgrp = 0, session = 0;
    char state = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) != 4) continue;
    if (session != sid || state == 'Z') continue;
    if (::kill(static_cast<pid_t>(pid), sig) == 0) ++count;
  }
  ::closedir(proc);
  return count;
}

}  // namespace mavo::supervisor
