// The runner daemon: one control connection to the control plane until SIGINT or SIGTERM.
#pragma once

#include "daemon/config.hpp"
#include "mavo/common/error.hpp"

namespace mavo::daemon {

// Runs the daemon with a cancellation on SIGINT/SIGTERM; a signalled stop is a success.
Result<> runUntilSignalled(const Config& cfg);

}  // namespace mavo::daemon
