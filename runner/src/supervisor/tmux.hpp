// The dedicated tmux server "mavo": session names, configuration, the client command and small commands.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace mavo::supervisor {

// What the pane command and client command need of a launch spec.
// What the pane runs: the helper (this program) that takes the agent's environment from envFile and then
// becomes the command.
struct PaneSpec {
  std::string command;
  std::vector<std::string> args;
  std::string cwd;
  std::string helper;
  std::string envFile;
};

std::string tmuxSessionName(const std::string& sessionId);
std::string tmuxTarget(const std::string& sessionId);

std::string tmuxConfigText();
// Writes tmux.conf in the session directory; returns its path, or empty when writing failed.
std::string writeTmuxConfig(const std::string& sessionDir);

std::string shellQuote(const std::string& word);
std::string tmuxPaneCommand(const PaneSpec& spec);
// Arguments after the tmux program itself.
std::vector<std::string> tmuxClientArgs(const std::string& sessionId, const std::string& configPath,
                                        const PaneSpec& spec);

// Small commands against the server. tmux is the program to run (a path, or a name looked up on PATH).
void applyTmuxOptions(const std::string& tmux);
bool tmuxSessionAlive(const std::string& tmux, const std::string& sessionId);
std::optional<std::string> tmuxClientTTY(const std::string& tmux, const std::string& sessionId);
bool refreshTmuxClient(const std::string& tmux, const std::string& sessionId);
std::optional<pid_t> tmuxPanePID(const std::string& tmux, const std::string& sessionId);
bool tmuxKillSession(const std::string& tmux, const std::string& sessionId);
bool tmuxInterrupt(const std::string& tmux, const std::string& sessionId);

}  // namespace mavo::supervisor
