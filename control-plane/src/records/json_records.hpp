// The records of the HTTP interface as JSON, and the pure rules behind launches and tokens.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/types.hpp"
#include "mavo/common/error.hpp"
#include "store/store.hpp"

namespace mavo::cp {

HttpResponse jsonResponse(int status, const nlohmann::json& body);
// The error envelope every failure answers with.
HttpResponse errorResponse(int status, const std::string& code, const std::string& message);

nlohmann::json hostJson(const Host& h);
nlohmann::json runnerJson(const Runner& r, bool connected);
nlohmann::json sessionJson(const Session& s);

// The launch spec for a launch request, without its session id; the error names the bad field.
Result<nlohmann::json> buildLaunchSpec(const nlohmann::json& body);

// The part of a session id that names its tmux session on the machine.
std::string tmuxNameOf(const std::string& sessionId);

struct MintedToken {
  std::string token;
  std::string expiresAt;
};
// A single-use registration token for the host; nullopt when the host is unknown.
Result<std::optional<MintedToken>> mintRegistrationToken(Store& store, const std::string& hostId);

}  // namespace mavo::cp
