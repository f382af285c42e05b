// The SSH operations behind /v1/ssh. Every value from the request is checked (ssh::Target, checkName,
// checkPath) before any program starts; programs get argument vectors and the remote side a fixed script.
#include "machines/service.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "records/json_records.hpp"
#include "machines/hostkeys.hpp"
#include "mavo/common/fs.hpp"
#include "mavo/common/json_field.hpp"
#include "mavo/common/process.hpp"

namespace mavo::cp::machines {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The scan limit becomes ssh-keyscan's "-T 11"; the probe limit covers connection plus both probe
// scripts.
constexpr auto kScanTimeout = std::chrono::milliseconds(12000);
constexpr auto kProbeTimeout = std::chrono::milliseconds(75000);
constexpr auto kDefaultTestTimeout = std::chrono::milliseconds(20000);
// Upper bound for a client's timeoutMs on test; ping has its own lower bound.
constexpr std::int64_t kMaxTimeoutMs = 120000;
// A reachability check is cheap or it is a failure; a longer wait only holds a worker.
constexpr std::int64_t kMaxPingTimeoutMs = 30000;

// Facts first, in a subshell so nothing in it can end the toolchain probe that follows on the same input.
constexpr const char* kFactsScript = R"SH((
echo "fact.hostname=$(hostname 2>/dev/null || uname -n)"
echo "fact.os=$(uname -s)"
echo "fact.arch=$(uname -m)"
if [ -r /etc/os-release ]; then . /etc/os-release; echo "fact.pretty=$PRETTY_NAME"; fi
echo "fact.cpus=$(getconf _NPROCESSORS_ONLN 2>/dev/null || nproc 2>/dev/null)"
[ -r /proc/meminfo ] && awk '/^MemTotal:/ {print "fact.memkb=" $2}' /proc/meminfo
command -v nvidia-smi >/dev/null 2>&1 && nvidia-smi --query-gpu=name --format=csv,noheader 2>/dev/null | sed 's/^/fact.gpu=/'
echo "fact.home=$HOME"
command -v tmux >/dev/null 2>&1 && echo "fact.tmux=$(tmux -V 2>/dev/null)"
) 2>/dev/null
)SH";

// Prints the home directory, then up to 100 repositories: directories whose .git sits two to four
// levels below home, so "./src/app/.git" becomes "repo=$HOME/src/app". Lines are key=value for
// parseProbeOutput.
constexpr const char* kTestScript = R"SH(
echo "home=$HOME"
cd "$HOME" 2>/dev/null && find . -mindepth 2 -maxdepth 4 -name .git -type d 2>/dev/null | head -n 100 | while read -r g; do
  d=${g%/.git}; echo "repo=$HOME/${d#./}"; done
)SH";

// Request errors are 400 with no guidance text.
Failure bad(const std::string& code, const std::string& message) { return Failure{400, code, message, ""}; }

std::string lowerText(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Case-insensitive substring test, so ssh's capitalisation of error text does not matter.
bool contains(const std::string& text, std::string_view what) {
  return lowerText(text).find(lowerText(std::string(what))) != std::string::npos;
}

std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// A path for an ssh_config line; refuses what the config reader would split or expand.
Result<std::string> configPath(const std::string& p) {
  // Wraps the path in double quotes so spaces survive; a quote, a line break or '%' anywhere
  // rejects it.
  for (char c : p)
    if (c == '"' || c == '\n' || c == '\r' || c == '%') return fail("the path " + p + " cannot go into an ssh configuration");
  return "\"" + p + "\"";
}

// A client's time limit for one call, up to the operation's own bound: each call holds a worker that long.
Outcome<std::chrono::milliseconds> timeoutFrom(const json& body, std::chrono::milliseconds fallback,
                                               std::int64_t maxMs) {
  // Absent or zero means the operation's own default; otherwise the value must lie in 1..maxMs, so
  // 200000 for test (max 120000) answers 400.
  auto t = jsonf::optInt(body, "timeoutMs");
  if (!t) return std::unexpected(bad("invalid_request", t.error().text));
  if (!*t || **t == 0) return fallback;
  if (**t < 1 || **t > maxMs)
    return std::unexpected(bad("invalid_request", "timeoutMs must be from 1 to " + std::to_string(maxMs)));
  return std::chrono::milliseconds(**t);
}

}  // namespace

// Everything lives under dataDir/ssh: known_hosts, keys/, hosts.conf (managed Host blocks) and
// config (the file ssh is pointed at).
Paths Paths::under(const std::string& dataDir) {
  Paths p;
  p.dir = joinPath(dataDir, "ssh");
  p.knownHosts = joinPath(p.dir, "known_hosts");
  p.keysDir = joinPath(p.dir, "keys");
  p.hostsFile = joinPath(p.dir, "hosts.conf");
  p.configFile = joinPath(p.dir, "config");
  return p;
}

// When the machine is this one, the remote command runs in a local /bin/sh with the same input,
// timeout and output cap. Input is always set, empty when the call has none.
Result<RunResult> runOn(bool here, const ssh::Settings& settings, const ssh::Target& target, const ssh::Call& call) {
  if (!here) return ssh::run(settings, target, call);
  RunOptions o;
  o.stdinData = call.input ? call.input : std::optional<std::string>(std::string());
  o.timeout = call.timeout;
  o.outputCap = call.outputCap;
  return runCommand({"/bin/sh", "-c", call.remoteCommand}, o);
}

// Maps stderr text to a category, checked in this order so a timeout wins over any other text.
// Each result is a 502 carrying ssh's failure text. For example "connect to host x port 22:
// Connection refused" gives connection_refused.
Failure classifySshFailure(const RunResult& r) {
  const std::string text = ssh::failureText(r);
  auto f = [&](std::string code, std::string guidance) { return Failure{502, std::move(code), text, std::move(guidance)}; };
  if (r.timedOut || contains(r.err, "timed out"))
    return f("timeout", "Check the address and port, and that no firewall drops the connection");
  if (contains(r.err, "Permission denied") || contains(r.err, "Too many authentication failures"))
    return f("authentication_failed", "Add Mavo's public key to ~/.ssh/authorized_keys on the machine, or name the key that works with -i");
  if (contains(r.err, "REMOTE HOST IDENTIFICATION HAS CHANGED") || contains(r.err, "Host key verification failed"))
    return f("host_key_unverified", "Check the machine's host key again before connecting");
  if (contains(r.err, "Connection refused"))
    return f("connection_refused", "Check that sshd runs on the machine and listens on that port");
  if (contains(r.err, "Could not resolve hostname") || contains(r.err, "Name or service not known"))
    return f("host_not_found", "Check the spelling of the address");
  if (contains(r.err, "No route to host") || contains(r.err, "Network is unreachable"))
    return f("unreachable", "Check that the machine is on and on a network this control plane can reach");
  if (contains(r.err, "Connection closed") || contains(r.err, "Connection reset"))
    return f("connection_closed", "The machine closed the connection; a recent failed login may make sshd wait a few seconds");
  return f("ssh_failed", "");
}

// Builds the remote facts from the fact.* lines of the probe output. Hostname, OS, architecture,
// GPUs and home are always present, possibly empty; the others only when printed.
json remoteFacts(const toolchain::ProbeOutput& probe) {
  json facts{{"hostname", probe.first("fact.hostname")},
             {"os", probe.first("fact.os")},
             {"architecture", probe.first("fact.arch")},
             {"gpus", probe.all("fact.gpu")},
             {"homeDirectory", probe.first("fact.home")}};
  if (auto v = probe.first("fact.pretty"); !v.empty()) facts["prettyName"] = v;
  try {
    // Both numbers share one try block, so an unparsable CPU count also leaves out the memory
    // figure.
    if (auto v = probe.first("fact.cpus"); !v.empty()) facts["cpuCount"] = std::stoi(v);
    if (auto v = probe.first("fact.memkb"); !v.empty()) facts["memoryKb"] = std::stoll(v);
  } catch (const std::exception&) {  // a machine printing nonsense loses the figure, not the probe
  }
  // "tmux 3.3a" becomes "3.3a"; any other form is kept as printed.
  if (auto v = probe.first("fact.tmux"); !v.empty()) facts["tmuxVersion"] = v.rfind("tmux ", 0) == 0 ? v.substr(5) : v;
  return facts;
}

// Returns the text without the alias's existing block, from its "Host alias" line up to the next
// Host line, then appends a fresh block with each line indented two spaces. A "Host a b" line does
// not equal alias "a", so it is kept.
std::string withHostBlock(const std::string& text, const std::string& alias, const std::vector<std::string>& lines) {
  std::string out;
  std::istringstream in(text);
  bool skipping = false;
  for (std::string line; std::getline(in, line);) {
    const std::string t = trimmed(line);
    if (t.rfind("Host ", 0) == 0) skipping = trimmed(t.substr(5)) == alias;
    if (!skipping) out += line + "\n";
  }
  out += "Host " + alias + "\n";
  for (const auto& l : lines) out += "  " + l + "\n";
  return out;
}

Service::Service(Store& store, const toolchain::Catalog& catalog, ssh::Settings base, std::string dataDir,
                 std::string userHome)
    : store_(store), catalog_(catalog), base_(std::move(base)), paths_(Paths::under(dataDir)),
      userHome_(std::move(userHome)) {
  // Alias calls use the managed config, which includes hosts.conf and then the person's own
  // config.
  aliasSettings_ = base_;
  aliasSettings_.configFile = paths_.configFile;
  tunnelsFile_ = joinPath(paths_.dir, "tunnels.json");
}

// Called before every operation that touches files or runs ssh. It creates keys/ (and ssh/) with
// mode 0700, then writes the managed config only when its text differs, so repeated calls do not
// rewrite it.
Outcome<void> Service::ensureDirs() {
  if (auto r = makeDirs(paths_.keysDir, 0700); !r) return std::unexpected(Failure{500, "storage_error", r.error().text, ""});
  ::chmod(paths_.dir.c_str(), 0700);
  // The managed configuration: our entries first, then the person's own configuration, never edited.
  auto hosts = configPath(paths_.hostsFile);
  // The person's config is the configured file or, by default, ~/.ssh/config under the recorded
  // home.
  auto user = configPath(base_.configFile.empty() ? joinPath(userHome_, ".ssh/config") : base_.configFile);
  if (!hosts || !user) return std::unexpected(Failure{500, "storage_error", "the data directory path cannot be used by ssh", ""});
  // ssh keeps the first value it obtains for an option, so the Include order lets managed entries
  // win over the person's own.
  std::string text = "# Written by Mavo; edit your own ~/.ssh/config instead.\nInclude " + *hosts + "\nInclude " + *user + "\n";
  auto current = readFile(paths_.configFile);
  if (!current || *current != text)
    if (auto w = writeFileAtomic(paths_.configFile, text, 0600); !w)
      return std::unexpected(Failure{500, "storage_error", w.error().text, ""});
  return {};
}

// Reads hostname, user, port and proxyJump; a missing port means 22, and the user is required only
// when needUser is set. ssh::Target::parse checks host, user and jump before anything uses them.
Outcome<ssh::Target> Service::targetFrom(const json& body, bool needUser) {
  auto host = jsonf::string(body, "hostname");
  auto user = jsonf::optString(body, "user");
  auto port = jsonf::optInt(body, "port");
  auto jump = jsonf::optString(body, "proxyJump");
  if (!host) return std::unexpected(bad("invalid_request", host.error().text));
  if (!user) return std::unexpected(bad("invalid_request", user.error().text));
  if (!port) return std::unexpected(bad("invalid_request", port.error().text));
  if (!jump) return std::unexpected(bad("invalid_request", jump.error().text));
  const std::int64_t p = port->value_or(22);
  if (p < 1 || p > 65535) return std::unexpected(bad("invalid_request", "ssh port must be from 1 to 65535"));
  if (needUser && user->value_or("").empty()) return std::unexpected(bad("invalid_request", "user is required"));
  auto t = ssh::Target::parse(*host, user->value_or(""), static_cast<int>(p), jump->value_or(""));
  if (!t) return std::unexpected(bad("invalid_target", t.error().text));
  return *t;
}

// An explicit path wins over a name. A name is looked up in the control plane's keys directory
// first, then ~/.ssh. Neither one gives an empty string, meaning ssh's default identities.
Outcome<std::string> Service::identityFrom(const json& body) {
  auto path = jsonf::optString(body, "identityFilePath");
  auto name = jsonf::optString(body, "identityFileName");
  if (!path) return std::unexpected(bad("invalid_request", path.error().text));
  if (!name) return std::unexpected(bad("invalid_request", name.error().text));
  if (path->has_value() && !(*path)->empty()) {
    if (auto c = ssh::checkPath("identityFilePath", **path); !c) return std::unexpected(bad("invalid_request", c.error().text));
    std::error_code ec;
    if (!fs::is_regular_file(**path, ec)) return std::unexpected(Failure{404, "key_not_found", "No key file at " + **path, ""});
    return **path;
  }
  if (name->has_value() && !(*name)->empty()) {
    if (auto c = ssh::checkName("identityFileName", **name); !c) return std::unexpected(bad("invalid_request", c.error().text));
    for (const auto& dir : {paths_.keysDir, joinPath(userHome_, ".ssh")}) {
      std::error_code ec;
      if (auto p = joinPath(dir, **name); fs::is_regular_file(p, ec)) return p;
    }
    return std::unexpected(Failure{404, "key_not_found", "No key called " + **name + " on the control plane", ""});
  }
  return std::string();
}

// Scans the host and records the key line it saw under the known_hosts pattern. trust accepts only
// that exact line.
Outcome<json> Service::hostKey(const json& body) {
  auto t = targetFrom(body, false);
  if (!t) return std::unexpected(t.error());
  if (auto d = ensureDirs(); !d) return std::unexpected(d.error());
  auto scan = scanHost(paths_.knownHosts, t->host(), t->port(), kScanTimeout);
  if (!scan) return std::unexpected(Failure{502, "hostkey_scan_failed", scan.error().text, ""});
  {
    std::lock_guard lock(mu_);
    // Clearing the whole map bounds its size at 4096 patterns; a cleared host only needs scanning
    // again before trust.
    if (scans_.size() >= 4096) scans_.clear();  // a scan older than thousands of others is scanned again
    scans_[hostPattern(t->host(), t->port())] = scan->keyLine;
  }
  return json{{"state", scan->state}, {"keyLine", scan->keyLine}, {"fingerprint", scan->fingerprint}, {"keyType", scan->keyType}};
}

// Writes the scanned key line into the control plane's known_hosts, replacing every earlier entry
// for the host and port.
Outcome<json> Service::trust(const json& body) {
  auto t = targetFrom(body, false);
  if (!t) return std::unexpected(t.error());
  auto keyLine = jsonf::string(body, "keyLine");
  if (!keyLine) return std::unexpected(bad("invalid_request", keyLine.error().text));
  const std::string pattern = hostPattern(t->host(), t->port());
  {
    std::lock_guard lock(mu_);
    auto it = scans_.find(pattern);
    // Only a key this control plane saw for this host and port may be written, never a line sent to it.
    if (it == scans_.end() || it->second != *keyLine)
      return std::unexpected(Failure{409, "hostkey_not_scanned", "That key was not the one scanned for " + pattern + "; scan the machine again", ""});
  }
  // The scan lock is released before the file work; filesMu_ serializes every writer of the ssh
  // files (trust, keygen, addConfigHost).
  std::lock_guard files(filesMu_);
  if (auto d = ensureDirs(); !d) return std::unexpected(d.error());
  std::string known;
  if (auto text = readFile(paths_.knownHosts)) known = *text;
  if (auto w = writeFileAtomic(paths_.knownHosts, replaceEntry(known, pattern, *keyLine), 0600); !w)
    return std::unexpected(Failure{500, "storage_error", w.error().text, ""});
  return json{{"ok", true}};
}

// Connects with the target and optional identity against the control plane's known_hosts. It runs
// the facts script and the toolchain probe script through one "sh -s" and returns facts, latency
// and, when the probe finished, the toolchain scan.
Outcome<json> Service::probe(const json& body) {
  auto t = targetFrom(body, true);
  if (!t) return std::unexpected(t.error());
  auto identity = identityFrom(body);
  if (!identity) return std::unexpected(identity.error());
  if (!identity->empty()) {
    auto withKey = t->withIdentity(*identity);
    if (!withKey) return std::unexpected(bad("invalid_request", withKey.error().text));
    t = *withKey;
  }
  if (auto d = ensureDirs(); !d) return std::unexpected(d.error());
  ssh::Settings s = base_;
  s.knownHostsFile = paths_.knownHosts;
  ssh::Call call;
  call.remoteCommand = "sh -s";
  call.input = std::string(kFactsScript) + toolchain::builtinProbeScript();
  call.timeout = kProbeTimeout;
  const auto started = std::chrono::steady_clock::now();
  auto r = ssh::run(s, *t, call);
  if (!r) return std::unexpected(Failure{500, "ssh_unavailable", r.error().text, ""});
  // A timeout or exit 255, ssh's own failure status, is answered as ok:false with a category and
  // guidance rather than as an HTTP error.
  if (r->timedOut || r->exitCode == 255) {
    auto f = classifySshFailure(*r);
    json err{{"category", f.code}, {"message", f.message}};
    if (!f.guidance.empty()) err["guidance"] = f.guidance;
    return json{{"ok", false}, {"error", err}};
  }
  // Latency covers the whole ssh run, including the probe scripts, not only the connection.
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  auto out = toolchain::parseProbeOutput(r->out);
  json facts = remoteFacts(out);
  json toolchain = nullptr;
  // The toolchain stays null when the probe output is incomplete; when present, its host OS and
  // architecture replace the facts script's values.
  if (out.complete()) {
    toolchain = toolchain::buildScan(catalog_, out);
    if (auto h = toolchain.find("host"); h != toolchain.end() && h->is_object()) {
      if (auto os = h->find("os"); os != h->end() && os->is_string()) facts["os"] = *os;
      if (auto a = h->find("architecture"); a != h->end() && a->is_string()) facts["architecture"] = *a;
    }
  }
  return json{{"ok", true}, {"latencyMs", latency.count()}, {"remote", facts}, {"toolchain", toolchain}};
}

// Creates an ed25519 key without a passphrase under keys/<alias> unless a file of that name
// exists. Calling again returns the same public key with created false.
Outcome<json> Service::keygen(const json& body) {
  auto alias = jsonf::string(body, "alias");
  if (!alias) return std::unexpected(bad("invalid_request", alias.error().text));
  if (auto c = ssh::checkName("alias", *alias); !c) return std::unexpected(bad("invalid_request", c.error().text));
  std::lock_guard files(filesMu_);
  if (auto d = ensureDirs(); !d) return std::unexpected(d.error());
  const std::string path = joinPath(paths_.keysDir, *alias);
  std::error_code ec;
  bool created = false;
  if (!fs::exists(path, ec)) {
    RunOptions o;
    o.timeout = std::chrono::seconds(20);
    auto r = runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "mavo-" + *alias, "-f", path}, o);
    if (!r || r->exitCode != 0)
      return std::unexpected(Failure{500, "keygen_failed", r ? "ssh-keygen: " + trimmed(r->err) : r.error().text, ""});
    created = true;
  }
  auto pub = readFile(path + ".pub");
  if (!pub) return std::unexpected(Failure{500, "keygen_failed", pub.error().text, ""});
  return json{{"identityFileName", *alias}, {"publicKey", trimmed(*pub)}, {"created", created}};
}

// The control plane's keys directory is searched before ~/.ssh, so a name present in both gives
// the control plane's key.
Outcome<json> Service::publicKey(const std::string& name) {
  if (auto c = ssh::checkName("key name", name); !c) return std::unexpected(bad("invalid_request", c.error().text));
  for (const auto& dir : {paths_.keysDir, joinPath(userHome_, ".ssh")})
    if (auto pub = readFile(joinPath(dir, name + ".pub"))) return json{{"publicKey", trimmed(*pub)}};
  return std::unexpected(Failure{404, "key_not_found", "No public key called " + name, ""});
}

// Writes or replaces the alias's Host block in hosts.conf. It pins the control plane's known_hosts
// with strict checking, so connecting through the alias needs a trusted key first.
Outcome<json> Service::addConfigHost(const json& body) {
  auto alias = jsonf::string(body, "alias");
  if (!alias) return std::unexpected(bad("invalid_request", alias.error().text));
  if (auto c = ssh::checkName("alias", *alias); !c) return std::unexpected(bad("invalid_request", c.error().text));
  auto t = targetFrom(body, true);
  if (!t) return std::unexpected(t.error());
  auto identity = identityFrom(body);
  if (!identity) return std::unexpected(identity.error());
  std::lock_guard files(filesMu_);
  if (auto d = ensureDirs(); !d) return std::unexpected(d.error());
  std::string text;
  if (auto current = readFile(paths_.hostsFile)) text = *current;
  // An alias is taken only by a managed entry with a different host, user or port; the same target
  // may be rewritten, and aliases in the person's own config are not checked.
  auto existing = configHosts();
  if (existing)
    for (const auto& h : (*existing)["hosts"])
      if (h.value("alias", "") == *alias && h.value("managed", false) &&
          (h.value("hostname", "") != t->host() || h.value("user", "") != t->user() || h.value("port", 22) != t->port()))
        return std::unexpected(Failure{409, "alias_taken", "Another machine is already called " + *alias, ""});
  auto known = configPath(paths_.knownHosts);
  if (!known) return std::unexpected(Failure{500, "storage_error", known.error().text, ""});
  std::vector<std::string> lines = {"HostName " + t->host(), "User " + t->user(), "Port " + std::to_string(t->port()),
                                    "UserKnownHostsFile " + *known, "StrictHostKeyChecking yes"};
  if (!identity->empty()) {
    auto p = configPath(*identity);
    if (!p) return std::unexpected(bad("invalid_request", p.error().text));
    lines.push_back("IdentityFile " + *p);
    lines.push_back("IdentitiesOnly yes");
  }
  if (!t->proxyJump().empty()) lines.push_back("ProxyJump " + t->proxyJump());
  if (auto w = writeFileAtomic(paths_.hostsFile, withHostBlock(text, *alias, lines), 0600); !w)
    return std::unexpected(Failure{500, "storage_error", w.error().text, ""});
  json out{{"alias", *alias}, {"hostname", t->host()}, {"user", t->user()}, {"port", t->port()}};
  if (!t->proxyJump().empty()) out["proxyJump"] = t->proxyJump();
  if (!identity->empty()) out["identityFile"] = *identity;
  return out;
}

// Resolves an alias and updates timeout in place from the body. An alias found in the workspace
// store but in no ssh config is reached by its recorded address. Any other alias is passed to ssh
// as the host name, so ssh resolves it through the managed config.
Outcome<ssh::Target> Service::aliasTarget(const json& body, std::chrono::milliseconds& timeout, std::int64_t maxMs) {
  auto alias = jsonf::string(body, "alias");
  if (!alias) return std::unexpected(bad("invalid_request", alias.error().text));
  if (auto c = ssh::checkName("alias", *alias); !c) return std::unexpected(bad("invalid_request", c.error().text));
  auto t = timeoutFrom(body, timeout, maxMs);
  if (!t) return std::unexpected(t.error());
  timeout = *t;
  if (auto d = ensureDirs(); !d) return std::unexpected(d.error());
  // A machine known to the workspace but not to any ssh configuration is reached by its recorded address.
  if (auto hosts = store_.hosts())
    for (const auto& h : *hosts)
      if (h.alias == *alias && !aliasConfigured(*alias)) {
        auto target = ssh::Target::parse(h.hostname, h.user.value_or(""), h.port);
        if (!target) return std::unexpected(bad("invalid_target", target.error().text));
        return *target;
      }
  auto target = ssh::Target::parse(*alias);
  if (!target) return std::unexpected(bad("invalid_target", target.error().text));
  return *target;
}

// Reads both config files on every call and matches any Host alias, managed or not.
bool Service::aliasConfigured(const std::string& alias) {
  auto cfg = configHosts();
  if (!cfg) return false;
  for (const auto& c : (*cfg)["hosts"])
    if (c.value("alias", "") == alias) return true;
  return false;
}

// False when the body has no alias or the store has no host with it; otherwise runsHere decides
// for that host.
bool Service::aliasRunsHere(const json& body) {
  auto alias = jsonf::string(body, "alias");
  if (!alias) return false;
  if (auto hosts = store_.hosts())
    for (const auto& h : *hosts)
      if (h.alias == *alias) return runsHere(h);
  return false;
}

// Only for aliases that pass checkName and appear in a config file.
std::optional<Service::Route> Service::configuredRoute(const std::string& alias) {
  if (!ssh::checkName("alias", alias) || !aliasConfigured(alias)) return std::nullopt;
  if (!ensureDirs()) return std::nullopt;
  auto target = ssh::Target::parse(alias);
  if (!target) return std::nullopt;
  return Route{aliasSettings_, *target};
}

void Service::noteOnlineHosts(std::set<std::string> hostIds) {
  std::lock_guard lock(onlineMu_);
  onlineHosts_ = std::move(hostIds);
}

void Service::noteHostOnline(const std::string& hostId) {
  std::lock_guard lock(onlineMu_);
  onlineHosts_.insert(hostId);
}

// Polls the online set every 200 ms until the host appears or connectWait_ passes. The set is
// checked before the deadline, so even a zero wait looks once.
bool Service::waitOnline(const std::string& hostId) {
  const auto deadline = std::chrono::steady_clock::now() + connectWait_;
  for (;;) {
    {
      std::lock_guard lock(onlineMu_);
      if (onlineHosts_.count(hostId) > 0) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// A configured alias is used as is; otherwise the recorded address is used, with the proxyJump
// from the host's metadata.
Outcome<Service::Route> Service::reach(const Host& h) {
  if (auto route = configuredRoute(h.alias)) return *route;
  if (auto d = ensureDirs(); !d) return std::unexpected(d.error());
  std::string jump;
  if (auto j = jsonf::optString(h.metadata, "proxyJump"); j && *j) jump = **j;
  // Port 22 is passed as 0, which hostPattern treats the same as 22.
  auto target = ssh::Target::parse(h.hostname, h.user.value_or(""), h.port == 22 ? 0 : h.port, jump);
  if (!target) return std::unexpected(bad("invalid_target", target.error().text));
  return Route{aliasSettings_, *target};
}

// Runs the test script through the alias with a default 20 s limit. A timeout or exit 255 gives
// ok:false; otherwise it returns home and found repositories.
Outcome<json> Service::test(const json& body) {
  auto timeout = kDefaultTestTimeout;
  auto t = aliasTarget(body, timeout, kMaxTimeoutMs);
  if (!t) return std::unexpected(t.error());
  ssh::Settings s = aliasSettings_;
  // ssh's connect timeout is whole seconds, at least one: 20000 ms gives 20 s, 500 ms gives 1 s.
  s.connectTimeout = std::max(std::chrono::seconds(1), std::chrono::duration_cast<std::chrono::seconds>(timeout));
  ssh::Call call;
  call.remoteCommand = "sh -s";
  call.input = kTestScript;
  call.timeout = timeout;
  auto r = runOn(aliasRunsHere(body), s, *t, call);
  if (!r) return std::unexpected(Failure{500, "ssh_unavailable", r.error().text, ""});
  if (r->timedOut || r->exitCode == 255) {
    auto f = classifySshFailure(*r);
    return json{{"ok", false}, {"error", {{"message", f.message}, {"category", f.code}}}};
  }
  auto out = toolchain::parseProbeOutput(r->out);
  return json{{"ok", true}, {"remote", {{"homeDirectory", out.first("home")}, {"repositories", out.all("repo")}}}};
}

// Runs "true" with a default of 5 s and at most 30 s. Any failure, including a non-zero exit,
// reports ok:false instead of a category.
Outcome<json> Service::ping(const json& body) {
  auto timeout = std::chrono::milliseconds(5000);
  auto t = aliasTarget(body, timeout, kMaxPingTimeoutMs);
  if (!t) return std::unexpected(t.error());
  ssh::Settings s = aliasSettings_;
  s.connectTimeout = std::max(std::chrono::seconds(1), std::chrono::duration_cast<std::chrono::seconds>(timeout));
  ssh::Call call;
  call.remoteCommand = "true";
  call.timeout = timeout;
  auto r = runOn(aliasRunsHere(body), s, *t, call);
  if (!r) return std::unexpected(Failure{500, "ssh_unavailable", r.error().text, ""});
  return json{{"ok", !r->timedOut && r->exitCode == 0}};
}

namespace {

// Collects Host entries from one ssh config file, starting each with hostname equal to the alias
// and port 22. Host lines with wildcards, negation or several names, and every Match line, end the
// current entry so that the keys after them are ignored. Keys are case-insensitive and one pair of
// surrounding quotes is removed.
void readConfigHosts(const std::string& path, bool managed, json& out) {
  auto text = readFile(path);
  if (!text) return;
  std::istringstream in(*text);
  json* current = nullptr;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(trimmed(line));
    std::string key, value;
    words >> key;
    std::getline(words, value);
    value = trimmed(value);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    key = lowerText(key);
    if (key == "host" || key == "match") {
      current = nullptr;
      if (key == "host" && value.find_first_of("*?! ") == std::string::npos && !value.empty()) {
        out.push_back({{"alias", value}, {"hostname", value}, {"port", 22}, {"managed", managed}});
        current = &out.back();
      }
    } else if (current) {
      if (key == "hostname") (*current)["hostname"] = value;
      else if (key == "user") (*current)["user"] = value;
      else if (key == "port") try { (*current)["port"] = std::stoi(value); } catch (const std::exception&) {}
      else if (key == "proxyjump") (*current)["proxyJump"] = value;
      else if (key == "identityfile") (*current)["identityFile"] = value;
    }
  }
}

// Lists a key only when its .pub file has a regular private file beside it; a directory error ends
// the listing quietly.
void addKeysIn(const std::string& dir, json& out) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& p = it->path();
    if (p.extension() != ".pub") continue;
    auto priv = p;
    priv.replace_extension();
    if (!fs::is_regular_file(priv, ec)) continue;
    out.push_back({{"name", priv.filename().string()}, {"directory", dir}, {"path", priv.string()}});
  }
}

}  // namespace

// Managed entries come first, then the person's own, so one alias can appear twice with different
// managed flags.
Outcome<json> Service::configHosts() {
  json hosts = json::array();
  readConfigHosts(paths_.hostsFile, true, hosts);
  readConfigHosts(base_.configFile.empty() ? joinPath(userHome_, ".ssh/config") : base_.configFile, false, hosts);
  return json{{"hosts", hosts}};
}

Outcome<json> Service::searchKeys() {
  json found = json::array();
  addKeysIn(joinPath(userHome_, ".ssh"), found);
  addKeysIn(paths_.keysDir, found);
  return json{{"keys", found}};
}

// Names only, in searchKeys order: ~/.ssh first, then the control plane's keys; a name found in
// both appears twice.
Outcome<json> Service::keys() {
  auto found = searchKeys();
  json names = json::array();
  for (const auto& k : (*found)["keys"]) names.push_back(k["name"]);
  return json{{"keys", names}};
}

}  // namespace mavo::cp::machines
