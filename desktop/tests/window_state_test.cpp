/*
 * Tests that window state read from JSON text keeps sensible values and falls back or clamps
 * otherwise, and that a saved state loads back unchanged. The first test runs a table of inputs
 * through parseWindowState, and the second round-trips through saveWindowState and
 * loadWindowState.
 */
#include <gtest/gtest.h>

#include "support.hpp"
#include "window_state.hpp"

namespace mavo::desktop {
namespace {

TEST(WindowState, ParseKeepsWhatIsSaneAndClampsTheRest) {
  // Each row gives the input text and the expected result; 1440 by 900 with no position is the
  // fallback for text that is unusable or not an object.
  const struct {
    const char* text;
    int width, height;
    std::optional<int> x, y;
    bool maximized;
  } cases[] = {
      {"", 1440, 900, std::nullopt, std::nullopt, false},
      {"not json", 1440, 900, std::nullopt, std::nullopt, false},
      {"[1,2]", 1440, 900, std::nullopt, std::nullopt, false},
      {R"({"width":1200,"height":800,"x":10,"y":20,"maximized":true})", 1200, 800, 10, 20, true},
      {R"({"width":10,"height":-5})", kMinWindowWidth, kMinWindowHeight, std::nullopt, std::nullopt, false},
      {R"({"width":99999999999,"height":1e9})", 16384, 16384, std::nullopt, std::nullopt, false},
      {R"({"width":"wide","maximized":"yes"})", 1440, 900, std::nullopt, std::nullopt, false},
      {R"({"x":5})", 1440, 900, std::nullopt, std::nullopt, false},
      {R"({"x":-100,"y":-50})", 1440, 900, -100, -50, false},
  };
  // Each expectation streams the input text so a failure shows which row broke.
  for (const auto& c : cases) {
    WindowState s = parseWindowState(c.text);
    EXPECT_EQ(s.width, c.width) << c.text;
    EXPECT_EQ(s.height, c.height) << c.text;
    EXPECT_EQ(s.x, c.x) << c.text;
    EXPECT_EQ(s.y, c.y) << c.text;
    EXPECT_EQ(s.maximized, c.maximized) << c.text;
  }
}

TEST(WindowState, SavedStateComesBack) {
  testing::TempDir dir;
  // The nested folder makes the save also cover a path whose parent folder is not yet there.
  std::string path = dir / "deeper/window-state.json";
  WindowState s;
  s.width = 1000;
  s.height = 700;
  s.x = 3;
  s.y = 4;
  s.maximized = true;
  ASSERT_TRUE(saveWindowState(path, s));
  WindowState back = loadWindowState(path);
  EXPECT_EQ(back.width, 1000);
  EXPECT_EQ(back.height, 700);
  EXPECT_EQ(back.x, 3);
  EXPECT_EQ(back.y, 4);
  EXPECT_TRUE(back.maximized);
  // A file that does not exist must load as the default size rather than fail.
  EXPECT_EQ(loadWindowState(dir / "missing.json").width, 1440);
}

}  // namespace
}  // namespace mavo::desktop
