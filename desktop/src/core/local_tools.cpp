/*
 * Holds the helpers the desktop interface runs on this computer: a one-shot scan that runs a
 * program once with one flag, and the SSH access grant. A grant runs its checks in a fixed order:
 * the public key, then the destination, then the identity path. Only after all three pass does it
 * build an ssh argument list and run it. The key goes to ssh on standard input, and a failure
 * answers the last non-empty line of ssh's error output. The other functions are the separate
 * steps of that grant.
 */
#include "local_tools.hpp"

#include "identity.hpp"
#include "mavo/common/process.hpp"
#include "text.hpp"

namespace mavo::desktop {
namespace {

// Every line gets a line feed, as a line-by-line reader hands them over.
std::string linesWithFeeds(std::string_view bytes) {
  // Each piece before a line feed is copied and given a feed, so "a\nb" becomes "a\nb\n" while
  // "a\n" stays "a\n" and empty input stays empty.
  std::string out;
  while (!bytes.empty()) {
    auto lf = bytes.find('\n');
    out.append(bytes.substr(0, lf));
    out += '\n';
    if (lf == std::string_view::npos) break;
    bytes.remove_prefix(lf + 1);
  }
  return out;
}

// The only characters a destination may contain; anything else, such as spaces or quotes, makes
// checkDestination refuse it.
bool destinationChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' || c == '.' ||
         c == '_' || c == '-' || c == ':';
}

}  // namespace

Result<std::string> oneShotScan(const std::string& program, std::string_view flag) {
  auto run = runCommand({program, std::string(flag)});
  if (!run) return std::unexpected(run.error());
  // Only a zero exit answers standard output; any other exit turns its error output, with invalid
  // UTF-8 replaced, into the failure text.
  if (run->exitCode == 0) {
    std::string out = linesWithFeeds(run->out);
    if (!isValidUtf8(out)) return fail("the local scan printed text that is not valid UTF-8");
    return out;
  }
  return fail("The local scan failed: " + replaceInvalidUtf8(linesWithFeeds(run->err)));
}

Result<std::string> checkedPublicKey(std::string_view publicKey) {
  std::string_view key = trimSpace(publicKey);
  // One key line only: a line break left inside could append a second key or an options line.
  bool oneLine = key.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
  if (!oneLine || !(key.starts_with("ssh-") || key.starts_with("ecdsa-")))
    return fail("Mavo did not get a usable public key to install");
  return std::string(key);
}

Result<> checkDestination(std::string_view destination) {
  // An empty destination has no '@' and is refused; a leading '-' is refused so ssh cannot read
  // the destination as an option.
  bool ok = destination.find('@') != std::string_view::npos && !destination.starts_with("-");
  for (char c : destination) ok = ok && destinationChar(c);
  if (!ok) return fail(std::string(destination) + " is not a user@host destination");
  return {};
}

std::optional<std::string> resolveIdentity(const std::optional<std::string>& identity,
                                           const std::optional<std::string>& home) {
  if (!identity) return std::nullopt;
  // Without a home directory the trimmed name is used as given, even "~". With home "/home/u",
  // "~/k" becomes "/home/u/k" and a bare "id_ed25519" becomes "/home/u/.ssh/id_ed25519".
  std::string id(trimSpace(*identity));
  if (id.empty()) return std::nullopt;
  if (!home) return id;
  if (id == "~") return *home;
  if (id.starts_with("~/")) return *home + id.substr(1);
  if (id.find('/') == std::string::npos) return *home + "/.ssh/" + id;
  return id;
}

std::vector<std::string> grantSshArguments(const GrantRequest& req, const std::optional<std::string>& identityPath) {
  std::vector<std::string> argv = {"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o",
                                   "StrictHostKeyChecking=accept-new", "-p", std::to_string(req.port)};
  if (identityPath) {
    argv.push_back("-i");
    argv.push_back(*identityPath);
  }
  // The destination comes after every option and the remote script comes last, so ssh runs the
  // script as the remote command.
  argv.push_back(req.destination);
  argv.emplace_back(kGrantRemoteScript);
  return argv;
}

std::string lastErrorLine(std::string_view stderrBytes) {
  std::string text = replaceInvalidUtf8(stderrBytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    // Lines are walked from the end; for "x\nlast\n\n" the two empty tails are skipped and "last"
    // is answered.
    auto lf = rest.rfind('\n', rest.size() - 1);
    std::string_view line = lf == std::string_view::npos ? rest : rest.substr(lf + 1);
    std::string_view trimmed = trimSpace(line);
    if (!trimmed.empty()) return std::string(trimmed);
    if (lf == std::string_view::npos) break;
    rest = rest.substr(0, lf);
  }
  return "ssh failed with no output";
}

Result<> grantRemoteAccess(const GrantRequest& req) {
  auto key = checkedPublicKey(req.publicKey);
  if (!key) return std::unexpected(key.error());
  if (auto dest = checkDestination(req.destination); !dest) return dest;
  auto identityPath = resolveIdentity(req.identity, envValue("HOME"));

  RunOptions opts;
  opts.stdinData = *key + "\n";  // the key travels only on standard input, never as a word
  Result<RunResult> run;
  // An exception from the run is turned into a failure, so no exception leaves grantRemoteAccess.
  try {
    run = runCommand(grantSshArguments(req, identityPath), opts);
  } catch (const std::exception& e) {
    return fail(std::string("the authorize step did not run: ") + e.what());
  }
  // A run that could not start and a run that exited non-zero give different messages; only the
  // second carries ssh's own last line.
  if (!run) return fail("could not run ssh: " + run.error().text);
  if (run->exitCode == 0) return {};
  return fail("This computer could not sign in either: " + lastErrorLine(run->err));
}

}  // namespace mavo::desktop
