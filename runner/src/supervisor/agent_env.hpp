// The environment of an agent in a tmux pane, handed over through an owner-only file instead of the pane's
// command line (visible to every user in `ps`) or the tmux server's environment (shared by all sessions).
#pragma once

#include <string>
#include <vector>

#include "mavo/common/error.hpp"
#include "supervisor/toolenv.hpp"

namespace mavo::supervisor {

// Writes env (NUL-separated entries, mode 0600) as agent.env in the session directory; answers its path.
// TERM, TMUX and TMUX_PANE are left out: the pane's own TERM stands, and the agent is not a tmux client.
Result<std::string> writeAgentEnv(const std::string& sessionDir, const Env& env);
std::string agentEnvPath(const std::string& sessionDir);

// `mavo-runner exec-env FILE COMMAND ARGS...`, run inside the pane: reads and removes FILE, then runs
// COMMAND (looked up on the file's PATH) with exactly the file's environment plus the pane's TERM, waits for
// it, lets tmux draw its last output and exits with its status. Returns only when COMMAND cannot start.
Result<> execWithAgentEnv(const std::string& file, const std::vector<std::string>& argv);

}  // namespace mavo::supervisor
