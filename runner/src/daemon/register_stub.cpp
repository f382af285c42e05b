// Placeholder until the HTTP registration lands: the command line reports it plainly.
#include "daemon/config.hpp"

namespace mavo::daemon {

Result<Config> Register(const std::string&, const std::string&, const std::string&, const std::string&) {
  return fail("registration is not available in this build yet");
}

}  // namespace mavo::daemon
