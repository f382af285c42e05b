// Where the main window may go: only the embedded interface; links meant for a new window go to the browser.
#pragma once

#include <webkit2/webkit2.h>

namespace mavo::desktop {

class DesktopHost;

// "mavo://app", or the development server in development builds.
const char* pageOrigin();
bool isOwnPage(const char* uri);

// Connects the window's navigation policy to view; links for the browser are handed to host.
void connectNavigationPolicy(WebKitWebView* view, DesktopHost& host);

}  // namespace mavo::desktop
