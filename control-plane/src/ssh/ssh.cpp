// The one place the control plane starts ssh.
#include "ssh/ssh.hpp"

#include <cctype>
#include <cstdlib>
#include <string_view>

namespace mavo::cp::ssh {

namespace {

// The characters allowed in host parts are letters, digits and . - _ : [ ] %. '@' is allowed only
// where allowAt is set, which parse does for jump hosts alone.
bool safeChar(char c, bool allowAt) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '.': case '-': case '_': case ':': case '[': case ']': case '%': return true;
    case '@': return allowAt;
    default: return false;
  }
}

// An empty value passes, so optional parts such as the user or the jump host may be left out;
// parse rejects an empty host on its own. A leading '-' is refused so the value cannot be read as
// an ssh option.
Result<void> checkHostPart(const std::string& what, const std::string& v, bool allowAt, bool allowComma) {
  if (v.empty()) return {};
  if (v.size() > 255) return fail(what + " is too long");
  if (v.front() == '-') return fail(what + " must not start with \"-\"");
  for (char c : v)
    if (!safeChar(c, allowAt) && !(allowComma && c == ','))
      return fail(what + " contains a character that is not allowed");
  return {};
}

}  // namespace

// Checks every part before building, so a Target holds only values that passed. The user also
// refuses ':', which safeChar allows. The jump host may carry '@' and ','. A port of 0 passes and
// means not set.
Result<Target> Target::parse(std::string host, std::string user, int port, std::string proxyJump) {
  if (host.empty()) return fail("ssh host is empty");
  if (auto r = checkHostPart("ssh host", host, false, false); !r) return std::unexpected(r.error());
  if (auto r = checkHostPart("ssh user", user, false, false); !r) return std::unexpected(r.error());
  if (user.find(':') != std::string::npos) return fail("ssh user contains a character that is not allowed");
  if (auto r = checkHostPart("ssh jump host", proxyJump, true, true); !r) return std::unexpected(r.error());
  if (port != 0 && (port < 1 || port > 65535)) return fail("ssh port must be from 1 to 65535");
  Target t;
  t.host_ = std::move(host);
  t.user_ = std::move(user);
  t.port_ = port;
  t.proxyJump_ = std::move(proxyJump);
  return t;
}

// Returns a copy that carries the key path, after checkPath passes; the original target is
// unchanged.
Result<Target> Target::withIdentity(std::string identityFile) const {
  if (auto r = checkPath("ssh key file", identityFile); !r) return std::unexpected(r.error());
  Target t = *this;
  t.identityFile_ = std::move(identityFile);
  return t;
}

// Example: "web-1" passes, while ".hidden", "-x" and "a b" are refused.
Result<void> checkName(const std::string& what, const std::string& value) {
  if (value.empty()) return fail(what + " is empty");
  if (value.size() > 64) return fail(what + " is too long");
  if (value.front() == '-' || value.front() == '.') return fail(what + " must not start with \"-\" or \".\"");
  for (char c : value)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
      return fail(what + " can use letters, numbers, dots, dashes, and underscores only");
  return {};
}

Result<void> checkMachine(const std::string& alias, const std::string& hostname, const std::string& user, int port,
                          const std::string& proxyJump) {
  if (auto r = checkName("alias", alias); !r) return r;
  // Unlike parse, a recorded machine must name its port, so 0 is refused here.
  if (port < 1 || port > 65535) return fail("ssh port must be from 1 to 65535");
  auto t = Target::parse(hostname, user, port, proxyJump);
  if (!t) return std::unexpected(t.error());
  return {};
}

// Example: "/home/u/.ssh/id" passes. "~/id" is not absolute, and "/a/../b" and "/a/.." are
// refused. A name such as "/a..b" passes, because only a whole ".." component is refused.
Result<void> checkPath(const std::string& what, const std::string& value) {
  if (value.empty() || value.front() != '/') return fail(what + " must be an absolute path");
  if (value.size() > 1024) return fail(what + " is too long");
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || std::isspace(u) || std::string_view("$`'\"\\;&|<>(){}*?[]!#~%").find(c) != std::string_view::npos)
      return fail(what + " contains a character that is not allowed");
  }
  if (value.find("/../") != std::string::npos || value.ends_with("/..")) return fail(what + " must not contain \"..\"");
  return {};
}

Settings Settings::fromEnvironment() {
  Settings s;
  if (const char* f = std::getenv("CONTROL_PLANE_SSH_CONFIG"); f && *f) s.configFile = f;
  return s;
}

// Options come first, then "--", then the host, so a host can never be read as an option. The
// remote command is a single argument. With ServerAliveInterval 15 and ServerAliveCountMax 2, a
// silent connection is dropped after about 30 s.
std::vector<std::string> argv(const Settings& settings, const Target& target, const std::string& remoteCommand) {
  std::vector<std::string> a = {"ssh"};
  if (!settings.configFile.empty()) a.insert(a.end(), {"-F", settings.configFile});
  a.insert(a.end(), {"-T", "-o", "BatchMode=yes", "-o",
                     "ConnectTimeout=" + std::to_string(settings.connectTimeout.count()), "-o",
                     "ServerAliveInterval=15", "-o", "ServerAliveCountMax=2"});
  if (!target.user().empty()) a.insert(a.end(), {"-l", target.user()});
  if (target.port() != 0) a.insert(a.end(), {"-p", std::to_string(target.port())});
  if (!target.proxyJump().empty()) a.insert(a.end(), {"-J", target.proxyJump()});
  if (!target.identityFile().empty()) a.insert(a.end(), {"-i", target.identityFile(), "-o", "IdentitiesOnly=yes"});
  if (!settings.knownHostsFile.empty())
    a.insert(a.end(), {"-o", "UserKnownHostsFile=" + settings.knownHostsFile, "-o", "StrictHostKeyChecking=yes"});
  a.push_back("--");
  a.push_back(target.host());
  if (!remoteCommand.empty()) a.push_back(remoteCommand);
  return a;
}

Result<RunResult> run(const Settings& settings, const Target& target, const Call& call) {
  RunOptions o;
  // Standard input is always given: the call's input, or empty text when it has none.
  o.stdinData = call.input ? call.input : std::optional<std::string>(std::string());
  o.timeout = call.timeout;
  o.outputCap = call.outputCap;
  return runCommand(argv(settings, target, call.remoteCommand), o);
}

// Trailing newlines are stripped and the last stderr line is returned. Example: "Warning:
// x\nPermission denied (publickey).\n" gives "Permission denied (publickey).". Empty stderr gives
// "ssh exited with status " followed by the exit code.
std::string failureText(const RunResult& r) {
  if (r.timedOut) return "ssh did not finish in time";
  std::string err = r.err;
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
  auto nl = err.rfind('\n');
  std::string last = nl == std::string::npos ? err : err.substr(nl + 1);
  if (last.empty()) return "ssh exited with status " + std::to_string(r.exitCode);
  return last;
}

// Each ' ends the quoted text, adds an escaped quote and reopens. Example: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace mavo::cp::ssh
