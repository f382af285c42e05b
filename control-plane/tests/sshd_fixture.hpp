// A real sshd on a free loopback port with a throwaway account, for tests that reach a machine over ssh.
// Needs root and /usr/sbin/sshd. Layout under dir(): ssh/ holds the host key, the client key pair
// (client_ed25519, authorized for the account), sshd_config, sshd.log; the test writes its own client config.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "mavo/common/ids.hpp"
#include "mavo/common/process.hpp"

namespace mavo::cptest {

// Runs a bash script; "" when it succeeded, else what went wrong with its output.
inline std::string sh(const std::string& script) {
  RunOptions o;
  o.timeout = std::chrono::seconds(60);
  o.mergeStderr = true;
  auto r = runCommand({"/bin/bash", "-c", script}, o);
  if (!r) return "start failed: " + r.error().text;
  if (r->exitCode != 0) return "failed (" + std::to_string(r->exitCode) + "): " + r->out;
  return "";
}

inline int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Owned by one test or test suite on the main thread.
class LoopbackSshd {
 public:
  static bool available() { return ::geteuid() == 0 && std::filesystem::exists("/usr/sbin/sshd"); }

  // `tag` names the account and directory, so leftovers say which test made them. ctest may run test
  // processes at once: every instance gets its own account, directory and port.
  explicit LoopbackSshd(const std::string& tag)
      : user_("mavo" + tag + newId().substr(0, 8)),
        dir_((std::filesystem::temp_directory_path() / ("mavo" + tag + "-" + newId().substr(0, 10))).string()) {}
  ~LoopbackSshd() { stop(); }
  LoopbackSshd(const LoopbackSshd&) = delete;
  LoopbackSshd& operator=(const LoopbackSshd&) = delete;

  // "" when sshd answers on its port; else what failed.
  std::string start() {
    port_ = freeLoopbackPort();
    const std::string S = sshDir();
    std::filesystem::create_directories(S);
    created_ = true;
    std::string setup = "set -e\nU=" + user_ + "; S=" + S + "; P=" + std::to_string(port_) + "\n"
        "useradd -m -s /bin/bash $U && usermod -p '*' $U\n"
        "chmod 700 $S\n"
        "ssh-keygen -q -t ed25519 -N '' -f $S/host_ed25519; ssh-keygen -q -t ed25519 -N '' -f $S/client_ed25519\n"
        "H=$(getent passwd $U | cut -d: -f6)\n"
        "install -d -m700 -o $U -g $U $H/.ssh\n"
        "install -m600 -o $U -g $U $S/client_ed25519.pub $H/.ssh/authorized_keys\n"
        "install -d -m755 /run/sshd\n"
        "printf '%s\\n' \"Port $P\" 'ListenAddress 127.0.0.1' \"HostKey $S/host_ed25519\" \"PidFile $S/sshd.pid\" "
        "'PubkeyAuthentication yes' 'PasswordAuthentication no' 'KbdInteractiveAuthentication no' 'UsePAM no' "
        "'PerSourcePenalties no' \"AllowUsers $U\" > $S/sshd_config\n"
        // Older sshd does not know PerSourcePenalties; newer ones would lock out a test's deliberate failures.
        "/usr/sbin/sshd -t -f $S/sshd_config 2>/dev/null || sed -i '/PerSourcePenalties/d' $S/sshd_config\n"
        "/usr/sbin/sshd -t -f $S/sshd_config\n";
    if (auto e = sh(setup); !e.empty()) return e;
    int logFd = ::open((S + "/sshd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    SpawnOptions so;
    so.stdoutFd = logFd;
    so.stderrFd = logFd;
    auto pid = spawnProcess({"/usr/sbin/sshd", "-D", "-e", "-f", S + "/sshd_config"}, so);
    if (logFd >= 0) ::close(logFd);
    if (!pid) return pid.error().text;
    pid_ = *pid;
    for (int i = 0; i < 100; ++i) {
      if (sh("exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port_)).empty()) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "sshd did not start listening";
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (created_) sh("userdel -r " + user_ + " >/dev/null 2>&1 || true");
    created_ = false;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::string& user() const { return user_; }
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  std::string sshDir() const { return dir_ + "/ssh"; }
  std::string clientKey() const { return sshDir() + "/client_ed25519"; }
  std::string home() const { return "/home/" + user_; }
  // Runs a bash script as the account (for files that must belong to it); "" on success.
  std::string asUser(const std::string& script) const {
    return sh("su -s /bin/bash " + user_ + " -c " + quote(script));
  }

 private:
  static std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  std::string user_, dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool created_ = false;
};

}  // namespace mavo::cptest
