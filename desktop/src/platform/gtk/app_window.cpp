/*
 * Builds the single main window on the main thread: a WebKit view with its own data directories,
 * app scheme, bridge and navigation policy, wrapped in an overlay that carries the start-up
 * progress strip. The constructor restores saved geometry, loads the interface page, shows the
 * window, then posts the start-up step to the worker pool. Static GTK signal handlers, given this
 * object as user data, keep geometry_ current, handle Ctrl shortcuts, and replace the page after a
 * renderer crash. On destroy they clear the host's pointers, save the geometry and stop the
 * control plane before leaving the main loop.
 */
#include "app_window.hpp"

#include <cstdio>

#include "build_config.hpp"
#include "identity.hpp"
#include "main_thread.hpp"
#include "mavo/common/ids.hpp"
#include "navigation.hpp"
#include "scheme.hpp"
#include "secrets.hpp"

namespace mavo::desktop {
namespace {

// Zoom is multiplied or divided by the step on each key press and then clamped: from 1.0, two
// presses of Ctrl+plus give 1.1, then 1.21, and further presses stop at 3.0, while Ctrl+minus
// stops at 0.3.
constexpr double kZoomStep = 1.1, kZoomMin = 0.3, kZoomMax = 3.0;

constexpr const char* kStripCss =
    "#startup-strip { background: rgba(16,18,16,0.92); color: #e9eadf; border: 1px solid rgba(233,234,223,0.3);"
    " border-radius: 6px; padding: 8px 12px; }";

// A spinner and a label pinned to the bottom-left corner above the web view; the CSS provider is
// attached to this box's style context only and released here once attached.
GtkWidget* buildProgressStrip() {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_name(box, "startup-strip");
  gtk_widget_set_halign(box, GTK_ALIGN_START);
  gtk_widget_set_valign(box, GTK_ALIGN_END);
  gtk_widget_set_margin_start(box, 16);
  gtk_widget_set_margin_bottom(box, 16);
  GtkWidget* spinner = gtk_spinner_new();
  gtk_spinner_start(GTK_SPINNER(spinner));
  GtkWidget* label = gtk_label_new("Starting the local control plane\u2026");
  gtk_box_pack_start(GTK_BOX(box), spinner, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  gtk_widget_show(spinner);
  gtk_widget_show(label);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kStripCss, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(box), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  // Keeps the constructor's gtk_widget_show_all from revealing the strip; only the start-up step's
  // callback shows it.
  gtk_widget_set_no_show_all(box, TRUE);
  return box;
}

// Replaces the characters that could end an element or a double-quoted attribute, for the reason
// text and the Reload link in the crash page.
std::string escapeHtml(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

AppWindow::AppWindow(AppOptions options)
    : options_(std::move(options)), host_(mavo::newId() + mavo::newId()) {
  // The context and the bridge endpoint keep pointers into this object, and the bridge holds
  // &endpoint_ for as long as it runs, which the never-destroyed window provides.
  ctx_ = std::make_unique<DesktopContext>(host_, SecretStore(newSecretServiceKeychain()), options_.launcher);
  endpoint_ = {&host_, ctx_.get()};

  // Web storage and caches stay inside this application's own directories.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", options_.webDataDir ? options_.webDataDir->c_str() : nullptr, "base-cache-directory",
      options_.webCacheDir ? options_.webCacheDir->c_str() : nullptr, nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
  registerAppScheme(web);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  connectBridge(content, &endpoint_);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
  host_.view = view;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, MAVO_DESKTOP_DEV_SERVER);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  connectNavigationPolicy(view, host_);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onRendererGone), this);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  host_.window = GTK_WINDOW(window);
  gtk_widget_set_name(window, "main");
  gtk_window_set_title(GTK_WINDOW(window), std::string(kProductName).c_str());
  std::string iconName(kBundleIdentifier);
  // The themed icon is used when the theme has it or when no icon file was given; otherwise the
  // file is loaded, and a load error is ignored.
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), iconName.c_str()) || !options_.iconFile)
    gtk_window_set_icon_name(GTK_WINDOW(window), iconName.c_str());
  else
    gtk_window_set_icon_from_file(GTK_WINDOW(window), options_.iconFile->c_str(), nullptr);
  // Without a state file, the member's defaults are used: 1440 by 900, placed by the window
  // manager, not maximised.
  if (options_.windowStateFile) geometry_ = loadWindowState(*options_.windowStateFile);
  gtk_window_set_default_size(GTK_WINDOW(window), geometry_.width, geometry_.height);
  // A position is applied only when both coordinates were saved, matching how parseWindowState
  // keeps them as a pair.
  if (geometry_.x && geometry_.y) gtk_window_move(GTK_WINDOW(window), *geometry_.x, *geometry_.y);
  if (geometry_.maximized) gtk_window_maximize(GTK_WINDOW(window));
  GdkGeometry hints{};
  hints.min_width = kMinWindowWidth;
  hints.min_height = kMinWindowHeight;
  // The minimum size hint uses the same floors that the parser clamps saved sizes to, so a
  // restored size never falls under it.
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);

  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  progress_ = buildProgressStrip();
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), progress_);
  gtk_container_add(GTK_CONTAINER(window), overlay);

  g_signal_connect(window, "key-press-event", G_CALLBACK(onKey), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(onConfigure), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(onWindowState), this);
  g_signal_connect(window, "destroy", G_CALLBACK(onDestroy), this);

  std::string start = std::string(pageOrigin()) + "/index.html";
  webkit_web_view_load_uri(view, start.c_str());
  // Paint first: the bring-up can take seconds, and a window that stays black that long looks hung.
  gtk_widget_show_all(window);
  startStartupStep();
}

void AppWindow::startStartupStep() {
  // Set on the main thread before posting, so startupRunning() is already true when the
  // constructor returns.
  startupRunning_ = true;
  ctx_->pool.post([this] {
    guarded("start-up step", [&] {
      runStartupStep(*ctx_, {}, [this] {
        onMainThread([this] {
          // Checked on the main thread, so a request to show that arrives after the step has
          // ended, or after the window is gone, does nothing.
          if (host_.window && startupRunning_) gtk_widget_show(progress_);
        });
      });
    });
    // Cleared on the main thread together with the strip, so whoever sees the step ended sees it hidden.
    onMainThread([this] {
      // Skipped once onDestroy has cleared host_.window, since destroying the toplevel also
      // destroys the strip.
      if (host_.window) gtk_widget_hide(progress_);
      startupRunning_ = false;
    });
  });
}

void AppWindow::close() {
  // Destroying the toplevel runs onDestroy, which saves state and quits the main loop; after that
  // host_.window is null and this call does nothing.
  if (host_.window) gtk_widget_destroy(GTK_WIDGET(host_.window));
}

void AppWindow::raise() {
  if (!host_.window) return;
  gtk_window_deiconify(host_.window);
  gtk_window_present(host_.window);
}

gboolean AppWindow::onKey(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* app = static_cast<AppWindow*>(self);
  gboolean handled = FALSE;
  guarded("key", [&] {
    // Only Ctrl combinations are handled. The keyval is lower-cased, so Ctrl+Shift+Q also closes
    // the window. Any other key leaves handled FALSE, so GTK passes the event on to the web view.
    if (!(event->state & GDK_CONTROL_MASK) || !app->host_.view) return;
    WebKitWebView* view = app->host_.view;
    double zoom = webkit_web_view_get_zoom_level(view);
    switch (gdk_keyval_to_lower(event->keyval)) {
      case GDK_KEY_q:
        app->close();
        break;
      case GDK_KEY_plus:
      case GDK_KEY_equal:
      case GDK_KEY_KP_Add:
        webkit_web_view_set_zoom_level(view, std::min(zoom * kZoomStep, kZoomMax));
        break;
      case GDK_KEY_minus:
      case GDK_KEY_KP_Subtract:
        webkit_web_view_set_zoom_level(view, std::max(zoom / kZoomStep, kZoomMin));
        break;
      case GDK_KEY_0:
      case GDK_KEY_KP_0:
        webkit_web_view_set_zoom_level(view, 1.0);
        break;
      default:
        return;
    }
    handled = TRUE;
  });
  return handled;
}

gboolean AppWindow::onConfigure(GtkWidget* widget, GdkEventConfigure*, gpointer self) {
  auto* app = static_cast<AppWindow*>(self);
  // While maximised, skipping configure events keeps the size and position the window returns to
  // when unmaximised and on the next run; FALSE lets GTK's own handling continue.
  if (app->geometry_.maximized) return FALSE;
  // The window's own idea of size and position, which is what it is restored with.
  int w = 0, h = 0, x = 0, y = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  app->geometry_.width = w;
  app->geometry_.height = h;
  app->geometry_.x = x;
  app->geometry_.y = y;
  return FALSE;
}

gboolean AppWindow::onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* app = static_cast<AppWindow*>(self);
  // Tracks the maximised bit of each state change, which also decides whether onConfigure records
  // geometry.
  app->geometry_.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

gboolean AppWindow::onRendererGone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* app = static_cast<AppWindow*>(self);
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it ran out of memory" : "it stopped unexpectedly";
  std::fprintf(stderr, "mavo desktop: the page's renderer ended: %s\n", why);
  guarded("renderer crash page", [&] { app->showCrashPage(why); });
  return TRUE;
}

void AppWindow::showCrashPage(const char* why) {
  if (!host_.view) return;
  std::string start = std::string(pageOrigin()) + "/index.html";
  std::string html =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Mavo</title></head>"
      "<body style=\"margin:0;height:100vh;display:flex;align-items:center;justify-content:center;"
      "background:#101210;color:#e9eadf;font-family:system-ui,sans-serif\"><div style=\"text-align:center\">"
      "<h1 style=\"font-weight:650\">This window stopped working.</h1>"
      "<p style=\"opacity:.7\">The page's renderer ended because " + escapeHtml(why) +
      ". Your sessions keep running.</p>"
      "<p><a id=\"reload\" href=\"" + escapeHtml(start) +
      "\" style=\"color:#101210;background:#e9eadf;padding:8px 16px;border-radius:6px;text-decoration:none\">"
      "Reload</a></p></div></body></html>";
  // The crash page gets a base address under the interface's own origin, and its Reload link leads
  // back to index.html.
  webkit_web_view_load_alternate_html(host_.view, html.c_str(), (std::string(pageOrigin()) + "/renderer-ended").c_str(),
                                      nullptr);
}

void AppWindow::onDestroy(GtkWidget*, gpointer self) {
  auto* app = static_cast<AppWindow*>(self);
  guarded("closing the window", [&] {
    // Cleared first, so events, bridge replies and start-up callbacks that arrive later find no
    // window or view and do nothing.
    app->host_.window = nullptr;
    app->host_.view = nullptr;
    if (app->options_.windowStateFile)
      if (auto saved = saveWindowState(*app->options_.windowStateFile, app->geometry_); !saved)
        std::fprintf(stderr, "mavo desktop: window state: %s\n", saved.error().text.c_str());
    stopControlPlane(app->ctx_->launcher, app->ctx_->runtime);
  });
  // Ends gtk_main after the cleanup; the AppWindow object itself stays alive for any worker still
  // answering into it.
  gtk_main_quit();
}

}  // namespace mavo::desktop
