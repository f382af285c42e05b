// Drives the real window in-process under a virtual display: the page calls commands through the bridge
// (and sends it garbage), the window must be painted and responsive while the control plane bring-up still
// runs, a renderer crash must leave a page that reloads, and screenshots land in the output directory.
// Usage: mavo_desktop_window_driver OUTPUT_DIR CONTROL_PLANE_PORT. Exits 0 when every check held.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app_window.hpp"
#include "mavo/common/fs.hpp"
#include "mavo/common/json_field.hpp"

namespace mavo::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// The page's side of the checks: commands, refusals, garbage on the channel, the platform texts.
constexpr const char* kPageChecks = R"JS(
  const root = document.getElementById("root");
  for (let i = 0; i < 100 && root && root.childElementCount === 0; i++) await new Promise((r) => setTimeout(r, 50));
  const out = { hasBridge: typeof window.mavoDesktop === "object", title: document.title };
  try { eval("1"); out.cspBlocksEval = false; } catch (e) { out.cspBlocksEval = true; }
  out.rootChildren = root ? root.childElementCount : -1;
  out.platform = window.mavoDesktop.platform;
  out.stored = await window.mavoDesktop.invoke("store_secret", { reference: "smoke", value: " v\n" });
  out.storedExists = await window.mavoDesktop.invoke("secret_exists", { reference: "smoke" });
  try { await window.mavoDesktop.invoke("no_such_command", {}); out.unknown = "resolved"; } catch (e) { out.unknown = e; }
  try { await window.mavoDesktop.invoke("process_exit", {}); out.exit = "resolved"; } catch (e) { out.exit = e; }
  try { await window.mavoDesktop.invoke("secret_exists", {}); out.badArgs = "resolved"; } catch (e) { out.badArgs = e; }
  try { await window.mavoDesktop.invoke("open_external", { url: "file:///etc/passwd" }); } catch (e) { out.refusedUrl = e; }
  // Messages that do not come from the bridge: wrong types, no nonce, deep nesting, a huge body.
  const channel = window.webkit.messageHandlers.mavoDesktop;
  let deep = {}; for (let i = 0; i < 500; i++) deep = { d: deep };
  const garbage = [5, "text", null, [1, 2], {}, { nonce: 5, name: "secret_exists" },
    { nonce: { toString: 1 }, name: "secret_exists" }, { nonce: null, name: "store_secret" },
    { nonce: "guess", name: "store_secret", args: { reference: "x", value: "y" } },
    { nonce: "x", name: 7 }, deep, { big: "x".repeat(1 << 20) }];
  out.garbage = [];
  for (const g of garbage) {
    try { const a = await channel.postMessage(g); out.garbage.push(a && a.ok === false ? a.error : "accepted"); }
    catch (e) { out.garbage.push("threw"); }
  }
  out.aliveAfterGarbage = await window.mavoDesktop.invoke("secret_exists", { reference: "smoke" });
  window.__oauth = new Promise((resolve) => window.mavoDesktop.listen("oauth-callback", resolve));
  out.port = await window.mavoDesktop.invoke("start_oauth_listener");
  return JSON.stringify(out);
)JS";

struct Driver {
  AppWindow* app = nullptr;
  std::string out;
  std::vector<std::string> failures;
  Json report = Json::object();
  Clock::time_point lastTick = Clock::now();
  std::chrono::milliseconds longestStall{0};  // longest main loop gap seen while the bring-up ran
  bool loaded = false;

  void check(bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  }
  [[noreturn]] void finish() {
    report["failures"] = failures;
    (void)writeFileAtomic(joinPath(out, "report.json"), jsonf::dump(report, 2) + "\n", 0644);
    for (const auto& f : failures) std::fprintf(stderr, "window check failed: %s\n", f.c_str());
    std::fflush(nullptr);
    std::_Exit(failures.empty() ? 0 : 1);
  }
};

Driver* gDriver = nullptr;  // the driver is a test program with one scenario; callbacks reach it here

// The whole toplevel as the X server shows it, the native strip included; fraction of pure black pixels.
double saveWindowShot(const std::string& path) {
  GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(gDriver->app->window()));
  int width = gdk_window_get_width(w), height = gdk_window_get_height(w);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(w, 0, 0, width, height);
  if (!shot) return 1.0;
  gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
  const guchar* px = gdk_pixbuf_read_pixels(shot);
  int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  long black = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const guchar* p = px + y * stride + x * channels;
      if (p[0] == 0 && p[1] == 0 && p[2] == 0) ++black;
    }
  g_object_unref(shot);
  return static_cast<double>(black) / (static_cast<double>(width) * height);
}

std::string jsResult(GObject* source, GAsyncResult* res) {
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
  if (!v) {
    gDriver->check(false, std::string("page script failed: ") + (err ? err->message : "?"));
    if (err) g_error_free(err);
    gDriver->finish();
  }
  gchar* s = jsc_value_to_string(v);
  std::string text = s ? s : "";
  g_free(s);
  g_object_unref(v);
  return text;
}

void runJs(const char* body, void (*then)(const std::string&)) {
  webkit_web_view_call_async_javascript_function(
      gDriver->app->view(), body, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer fn) {
        reinterpret_cast<void (*)(const std::string&)>(fn)(jsResult(src, res));
      },
      reinterpret_cast<gpointer>(then));
}

// Plays the browser that follows the sign-in redirect.
void followRedirect(int port) {
  std::thread([port] {
    std::string req = "GET /?code=smoke-code&state=s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      char buf[1024];
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    }
    ::close(fd);
  }).detach();
}

// Sends a key press with Ctrl held to the window, as the keyboard would; true when something handled it.
bool pressCtrl(guint keyval) {
  GtkWidget* window = GTK_WIDGET(gDriver->app->window());
  GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
  ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  ev->key.send_event = TRUE;
  ev->key.time = GDK_CURRENT_TIME;
  ev->key.state = GDK_CONTROL_MASK;
  ev->key.keyval = keyval;
  gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gboolean handled = gtk_widget_event(window, ev);
  gdk_event_free(ev);
  return handled;
}

void afterReload(const std::string& title) {
  auto& d = *gDriver;
  d.report["titleAfterReload"] = title;
  d.check(title == "Mavo", "the reload link brings the interface back");
  WebKitWebView* view = d.app->view();
  d.check(pressCtrl(GDK_KEY_plus) && webkit_web_view_get_zoom_level(view) > 1.05, "Ctrl+plus zooms in");
  d.check(pressCtrl(GDK_KEY_minus) && pressCtrl(GDK_KEY_minus) && webkit_web_view_get_zoom_level(view) < 0.95,
          "Ctrl+minus zooms out");
  d.check(pressCtrl(GDK_KEY_0) && webkit_web_view_get_zoom_level(view) == 1.0, "Ctrl+0 resets the zoom");
  // Ctrl+Q closes the window like the user would; the loop ends and main checks what closing left behind.
  d.check(pressCtrl(GDK_KEY_q), "Ctrl+Q is handled");
}

void onCrashPage(const std::string& text) {
  gDriver->report["crashPage"] = text;
  gDriver->check(text.find("This window stopped working.") != std::string::npos, "a crash page is shown");
  // Follow its reload link as the user would, then wait for the interface to load again.
  gDriver->loaded = false;
  runJs("document.getElementById('reload').click(); return 'clicked';", [](const std::string&) {});
  g_timeout_add(100, [](gpointer) -> gboolean {
    if (!gDriver->loaded) return G_SOURCE_CONTINUE;
    runJs("for (let i = 0; i < 100 && document.title !== 'Mavo'; i++) await new Promise((r) => setTimeout(r, 50));"
          "return document.title;", afterReload);
    return G_SOURCE_REMOVE;
  }, nullptr);
}

void crashRenderer() {
  gDriver->loaded = false;
  webkit_web_view_terminate_web_process(gDriver->app->view());
  g_timeout_add(100, [](gpointer) -> gboolean {
    if (!gDriver->loaded) return G_SOURCE_CONTINUE;
    runJs("return document.body ? document.body.innerText : '';", onCrashPage);
    return G_SOURCE_REMOVE;
  }, nullptr);
}

void onPageChecks(const std::string& text);

void afterBringUp() {
  auto& d = *gDriver;
  d.report["longestStallMs"] = d.longestStall.count();
  // Before, the loop was held for the whole bring-up (8 s here); what is left is the web view's own start.
  d.check(d.longestStall < std::chrono::milliseconds(3000),
          "the main loop stalled for " + std::to_string(d.longestStall.count()) + " ms during the bring-up");
  d.check(!gtk_widget_get_visible(d.app->progressStrip()), "the progress strip goes away when the bring-up ends");
  int w = 0, h = 0;
  gtk_window_get_size(d.app->window(), &w, &h);
  d.report["windowSize"] = {w, h};
  d.check(w == 1300 && h == 820, "the window opens at the remembered size");
  gtk_window_move(d.app->window(), 40, 30);  // remembered when the window closes
  runJs(kPageChecks, onPageChecks);
}

void onOauth(const std::string& payload) {
  gDriver->report["callback"] = jsonf::parse(payload).value_or(Json(payload));
  gDriver->check(payload == R"({"code":"smoke-code","error":null})", "the sign-in callback reaches the page");
  // The window as a person would see it now, once the interface shows some text.
  runJs("for (let i = 0; i < 100 && !document.body.innerText.trim(); i++) await new Promise((r) => setTimeout(r, 50));"
        "await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 200)));"
        "return document.body.innerText.trim().slice(0, 200);",
        [](const std::string& text) {
          gDriver->report["textOnScreenshot"] = text;
          saveWindowShot(joinPath(gDriver->out, "screenshot.png"));
          crashRenderer();
        });
}

void onPageChecks(const std::string& text) {
  std::fprintf(stderr, "window driver: page checks answered\n");
  auto& d = *gDriver;
  auto page = jsonf::parseObject(text);
  if (!page) {
    d.check(false, "page answer is not JSON: " + text);
    d.finish();
  }
  d.report["page"] = *page;
  Json& p = *page;
  d.check(p.value("hasBridge", false), "the bridge is injected");
  d.check(p.value("title", "") == "Mavo", "the interface's title");
  d.check(p.value("cspBlocksEval", false), "the content security policy blocks eval");
  d.check(p.value("rootChildren", 0) != 0, "the interface rendered");
  d.check(p["platform"] == Json{{"computer", "this computer"}, {"keyring", "the system keyring"}},
          "the platform texts reach the page");
  d.check(p["stored"].is_null() && p.value("storedExists", false), "store_secret and secret_exists");
  d.check(p.value("unknown", "") == "command no_such_command not found", "unknown commands are refused");
  d.check(p.value("exit", "") == "command process_exit not found", "exit is not offered to the page");
  d.check(p.value("badArgs", "") ==
              "invalid args `reference` for command `secret_exists`: missing required key reference",
          "bad arguments are refused");
  d.check(p.value("refusedUrl", "") == "only https and forwarded-port URLs can be opened externally",
          "file URLs are not opened");
  for (const auto& g : p["garbage"])
    d.check(g == "commands are only available to the application's own pages" || g == "threw",
            "a malformed message was answered with " + g.dump());
  d.check(p.value("aliveAfterGarbage", false), "the program still answers after the garbage");
  followRedirect(p.value("port", 0));
  runJs("return JSON.stringify(await window.__oauth);", onOauth);
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  gDriver->loaded = true;
  static bool first = true;
  if (!std::exchange(first, false)) return;
  auto& d = *gDriver;
  std::fprintf(stderr, "window driver: page loaded\n");
  // The first paint must not wait for the control plane.
  bool during = d.app->startupRunning();
  d.report["loadedDuringBringUp"] = during;
  d.check(during, "the page finished loading while the bring-up was still running");
  // Give the strip and the page a moment to reach the screen, still well inside the bring-up.
  g_timeout_add(700, [](gpointer) -> gboolean {
    auto& dd = *gDriver;
    dd.check(dd.app->startupRunning(), "the bring-up was still running for the early screenshot");
    dd.check(gtk_widget_get_visible(dd.app->progressStrip()), "the window says the control plane is starting");
    double black = saveWindowShot(joinPath(dd.out, "during-bring-up.png"));
    dd.report["blackFractionDuringBringUp"] = black;
    dd.check(black < 0.5, "the window is painted during the bring-up (" + std::to_string(black) + " black)");
    // Once the interface has drawn itself (its scripts run in the web process, free of the bring-up), the
    // picture a person sees while the control plane starts.
    runJs("const root = document.getElementById('root');"
          "for (let i = 0; i < 100 && root && root.childElementCount === 0; i++)"
          "  await new Promise((r) => setTimeout(r, 50));"
          "await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 200)));"
          "return String(root ? root.childElementCount : -1);",
          [](const std::string&) {
            gDriver->report["interfaceShotDuringBringUp"] = gDriver->app->startupRunning();
            saveWindowShot(joinPath(gDriver->out, "interface-during-bring-up.png"));
          });
    // The rest of the checks run once the bring-up is over, so the stall measured above is the bring-up's.
    g_timeout_add(100, [](gpointer) -> gboolean {
      if (gDriver->app->startupRunning()) return G_SOURCE_CONTINUE;
      afterBringUp();
      return G_SOURCE_REMOVE;
    }, nullptr);
    return G_SOURCE_REMOVE;
  }, nullptr);
}

}  // namespace
}  // namespace mavo::desktop

int main(int argc, char** argv) {
  using namespace mavo;
  using namespace mavo::desktop;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR CONTROL_PLANE_PORT\n", argv[0]);
    return 2;
  }
  gtk_init(nullptr, nullptr);
  auto* driver = new Driver;
  gDriver = driver;
  driver->out = argv[1];

  AppOptions options;
  // A control plane that never becomes ready keeps the bring-up busy for the whole readiness limit.
  options.launcher.port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  options.launcher.programPath = []() -> mavo::Result<std::string> { return std::string("/bin/true"); };
  options.launcher.readyTimeout = std::chrono::milliseconds(8000);
  options.windowStateFile = mavo::joinPath(driver->out, "window-state.json");
  // The state a previous run left: the window must come back at that size.
  (void)mavo::writeFileAtomic(*options.windowStateFile, R"({"width":1300,"height":820})", 0600);
  driver->app = new AppWindow(std::move(options));
  g_signal_connect(driver->app->view(), "load-changed", G_CALLBACK(onLoadChanged), nullptr);
  g_timeout_add(20, [](gpointer) -> gboolean {
    auto now = Clock::now();
    if (now - gDriver->lastTick > std::chrono::milliseconds(300))
      std::fprintf(stderr, "window driver: main loop gap of %lld ms\n", static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now - gDriver->lastTick).count()));
    if (gDriver->app->startupRunning())
      gDriver->longestStall = std::max(gDriver->longestStall,
          std::chrono::duration_cast<std::chrono::milliseconds>(now - gDriver->lastTick));
    gDriver->lastTick = now;
    return G_SOURCE_CONTINUE;
  }, nullptr);
  g_timeout_add_seconds(90, [](gpointer) -> gboolean {
    gDriver->check(false, "the scenario did not finish in time");
    gDriver->finish();
  }, nullptr);
  gtk_main();
  // Closing saved the window's geometry.
  std::string state = joinPath(driver->out, "window-state.json");
  auto saved = readFile(state);
  auto savedState = parseWindowState(saved ? *saved : "");
  driver->check(savedState.width == 1300 && savedState.x == 40 && savedState.y == 30,
                "closing the window saves its geometry");
  if (saved) driver->report["windowState"] = jsonf::parse(*saved).value_or(Json());
  driver->finish();
}
