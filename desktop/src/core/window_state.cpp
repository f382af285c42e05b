/*
 * Reads and writes the main window's geometry as a small JSON object. Parsing starts from the
 * defaults and takes each field only when it is present and usable, with numbers clamped into
 * range. Formatting always writes the size and maximised state, and writes the position only as a
 * pair. Saving makes a private parent directory, then writes the file atomically.
 */
#include "window_state.hpp"

#include <algorithm>

#include "identity.hpp"
#include "mavo/common/fs.hpp"
#include "mavo/common/json_field.hpp"

namespace mavo::desktop {
namespace {

constexpr int kMaxExtent = 16384;

// A missing or unusable field gives none, and so does a stored 0. A number is clamped, so a width
// of 20000 becomes 16384 and a height of 100 becomes 640.
std::optional<int> bounded(const nlohmann::json& doc, std::string_view key, int lo, int hi) {
  auto v = jsonf::optInt(doc, key);
  if (!v || !*v) return std::nullopt;
  return static_cast<int>(std::clamp<std::int64_t>(**v, lo, hi));
}

}  // namespace

WindowState parseWindowState(std::string_view text) {
  WindowState state;
  auto doc = jsonf::parseObject(text);
  if (!doc) return state;
  if (auto w = bounded(*doc, "width", kMinWindowWidth, kMaxExtent)) state.width = *w;
  if (auto h = bounded(*doc, "height", kMinWindowHeight, kMaxExtent)) state.height = *h;
  // Position is kept only as a pair, so a file with x but no y leaves the window manager to place
  // the window.
  auto x = bounded(*doc, "x", -kMaxExtent, kMaxExtent), y = bounded(*doc, "y", -kMaxExtent, kMaxExtent);
  if (x && y) {
    state.x = x;
    state.y = y;
  }
  if (auto m = jsonf::optBool(*doc, "maximized"); m && *m) state.maximized = **m;
  return state;
}

WindowState loadWindowState(const std::string& path) {
  auto text = readFile(path);
  return text ? parseWindowState(*text) : WindowState{};
}

std::string formatWindowState(const WindowState& s) {
  nlohmann::json doc = {{"width", s.width}, {"height", s.height}, {"maximized", s.maximized}};
  if (s.x && s.y) {
    doc["x"] = *s.x;
    doc["y"] = *s.y;
  }
  return jsonf::dump(doc) + "\n";
}

Result<> saveWindowState(const std::string& path, const WindowState& state) {
  auto slash = path.rfind('/');
  // A slash at position 0 means the file sits in the root, and a path without a slash has no
  // directory to make.
  if (slash != std::string::npos && slash > 0)
    if (auto made = makeDirs(path.substr(0, slash), 0700); !made) return made;
  return writeFileAtomic(path, formatWindowState(state), 0600);
}

Result<std::string> windowStatePath() {
  auto dir = AppDirs::data();
  if (!dir) return std::unexpected(dir.error());
  return joinPath(*dir, "window-state.json");
}

}  // namespace mavo::desktop
