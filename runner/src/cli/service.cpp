// Starting the daemon as a systemd user service, or detached in the background when systemd is unusable.
#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cli/cli.hpp"
#include "daemon/instance_lock.hpp"
#include "mavo/common/fs.hpp"
#include "mavo/common/process.hpp"
#include "store/store.hpp"
#include "supervisor/toolenv.hpp"

namespace mavo::cli {

std::string unitFileText(const std::string& executable, const std::string& configPath) {
  return "[Unit]\n"
         "Description=Mavo persistent agent runner\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "ExecStart=" +
         executable + " daemon --config " + configPath +
         "\n"
         "Restart=always\n"
         "RestartSec=3\n"
         "KillMode=process\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

namespace {

// systemctl and loginctl wait on the bus, which may never answer.
constexpr std::chrono::seconds kServiceCommandLimit{30};

bool quietly(const std::vector<std::string>& argv) {
  RunOptions opts;
  opts.timeout = kServiceCommandLimit;
  auto r = runCommand(argv, opts);
  return r && r->exitCode == 0 && !r->timedOut;
}

// The account of this process's user id; $USER may name someone else (after su, or in a service).
std::string currentUser() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name &&
      *found->pw_name)
    return found->pw_name;
  return std::to_string(::getuid());
}

Result<> backgroundStart(const std::string& exe, const std::string& dataDir, const std::string& configPath,
                         std::ostream& out) {
  std::string logPath = joinPath(dataDir, "daemon.log");
  store::RotateIfLarge(logPath, store::LogRotateBytes);
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (logFd < 0) return failErrno("open", logPath, errno);
  SpawnOptions opts;
  opts.stdoutFd = logFd;
  opts.stderrFd = logFd;
  opts.newSession = true;
  // The installer's own settings (a control plane's token among them) stay with the installer.
  opts.env = supervisor::cleanEnvironment(supervisor::processEnvironment());
  auto pid = spawnProcess({exe, "daemon", "--config", configPath}, opts);
  ::close(logFd);
  if (!pid) return std::unexpected(pid.error());
  // The child is released: it lives in its own session; whoever inherits it reaps it.
  if (auto w = store::WriteJSONAtomic(joinPath(dataDir, "daemon-pid.json"), nlohmann::json{{"pid", *pid}}, 0600); !w)
    return w;
  out << "started background runner process " << *pid << "\n";
  return {};
}

}  // namespace

Result<> startService(const daemon::Config& cfg, std::ostream& out) {
  auto exe = executablePath();
  if (!exe) return std::unexpected(exe.error());
  std::string configPath = joinPath(cfg.DataDir, "config.json");
  // Installing again replaces a daemon started in the background earlier; the service's own daemon is
  // replaced by its restart below.
  bool replaced = daemon::stopRunningDaemon(cfg.DataDir, std::chrono::seconds(5));
  // A user unit lives in the home directory; without one the daemon starts in the background.
  if (const std::string home = userHome(); !home.empty() && home[0] == '/' && !lookPath("systemctl").empty()) {
    std::string unitDir = joinPath(home, ".config/systemd/user");
    if (auto r = makeDirs(unitDir, 0700); !r) return r;
    std::string unitPath = joinPath(unitDir, "mavo-runner.service");
    if (auto r = writeFileAtomic(unitPath, unitFileText(*exe, configPath), 0600); !r) return r;
    quietly({"loginctl", "enable-linger", currentUser()});
    if (quietly({"systemctl", "--user", "daemon-reload"}) &&
        quietly({"systemctl", "--user", "enable", "mavo-runner.service"}) &&
        quietly({"systemctl", "--user", "restart", "mavo-runner.service"})) {
      out << "started mavo-runner.service\n";
      return {};
    }
  }
  if (!replaced && daemon::daemonRunning(cfg.DataDir))
    return fail("another mavo-runner daemon is running for " + cfg.DataDir + " and did not stop");
  return backgroundStart(*exe, cfg.DataDir, configPath, out);
}

}  // namespace mavo::cli
