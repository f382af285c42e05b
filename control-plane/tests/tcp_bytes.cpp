// The kernel's count of bytes a TCP socket received. Its own file: the C library's netinet/tcp.h, which Asio
// includes, lacks the newer tcp_info fields and cannot be included beside linux/tcp.h.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace mavo::cptest {

std::uint64_t tcpBytesReceived(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_bytes_received;
}

}  // namespace mavo::cptest
