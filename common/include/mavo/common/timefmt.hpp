// RFC 3339 UTC timestamps with the fraction trimmed of trailing zeros.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace mavo {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

std::string formatTimestamp(SystemTime t);
std::string nowTimestamp();

// Accepts what formatTimestamp writes plus numeric offsets; nullopt for anything else.
std::optional<SystemTime> parseTimestamp(std::string_view text);

}  // namespace mavo
