// Listening ports from the kernel's socket tables, the view a person forwarding ports cares about.
#include "daemon/ports.hpp"

#include <array>
#include <sstream>

#include "mavo/common/fs.hpp"

namespace mavo::daemon {

namespace {

// Cap on the ports returned. The set is ordered, so the lowest 64 are kept.
constexpr std::size_t MaxPorts = 64;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fails on odd length or any non-hex character. out is cleared only after the length check passes.
bool decodeHex(std::string_view hex, std::vector<std::uint8_t>& out) {
  if (hex.size() % 2 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexDigit(hex[i]), lo = hexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return true;
}

// The address in network order: the kernel prints each 32-bit word in host (little-endian) order.
bool addressReportable(std::vector<std::uint8_t> a) {
  // Reverses each 4-byte group. For example, the printed hex 0100007F becomes the bytes 127,0,0,1.
  for (std::size_t i = 0; i + 4 <= a.size(); i += 4) {
    std::swap(a[i], a[i + 3]);
    std::swap(a[i + 1], a[i + 2]);
  }
  auto allZero = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      if (a[i] != 0) return false;
    return true;
  };
  if (a.size() == 4) return allZero(0, 4) || a[0] == 127;
  if (allZero(0, 16)) return true;                          // ::
  if (allZero(0, 15) && a[15] == 1) return true;            // ::1
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) follows the IPv4 rule: 127.x or 0.0.0.0.
  bool mapped = allZero(0, 10) && a[10] == 0xff && a[11] == 0xff;
  return mapped && (a[12] == 127 || (a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0));
}

}  // namespace

void scanListeningTable(std::string_view table, std::set<std::uint16_t>& ports, std::optional<unsigned long> owner) {
  std::istringstream lines{std::string(table)};
  std::string line;
  std::vector<std::uint8_t> bytes;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    // sl, local address, remote address, state, queues, timer, retransmits, uid
    std::array<std::string, 8> f;
    // Lines with fewer than eight fields are skipped. The header line has enough words but is
    // dropped by the state check, since its fourth field is not 0A.
    if (!(fields >> f[0] >> f[1] >> f[2] >> f[3] >> f[4] >> f[5] >> f[6] >> f[7])) continue;
    if (f[3] != "0A") continue;
    if (owner) {
      // A uid field must be 1–10 decimal digits before it is parsed; anything else skips the row.
      if (f[7].empty() || f[7].size() > 10 || f[7].find_first_not_of("0123456789") != std::string::npos) continue;
      if (std::stoul(f[7]) != *owner) continue;
    }
    auto colon = f[1].rfind(':');
    if (colon == std::string::npos) continue;
    std::string_view portHex = std::string_view(f[1]).substr(colon + 1);
    // The port is parsed as hex, so 1F90 gives 8080. A bad digit marks the port invalid, but the
    // loop still runs to the end.
    if (portHex.empty() || portHex.size() > 8) continue;
    unsigned long port = 0;
    bool ok = true;
    for (char c : portHex) {
      int d = hexDigit(c);
      if (d < 0) ok = false;
      port = port * 16 + static_cast<unsigned long>(d < 0 ? 0 : d);
    }
    if (!ok || port < 1 || port > 65535) continue;
    if (!decodeHex(std::string_view(f[1]).substr(0, colon), bytes)) continue;
    if (bytes.size() != 4 && bytes.size() != 16) continue;
    if (!addressReportable(bytes)) continue;
    // Ports 22 and 53 are never reported, even when listening.
    if (port == 22 || port == 53) continue;
    ports.insert(static_cast<std::uint16_t>(port));
  }
}

std::optional<std::vector<std::uint16_t>> listeningPorts(const std::string& tcpPath, const std::string& tcp6Path,
                                                         std::optional<unsigned long> owner) {
  std::set<std::uint16_t> ports;
  bool any = false;
  // An unreadable table is skipped. nullopt is returned only when neither table could be read;
  // readable tables with no matching rows give an empty vector.
  for (const auto& path : {tcpPath, tcp6Path}) {
    auto text = readFile(path);
    if (!text) continue;
    any = true;
    scanListeningTable(*text, ports, owner);
  }
  if (!any) return std::nullopt;
  std::vector<std::uint16_t> out;
  for (auto p : ports) {
    if (out.size() == MaxPorts) break;
    out.push_back(p);
  }
  return out;
}

}  // namespace mavo::daemon
