// Installing the runner on a machine: copy with a checksum check, a registration token on standard input,
// and an address the machine can reach (its own view of the public URL, else a reverse tunnel).
#include <cstdio>
#include <filesystem>
#include <thread>

#include "records/json_records.hpp"
#include "machines/service.hpp"
#include "mavo/common/crypto.hpp"
#include "mavo/common/fs.hpp"
#include "mavo/common/json_field.hpp"

namespace mavo::cp::machines {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr auto kCopyTimeout = std::chrono::seconds(180);
constexpr auto kInstallTimeout = std::chrono::seconds(90);
constexpr auto kReachTimeout = std::chrono::seconds(20);

// The remote side writes next to the final name and renames only after the digest matched.
std::string copyScript(const std::string& sha) {
  return "set -e; d=\"$HOME/.mavo/bin\"; mkdir -p \"$d\"; t=\"$d/mavo-runner.new.$$\"; cat > \"$t\"; "
         "s=$( (sha256sum \"$t\" 2>/dev/null || shasum -a 256 \"$t\") | cut -d' ' -f1); "
         "if [ \"$s\" != " + ssh::shellQuote(sha) + " ]; then rm -f \"$t\"; echo \"checksum mismatch: $s\" >&2; exit 3; fi; "
         "chmod 755 \"$t\"; mv -f \"$t\" \"$d/mavo-runner\"; echo \"$d/mavo-runner\"";
}

// Any HTTP answer (even 401) means the address reaches this control plane.
std::string reachScript(const std::string& url) {
  const std::string u = ssh::shellQuote(url + "/v1/diagnostics");
  return "if command -v curl >/dev/null 2>&1; then curl -s -o /dev/null -m 5 -w '%{http_code}' " + u +
         "; elif command -v wget >/dev/null 2>&1; then wget -q -T 5 -O /dev/null " + u +
         " 2>&1; echo 200; else echo 000; fi";
}

bool plainUrl(const std::string& url) {
  if (!(url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) || url.size() > 2048) return false;
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '\'' || c == '"' || c == '\\') return false;
  return true;
}

// What answers on a loopback port of the machine: "http" (some HTTP server), "none", or "unknown" when the
// machine has neither curl nor wget to ask with.
std::string portScript(int port) {
  const std::string u = "http://127.0.0.1:" + std::to_string(port) + "/v1/diagnostics";
  return "if command -v curl >/dev/null 2>&1; then c=$(curl -s -o /dev/null -m 3 -w '%{http_code}' " + u +
         "); elif command -v wget >/dev/null 2>&1; then if wget -q -T 3 -t 1 -O /dev/null " + u +
         " 2>/dev/null; then c=200; else c=$?; [ \"$c\" = 8 ] && c=200 || c=000; fi; else echo unknown; exit 0; fi; "
         "if [ \"$c\" = 000 ]; then echo none; else echo http; fi";
}

constexpr int kTunnelAttempts = 6;
constexpr auto kTunnelUpWait = std::chrono::seconds(15);

}  // namespace

// A remote port someone else already answers on (another program, or this name's clash with another machine's
// tunnel to the same computer) would hand the runner a URL that leads elsewhere, or make ssh give up on the
// forward; both are found here and the next port of the name is tried.
Outcome<int> Service::openTunnel(const std::string& alias, const ssh::Settings& s, const ssh::Target& target) {
  tunnels_.stop(alias);  // this machine's own earlier tunnel is not a clash
  auto ask = [&](int port) {
    ssh::Call c;
    c.remoteCommand = "sh -c " + ssh::shellQuote(portScript(port));
    c.timeout = kReachTimeout;
    auto r = ssh::run(s, target, c);
    if (!r || r->timedOut || r->exitCode != 0) return std::string("unknown");
    return std::string(r->out.substr(0, r->out.find('\n')));
  };
  std::vector<int> taken;
  for (int attempt = 0; attempt < kTunnelAttempts; ++attempt) {
    const int port = tunnelPort(alias, attempt);
    if (tunnels_.portHeldByOther(port, alias) || ask(port) == "http") {
      taken.push_back(port);
      continue;
    }
    if (auto k = tunnels_.keep(alias, tunnelArgv(s, target, port, port_), port); !k)
      return std::unexpected(Failure{500, "tunnel_failed", k.error().text, ""});
    // Up once the machine's side answers through it; ssh exits by itself when the machine refuses the port.
    const auto deadline = std::chrono::steady_clock::now() + kTunnelUpWait;
    bool up = false;
    std::string seen;
    while (!up && tunnels_.running(alias) && std::chrono::steady_clock::now() < deadline) {
      seen = ask(port);
      up = seen == "http";
      if (!up && seen == "unknown") {
        // Nothing on the machine can ask; a tunnel still standing after a moment is taken as up.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        up = tunnels_.running(alias);
        break;
      }
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (up) {
      recordTunnel(alias, port);
      return port;
    }
    tunnels_.stop(alias);
    taken.push_back(port);
  }
  std::string ports;
  for (int p : taken) ports += (ports.empty() ? "" : ", ") + std::to_string(p);
  return std::unexpected(Failure{502, "tunnel_failed",
                                 "Could not open a tunnel from " + alias + " back to the control plane: ports " + ports +
                                     " were taken or refused on the machine",
                                 "Check that sshd on the machine allows remote forwarding (AllowTcpForwarding)."});
}

void Service::recordTunnel(const std::string& alias, std::optional<int> remotePort) {
  std::lock_guard files(filesMu_);
  json all = json::object();
  if (auto text = readFile(tunnelsFile_))
    if (auto parsed = jsonf::parseObject(*text)) all = std::move(*parsed);
  if (remotePort) all[alias] = *remotePort;
  else all.erase(alias);
  if (auto w = writeFileAtomic(tunnelsFile_, jsonf::dump(all), 0600); !w)
    std::fprintf(stderr, "mavo-control-plane: the tunnel of %s will not be restored after a restart: %s\n",
                 alias.c_str(), w.error().text.c_str());
}

void Service::forgetMachine(const std::string& alias) {
  tunnels_.stop(alias);
  bool recorded = false;
  {
    std::lock_guard files(filesMu_);
    if (auto text = readFile(tunnelsFile_))
      if (auto parsed = jsonf::parseObject(*text)) recorded = parsed->contains(alias);
  }
  if (recorded) recordTunnel(alias, std::nullopt);
}

void Service::restoreTunnels() {
  json all;
  {
    std::lock_guard files(filesMu_);
    auto text = readFile(tunnelsFile_);
    if (!text) return;
    auto parsed = jsonf::parseObject(*text);
    if (!parsed) return;
    all = std::move(*parsed);
  }
  auto hosts = store_.hosts();
  if (!hosts) return;
  for (const auto& [alias, port] : all.items()) {
    if (!port.is_number_integer() || port.get<int>() < 1 || port.get<int>() > 65535) continue;
    for (const auto& h : *hosts) {
      if (h.alias != alias) continue;
      auto route = reach(h);
      if (!route) break;
      const int remotePort = port.get<int>();
      if (auto k = tunnels_.keep(alias, tunnelArgv(route->settings, route->target, remotePort, port_), remotePort); !k)
        std::fprintf(stderr, "mavo-control-plane: the tunnel of %s was not restored: %s\n", alias.c_str(),
                     k.error().text.c_str());
      break;
    }
  }
}

void Service::setControl(std::string publicUrl, int port, std::string artifactDir) {
  publicUrl_ = std::move(publicUrl);
  port_ = port;
  artifactDir_ = std::move(artifactDir);
}

Outcome<json> Service::bootstrap(const json& body) {
  auto hostId = jsonf::string(body, "hostId");
  auto override = jsonf::optString(body, "controlUrl");
  if (!hostId) return std::unexpected(Failure{400, "invalid_request", hostId.error().text, ""});
  if (!override) return std::unexpected(Failure{400, "invalid_request", override.error().text, ""});
  auto timeout = std::chrono::milliseconds(kInstallTimeout);
  auto target = aliasTarget(body, timeout);
  if (!target) return std::unexpected(target.error());
  const std::string alias = body["alias"].get<std::string>();  // checked by aliasTarget
  if (override->has_value() && !plainUrl(**override))
    return std::unexpected(Failure{400, "invalid_request", "controlUrl must be a plain http(s) URL", ""});

  auto hosts = store_.hosts();
  if (!hosts) return std::unexpected(Failure{500, "storage_error", hosts.error().text, ""});
  const Host* named = nullptr;
  for (const auto& h : *hosts)
    if (h.id == *hostId) named = &h;
  if (!named) return std::unexpected(Failure{404, "host_not_found", "No machine with that id", ""});
  // The runner registers as the machine the id names, and sessions for that machine run where it is installed:
  // both must be the same machine.
  if (named->alias != alias)
    return std::unexpected(Failure{409, "host_mismatch",
                                   "The machine with that id is called " + named->alias + ", not " + alias, ""});

  if (artifactDir_.empty())
    return std::unexpected(Failure{503, "runner_artifact_missing", "RUNNER_ARTIFACT_DIR is not set on the control plane", ""});
  const std::string artifact = joinPath(artifactDir_, "mavo-runner");
  auto bytes = readFile(artifact);
  if (!bytes) return std::unexpected(Failure{503, "runner_artifact_missing", "No runner at " + artifact, ""});
  const std::string sha = sha256Hex(*bytes);
  // A published digest beside the artifact must agree with what is about to be sent.
  if (auto published = readFile(artifact + ".sha256")) {
    if (published->substr(0, published->find_first_of(" \t\r\n")) != sha)
      return std::unexpected(Failure{500, "runner_artifact_corrupt", "The runner artifact does not match its published checksum", ""});
  }

  ssh::Settings s = aliasSettings_;
  const bool here = aliasRunsHere(body);
  ssh::Call copy;
  copy.remoteCommand = "sh -c " + ssh::shellQuote(copyScript(sha));
  copy.input = std::move(*bytes);
  copy.timeout = kCopyTimeout;
  auto copied = runOn(here, s, *target, copy);
  if (!copied) return std::unexpected(Failure{500, "ssh_unavailable", copied.error().text, ""});
  if (copied->timedOut || copied->exitCode != 0) {
    auto f = copied->exitCode == 255 || copied->timedOut ? classifySshFailure(*copied)
                                                         : Failure{502, "runner_copy_failed", ssh::failureText(*copied), ""};
    return std::unexpected(f);
  }
  std::string installedPath = copied->out;
  while (!installedPath.empty() && (installedPath.back() == '\n' || installedPath.back() == '\r')) installedPath.pop_back();

  std::string controlUrl = override->value_or("");
  std::string reachability = "direct";
  if (controlUrl.empty()) {
    ssh::Call reach;
    reach.remoteCommand = "sh -c " + ssh::shellQuote(reachScript(publicUrl_));
    reach.timeout = kReachTimeout;
    auto r = runOn(here, s, *target, reach);
    const std::string code = r && r->exitCode == 0 ? r->out.substr(0, 3) : "000";
    if (!code.empty() && code != "000" && plainUrl(publicUrl_)) {
      controlUrl = publicUrl_;
      forgetMachine(alias);  // a tunnel from an earlier install is no longer what the runner uses
    } else {
      auto remotePort = openTunnel(alias, s, *target);
      if (!remotePort) return std::unexpected(remotePort.error());
      controlUrl = "http://127.0.0.1:" + std::to_string(*remotePort);
      reachability = "tunnel";
    }
  }

  auto minted = mintRegistrationToken(store_, *hostId);
  if (!minted) return std::unexpected(Failure{500, "storage_error", minted.error().text, ""});
  if (!*minted) return std::unexpected(Failure{404, "host_not_found", "No machine with that id", ""});
  ssh::Call install;
  install.remoteCommand = ssh::shellQuote(installedPath) + " install --control-url " + ssh::shellQuote(controlUrl) +
                          " --registration-token-stdin --name " + ssh::shellQuote(alias);
  install.input = (*minted)->token + "\n";  // the token travels on standard input, never on a command line
  install.timeout = kInstallTimeout;
  auto installed = runOn(here, s, *target, install);
  if (!installed) return std::unexpected(Failure{500, "ssh_unavailable", installed.error().text, ""});
  std::string output = installed->out + installed->err;
  if (installed->timedOut || installed->exitCode != 0) {
    auto f = installed->exitCode == 255 || installed->timedOut
                 ? classifySshFailure(*installed)
                 : Failure{502, "runner_install_failed", "The runner install failed: " + ssh::failureText(*installed), ""};
    return std::unexpected(f);
  }
  // Success means the machine is usable: its runner has connected, not merely that the install exited 0.
  if (!waitOnline(*hostId)) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(connectWait_).count();
    return std::unexpected(Failure{
        504, "runner_not_connected",
        "The runner was installed on " + alias + " but did not connect to the control plane within " +
            std::to_string(seconds) + " seconds",
        reachability == "tunnel" ? "The machine reaches the control plane through an SSH tunnel; check that sshd on it allows remote forwarding (AllowTcpForwarding)."
                                 : "Check that the machine can reach " + controlUrl + "."});
  }
  return json{{"ok", true},          {"checksum", sha},       {"installedPath", installedPath},
              {"output", output},    {"reachability", reachability}, {"controlUrl", controlUrl}};
}

}  // namespace mavo::cp::machines
