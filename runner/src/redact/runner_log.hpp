// The daemon's own log, runner.log: one sorted-key JSON record per line, messages redacted.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mavo::daemon {

// Appends one record; never fails its caller.
void writeLog(const std::string& dataDir, std::string_view level, std::string_view message,
              const nlohmann::json& context = nlohmann::json::object());

}  // namespace mavo::daemon
