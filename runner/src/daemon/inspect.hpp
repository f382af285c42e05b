// Host inspection: a snapshot of one session's status, git working tree, process and GPU use.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/model.hpp"

namespace mavo::daemon {

inline constexpr std::chrono::seconds BoundedRunLimit{3};
inline constexpr std::size_t BoundedOutputCap = 2 * 1024 * 1024;

// Runs program (no shell) in dir (empty: ours) for at most 3 s; answers
// {"output": first 2 MiB of stdout+stderr, "truncated": bool, "error": text only on failure}.
// A stop request ends the run at once, as its time limit would.
nlohmann::json runBounded(const std::string& dir, const std::string& program, const std::vector<std::string>& args,
                          std::stop_token stop = {});

// The inspection record for <dataDir>/sessions/<sessionId>: status, git, process (only with a pid), gpu.
// Never fails; every problem is inside the record. Runs up to seven tools one after the other, so it is slow:
// never on an event loop. After a stop request the remaining tools are not started.
nlohmann::json inspect(const std::string& dataDir, const std::string& sessionId, std::stop_token stop = {});

// The "command.result" answer to a "session.inspect" envelope: requestId is that envelope's id.
model::Envelope commandResultEnvelope(const std::string& runnerId, const std::string& sessionId,
                                      const std::string& requestId, nlohmann::json record);

}  // namespace mavo::daemon
