// Sub-command dispatch and the register/install/daemon/supervise front ends.
#include "cli/cli.hpp"

#include <cerrno>
#include <climits>
#include <unistd.h>

#include "cli/flags.hpp"
#include "daemon/daemon.hpp"
#include "mavo/common/fs.hpp"
#include "model/model.hpp"
#include "supervisor/agent_env.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/toolenv.hpp"

namespace mavo::cli {

// Returns empty when the home directory is unknown or relative (HOME=foo, say), so no data
// directory is ever built relative to the current directory. Callers turn the empty default into
// the noHomeDirectory error unless a flag names the path.
std::string defaultDataDirectory() {
  std::string home = userHome();
  if (home.empty() || home[0] != '/') return {};
  return joinPath(home, ".persistent-agent");
}

namespace {
// Names the flag the user has to pass to get past the missing home directory.
Error noHomeDirectory(const char* flag) {
  return Error{std::string("cannot find the home directory (no account entry and no HOME): pass ") + flag};
}
}  // namespace

// The buffer has one byte more than HOST_NAME_MAX, and gethostname is given one byte less than the
// buffer, so the zeroed last byte always terminates the name even if it is cut short. A failure or
// an empty name falls back to "mavo-runner", the default --name.
std::string hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "mavo-runner";
  return buf;
}

// A string made only of white space gives an empty result, so a token of blanks counts as no token
// in registerOrInstall.
static std::string trimSpace(std::string s) {
  const char* ws = " \t\n\r\v\f";
  auto start = s.find_first_not_of(ws);
  if (start == std::string::npos) return {};
  auto end = s.find_last_not_of(ws);
  return s.substr(start, end - start + 1);
}

// Reads until end of input or until 4,096 bytes are held. Each read asks only for the room left,
// so buf never grows past 4,096 and anything beyond is left unread. EINTR is retried. The error
// text says /dev/stdin whatever fd is.
Result<std::string> readTokenFrom(int fd) {
  std::string buf;
  char chunk[4096];
  while (buf.size() < 4096) {
    ssize_t n = ::read(fd, chunk, 4096 - buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read registration token: read /dev/stdin: " + errnoText(errno));
    }
    if (n == 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  return trimSpace(std::move(buf));
}

namespace {

struct RegisterFlags {
  std::string controlUrl, token, name, dataDir;
  bool tokenStdin = false;
};

// Steps run in this order: parse flags, require a data directory, try the install shortcut, take
// the token, then register. The token is needed only once the shortcut does not apply.
Result<> registerOrInstall(const std::vector<std::string>& args, bool install, int stdinFd, std::ostream& out,
                           std::ostream& err) {
  FlagSet fs(install ? "install" : "register");
  RegisterFlags f;
  fs.String("control-url", &f.controlUrl, "", "control plane HTTP(S) URL");
  fs.String("registration-token", &f.token, "", "short-lived registration token");
  fs.Bool("registration-token-stdin", &f.tokenStdin, false, "read registration token from stdin");
  fs.String("name", &f.name, hostname(), "runner name");
  fs.String("data-dir", &f.dataDir, defaultDataDirectory(), "runner data directory");
  if (auto r = fs.Parse(args, err); !r) return r;
  if (f.dataDir.empty()) return std::unexpected(noHomeDirectory("--data-dir"));

  if (install && !f.controlUrl.empty()) {
    auto stored = daemon::LoadConfig(joinPath(f.dataDir, "config.json"));
    if (stored && daemon::trimTrailingSlashes(stored->ControlURL) == daemon::trimTrailingSlashes(f.controlUrl)) {
      out << "runner " << stored->RunnerID << " is already registered\n";
      return startService(*stored, out);
    }
  }
  // An explicit --registration-token wins, and stdin is read only when that flag left the token
  // empty.
  if (f.token.empty() && f.tokenStdin) {
    auto t = readTokenFrom(stdinFd);
    if (!t) return std::unexpected(t.error());
    f.token = *t;
  }
  // This is checked after the stdin read, so either source of the token satisfies it.
  if (f.controlUrl.empty() || f.token.empty()) return fail("--control-url and a registration token are required");
  auto cfg = daemon::Register(f.controlUrl, f.token, f.name, f.dataDir);
  if (!cfg) return std::unexpected(cfg.error());
  out << "registered runner " << cfg->RunnerID << "\n";
  if (install) return startService(*cfg, out);
  // Plain register does not start anything; it prints the command that would.
  out << "start with: mavo-runner daemon --config " << joinPath(cfg->DataDir, "config.json") << "\n";
  return {};
}

// The daemon passes its environment to every supervisor and agent: whatever the installer, a shell or a
// service manager had set beyond the clean list (a control plane's token, for one) is dropped before any
// thread starts.
void keepOnlyCleanEnvironment() {
  // The clean list is taken before clearenv, because processEnvironment reads the current
  // environment. Each entry is split at its first '=', so values may themselves contain '='.
  auto clean = supervisor::cleanEnvironment(supervisor::processEnvironment());
  ::clearenv();
  for (const auto& e : clean) {
    auto eq = e.find('=');
    ::setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
  }
}

Result<> runDaemon(const std::vector<std::string>& args, std::ostream& err) {
  // This runs before flag parsing, so even a failed parse leaves the process environment cleaned.
  keepOnlyCleanEnvironment();
  FlagSet fs("daemon");
  std::string config;
  const std::string dataDir = defaultDataDirectory();
  fs.String("config", &config, dataDir.empty() ? std::string() : joinPath(dataDir, "config.json"), "config path");
  if (auto r = fs.Parse(args, err); !r) return r;
  if (config.empty()) return std::unexpected(noHomeDirectory("--config"));
  auto cfg = daemon::LoadConfig(config);
  if (!cfg) return std::unexpected(cfg.error());
  return daemon::runUntilSignalled(*cfg);
}

Result<> runSupervise(const std::vector<std::string>& args, std::ostream& err) {
  FlagSet fs("supervise");
  std::string dir;
  fs.String("session-dir", &dir, "", "session directory");
  if (auto r = fs.Parse(args, err); !r) return r;
  if (dir.empty()) return fail("--session-dir is required");
  return supervisor::Run(dir);
}

}  // namespace

Result<> run(const std::vector<std::string>& args, int stdinFd, std::ostream& out, std::ostream& err) {
  // The first argument picks the sub-command, and the remaining arguments go to that sub-command's
  // own FlagSet.
  if (args.empty()) return fail("usage: mavo-runner <register|install|daemon|supervise|version>");
  const std::string& cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "daemon") return runDaemon(rest, err);
  if (cmd == "install") return registerOrInstall(rest, true, stdinFd, out, err);
  if (cmd == "version" || cmd == "--version") {
    out << model::RunnerVersion << "\n";
    return {};
  }
  if (cmd == "register") return registerOrInstall(rest, false, stdinFd, out, err);
  if (cmd == "supervise") return runSupervise(rest, err);
  // Internal: the first thing a tmux pane runs, so the agent gets its own environment (agent_env.hpp).
  if (cmd == "exec-env") {
    // exec-env needs the file and at least one word of the command to run.
    if (rest.size() < 2) return fail("usage: mavo-runner exec-env FILE COMMAND [ARGS...]");
    return supervisor::execWithAgentEnv(rest[0], std::vector<std::string>(rest.begin() + 1, rest.end()));
  }
  // The unknown name is quoted with escapes. For example, a"b followed by a line feed prints as
  // "a\"b\n". Other control bytes print as \x01 and similar, and bytes of 0x80 and above pass
  // through unchanged.
  std::string quoted = "\"";
  for (unsigned char c : cmd) {
    if (c == '"' || c == '\\') quoted += '\\', quoted += static_cast<char>(c);
    else if (c == '\n') quoted += "\\n";
    else if (c == '\t') quoted += "\\t";
    else if (c < 0x20 || c == 0x7f) {
      // Eight bytes hold \x, two hex digits and the terminating NUL.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      quoted += buf;
    } else quoted += static_cast<char>(c);
  }
  return fail("unknown command " + quoted + "\"");
}

}  // namespace mavo::cli
