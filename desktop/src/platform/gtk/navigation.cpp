/*
 * Decides where the web view may go by answering WebKit's decide-policy signal. New-window
 * requests are always ignored in the view, and are passed to the host's browser opener only when
 * isExternalUrlAllowed accepts them. A main-frame main resource whose URI is outside pageOrigin is
 * refused. The host is passed as user data by address, so it must outlive the view.
 */
#include "navigation.hpp"

#include <cstdio>
#include <string_view>

#include "build_config.hpp"
#include "commands.hpp"
#include "main_thread.hpp"
#include "oauth.hpp"

namespace mavo::desktop {
namespace {

constexpr const char* kOrigin = "mavo://app";
constexpr const char* kDevOrigin = "http://127.0.0.1:5173";

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* host = static_cast<DesktopHost*>(data);
  gboolean handled = FALSE;
  guarded("navigation policy", [&] {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
      // The open result is discarded, and allowed or not, the request is ignored below so the view
      // never opens a second window.
      if (uri && isExternalUrlAllowed(uri)) (void)host->openUrl(uri);
      webkit_policy_decision_ignore(decision);
      handled = TRUE;
      return;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* resp = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // The main window never leaves the embedded interface; frames are governed by the page's policy.
      if (webkit_response_policy_decision_is_main_frame_main_resource(resp)) {
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(resp));
        if (!isOwnPage(uri)) {
          std::fprintf(stderr, "mavo desktop: refused to navigate the window to %s\n", uri ? uri : "(none)");
          webkit_policy_decision_ignore(decision);
          handled = TRUE;
        }
      }
    }
  });
  // FALSE lets WebKit apply its default for every case not refused above.
  return handled;
}

}  // namespace

const char* pageOrigin() { return MAVO_DESKTOP_DEV_SERVER ? kDevOrigin : kOrigin; }

bool isOwnPage(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri), origin(pageOrigin());
  return u.starts_with(origin) && (u.size() == origin.size() || u[origin.size()] == '/');
}

void connectNavigationPolicy(WebKitWebView* view, DesktopHost& host) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), &host);
}

}  // namespace mavo::desktop
