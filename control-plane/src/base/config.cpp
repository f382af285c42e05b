// Reading the environment into a Config.
#include "base/config.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "mavo/common/fs.hpp"
#include "mavo/common/process.hpp"

namespace mavo::cp {

namespace {

// An unset variable and one set to the empty string both come back empty, so every caller below
// treats the two alike and falls back to its default.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Items are split on commas and trimmed of spaces only, not tabs; empty items are dropped, so "a,
// b,,c " gives a, b and c, and an empty text gives an empty list.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The <= bound runs one more round after the last comma, so the text after it (or an empty text)
  // is still read; start then passes the end and the loop stops.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    while (!item.empty() && item.front() == ' ') item.erase(item.begin());
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (!item.empty()) out.push_back(item);
    start = end + 1;
  }
  return out;
}

}  // namespace

Result<Config> configFromEnvironment() {
  Config c;
  c.dataDir = env("CONTROL_PLANE_DATA_DIR");
  if (c.dataDir.empty()) c.dataDir = joinPath(userHome(), ".mavo-control-plane");
  if (auto h = env("CONTROL_PLANE_HOST"); !h.empty()) c.host = h;
  // from_chars accepts no sign and no surrounding spaces, so " 8080" and "+8080" are refused; 0 is
  // accepted.
  if (auto p = env("CONTROL_PLANE_PORT"); !p.empty()) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    // A from_chars error (including a value too large for unsigned) or any text left after the
    // digits refuses the variable, so "8080x" fails.
    if (ec != std::errc() || ptr != p.data() + p.size() || value > 65535)
      return fail("CONTROL_PLANE_PORT is not a port number: " + p);
    c.port = static_cast<std::uint16_t>(value);
  }
  if (auto t = env("CONTROL_PLANE_LAUNCH_TIMEOUT"); !t.empty()) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (ec != std::errc() || ptr != t.data() + t.size() || value < 1 || value > 86400)
      return fail("CONTROL_PLANE_LAUNCH_TIMEOUT is not a number of seconds from 1 to 86400: " + t);
    c.launchAnswerLimit = std::chrono::seconds(value);
  }
  if (auto d = env("CONTROL_PLANE_CLIENT_DEFLATE"); !d.empty()) {
    if (d != "on" && d != "off") return fail("CONTROL_PLANE_CLIENT_DEFLATE is neither on nor off: " + d);
    c.clientDeflate = d == "on";
  }
  // Both limits share one parser; 0 cannot be given here, so 0 in the Config always means unset
  // and connectionLimitsFor derives the value.
  for (auto [name, field] : {std::pair{"CONTROL_PLANE_MAX_CONNECTIONS", &c.maxConnections},
                             std::pair{"CONTROL_PLANE_MAX_CONNECTIONS_PER_ADDRESS", &c.maxConnectionsPerAddress}}) {
    auto text = env(name);
    if (text.empty()) continue;
    std::size_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size() || value < 1 || value > 1'000'000)
      return fail(std::string(name) + " is not a number from 1 to 1000000: " + text);
    *field = value;
  }
  c.token = env("CONTROL_PLANE_TOKEN");
  // Checked after the numeric variables, so a bad port is reported even when the token is also
  // missing.
  if (c.token.empty()) return fail("CONTROL_PLANE_TOKEN is required");
  c.publicUrl = env("CONTROL_PLANE_PUBLIC_URL");
  while (!c.publicUrl.empty() && c.publicUrl.back() == '/') c.publicUrl.pop_back();
  c.runnerArtifactDir = env("RUNNER_ARTIFACT_DIR");
  c.webDir = env("CONTROL_PLANE_WEB_DIR");
  c.allowedHosts = splitList(env("CONTROL_PLANE_ALLOWED_HOSTS"));
  c.allowedOrigins = splitList(env("CONTROL_PLANE_ALLOWED_ORIGINS"));
  return c;
}

ConnectionLimits connectionLimitsFor(const Config& c, std::size_t descriptorLimit) {
  constexpr std::size_t kKeptFree = 256;
  ConnectionLimits l;
  // With no configured total, 256 descriptors are kept free: a limit of 1024 gives 768; 300 (not
  // above 512) gives 150; 20 gives 10, raised to the floor of 16.
  l.total = c.maxConnections ? c.maxConnections
                             : std::clamp<std::size_t>(descriptorLimit > 2 * kKeptFree ? descriptorLimit - kKeptFree
                                                                                        : descriptorLimit / 2,
                                                       16, 65536);
  // The per-address limit defaults to 1024 but never exceeds the total, so a total of 768 makes it
  // 768.
  l.perAddress = std::min(l.total, c.maxConnectionsPerAddress ? c.maxConnectionsPerAddress : std::size_t{1024});
  return l;
}

std::string findWebDir(const std::string& configured) {
  namespace fs = std::filesystem;
  // A configured directory is returned as given, without checking that it holds index.html.
  if (!configured.empty()) return configured;
  std::vector<fs::path> candidates;
  if (auto exe = executablePath(); exe) {
    fs::path dir = fs::path(*exe).parent_path();
    candidates.push_back(dir / "web");
    candidates.push_back(dir / ".." / "share" / "mavo" / "web");
    candidates.push_back(dir / ".." / ".." / "web" / "dist");  // a build tree inside the repository
  }
#ifdef MAVO_SOURCE_WEB_DIST
  candidates.push_back(MAVO_SOURCE_WEB_DIST);
#endif
  // Candidates are tried in the order pushed, so one beside the executable wins over the share
  // directory, the build tree and the compiled-in source path.
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(c / "index.html", ec)) return fs::weakly_canonical(c, ec).string();
  }
  return {};
}

}  // namespace mavo::cp
