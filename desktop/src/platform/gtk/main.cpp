// mavo-desktop on Linux: one GTK window with a WebKitGTK view showing the embedded interface, the command
// bridge injected into it, and the hooks around the control plane.
#include <cairo.h>
#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "assets.hpp"
#include "bridge_script.hpp"
#include "build_config.hpp"
#include "commands.hpp"
#include "identity.hpp"
#include "mavo/common/crypto.hpp"
#include "mavo/common/fs.hpp"
#include "mavo/common/ids.hpp"
#include "mavo/common/process.hpp"
#include "oauth.hpp"

namespace mavo::desktop {
namespace {

constexpr const char* kScheme = "mavo";
constexpr const char* kOrigin = "mavo://app";
constexpr const char* kDevOrigin = "http://127.0.0.1:5173";

const char* pageOrigin() { return MAVO_DESKTOP_DEV_SERVER ? kDevOrigin : kOrigin; }

bool isOwnPage(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri), origin(pageOrigin());
  return u.starts_with(origin) && (u.size() == origin.size() || u[origin.size()] == '/');
}

// Runs fn on the GTK main thread.
void onMainThread(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
        (*f)();
        return G_SOURCE_REMOVE;
      },
      boxed);
}

class GtkHost final : public DesktopHost {
 public:
  WebKitWebView* view = nullptr;  // touched on the main thread only
  std::string nonce;

  void emit(std::string_view event, const Json& payload) override {
    std::string ev(event), data = payload.dump();
    onMainThread([this, ev, data] {
      if (!view) return;
      // Handed over as function arguments, never spliced into script text.
      GVariantDict args;
      g_variant_dict_init(&args, nullptr);
      g_variant_dict_insert(&args, "n", "s", nonce.c_str());
      g_variant_dict_insert(&args, "event", "s", ev.c_str());
      g_variant_dict_insert(&args, "payload", "s", data.c_str());
      webkit_web_view_call_async_javascript_function(
          view, "window.__mavoDesktopDeliver && window.__mavoDesktopDeliver(n, event, payload)", -1,
          g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

  Result<> openUrl(const std::string& url) override {
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
    GError* err = nullptr;
    auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    if (!g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, nullptr, &err)) {
      std::string text = err->message;
      g_error_free(err);
      return fail(text);
    }
    return {};
  }

  void exitProcess(int status) override {
    std::fflush(nullptr);
    std::_Exit(status);
  }
};

struct App {
  GtkHost host;
  std::unique_ptr<DesktopContext> ctx;  // never destroyed: worker threads may outlive the window
  GtkWidget* window = nullptr;
  std::string smokeReportDir;  // set only in the smoke test
};

App* gApp = nullptr;

void serveScheme(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = serveAsset(path ? path : "/");
  if (!asset) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  gsize size = asset->body.size();
  GBytes* bytes = g_bytes_new(asset->body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  CspSources csp{build::apiHost,          build::signInOrigin,     build::identityOrigin, build::siteOrigin,
                 build::paymentApiOrigin, build::paymentScriptOrigin, build::paymentHooksOrigin,
                 build::paymentDomain,    build::analyticsDomain,  build::fontsCssOrigin, build::fontsOrigin,
                 build::localControlPlane};
  soup_message_headers_append(headers, "Content-Security-Policy", contentSecurityPolicy(csp).c_str());
  soup_message_headers_append(headers, "Content-Type", asset->mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void replyTo(WebKitScriptMessageReply* reply, JSCContext* jsc, const Result<Json>& answer) {
  Json wrapped = answer ? Json{{"ok", true}, {"value", *answer}} : Json{{"ok", false}, {"error", answer.error().text}};
  JSCValue* value = jsc_value_new_from_json(jsc, wrapped.dump().c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// Plug-in operations of the platform (notifications, file dialog, exit and restart), called through the
// same bridge as the commands. Answers nullopt for names that are not platform operations.
std::optional<Result<Json>> platformCommand(const std::string& name, const Json& args) {
  auto text = [&](const char* key) {
    return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : std::string();
  };
  if (name == "notification_permission_granted") return Result<Json>(Json(true));
  if (name == "notification_request_permission") return Result<Json>(Json("granted"));
  if (name == "notification_show") {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    GVariant* reply = nullptr;
    if (bus) {
      reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
          "Notify",
          g_variant_new("(susssasa{sv}i)", std::string(kProductName).c_str(), 0u, "", text("title").c_str(),
                        text("body").c_str(), nullptr, nullptr, -1),
          nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
      g_object_unref(bus);
    }
    if (!reply) {
      std::string why = err ? err->message : "notifications are unavailable";
      if (err) g_error_free(err);
      return Result<Json>(fail(why));
    }
    g_variant_unref(reply);
    return Result<Json>(Json(nullptr));
  }
  if (name == "dialog_open") {
    std::string title = text("title");
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.empty() ? "Open" : title.c_str(), GTK_WINDOW(gApp->window),
                                                    GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
                                                    "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_show_hidden(GTK_FILE_CHOOSER(dialog), TRUE);  // SSH keys live in ~/.ssh
    if (std::string dir = text("directory"); !dir.empty())
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), dir.c_str());
    Json answer = nullptr;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        answer = file;
        g_free(file);
      }
    }
    gtk_widget_destroy(dialog);
    return Result<Json>(answer);
  }
  if (name == "process_exit") {
    int code = args.is_object() && args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>() : 0;
    stopControlPlane(gApp->ctx->launcher, gApp->ctx->runtime);
    gApp->host.exitProcess(code);
  }
  if (name == "process_restart") {
    stopControlPlane(gApp->ctx->launcher, gApp->ctx->runtime);
    auto exe = executablePath();
    if (!exe) return Result<Json>(std::unexpected(exe.error()));
    std::fflush(nullptr);
    char* argv[] = {exe->data(), nullptr};
    ::execv(exe->c_str(), argv);
    return Result<Json>(fail("restart failed: " + errnoText(errno)));
  }
  return std::nullopt;
}

gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  JSCContext* jsc = jsc_value_get_context(message);
  Json msg;
  if (gchar* text = jsc_value_to_json(message, 0)) {
    msg = Json::parse(text, nullptr, false);
    g_free(text);
  }
  // Only the main window's own embedded page, holding this run's nonce, may call commands.
  bool trusted = gApp->host.view && isOwnPage(webkit_web_view_get_uri(gApp->host.view)) && msg.is_object() &&
                 msg.value("nonce", "") == gApp->host.nonce && msg.contains("name") && msg["name"].is_string();
  if (!trusted) {
    replyTo(reply, jsc, fail("commands are only available to the application's own pages"));
    return TRUE;
  }
  webkit_script_message_reply_ref(reply);
  g_object_ref(jsc);
  Json args = msg.contains("args") ? msg["args"] : Json(nullptr);
  if (auto answer = platformCommand(msg["name"].get<std::string>(), args)) {
    replyTo(reply, jsc, *answer);
    webkit_script_message_reply_unref(reply);
    g_object_unref(jsc);
    return TRUE;
  }
  invokeCommand(*gApp->ctx, msg["name"].get<std::string>(), args, [reply, jsc](Result<Json> answer) {
    onMainThread([reply, jsc, answer = std::move(answer)] {
      replyTo(reply, jsc, answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(jsc);
    });
  });
  return TRUE;
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Links meant for a new window go to the user's browser when they are allowed there.
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    if (uri && isExternalUrlAllowed(uri)) (void)gApp->host.openUrl(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* resp = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // The main window never leaves the embedded interface; frames are governed by the page's policy.
    if (webkit_response_policy_decision_is_main_frame_main_resource(resp)) {
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(resp));
      if (!isOwnPage(uri)) {
        std::fprintf(stderr, "mavo desktop: refused to navigate the window to %s\n", uri ? uri : "(none)");
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
  }
  return FALSE;
}

// The smoke test drives the page through the bridge like the interface does, then saves a screenshot.
constexpr const char* kSmokePhase1 = R"JS(
  const root = document.getElementById("root");
  for (let i = 0; i < 100 && root && root.childElementCount === 0; i++) await new Promise((r) => setTimeout(r, 50));
  const out = { hasBridge: typeof window.mavoDesktop === "object", title: document.title };
  try { eval("1"); out.cspBlocksEval = false; } catch (e) { out.cspBlocksEval = true; }
  out.rootChildren = document.getElementById("root") ? document.getElementById("root").childElementCount : -1;
  out.secretExists = await window.mavoDesktop.invoke("secret_exists", { reference: "desktop-setup-consent" });
  out.stored = await window.mavoDesktop.invoke("store_secret", { reference: "smoke", value: " v\n" });
  out.storedExists = await window.mavoDesktop.invoke("secret_exists", { reference: "smoke" });
  try { await window.mavoDesktop.invoke("no_such_command", {}); out.unknown = "resolved"; } catch (e) { out.unknown = e; }
  try { await window.mavoDesktop.invoke("secret_exists", {}); out.badArgs = "resolved"; } catch (e) { out.badArgs = e; }
  try { await window.mavoDesktop.invoke("open_external", { url: "file:///etc/passwd" }); } catch (e) { out.refusedUrl = e; }
  window.__smokeCallback = new Promise((resolve) => window.mavoDesktop.listen("oauth-callback", resolve));
  out.port = await window.mavoDesktop.invoke("start_oauth_listener");
  return JSON.stringify(out);
)JS";
constexpr const char* kSmokePhase2 = "return JSON.stringify(await window.__smokeCallback);";

[[noreturn]] void smokeFail(const std::string& why) {
  std::fprintf(stderr, "mavo desktop smoke: %s\n", why.c_str());
  std::fflush(nullptr);
  std::_Exit(1);
}

std::string jsResultText(GObject* source, GAsyncResult* res) {
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
  if (!v) {
    std::string why = err ? err->message : "script failed";
    if (err) g_error_free(err);
    smokeFail(why);
  }
  gchar* s = jsc_value_to_string(v);
  std::string out = s ? s : "";
  g_free(s);
  g_object_unref(v);
  return out;
}

void smokeFinish(const std::string& phase1, const std::string& phase2) {
  webkit_web_view_get_snapshot(
      gApp->host.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::string> report(static_cast<std::string*>(data));
        GError* err = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (!surface) smokeFail(err ? err->message : "no snapshot");
        std::string png = joinPath(gApp->smokeReportDir, "screenshot.png");
        cairo_surface_write_to_png(surface, png.c_str());
        cairo_surface_destroy(surface);
        if (auto w = writeFileAtomic(joinPath(gApp->smokeReportDir, "report.json"), *report, 0644); !w)
          smokeFail(w.error().text);
        std::fflush(nullptr);
        std::_Exit(0);
      },
      new std::string("{\"phase1\":" + phase1 + ",\"callback\":" + phase2 + "}\n"));
}

void smokeRun() {
  webkit_web_view_call_async_javascript_function(
      gApp->host.view, kSmokePhase1, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer) {
        std::string phase1 = jsResultText(src, res);
        Json parsed = Json::parse(phase1, nullptr, false);
        if (!parsed.is_object() || !parsed.contains("port")) smokeFail("unexpected answer: " + phase1);
        auto port = parsed["port"].get<int>();
        // Play the browser that follows the sign-in redirect.
        std::thread([port] {
          std::string cmd = fmt::format("GET /?code=smoke-code&state=s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
          int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(static_cast<std::uint16_t>(port));
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            (void)::send(fd, cmd.data(), cmd.size(), MSG_NOSIGNAL);
            char buf[1024];
            while (::recv(fd, buf, sizeof buf, 0) > 0) {
            }
          }
          ::close(fd);
        }).detach();
        webkit_web_view_call_async_javascript_function(
            WEBKIT_WEB_VIEW(src), kSmokePhase2, -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* src2, GAsyncResult* res2, gpointer data) {
              std::unique_ptr<std::string> first(static_cast<std::string*>(data));
              smokeFinish(*first, jsResultText(src2, res2));
            },
            new std::string(phase1));
      },
      nullptr);
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || gApp->smokeReportDir.empty()) return;
  if (!isOwnPage(webkit_web_view_get_uri(view))) return;
  static bool started = false;
  if (std::exchange(started, true)) return;
  smokeRun();
}

void onDestroy(GtkWidget*, gpointer) {
  gApp->window = nullptr;
  gApp->host.view = nullptr;
  stopControlPlane(gApp->ctx->launcher, gApp->ctx->runtime);
  gtk_main_quit();
}

std::string dataSubdir(Result<std::string> base, const char* leaf) {
  return base ? joinPath(*base, leaf) : std::string();
}

// The smoke test runs only with the secret store's test hook switched on and a report directory given.
std::string smokeReportDir() {
  auto dir = envValue("MAVO_DESKTOP_SMOKE_REPORT");
  if (!dir || dir->empty() || envValue("MAVO_DESKTOP_SMOKE_TEST") != "1") return {};
  if (SecretStore::serviceName().rfind("mavo.test.", 0) != 0) return {};
  return *dir;
}

}  // namespace
}  // namespace mavo::desktop

int main() {
  using namespace mavo::desktop;
  std::signal(SIGPIPE, SIG_IGN);  // a child that closes its input early (ssh) must not end the program
  gtk_init(nullptr, nullptr);
  g_set_prgname(std::string(kBundleIdentifier).c_str());
  g_set_application_name(std::string(kProductName).c_str());

  auto* app = new App;  // lives until the process exits
  gApp = app;
  app->smokeReportDir = smokeReportDir();
  app->host.nonce = mavo::newId() + mavo::newId();
  app->ctx = std::make_unique<DesktopContext>(app->host, SecretStore(newSecretServiceKeychain()), LauncherConfig());

  // Web storage and caches stay inside this application's own directories.
  std::string dataDir = dataSubdir(AppDirs::data(), "webview"), cacheDir = dataSubdir(AppDirs::cache(), "webview");
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", dataDir.empty() ? nullptr : dataDir.c_str(), "base-cache-directory",
      cacheDir.empty() ? nullptr : cacheDir.c_str(), nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
  webkit_web_context_register_uri_scheme(web, kScheme, serveScheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string script = kBridgeScript;
  script.replace(script.find("__NONCE__"), 9, app->host.nonce);
  std::string allow = std::string(pageOrigin()) + "/*";
  const gchar* allowList[] = {allow.c_str(), nullptr};
  WebKitUserScript* user = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
  webkit_user_content_manager_add_script(content, user);
  webkit_user_script_unref(user);
  g_signal_connect(content, "script-message-with-reply-received::mavoDesktop", G_CALLBACK(onScriptMessage), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "mavoDesktop", nullptr);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                            content, nullptr));
  app->host.view = view;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, MAVO_DESKTOP_DEV_SERVER);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);

  app->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(app->window, "main");
  gtk_window_set_title(GTK_WINDOW(app->window), std::string(kProductName).c_str());
  gtk_window_set_default_size(GTK_WINDOW(app->window), 1440, 900);
  GdkGeometry hints{};
  hints.min_width = 960;
  hints.min_height = 640;
  gtk_window_set_geometry_hints(GTK_WINDOW(app->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(app->window), GTK_WIDGET(view));
  g_signal_connect(app->window, "destroy", G_CALLBACK(onDestroy), nullptr);

  // Ending the program by a signal closes the window like the user would, so the control plane it
  // started does not outlive it.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(sig, [](gpointer) -> gboolean {
      if (gApp->window) gtk_widget_destroy(std::exchange(gApp->window, nullptr));
      return G_SOURCE_REMOVE;
    }, nullptr);

  std::string start = std::string(pageOrigin()) + "/index.html";
  webkit_web_view_load_uri(view, start.c_str());
  gtk_widget_show_all(app->window);

  if (!app->smokeReportDir.empty())
    g_timeout_add_seconds(60, [](gpointer) -> gboolean { smokeFail("the interface did not load in time"); }, nullptr);
  runStartupStep(*app->ctx);
  gtk_main();
  std::fflush(nullptr);
  std::_Exit(0);
}
