// Hand-over of an agent's environment from its supervisor to the tmux pane that runs it.
#include "supervisor/agent_env.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "mavo/common/fs.hpp"

namespace mavo::supervisor {

namespace {
constexpr auto kFinalDrawTime = std::chrono::milliseconds(250);
}  // namespace

std::string agentEnvPath(const std::string& sessionDir) { return joinPath(sessionDir, "agent.env"); }

Result<std::string> writeAgentEnv(const std::string& sessionDir, const Env& env) {
  std::string bytes;
  for (const auto& e : env) {
    std::string_view name = std::string_view(e).substr(0, e.find('='));
    if (name == "TERM" || name == "TMUX" || name == "TMUX_PANE" || e.find('\0') != std::string::npos) continue;
    bytes += e;
    bytes += '\0';
  }
  std::string path = agentEnvPath(sessionDir);
  if (auto r = writeFileAtomic(path, bytes, 0600); !r) return std::unexpected(r.error());
  return path;
}

Result<> execWithAgentEnv(const std::string& file, const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return fail("exec: no command");
  auto bytes = readFile(file);
  if (!bytes) return std::unexpected(bytes.error());
  ::unlink(file.c_str());  // read once: the values need not stay on disk while the agent runs
  Env env;
  for (std::size_t start = 0; start < bytes->size();) {
    std::size_t end = bytes->find('\0', start);
    if (end == std::string::npos) end = bytes->size();
    if (end > start) env.emplace_back(bytes->substr(start, end - start));
    start = end + 1;
  }
  if (const char* term = std::getenv("TERM")) env.push_back(std::string("TERM=") + term);
  env = dedupEnv(env);
  std::string searchPath;
  lookupEnv(env, "PATH", &searchPath);
  std::string exe = lookPath(argv[0], searchPath.c_str());
  if (exe.empty()) {
    if (argv[0].find('/') != std::string::npos) return fail("fork/exec " + argv[0] + ": no such file or directory");
    return fail("exec: \"" + argv[0] + "\": executable file not found in $PATH");
  }
  std::vector<char*> cargv, cenv;
  std::vector<std::string> args = argv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return failErrno("fork", exe, errno);
  if (pid == 0) {
    ::execve(exe.c_str(), cargv.data(), cenv.data());
    std::string msg = "mavo-runner: fork/exec " + exe + ": " + errnoText(errno) + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, msg.data(), msg.size());
    (void)ignored;
    ::_exit(127);
  }
  // The agent shares this process group, so interrupts typed into the pane reach it, not us.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGQUIT, SIG_IGN);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The pane closes when this process ends, and the tmux session with it, often before tmux has drawn the
  // agent's last output to the supervisor's client. Stay until the output has been read from the pane and
  // tmux has had time to draw it, so raw.log keeps the agent's last words.
  ::tcdrain(STDOUT_FILENO);
  std::this_thread::sleep_for(kFinalDrawTime);
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

}  // namespace mavo::supervisor
