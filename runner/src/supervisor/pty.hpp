// Starting a program on a new pseudo-terminal, as the leader of a new session.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "mavo/common/error.hpp"

namespace mavo::supervisor {

struct PtyProcess {
  pid_t pid = 0;
  int master = -1;  // close-on-exec and non-blocking; owned by the caller
};

// argv[0] is looked up on searchPath. The child gets the terminal as stdin, stdout, stderr and controlling
// terminal. Exec and chdir failures come back as errors.
Result<PtyProcess> startInPty(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                              const std::string& cwd, const std::string& searchPath, unsigned short cols,
                              unsigned short rows);

// Writes to a terminal master that is in non-blocking mode, giving up when the program on the other side has
// taken nothing for `limitMs`, so a stuck agent cannot hold the supervisor's lock for ever.
void writeTerminal(int master, std::string_view bytes, int limitMs = 2000);

// Sends sig to every process of the operating-system session `sid`, whatever its process group: an
// interactive shell puts each background job in a group of its own. Answers how many were signalled.
// While any member lives the id cannot name another session.
int signalSession(pid_t sid, int sig);

}  // namespace mavo::supervisor
