// Tool run results turned into one-line failure texts and JSON-safe output.
#include "daemon/tool_run.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <nlohmann/json.hpp>

namespace mavo::daemon {

std::optional<std::string> runFailure(const Result<RunResult>& run) {
  if (!run) return run.error().text;
  if (run->signal != 0) {
    std::string name = ::strsignal(run->signal);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return "signal: " + name;
  }
  if (run->exitCode != 0) return "exit status " + std::to_string(run->exitCode);
  return std::nullopt;
}

std::string validUtf8(const std::string& bytes) {
  using nlohmann::json;
  // The encoder's replace mode is the one place that already knows every malformed sequence.
  return json::parse(json(bytes).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

}  // namespace mavo::daemon
