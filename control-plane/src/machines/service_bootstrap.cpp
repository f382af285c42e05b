// Installing the runner on a machine: copy with a checksum check, a registration token on standard input,
// and an address the machine can reach (its own view of the public URL, else a reverse tunnel).
#include <filesystem>

#include "core/json_records.hpp"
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

}  // namespace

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
  bool known = false;
  for (const auto& h : *hosts) known = known || h.id == *hostId;
  if (!known) return std::unexpected(Failure{404, "host_not_found", "No machine with that id", ""});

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
  ssh::Call copy;
  copy.remoteCommand = "sh -c " + ssh::shellQuote(copyScript(sha));
  copy.input = std::move(*bytes);
  copy.timeout = kCopyTimeout;
  auto copied = ssh::run(s, *target, copy);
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
    auto r = ssh::run(s, *target, reach);
    const std::string code = r && r->exitCode == 0 ? r->out.substr(0, 3) : "000";
    if (!code.empty() && code != "000" && plainUrl(publicUrl_)) {
      controlUrl = publicUrl_;
    } else {
      const int remotePort = tunnelPort(alias);
      if (auto k = tunnels_.keep(alias, tunnelArgv(s, *target, remotePort, port_)); !k)
        return std::unexpected(Failure{500, "tunnel_failed", k.error().text, ""});
      controlUrl = "http://127.0.0.1:" + std::to_string(remotePort);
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
  auto installed = ssh::run(s, *target, install);
  if (!installed) return std::unexpected(Failure{500, "ssh_unavailable", installed.error().text, ""});
  std::string output = installed->out + installed->err;
  if (installed->timedOut || installed->exitCode != 0) {
    auto f = installed->exitCode == 255 || installed->timedOut
                 ? classifySshFailure(*installed)
                 : Failure{502, "runner_install_failed", "The runner install failed: " + ssh::failureText(*installed), ""};
    return std::unexpected(f);
  }
  return json{{"ok", true},          {"checksum", sha},       {"installedPath", installedPath},
              {"output", output},    {"reachability", reachability}, {"controlUrl", controlUrl}};
}

}  // namespace mavo::cp::machines
