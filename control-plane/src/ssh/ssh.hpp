// Running the system's OpenSSH client against one machine: a checked destination, an argument vector (never a
// shell line on this side), BatchMode, the person's SSH configuration, a time limit that holds, and data (secrets
// included) only on standard input.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "mavo/common/error.hpp"
#include "mavo/common/process.hpp"

namespace mavo::cp::ssh {

// A machine to connect to; only built through parse, so every field is safe to put after "--" on argv.
class Target {
 public:
  // host: a host name, address or SSH configuration alias; user may be empty; port 0 leaves it to the
  // configuration. Refuses a leading "-", whitespace, shell metacharacters and ports outside 1-65535.
  static Result<Target> parse(std::string host, std::string user = {}, int port = 0, std::string proxyJump = {});
  // The same target signing in with one key file only; the path must be absolute and plain (checkPath).
  Result<Target> withIdentity(std::string identityFile) const;

  const std::string& host() const { return host_; }
  const std::string& user() const { return user_; }
  int port() const { return port_; }
  const std::string& proxyJump() const { return proxyJump_; }
  const std::string& identityFile() const { return identityFile_; }

 private:
  Target() = default;
  std::string host_, user_, proxyJump_, identityFile_;
  int port_ = 0;
};

// Settings of this control plane's ssh use, read once from the environment.
struct Settings {
  std::string configFile;                 // CONTROL_PLANE_SSH_CONFIG: a config file for -F; empty: ssh's own
  std::chrono::seconds connectTimeout{15};
  std::string knownHostsFile;             // when set: the only known hosts, and unknown keys are refused
  static Settings fromEnvironment();
};

struct Call {
  std::string remoteCommand;                 // fixed text of ours; never built from outside input
  std::optional<std::string> input;          // standard input of the remote command
  std::chrono::milliseconds timeout{60000};  // the whole call, connection included
  std::size_t outputCap = 4 * 1024 * 1024;
};

// The argument vector for a call: exposed so tests can check what reaches argv.
std::vector<std::string> argv(const Settings& settings, const Target& target, const std::string& remoteCommand);

// Runs one call; a start failure is an error, anything after (exit 255, timeout) is in the result.
Result<RunResult> run(const Settings& settings, const Target& target, const Call& call);

// ssh exits 255 for its own failures (connection, authentication); the last stderr line says why.
std::string failureText(const RunResult& r);

// A name that goes on a command line or into a file name (alias, key name): letters, digits, ".", "_", "-",
// not starting with "-" or ".", at most 64 characters.
Result<void> checkName(const std::string& what, const std::string& value);

// A machine as the workspace records it, checked once when it is recorded by the rules every ssh call applies:
// the alias as checkName, the address, user and jump host as Target::parse, a port from 1 to 65535.
Result<void> checkMachine(const std::string& alias, const std::string& hostname, const std::string& user, int port,
                          const std::string& proxyJump = {});

// An absolute path without whitespace, control or shell metacharacters, and no ".." component.
Result<void> checkPath(const std::string& what, const std::string& value);

// Single-quotes a text for a POSIX shell.
std::string shellQuote(const std::string& s);

}  // namespace mavo::cp::ssh
