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

}  // namespace mavo::supervisor
