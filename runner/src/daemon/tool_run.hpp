// The failure text of a finished tool run, worded the way our logs and answers have always shown it.
#pragma once

#include <optional>
#include <string>

#include "mavo/common/process.hpp"

namespace mavo::daemon {

// nullopt for a clean exit; otherwise the start failure, "exit status N" or "signal: killed".
std::optional<std::string> runFailure(const Result<RunResult>& run);

// Invalid UTF-8 byte sequences become U+FFFD, so the text can always be JSON-encoded.
std::string validUtf8(const std::string& bytes);

}  // namespace mavo::daemon
