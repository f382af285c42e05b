// The page-to-program channel of the main window: the injected script, the message handler and its replies.
#pragma once

#include <webkit2/webkit2.h>

#include "commands.hpp"
#include "gtk_host.hpp"

namespace mavo::desktop {

// Whom the bridge serves; lives as long as the program.
struct BridgeEndpoint {
  GtkHost* host;
  DesktopContext* ctx;
};

// Injects the bridge into the window's own pages and answers their calls through the command table.
void connectBridge(WebKitUserContentManager* content, BridgeEndpoint* endpoint);

}  // namespace mavo::desktop
