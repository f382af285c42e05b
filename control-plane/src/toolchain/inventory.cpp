// Reading ~/.ssh without following anything outside it: config hosts, private key names, and a shallow search.
#include "toolchain/inventory.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>

#include "mavo/common/fs.hpp"

namespace mavo::cp::toolchain {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A private key file starts with one of these lines; only the first bytes are read.
bool looksLikePrivateKey(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec) || fs::file_size(p, ec) > 64 * 1024) return false;
  std::ifstream in(p, std::ios::binary);
  char buf[64] = {};
  in.read(buf, sizeof buf - 1);
  std::string head(buf, static_cast<std::size_t>(in.gcount()));
  return head.rfind("-----BEGIN ", 0) == 0 && head.find("PRIVATE KEY-----") != std::string::npos;
}

}  // namespace

json parseSshConfigHosts(const std::string& text) {
  json hosts = json::array();
  std::vector<json> current;
  auto flush = [&] {
    for (auto& h : current) {
      if (!h.contains("hostname")) h["hostname"] = h["alias"];
      if (!h.contains("port")) h["port"] = 22;
      hosts.push_back(h);
    }
    current.clear();
  };
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    auto sep = line.find_first_of(" \t=");
    if (sep == std::string::npos) continue;
    std::string key = lower(line.substr(0, sep));
    std::string value = trim(line.substr(sep + 1));
    if (!value.empty() && value[0] == '=') value = trim(value.substr(1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (key == "host" || key == "match") {
      flush();
      if (key == "match") continue;
      std::size_t p = 0;
      while (p < value.size()) {
        std::size_t e = value.find_first_of(" \t", p);
        if (e == std::string::npos) e = value.size();
        std::string pattern = value.substr(p, e - p);
        p = e + 1;
        if (pattern.empty() || pattern.find_first_of("*?!") != std::string::npos) continue;
        current.push_back(json{{"alias", pattern}});
      }
      continue;
    }
    for (auto& h : current) {
      if (key == "hostname") h["hostname"] = value;
      else if (key == "user") h["user"] = value;
      else if (key == "proxyjump") h["proxyJump"] = value;
      else if (key == "identityfile" && !h.contains("identityFile")) h["identityFile"] = value;
      else if (key == "port") {
        int port = 0;
        auto [ptr, err] = std::from_chars(value.data(), value.data() + value.size(), port);
        if (err == std::errc() && ptr == value.data() + value.size() && port >= 1 && port <= 65535) h["port"] = port;
      }
    }
  }
  flush();
  return hosts;
}

json sshInventory(const std::string& home) {
  const fs::path sshDir = fs::path(home) / ".ssh";
  json hosts = json::array();
  if (auto cfg = readFile((sshDir / "config").string()); cfg) hosts = parseSshConfigHosts(*cfg);
  json keys = json::array();
  json found = json::array();
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(sshDir, ec))
    if (looksLikePrivateKey(e.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    keys.push_back(n);
    found.push_back(json{{"name", n}, {"directory", sshDir.string()}, {"path", (sshDir / n).string()}});
  }
  // A shallow look where people tend to leave downloaded keys; never recursive.
  for (const char* sub : {"", "Downloads", "Desktop", "keys", ".keys"}) {
    fs::path dir = *sub ? fs::path(home) / sub : fs::path(home);
    std::vector<fs::path> hits;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (looksLikePrivateKey(e.path())) hits.push_back(e.path());
    std::sort(hits.begin(), hits.end());
    for (const auto& p : hits)
      found.push_back(json{{"name", p.filename().string()}, {"directory", dir.string()}, {"path", p.string()}});
  }
  return json{{"hosts", hosts}, {"keys", keys}, {"foundKeys", found}};
}

}  // namespace mavo::cp::toolchain
