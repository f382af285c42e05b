// The main window's size, position and maximised state, kept between runs in the application data directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mavo/common/error.hpp"

namespace mavo::desktop {

struct WindowState {
  int width = 1440;
  int height = 900;
  std::optional<int> x, y;  // none: the window manager places the window
  bool maximized = false;
};

inline constexpr int kMinWindowWidth = 960;
inline constexpr int kMinWindowHeight = 640;

// The saved state; a missing, unreadable or malformed file gives the defaults, and sizes outside
// [minimum, 16384] are clamped, so a damaged file can never make the window unusable.
WindowState parseWindowState(std::string_view text);
WindowState loadWindowState(const std::string& path);

std::string formatWindowState(const WindowState& state);
Result<> saveWindowState(const std::string& path, const WindowState& state);

// Where the state lives: the application data directory joined with "window-state.json".
Result<std::string> windowStatePath();

}  // namespace mavo::desktop
