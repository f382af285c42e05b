// Starting a program on a new pseudo-terminal, as the leader of a new session.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "mavo/common/error.hpp"

namespace mavo::supervisor {

struct PtyProcess {
  pid_t pid = 0;
  int master = -1;  // close-on-exec; owned by the caller
};

// argv[0] is looked up on searchPath. The child gets the terminal as stdin, stdout, stderr and controlling
// terminal. Exec and chdir failures come back as errors.
Result<PtyProcess> startInPty(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                              const std::string& cwd, const std::string& searchPath, unsigned short cols,
                              unsigned short rows);

}  // namespace mavo::supervisor
