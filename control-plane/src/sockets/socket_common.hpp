// What the socket files of App share: close codes and the log line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace mavo::cp::sockets {

// WebSocket close codes used here.
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kClosePolicy = 1008;
inline constexpr std::uint16_t kCloseInternal = 1011;

inline void logLine(const std::string& text) { std::fprintf(stderr, "mavo-control-plane: %s\n", text.c_str()); }

}  // namespace mavo::cp::sockets
