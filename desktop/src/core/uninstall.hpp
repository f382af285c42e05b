// Removing the desktop shell from this computer: what goes, where the application directory goes, and the
// detached script that does it once the program has exited.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "mavo/common/error.hpp"

namespace mavo::desktop {

struct UninstallPlan {
  std::vector<std::string> removals;  // sorted, without duplicates
  std::optional<std::string> bundle;  // the application directory to move to the Trash
  std::optional<std::string> trash;   // the Trash's directory of files
  std::optional<std::string> trashInfo;  // the Trash's directory of restore records
};

// Built from the environment (HOME, XDG_*) and the running executable's path.
UninstallPlan buildUninstallPlan(const std::optional<std::string>& executable);

// One word for a POSIX shell, whatever the path holds.
std::string shell_quoted(std::string_view path);

// The Path= value of a .trashinfo record for an absolute path (percent-escaped, "/" kept).
std::string trashInfoPath(std::string_view path);

std::string uninstallScript(pid_t waitFor, const UninstallPlan& plan);

// Starts /bin/sh -c script detached, connected to nothing, without waiting.
Result<> scheduleRemoval(const std::string& script);

}  // namespace mavo::desktop
