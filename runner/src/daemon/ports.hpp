// The listening-port scan reported in heartbeats: kernel socket tables, loopback and wildcard binds only.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mavo::daemon {

// Adds to `ports` the qualifying listening ports of one /proc/net/tcp or /proc/net/tcp6 text; with `owner`,
// only sockets of that user id (another account's services are not this person's to forward).
void scanListeningTable(std::string_view table, std::set<std::uint16_t>& ports,
                        std::optional<unsigned long> owner = std::nullopt);

// Sorted, at most 64; nullopt when no table could be read.
std::optional<std::vector<std::uint16_t>> listeningPorts(const std::string& tcpPath = "/proc/net/tcp",
                                                         const std::string& tcp6Path = "/proc/net/tcp6",
                                                         std::optional<unsigned long> owner = std::nullopt);

}  // namespace mavo::daemon
