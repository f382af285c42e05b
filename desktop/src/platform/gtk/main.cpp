// mavo-desktop on Linux: one instance per user data directory, one window on the embedded interface.
#include <gtk/gtk.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "app_window.hpp"
#include "identity.hpp"
#include "launcher.hpp"
#include "secrets.hpp"
#include "main_thread.hpp"
#include "mavo/common/fs.hpp"
#include "mavo/common/process.hpp"
#include "single_instance.hpp"

namespace mavo::desktop {
namespace {

std::optional<std::string> below(Result<std::string> base, const char* leaf) {
  if (!base) return std::nullopt;
  return joinPath(*base, leaf);
}

// Where the instance lock lives: the application data directory, or the control plane's when that has none.
Result<std::string> instanceDir() {
  if (auto data = AppDirs::data()) return data;
  return controlPlaneDataDir();
}

// The icon beside an installation under a prefix the icon theme does not search, or in the build tree.
std::optional<std::string> iconFile() {
  auto exe = executablePath();
  if (!exe) return std::nullopt;
  std::string dir = exe->substr(0, exe->rfind('/'));
  std::string name = std::string(kBundleIdentifier) + ".png";
  for (std::string candidate : {dir + "/../share/icons/hicolor/256x256/apps/" + name, dir + "/icons/256/" + name})
    if (::access(candidate.c_str(), R_OK) == 0) return candidate;
  return std::nullopt;
}

gboolean onRaiseRequest(gint fd, GIOCondition, gpointer data) {
  auto* pair = static_cast<std::pair<InstanceLock*, AppWindow*>*>(data);
  guarded("raise request", [&] {
    (void)fd;
    if (pair->first->acceptRaiseRequest()) pair->second->raise();
  });
  return G_SOURCE_CONTINUE;
}

int run() {
  // Claimed before any thread starts: the lock's socket is created under a private umask. A directory that
  // cannot hold the lock costs the one-instance guard, not the window.
  std::unique_ptr<InstanceLock> lock;
  auto dir = instanceDir();
  auto claimed = dir ? InstanceLock::claim(*dir) : Result<std::optional<std::unique_ptr<InstanceLock>>>(
                                                         std::unexpected(dir.error()));
  if (!claimed) {
    std::fprintf(stderr, "mavo desktop: single instance: %s\n", claimed.error().text.c_str());
  } else if (!*claimed) {
    // Another window already serves this data directory: bring it forward instead of opening a second.
    if (auto raised = askToRaise(*dir, std::chrono::seconds(3)); !raised) {
      std::fprintf(stderr, "mavo desktop: %s\n", raised.error().text.c_str());
      return 1;
    }
    return 0;
  } else {
    lock = std::move(**claimed);
  }

  gtk_init(nullptr, nullptr);
  // The desktop entry's name: Wayland's app id and X11's window class both match it to this window.
  g_set_prgname(std::string(kBundleIdentifier).c_str());
  gdk_set_program_class(std::string(kBundleIdentifier).c_str());
  g_set_application_name(std::string(kProductName).c_str());

  AppOptions options;
  // Under the test hook a private port keeps tests from meeting anyone else's control plane.
  if (testHookEnabled())
    if (auto port = envValue("MAVO_DESKTOP_TEST_CONTROL_PLANE_PORT"); port && !port->empty()) {
      int value = std::atoi(port->c_str());
      if (value > 0 && value < 65536) options.launcher.port = static_cast<std::uint16_t>(value);
    }
  options.windowStateFile = below(AppDirs::data(), "window-state.json");
  options.webDataDir = below(AppDirs::data(), "webview");
  options.webCacheDir = below(AppDirs::cache(), "webview");
  options.iconFile = iconFile();
  auto* app = new AppWindow(std::move(options));  // lives until the process exits

  if (lock) {
    auto* knock = new std::pair<InstanceLock*, AppWindow*>(lock.release(), app);  // held until the process ends
    g_unix_fd_add(knock->first->listenFd(), G_IO_IN, onRaiseRequest, knock);
  }

  // Ending the program by a signal closes the window like the user would, so the control plane it
  // started does not outlive it.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(sig, [](gpointer data) -> gboolean {
      static_cast<AppWindow*>(data)->close();
      return G_SOURCE_REMOVE;
    }, app);

  gtk_main();
  return 0;
}

}  // namespace
}  // namespace mavo::desktop

int main() {
  std::signal(SIGPIPE, SIG_IGN);  // a child that closes its input early (ssh) must not end the program
  int status = mavo::desktop::run();
  std::fflush(nullptr);
  std::_Exit(status);
}
