// The mavo-runner command line: dispatch, flags, token intake and service start.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "daemon/config.hpp"
#include "mavo/common/error.hpp"

namespace mavo::cli {

// Runs one invocation (args exclude the program name). The caller prints an error as "mavo-runner: <text>".
Result<> run(const std::vector<std::string>& args, int stdinFd, std::ostream& out, std::ostream& err);

// `.persistent-agent` in the home directory; empty when there is no home directory to name (no account entry
// and no absolute HOME): the caller refuses rather than use the current directory.
std::string defaultDataDirectory();
std::string hostname();

// Reads up to 4,096 bytes of fd and trims surrounding white space.
Result<std::string> readTokenFrom(int fd);

// The systemd user unit text for the executable and config path.
std::string unitFileText(const std::string& executable, const std::string& configPath);

// Installs and starts the daemon under systemd --user, else as a detached background process.
Result<> startService(const daemon::Config& cfg, std::ostream& out);

}  // namespace mavo::cli
