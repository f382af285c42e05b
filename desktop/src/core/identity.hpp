// The application's fixed identity and the per-application directories derived from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mavo/common/error.hpp"

namespace mavo::desktop {

inline constexpr std::string_view kProductName = "Mavo";
inline constexpr std::string_view kVersion = "0.2.5";
inline constexpr std::string_view kBundleIdentifier = "dev.mavo.persistent-agent";
inline constexpr std::string_view kDescription = "Desktop shell for the persistent agent workspace";
inline constexpr std::string_view kControlPlaneProgram = "mavo-control-plane";

// Reads an environment variable; nullopt when unset.
std::optional<std::string> envValue(const char* name);

// An XDG base directory variable's value when it is usable: set, non-empty and absolute. The XDG rules
// say to ignore anything else, which keeps files from landing under whatever the working directory is.
std::optional<std::string> xdgBaseValue(const char* name);

// XDG base directories for the bundle identifier. Each fails when neither its XDG variable nor HOME is set.
struct AppDirs {
  static Result<std::string> data();    // $XDG_DATA_HOME or ~/.local/share, joined with the identifier
  static Result<std::string> localData();  // the same directory on Linux
  static Result<std::string> config();  // $XDG_CONFIG_HOME or ~/.config, joined with the identifier
  static Result<std::string> cache();   // $XDG_CACHE_HOME or ~/.cache, joined with the identifier
};

// Where the shipped files sit: "<prefix>/lib/mavo-desktop" beside "<prefix>/bin/mavo-desktop" when that
// directory exists, otherwise the executable's own directory (build tree, portable unpack).
Result<std::string> resourceDir();

// The bundled control plane program: resourceDir()/binaries/mavo-control-plane.
Result<std::string> controlPlaneProgramPath();

}  // namespace mavo::desktop
