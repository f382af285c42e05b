// Starting the daemon as a systemd user service, or detached in the background when systemd is unusable.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cli/cli.hpp"
#include "mavo/common/fs.hpp"
#include "mavo/common/process.hpp"
#include "store/store.hpp"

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

bool quietly(const std::vector<std::string>& argv) {
  auto r = runCommand(argv);
  return r && r->exitCode == 0;
}

std::string currentUser() {
  if (const char* u = std::getenv("USER"); u && *u) return u;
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
  if (!lookPath("systemctl").empty()) {
    std::string unitDir = joinPath(userHome(), ".config/systemd/user");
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
  return backgroundStart(*exe, cfg.DataDir, configPath, out);
}

}  // namespace mavo::cli
