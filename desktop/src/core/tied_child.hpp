// Starting a child that cannot outlive this program: the kernel sends it SIGTERM when we die, however we die.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "mavo/common/error.hpp"

namespace mavo::desktop {

// Starts program (an absolute path, no arguments) with exactly env, standard input and output on the null
// device and standard error on stderrFd. Callable from any thread.
Result<pid_t> spawnTiedChild(const std::string& program, const std::vector<std::string>& env, int stderrFd);

}  // namespace mavo::desktop
