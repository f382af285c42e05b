// Work done on this computer for the interface: the one-shot scans and the SSH access grant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mavo/common/error.hpp"

namespace mavo::desktop {

// Runs the control plane program once with the flag and answers its standard output.
Result<std::string> oneShotScan(const std::string& program, std::string_view flag);

inline constexpr std::string_view kGrantRemoteScript =
    "mkdir -p ~/.ssh && chmod 700 ~/.ssh && touch ~/.ssh/authorized_keys && chmod 600 ~/.ssh/authorized_keys && "
    "k=$(cat) && if ! grep -qxF \"$k\" ~/.ssh/authorized_keys; then printf \"%s\\n\" \"$k\" >> "
    "~/.ssh/authorized_keys; fi";

struct GrantRequest {
  std::string destination;
  std::uint16_t port = 22;
  std::optional<std::string> identity;
  std::string publicKey;
};

// The checks that run before anything starts: answers the trimmed key, or the refusal text.
Result<std::string> checkedPublicKey(std::string_view publicKey);
Result<> checkDestination(std::string_view destination);
// The identity as a path for "-i", or nullopt for none. home is $HOME when set.
std::optional<std::string> resolveIdentity(const std::optional<std::string>& identity,
                                           const std::optional<std::string>& home);
std::vector<std::string> grantSshArguments(const GrantRequest& req, const std::optional<std::string>& identityPath);
// The last non-empty line of ssh's error output, or "ssh failed with no output".
std::string lastErrorLine(std::string_view stderrBytes);

// Checks, then runs ssh (the blocking step) and waits for it.
Result<> grantRemoteAccess(const GrantRequest& req);

}  // namespace mavo::desktop
