/*
 * Tests how the uninstall plan is built, the shell script made from it, and the uninstall command.
 * buildUninstallPlan reads HOME and the XDG variables to list data directories and a Trash folder,
 * and, when the program's path lies inside an application directory, that directory as the bundle.
 * uninstallScript turns a plan and a pid into a script that waits for that pid, removes the data
 * and moves the bundle into the Trash. The fixture points HOME into a temporary directory and
 * clears the XDG variables, and the tests run each script with /bin/sh and then check which files
 * remain.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

#include "mavo/common/fs.hpp"
#include "mavo/common/process.hpp"
#include "support.hpp"
#include "uninstall.hpp"

namespace mavo::desktop {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// A pid that has certainly exited, for a script that must not wait.
pid_t goneProcess() {
  // Spawning /bin/true and reaping it gives a pid that names no running child, so the script's
  // wait loop ends at once.
  auto pid = spawnProcess({"/bin/true"});
  ::waitpid(*pid, nullptr, 0);
  return *pid;
}

TEST(Uninstall, ShellQuotedIsOneWord) {
  // Each path carries shell-special text: spaces, single quotes, $, backquotes, double quotes, a
  // backslash and a newline. printf prints its single argument followed by '|', so output equal to
  // p + "|" shows the quoted path reached the shell as exactly one word.
  const std::string paths[] = {"/plain/path", "/with space/x", "/it's/here", "/''/x'", "/$HOME/`id`/\"q\"\\", "/new\nline"};
  for (const auto& p : paths) {
    auto run = runCommand({"/bin/sh", "-c", "printf '%s|' " + shell_quoted(p)});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->out, p + "|") << shell_quoted(p);
  }
  // A single quote is written as closing quote, escaped quote, reopening quote.
  EXPECT_EQ(shell_quoted("/it's"), "'/it'\\''s'");
}

struct UninstallFixture : ::testing::Test {
  TempDir root;
  ScopedEnv env;
  // Members initialize in declaration order, so root already exists when home is derived from it.
  std::string home = root / "home";
  void SetUp() override {
    // With the XDG variables cleared, the plan falls back to the defaults under HOME; env puts
    // every variable back when the fixture is destroyed.
    env.set("HOME", home).set("XDG_DATA_HOME", std::nullopt).set("XDG_CONFIG_HOME", std::nullopt)
        .set("XDG_CACHE_HOME", std::nullopt);
  }
  void makeData() {
    // The first four files lie in directories the plan removes; .config/other-app/keep lies
    // outside them and must survive.
    for (const char* p : {".local/share/dev.mavo.persistent-agent/control-plane/control-plane.db",
                          ".config/dev.mavo.persistent-agent/settings", ".cache/dev.mavo.persistent-agent/webview/c",
                          ".config/mavo/secrets/desktop_control_token", ".config/other-app/keep"}) {
      fs::create_directories(fs::path(home) / fs::path(p).parent_path());
      spit(home + "/" + p, "x");
    }
  }
  void runScript(const std::string& script) {
    auto run = runCommand({"/bin/sh", "-c", script});
    // On failure this shows the script's stderr, or the error text when the script could not be
    // run, followed by the script itself.
    ASSERT_TRUE(run && run->exitCode == 0) << (run ? run->err : run.error().text) << "\n" << script;
  }
};

TEST_F(UninstallFixture, RemovalList) {
  auto plan = buildUninstallPlan(std::nullopt);
  // The expected list is in lexical order of the full paths, cache before config before .local.
  EXPECT_EQ(plan.removals, (std::vector<std::string>{home + "/.cache/dev.mavo.persistent-agent",
                                                     home + "/.config/dev.mavo.persistent-agent",
                                                     home + "/.config/mavo",
                                                     home + "/.local/share/dev.mavo.persistent-agent"}));
  EXPECT_EQ(plan.trash, home + "/.local/share/Trash/files");
  EXPECT_FALSE(plan.bundle);

  // Directories that coincide are listed once.
  env.set("XDG_DATA_HOME", root / "same").set("XDG_CONFIG_HOME", root / "same").set("XDG_CACHE_HOME", root / "same");
  plan = buildUninstallPlan(std::nullopt);
  // With all three XDG bases equal, the directories that coincide are listed once: two entries
  // instead of four.
  EXPECT_EQ(plan.removals, (std::vector<std::string>{root / "same/dev.mavo.persistent-agent", root / "same/mavo"}));

  // Relative or empty XDG values count as unset: uninstall never removes a "mavo" folder under the working directory.
  env.set("XDG_DATA_HOME", "").set("XDG_CONFIG_HOME", "relative").set("XDG_CACHE_HOME", "./cache");
  plan = buildUninstallPlan(std::nullopt);
  EXPECT_EQ(plan.removals, (std::vector<std::string>{home + "/.cache/dev.mavo.persistent-agent",
                                                     home + "/.config/dev.mavo.persistent-agent",
                                                     home + "/.config/mavo",
                                                     home + "/.local/share/dev.mavo.persistent-agent"}));
  EXPECT_EQ(plan.trash, home + "/.local/share/Trash/files");

  // Without HOME or any XDG value there is nothing to remove and no Trash, yet the bundle is still
  // found from the executable path alone.
  env.set("HOME", std::nullopt).set("XDG_DATA_HOME", std::nullopt).set("XDG_CONFIG_HOME", std::nullopt)
      .set("XDG_CACHE_HOME", std::nullopt);
  plan = buildUninstallPlan(std::string("/opt/Mavo.app/bin/mavo-desktop"));
  EXPECT_TRUE(plan.removals.empty());
  EXPECT_FALSE(plan.trash);
  EXPECT_EQ(plan.bundle, "/opt/Mavo.app");
  // Without a Trash folder the script must not move the bundle anywhere.
  EXPECT_EQ(uninstallScript(42, plan).find("mv "), std::string::npos) << "no Trash, nothing moved";
}

TEST_F(UninstallFixture, ScriptRemovesDataAndTrashesTheApplication) {
  makeData();
  // The bundle path has a space and an apostrophe, to exercise quoting in the script and escaping
  // in the Trash record.
  std::string app = root / "My Apps/Mavo's Build/Mavo.app";
  fs::create_directories(app + "/bin");
  spit(app + "/bin/mavo-desktop", "new");
  std::string trash = home + "/.local/share/Trash/files";
  // An entry already named like the bundle in the Trash makes the script choose another name
  // instead of overwriting it.
  fs::create_directories(trash + "/Mavo.app");
  spit(trash + "/Mavo.app/old", "old");

  auto plan = buildUninstallPlan(app + "/bin/mavo-desktop");
  EXPECT_EQ(plan.bundle, app);
  std::string script = uninstallScript(goneProcess(), plan);
  EXPECT_TRUE(script.starts_with("while kill -0 ")) << script;
  runScript(script);

  for (const char* gone : {".local/share/dev.mavo.persistent-agent", ".config/dev.mavo.persistent-agent",
                           ".cache/dev.mavo.persistent-agent", ".config/mavo"})
    EXPECT_FALSE(fs::exists(home + "/" + gone)) << gone;
  EXPECT_TRUE(fs::exists(home + "/.config/other-app/keep"));
  EXPECT_FALSE(fs::exists(app));
  EXPECT_EQ(slurp(trash + "/Mavo.app/old"), "old");
  std::vector<std::string> moved;
  for (const auto& e : fs::directory_iterator(trash))
    if (e.path().filename() != "Mavo.app") moved.push_back(e.path().filename().string());
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(moved[0].starts_with("Mavo.app.")) << moved[0];
  // After the nine-character prefix checked on the line above, only digits may follow.
  EXPECT_EQ(moved[0].find_first_not_of("0123456789", 9), std::string::npos) << moved[0];
  EXPECT_EQ(slurp(trash + "/" + moved[0] + "/bin/mavo-desktop"), "new");
  // The record sits under Trash/info with the moved entry's name plus .trashinfo, as the
  // freedesktop Trash layout has it.
  std::string info = slurp(home + "/.local/share/Trash/info/" + moved[0] + ".trashinfo");
  // The record is URL-escaped, so a file manager can restore a path with spaces and quotes.
  EXPECT_NE(info.find("Path=" + root.str() + "/My%20Apps/Mavo%27s%20Build/Mavo.app\n"), std::string::npos) << info;
}

TEST(Uninstall, TrashInfoPathEscaping) {
  const struct {
    std::string_view path, want;
  } cases[] = {
      {"/opt/Mavo.app", "/opt/Mavo.app"},
      {"/home/u/My Apps/Mavo.app", "/home/u/My%20Apps/Mavo.app"},
      {"/a/100%/b", "/a/100%25/b"},
      {"/a/x'y\"z", "/a/x%27y%22z"},
      {"/a/\xc3\xa9t\xc3\xa9\n", "/a/%C3%A9t%C3%A9%0A"},
      {"/a/~_-./b", "/a/~_-./b"},
  };
  // Unreserved characters such as ~ _ - . / stay; everything else is percent-escaped byte by byte
  // in upper-case hex, and '%' itself becomes %25.
  for (const auto& c : cases) EXPECT_EQ(trashInfoPath(c.path), c.want) << c.path;
}

TEST_F(UninstallFixture, OutsideAnApplicationDirectoryOnlyDataGoes) {
  makeData();
  std::string exe = root / "build/desktop/mavo-desktop";
  fs::create_directories(root / "build/desktop");
  spit(exe, "program");
  // A build tree is not an application directory, so the plan has no bundle and the executable
  // must be left in place.
  auto plan = buildUninstallPlan(exe);
  EXPECT_FALSE(plan.bundle);
  runScript(uninstallScript(goneProcess(), plan));
  EXPECT_FALSE(fs::exists(home + "/.config/mavo"));
  EXPECT_FALSE(fs::exists(home + "/.local/share/dev.mavo.persistent-agent"));
  EXPECT_EQ(slurp(exe), "program");
  // With no bundle to move, the script must not create a Trash folder at all.
  EXPECT_FALSE(fs::exists(home + "/.local/share/Trash"));
}

TEST_F(UninstallFixture, ScriptWaitsForTheProgramToExit) {
  makeData();
  // The sleeper runs 0.6 s; the script has to wait for it, and the 500 ms lower bound allows for
  // start-up delay.
  auto sleeper = spawnProcess({"/bin/sleep", "0.6"});
  ASSERT_TRUE(sleeper);
  // The thread reaps the sleeper as soon as it exits; an unreaped child stays a zombie, kill -0
  // keeps succeeding on it, and the script's wait loop would never end.
  std::thread reap([pid = *sleeper] { ::waitpid(pid, nullptr, 0); });
  auto began = std::chrono::steady_clock::now();
  runScript(uninstallScript(*sleeper, buildUninstallPlan(std::nullopt)));
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
  reap.join();
  EXPECT_FALSE(fs::exists(home + "/.config/mavo"));
}

// The command: control plane stopped, secrets deleted, removal scheduled, program exits with 0.
TEST_F(UninstallFixture, CommandDeletesSecretsAndExits) {
  // The file credential store is selected, and the XDG bases are pointed into the temporary root
  // so every removal the command schedules stays there.
  env.set("MAVO_DEV_CREDENTIAL_STORE", "file").set("MAVO_DESKTOP_SMOKE_TEST", std::nullopt)
      .set("XDG_DATA_HOME", root / "data").set("XDG_CONFIG_HOME", root / "config").set("XDG_CACHE_HOME", root / "cache");
  testing::RecordingHost host;
  LauncherConfig cfg;
  // A port that had nothing listening a moment ago.
  cfg.port = testing::freePort();
  DesktopContext ctx(host, SecretStore(nullptr), cfg);
  ASSERT_TRUE(ctx.secrets.write(kConsentAccount, kConsentValue));
  ASSERT_TRUE(ctx.secrets.write(kControlTokenAccount, "t"));
  ASSERT_TRUE(ctx.secrets.write("kept-by-the-script", "x"));
  auto answer = testing::call(ctx, "uninstall_desktop", Json());
  ASSERT_TRUE(answer) << answer.error().text;
  // The command asks the host to exit; the recording host stores the status instead of ending the
  // test process.
  EXPECT_EQ(host.exitStatus, 0);
  // The dereferenced read result is empty, meaning the secret is gone.
  EXPECT_FALSE(*ctx.secrets.read(kConsentAccount));
  EXPECT_FALSE(*ctx.secrets.read(kControlTokenAccount));
}

}  // namespace
}  // namespace mavo::desktop
