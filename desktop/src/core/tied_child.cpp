#include "tied_child.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "mavo/common/fs.hpp"

namespace mavo::desktop {
namespace {

// Between fork and exec only async-signal-safe calls: the parent has threads.
[[noreturn]] void execTied(const char* program, char** argv, char** envp, pid_t parent, int stderrFd, int errFd) {
  // Ask first, then check: a parent that died before the request was made would never signal us.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::signal(s, SIG_DFL);
  int devnull = ::open("/dev/null", O_RDWR);
  int in = ::fcntl(devnull, F_DUPFD_CLOEXEC, 3), err = ::fcntl(stderrFd, F_DUPFD_CLOEXEC, 3);
  ::dup2(in, 0);
  ::dup2(in, 1);
  ::dup2(err, 2);
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(program, argv, envp);
  int e = errno;
  ssize_t ignored = ::write(errFd, &e, sizeof e);
  (void)ignored;
  ::_exit(127);
}

// The kernel sends the parent-death signal when the thread that forked ends, not the process. So every fork
// happens on one thread that lives as long as the program; callers hand it their request and wait.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* s = new Spawner;  // never destroyed: its thread must outlive every child
    return *s;
  }
  Result<pid_t> run(const std::function<Result<pid_t>()>& fork) {
    std::packaged_task<Result<pid_t>()> task(fork);
    auto answer = task.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return answer.get();
  }

 private:
  Spawner() {
    std::thread([this] {
      for (;;) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
      }
    }).detach();
  }
  std::mutex mu_;  // guards queue_
  std::condition_variable cv_;
  std::deque<std::packaged_task<Result<pid_t>()>> queue_;
};

Result<pid_t> forkTied(const std::string& program, const std::vector<std::string>& env, int stderrFd);

}  // namespace

Result<pid_t> spawnTiedChild(const std::string& program, const std::vector<std::string>& env, int stderrFd) {
  return Spawner::instance().run([&] { return forkTied(program, env, stderrFd); });
}

namespace {

Result<pid_t> forkTied(const std::string& program, const std::vector<std::string>& env, int stderrFd) {
  if (program.empty() || program[0] != '/') return fail("fork/exec " + program + ": not an absolute path");
  std::vector<std::string> envCopy = env;
  std::vector<char*> envp;
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string argv0 = program;
  char* argv[] = {argv0.data(), nullptr};
  int execPipe[2];
  if (::pipe2(execPipe, O_CLOEXEC) != 0) return failErrno("pipe", "", errno);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(execPipe[0]);
    ::close(execPipe[1]);
    return failErrno("fork", "", e);
  }
  if (pid == 0) execTied(program.c_str(), argv, envp.data(), parent, stderrFd, execPipe[1]);
  ::close(execPipe[1]);
  // The pipe closes on a successful exec; otherwise it carries the child's errno.
  int childErr = 0;
  ssize_t n;
  do n = ::read(execPipe[0], &childErr, sizeof childErr);
  while (n < 0 && errno == EINTR);
  ::close(execPipe[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail("fork/exec " + program + ": " + errnoText(childErr));
  }
  return pid;
}

}  // namespace
}  // namespace mavo::desktop
