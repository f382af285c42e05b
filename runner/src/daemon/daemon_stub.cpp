// Placeholder until the control connection lands.
#include "daemon/daemon.hpp"

namespace mavo::daemon {

Result<> runUntilSignalled(const Config&) { return fail("the daemon is not available in this build yet"); }

}  // namespace mavo::daemon
