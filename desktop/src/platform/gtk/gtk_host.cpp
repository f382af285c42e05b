/*
 * Implements the core's DesktopHost for GTK. Events are moved onto the main thread and handed to
 * the page as JavaScript function arguments. Links open through xdg-open, notifications go over
 * the session bus, and file picking runs a modal GTK dialog. Exit and restart flush stdio before
 * leaving or replacing the process.
 */
#include "gtk_host.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "bridge_message.hpp"
#include "identity.hpp"
#include "main_thread.hpp"
#include "mavo/common/process.hpp"

namespace mavo::desktop {

void GtkHost::emit(std::string_view event, const Json& payload) {
  std::string ev(event), data = eventPayload(payload);
  // The event and payload are copied into the closure because it runs later on the main thread;
  // with no view left, the event is dropped.
  onMainThread([this, ev, data] {
    if (!view) return;
    // Handed over as function arguments, never spliced into script text.
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "n", "s", nonce_.c_str());
    g_variant_dict_insert(&args, "event", "s", ev.c_str());
    g_variant_dict_insert(&args, "payload", "s", data.c_str());
    webkit_web_view_call_async_javascript_function(
        view, "window.__mavoDesktopDeliver && window.__mavoDesktopDeliver(n, event, payload)", -1,
        g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

Result<> GtkHost::openUrl(const std::string& url) {
  // xdg-open is looked up on PATH and run without waiting, with its output discarded, so success
  // means only that it started.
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

void GtkHost::exitProcess(int status) {
  // Stdio is flushed by hand because _Exit runs no atexit handlers or static destructors, so it
  // would drop buffered output.
  std::fflush(nullptr);
  std::_Exit(status);
}

Result<> GtkHost::notify(const std::string& title, const std::string& body) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  GVariant* reply = nullptr;
  if (bus) {
    // The Notify arguments are: the product name, no notification to replace, the bundle
    // identifier as icon, title, body, no actions, no hints and the server's default expiry; the
    // call waits at most 2000 ms.
    reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susssasa{sv}i)", std::string(kProductName).c_str(), 0u, std::string(kBundleIdentifier).c_str(),
                      title.c_str(), body.c_str(), nullptr, nullptr, -1),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
    g_object_unref(bus);
  }
  if (!reply) {
    // err may come from either the bus connection or the call; without one, a generic reason is
    // given.
    std::string why = err ? err->message : "notifications are unavailable";
    if (err) g_error_free(err);
    return fail(why);
  }
  g_variant_unref(reply);
  return {};
}

Result<std::optional<std::string>> GtkHost::pickFile(const std::string& title, const std::string& directory) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.empty() ? "Open" : title.c_str(), window,
                                                  GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_show_hidden(GTK_FILE_CHOOSER(dialog), TRUE);  // SSH keys live in ~/.ssh
  if (!directory.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), directory.c_str());
  gchar* file = nullptr;
  // gtk_dialog_run blocks in a nested main loop, so this runs on the main thread; any response
  // other than Open yields no file.
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT)
    file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
  gtk_widget_destroy(dialog);
  if (!file) return std::optional<std::string>();
  // File names are bytes; the page only takes text. A name that is not text cannot be handed back
  // faithfully, and a mangled path would point at another file.
  gchar* text = g_filename_to_utf8(file, -1, nullptr, nullptr, nullptr);
  g_free(file);
  if (!text) return fail("the chosen file's name is not valid UTF-8; rename it and choose it again");
  std::string chosen = text;
  g_free(text);
  return std::optional<std::string>(chosen);
}

Result<> GtkHost::restart() {
  auto exe = executablePath();
  if (!exe) return std::unexpected(exe.error());
  std::fflush(nullptr);
  // execv replaces the process with the same executable and no arguments; it returns only on
  // failure, with errno set.
  char* argv[] = {exe->data(), nullptr};
  ::execv(exe->c_str(), argv);
  return fail("restart failed: " + errnoText(errno));
}

}  // namespace mavo::desktop
