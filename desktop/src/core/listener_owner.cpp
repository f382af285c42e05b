#include "listener_owner.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sstream>

#include "mavo/common/fs.hpp"

namespace mavo::desktop {
namespace {

std::string tcpEntry(const sockaddr_in& a) {
  return fmt::format("{:08X}:{:04X}", a.sin_addr.s_addr, ntohs(a.sin_port));
}

std::string tcp6MappedEntry(const sockaddr_in& a) {
  // ::ffff:a.b.c.d as the kernel prints it: four 32-bit words, each in host order.
  return fmt::format("0000000000000000{:08X}{:08X}:{:04X}", htonl(0x0000FFFF), a.sin_addr.s_addr, ntohs(a.sin_port));
}

std::vector<SocketRow> readTable(const char* path) {
  auto text = readFile(path);
  return text ? parseSocketTable(*text) : std::vector<SocketRow>{};
}

}  // namespace

std::vector<SocketRow> parseSocketTable(std::string_view text) {
  std::vector<SocketRow> rows;
  std::istringstream in{std::string(text)};
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retr;
    long uid = -1;
    if (fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid && uid >= 0)
      rows.push_back({local, remote, state, uid});
  }
  return rows;
}

long loopbackPeerOwner(int fd) {
  sockaddr_in self{}, peer{};
  socklen_t len = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0 || self.sin_family != AF_INET) return -1;
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
  const char* tables[] = {"/proc/net/tcp", "/proc/net/tcp6"};
  std::vector<SocketRow> rows[2] = {readTable(tables[0]), readTable(tables[1])};
  // The server side of this very connection names the account that accepted it.
  for (int six = 0; six < 2; ++six) {
    std::string wantLocal = six ? tcp6MappedEntry(peer) : tcpEntry(peer);
    std::string wantRemote = six ? tcp6MappedEntry(self) : tcpEntry(self);
    for (const auto& row : rows[six])
      if (row.local == wantLocal && row.remote == wantRemote) return row.uid;
  }
  // Not listed yet: fall back to the listening socket on that port.
  std::string port = fmt::format(":{:04X}", ntohs(peer.sin_port));
  long owner = -1;
  for (const auto& table : rows)
    for (const auto& row : table)
      if (row.state == "0A" && row.local.ends_with(port)) {
        if (owner != -1 && owner != row.uid) return -1;  // listeners of two accounts: trust neither
        owner = row.uid;
      }
  return owner;
}

}  // namespace mavo::desktop
