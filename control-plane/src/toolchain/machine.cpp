// The two machines toolchain work runs on, and file reads and writes built on their shell.
#include "toolchain/machine.hpp"

namespace mavo::cp::toolchain {

namespace {

class LocalMachine : public Machine {
 public:
  Result<RunResult> shell(const std::string& command, const std::string& input,
                          std::chrono::milliseconds timeout) override {
    RunOptions o;
    o.stdinData = input;
    o.timeout = timeout;
    o.outputCap = 4 * 1024 * 1024;
    return runCommand({"/bin/sh", "-c", command}, o);
  }
};

class SshMachine : public Machine {
 public:
  SshMachine(ssh::Settings s, ssh::Target t) : settings_(std::move(s)), target_(std::move(t)) {}
  Result<RunResult> shell(const std::string& command, const std::string& input,
                          std::chrono::milliseconds timeout) override {
    ssh::Call call;
    // The login shell may not be a POSIX one; the command always runs under sh.
    call.remoteCommand = "sh -c " + ssh::shellQuote(command);
    call.input = input;
    call.timeout = timeout;
    auto r = ssh::run(settings_, target_, call);
    if (!r) return r;
    if (r->timedOut || r->exitCode == 255) return fail("ssh " + target_.host() + ": " + ssh::failureText(*r));
    return r;
  }

 private:
  ssh::Settings settings_;
  ssh::Target target_;
};

constexpr auto kFileTimeout = std::chrono::seconds(30);

}  // namespace

std::string homeShellPath(const std::string& relPath) { return "\"$HOME\"/" + ssh::shellQuote(relPath); }

Result<std::optional<std::string>> Machine::readHomeFile(const std::string& relPath) {
  const std::string p = homeShellPath(relPath);
  auto r = shell("if [ -f " + p + " ]; then printf 'present\\n'; cat " + p + "; else printf 'absent\\n'; fi", "",
                 kFileTimeout);
  if (!r) return std::unexpected(r.error());
  if (r->exitCode != 0 || r->truncated) return fail("read " + relPath + ": the machine could not read it");
  if (r->out.rfind("absent\n", 0) == 0) return std::optional<std::string>();
  if (r->out.rfind("present\n", 0) != 0) return fail("read " + relPath + ": unexpected answer");
  return std::optional<std::string>(r->out.substr(8));
}

Result<void> Machine::writeHomeFile(const std::string& relPath, const std::string& content) {
  const std::string p = homeShellPath(relPath);
  const std::string tmp = homeShellPath(relPath + ".mavo-new");
  std::string dir = relPath.find('/') == std::string::npos ? "" : relPath.substr(0, relPath.rfind('/'));
  std::string cmd = "umask 077 && ";
  if (!dir.empty()) cmd += "mkdir -p " + homeShellPath(dir) + " && ";
  cmd += "cat > " + tmp + " && chmod 600 " + tmp + " && mv -f " + tmp + " " + p;
  auto r = shell(cmd, content, kFileTimeout);
  if (!r) return std::unexpected(r.error());
  if (r->exitCode != 0) {
    std::string err = r->err.substr(0, 300);
    while (!err.empty() && err.back() == '\n') err.pop_back();
    return fail("write " + relPath + ": " + (err.empty() ? "the machine refused it" : err));
  }
  return {};
}

std::unique_ptr<Machine> localMachine() { return std::make_unique<LocalMachine>(); }

std::unique_ptr<Machine> sshMachine(ssh::Settings settings, ssh::Target target) {
  return std::make_unique<SshMachine>(std::move(settings), std::move(target));
}

}  // namespace mavo::cp::toolchain
