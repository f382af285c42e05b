// The program's one window: the web view on the embedded interface, its keys, its remembered geometry, the
// page shown after a renderer crash, and the start-up bring-up run off the main thread with its progress.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "bridge.hpp"
#include "commands.hpp"
#include "gtk_host.hpp"
#include "window_state.hpp"

namespace mavo::desktop {

struct AppOptions {
  LauncherConfig launcher;
  std::optional<std::string> windowStateFile;  // none: geometry is not remembered
  std::optional<std::string> webDataDir, webCacheDir;  // none: WebKit's defaults
  std::optional<std::string> iconFile;  // used when the icon theme does not know the application's icon
};

// Built and used on the main thread; never destroyed, because worker threads may still answer into it.
class AppWindow {
 public:
  // Builds and shows the window, then starts the start-up step on the worker pool.
  explicit AppWindow(AppOptions options);
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  GtkWindow* window() const { return host_.window; }
  WebKitWebView* view() const { return host_.view; }
  DesktopContext& context() { return *ctx_; }
  // True from the start of the start-up step until it ends (read from any thread).
  bool startupRunning() const { return startupRunning_.load(); }
  // The strip that says what the start-up step is doing; visible only while it brings the control plane up.
  GtkWidget* progressStrip() const { return progress_; }

  // Asks the window to close as the user would (Ctrl+Q, SIGTERM, a second launch's quit).
  void close();
  // Brings the window to the front (a second launch asked for it).
  void raise();

 private:
  static gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean onConfigure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean onRendererGone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static void onDestroy(GtkWidget*, gpointer self);
  void startStartupStep();
  void showCrashPage(const char* why);

  AppOptions options_;
  GtkHost host_;
  std::unique_ptr<DesktopContext> ctx_;
  BridgeEndpoint endpoint_{};
  GtkWidget* progress_ = nullptr;
  WindowState geometry_;  // the last size and position seen while not maximised
  std::atomic<bool> startupRunning_{false};
};

}  // namespace mavo::desktop
