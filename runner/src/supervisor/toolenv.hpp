// The environment a session's tool runs with: user install directories, per-tool env files, colour defaults.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mavo::supervisor {

// name=value entries; where a name repeats, the last entry counts.
using Env = std::vector<std::string>;

// Relative to the home directory, in search order.
inline constexpr const char* userInstallDirs[] = {".local/bin", ".npm-global/bin", ".opencode/bin", ".claude/local",
                                                  ".kimi-code/bin"};

Env withUserInstallPaths(const Env& env);
Env toolEnvEntries(const Env& env, std::string_view adapter);
Env parseEnvFile(std::string_view text);
Env withColorSupport(const Env& env);

// Finds the last entry named name and stores its value (when value is not null).
bool lookupEnv(const Env& env, std::string_view name, std::string* value);

// Drops earlier entries of names that occur again, keeping each survivor at its own position.
Env dedupEnv(const Env& env);

// This process's environment, in order.
Env processEnvironment();

// The entries a daemon, a supervisor or a tmux server may start with: the account (HOME, USER, LOGNAME,
// SHELL), the search path, locale and time zone (LANG, LANGUAGE, LC_*, TZ), the directories that name where
// sockets and settings live (TMPDIR, TMUX_TMPDIR, XDG_*_DIR/HOME of the account), the proxy and trust-store
// settings the control connection obeys, and the test hook MAVO_TEST_HOME. Everything else, credentials
// first among them, is left behind: whoever started the installer does not choose what every agent sees.
Env cleanEnvironment(const Env& env);
bool allowedInCleanEnvironment(std::string_view name);

}  // namespace mavo::supervisor
