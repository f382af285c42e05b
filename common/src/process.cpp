// Child processes: fork/exec with an exec-error pipe, so a missing program is a value, not a silent 127.
#include "mavo/common/process.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mavo/common/fs.hpp"

// The parent's own environment, which the child receives when no explicit env is given.
extern char** environ;

namespace mavo {
namespace {

// Holds copies of the strings plus a null-terminated array of pointers into them, the form execve
// takes. The pointers point into storage, so a copy of a CArgs would still point at the original's
// strings.
struct CArgs {
  std::vector<std::string> storage;
  std::vector<char*> ptrs;
  explicit CArgs(const std::vector<std::string>& v) : storage(v) {
    for (auto& s : storage) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
};

}  // namespace

// Scans every descriptor number from lowest up to the open-file limit, capped at 2^20 so a huge or
// unknown limit cannot make the loop endless. Numbers that are not open fail F_GETFD and are
// skipped. Descriptors are only marked, never closed, so they stay usable until exec.
void markCloseOnExecOneByOne(int lowest) noexcept {
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 1 << 20) max = 1 << 20;
  for (int fd = lowest; fd < max; ++fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// Marks every descriptor from lowest upward in one call; ~0U means up to the highest possible
// number.
void markCloseOnExecFrom(int lowest) noexcept {
  // Older kernels lack close_range (or its CLOEXEC flag): then every descriptor is marked one by one.
  if (close_range(static_cast<unsigned>(lowest), ~0U, CLOSE_RANGE_CLOEXEC) != 0) markCloseOnExecOneByOne(lowest);
}

namespace {

// Only async-signal-safe calls between fork and exec: the parent may be multi-threaded.
[[noreturn]] void execChild(const std::string& exe, char** argv, char** envp, const std::string& cwd, int errFd) {
  // Resets the signal mask and these signal dispositions, because a blocked mask and ignored
  // signals survive exec and would otherwise reach the program.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) signal(s, SIG_DFL);
  // Descriptors the parent opened without O_CLOEXEC (library sockets, for one) must not live on in a
  // child that outlives it: a supervisor holding the daemon's socket would keep that connection open.
  markCloseOnExecFrom(3);
  // A failed chdir or execve sends its errno through errFd and exits with 127, and the parent
  // reads it in awaitExec. Because errFd is close-on-exec, a successful exec closes it with
  // nothing written.
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
    int e = errno;
    ssize_t ignored = write(errFd, &e, sizeof e);
    (void)ignored;
    _exit(127);
  }
  execve(exe.c_str(), argv, envp);
  int e = errno;
  ssize_t ignored = write(errFd, &e, sizeof e);
  (void)ignored;
  _exit(127);
}

// Finds the program before forking, so a missing one is reported as text. With an explicit
// environment, its last PATH= entry is searched. When that entry is absent or empty, lookPath
// falls back to the parent's PATH.
Result<std::string> resolve(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env) {
  if (argv.empty() || argv[0].empty()) return fail("exec: no command");
  const char* pathValue = nullptr;
  std::string envPath;
  if (env) {
    for (const auto& e : *env)
      if (e.rfind("PATH=", 0) == 0) envPath = e.substr(5);
    pathValue = envPath.c_str();
  }
  std::string exe = lookPath(argv[0], env && !envPath.empty() ? pathValue : nullptr);
  if (exe.empty()) {
    // The two messages differ: a path with a slash was looked up as given, while a bare name went
    // through PATH.
    if (argv[0].find('/') != std::string::npos)
      return fail("fork/exec " + argv[0] + ": no such file or directory");
    return fail("exec: \"" + argv[0] + "\": executable file not found in $PATH");
  }
  return exe;
}

// Waits for the exec-error pipe to close (exec succeeded) or to deliver errno.
Result<> awaitExec(int readFd, pid_t pid, const std::string& name) {
  // The read returns sizeof(int) only when the child wrote an errno; 0 means the pipe closed at
  // exec. On that failure the child has already exited with 127, so it is reaped here and leaves
  // no zombie.
  int childErr = 0;
  ssize_t n;
  do n = read(readFd, &childErr, sizeof childErr);
  while (n < 0 && errno == EINTR);
  close(readFd);
  if (n == sizeof childErr) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail("fork/exec " + name + ": " + errnoText(childErr));
  }
  return {};
}

}  // namespace

Result<RunResult> runCommand(const std::vector<std::string>& argv, const RunOptions& opts) {
  // A stop requested before starting returns an error without forking.
  if (opts.stop.stop_requested()) return fail("stopped");
  auto exe = resolve(argv, opts.env);
  if (!exe) return std::unexpected(exe.error());
  CArgs cargv(argv);
  std::optional<CArgs> cenv;
  if (opts.env) cenv.emplace(*opts.env);
  char** envp = cenv ? cenv->ptrs.data() : environ;

  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, execPipe[2] = {-1, -1};
  // Closes whichever pipe ends are still open and resets them to -1, so it is correct after a
  // partial setup.
  auto closeAll = [&] {
    for (int* p : {inPipe, outPipe, errPipe, execPipe})
      for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) close(p[i]), p[i] = -1;
  };
  // The stdin pipe exists only when stdinData is set; otherwise the child's stdin is /dev/null.
  // All ends are O_CLOEXEC, so after dup2 onto 0..2 only those copies stay open in the program.
  if ((opts.stdinData && pipe2(inPipe, O_CLOEXEC) != 0) || pipe2(outPipe, O_CLOEXEC) != 0 ||
      pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(execPipe, O_CLOEXEC) != 0) {
    int e = errno;
    closeAll();
    return failErrno("pipe", "", e);
  }

  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    closeAll();
    return failErrno("fork", "", e);
  }
  if (pid == 0) {
    // Puts the child in its own process group, so kill(-pid) reaches the program and everything it
    // started, as the grandchild test checks.
    setpgid(0, 0);
    int devnull = open("/dev/null", O_RDWR);
    dup2(opts.stdinData ? inPipe[0] : devnull, 0);
    dup2(outPipe[1], 1);
    // With mergeStderr, both streams share one pipe and are interleaved in the order the child
    // writes them.
    dup2(opts.mergeStderr ? outPipe[1] : errPipe[1], 2);
    execChild(*exe, cargv.ptrs.data(), envp, opts.cwd, execPipe[1]);
  }
  setpgid(pid, pid);  // also from the parent, so a timeout kill cannot race the child's own call
  // The parent closes its copies of the child's ends; otherwise the read ends would never see end
  // of file.
  close(execPipe[1]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (opts.stdinData) close(inPipe[0]);
  // When exec fails, the remaining ends are closed and the error is returned. The child was
  // already reaped inside awaitExec.
  if (auto ok = awaitExec(execPipe[0], pid, argv[0]); !ok) {
    close(outPipe[0]);
    close(errPipe[0]);
    if (opts.stdinData) close(inPipe[1]);
    return std::unexpected(ok.error());
  }

  RunResult result;
  std::string_view pending = opts.stdinData ? std::string_view(*opts.stdinData) : std::string_view();
  int inFd = opts.stdinData ? inPipe[1] : -1;
  // Non-blocking, so a child that stops reading cannot stall the loop. write then takes what fits,
  // and EAGAIN just waits for the next POLLOUT.
  if (inFd >= 0) fcntl(inFd, F_SETFL, O_NONBLOCK);
  // Empty stdinData closes stdin at once, so the child immediately sees end of input.
  if (inFd >= 0 && pending.empty()) close(inFd), inFd = -1;
  int outFd = outPipe[0], errFd = errPipe[0];
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  char buf[65536];
  // Runs until both output pipes reach end of file, polling the stdin end for writing alongside
  // them. The pollfd array is rebuilt on each pass because finished descriptors drop out.
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[3];
    int nfds = 0;
    int idxOut = -1, idxErr = -1, idxIn = -1;
    if (outFd >= 0) idxOut = nfds, fds[nfds++] = {outFd, POLLIN, 0};
    if (errFd >= 0) idxErr = nfds, fds[nfds++] = {errFd, POLLIN, 0};
    if (inFd >= 0) idxIn = nfds, fds[nfds++] = {inFd, POLLOUT, 0};
    int waitMs = -1;
    // A timeout of zero or less means no limit. Otherwise the remaining time bounds the poll wait,
    // clamped to INT_MAX milliseconds. Once the time is spent, the whole group is killed and the
    // loop ends.
    if (opts.timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timedOut = true;
        kill(-pid, SIGKILL);
        break;
      }
      waitMs = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    }
    // A stop request is handled like an expired timeout: timedOut is set and the group is killed.
    if (opts.stop.stop_possible()) {
      if (opts.stop.stop_requested()) {
        result.timedOut = true;
        kill(-pid, SIGKILL);
        break;
      }
      if (waitMs < 0 || waitMs > 50) waitMs = 50;  // looks at the stop request this often
    }
    int r = poll(fds, static_cast<nfds_t>(nfds), waitMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Any poll error other than EINTR ends reading early; the wait below still reaps the child.
      break;
    }
    // Does one read per ready pass, and end of file or an error closes the descriptor. Bytes
    // beyond outputCap are still read and then discarded, so the child never blocks on a full
    // pipe. With outputCap 10 and a 1000-byte read, 10 bytes are kept and truncated is set.
    auto drain = [&](int idx, int& fd, std::string& sink) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) return;
      if (n <= 0) {
        close(fd);
        fd = -1;
        return;
      }
      std::size_t room = opts.outputCap > sink.size() ? opts.outputCap - sink.size() : 0;
      std::size_t take = std::min(room, static_cast<std::size_t>(n));
      sink.append(buf, take);
      if (take < static_cast<std::size_t>(n)) result.truncated = true;
    };
    drain(idxOut, outFd, result.out);
    drain(idxErr, errFd, result.err);
    if (idxIn >= 0 && (fds[idxIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // Writes as much as the pipe takes. A hard error, or having sent all data, closes stdin so
      // the child sees end of input.
      ssize_t n = write(inFd, pending.data(), pending.size());
      if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) close(inFd), inFd = -1;
    }
  }
  if (inFd >= 0) close(inFd);
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
  // A program may close its pipes and keep running: the time limit holds for the wait too.
  int status = 0;
  for (;;) {
    // With a timeout or a stop token, waitpid polls with WNOHANG every 5 ms so the deadline and
    // the stop request keep being checked. After a kill it blocks, since SIGKILL cannot be caught.
    const bool bounded = opts.timeout.count() > 0 || opts.stop.stop_possible();
    pid_t r = waitpid(pid, &status, bounded && !result.timedOut ? WNOHANG : 0);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) break;
    if (r == 0) {
      if ((opts.timeout.count() > 0 && std::chrono::steady_clock::now() >= deadline) || opts.stop.stop_requested()) {
        result.timedOut = true;
        kill(-pid, SIGKILL);
        // Loops back to a blocking waitpid, because timedOut is now set.
        continue;
      }
      usleep(5000);
    }
  }
  // An exitCode of -1 with signal set marks a killed child, as the timeout tests expect.
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exitCode = -1;
    result.signal = WTERMSIG(status);
  }
  return result;
}

// Starts a program without waiting for it and returns its pid; nothing here reaps it afterwards.
// Only exec failures are detected, through the same pipe as in runCommand.
Result<pid_t> spawnProcess(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  auto exe = resolve(argv, opts.env);
  if (!exe) return std::unexpected(exe.error());
  CArgs cargv(argv);
  std::optional<CArgs> cenv;
  if (opts.env) cenv.emplace(*opts.env);
  char** envp = cenv ? cenv->ptrs.data() : environ;
  int execPipe[2];
  if (pipe2(execPipe, O_CLOEXEC) != 0) return failErrno("pipe", "", errno);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(execPipe[0]);
    close(execPipe[1]);
    return failErrno("fork", "", e);
  }
  if (pid == 0) {
    if (opts.dieWithParentThread) {
      // PR_SET_PDEATHSIG fires when the forking thread exits. The getppid check catches a parent
      // that died before prctl ran.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);  // the parent was already gone
    }
    // setsid gives the child a new session and process group, detached from the parent's
    // controlling terminal.
    if (opts.newSession) setsid();
    int devnull = open("/dev/null", O_RDWR);
    // A negative descriptor in the options means /dev/null.
    int in = opts.stdinFd >= 0 ? opts.stdinFd : devnull;
    int out = opts.stdoutFd >= 0 ? opts.stdoutFd : devnull;
    int err = opts.stderrFd >= 0 ? opts.stderrFd : devnull;
    // dup2 to the same number keeps FD_CLOEXEC, so move them clear of 0..2 first.
    int fin = fcntl(in, F_DUPFD_CLOEXEC, 3), fout = fcntl(out, F_DUPFD_CLOEXEC, 3), ferr = fcntl(err, F_DUPFD_CLOEXEC, 3);
    // After dup2 onto 0..2, the copies lose FD_CLOEXEC, while fin, fout and ferr, all numbered 3
    // or above, close at exec.
    dup2(fin, 0);
    dup2(fout, 1);
    dup2(ferr, 2);
    execChild(*exe, cargv.ptrs.data(), envp, opts.cwd, execPipe[1]);
  }
  close(execPipe[1]);
  if (auto ok = awaitExec(execPipe[0], pid, argv[0]); !ok) return std::unexpected(ok.error());
  return pid;
}

bool processExists(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 only checks whether the process exists. EPERM means it exists but cannot be
  // signalled, and a zombie still counts as existing.
  return kill(pid, 0) == 0 || errno == EPERM;
}

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  // readlink does not add a terminator, so the length n is used to build the string.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return failErrno("readlink", "/proc/self/exe", errno);
  std::string path(buf, static_cast<std::size_t>(n));
  // An upgrade replaces the file under a running program; the kernel then names the old one " (deleted)".
  // The new file at the same path is the program to start.
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) {
    path.resize(path.size() - deleted.size());
    // The " (deleted)" suffix is dropped only if the stripped path is executable; otherwise an
    // error is returned.
    if (access(path.c_str(), X_OK) != 0) return failErrno("find running executable", path, errno);
  }
  return path;
}

}  // namespace mavo
