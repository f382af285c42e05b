// What the core asks of the Linux desktop: events to the page, the browser, notifications over D-Bus, the
// file-open dialog, exit and restart.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "commands.hpp"

namespace mavo::desktop {

class GtkHost final : public DesktopHost {
 public:
  explicit GtkHost(std::string nonce) : nonce_(std::move(nonce)) {}

  // Both touched on the main thread only; null once the window is gone.
  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;

  const std::string& nonce() const { return nonce_; }

  void emit(std::string_view event, const Json& payload) override;
  Result<> openUrl(const std::string& url) override;
  void exitProcess(int status) override;
  Result<> notify(const std::string& title, const std::string& body) override;
  Result<std::optional<std::string>> pickFile(const std::string& title, const std::string& directory) override;
  Result<> restart() override;

 private:
  const std::string nonce_;  // set once, read from any thread
};

}  // namespace mavo::desktop
