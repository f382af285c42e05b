// Which account owns the far end of a loopback TCP connection, read from the kernel socket tables, so a
// secret is only ever sent to a listener of our own account.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mavo::desktop {

// One row of /proc/net/tcp or /proc/net/tcp6 as the kernel prints it (addresses stay in its hex form).
struct SocketRow {
  std::string local, remote, state;
  long uid = -1;
};

// The rows of one table's text; the header and lines that do not parse are skipped.
std::vector<SocketRow> parseSocketTable(std::string_view text);

// The uid owning the server side of a connected loopback IPv4 socket, or -1 when it cannot be told.
long loopbackPeerOwner(int connectedFd);

}  // namespace mavo::desktop
