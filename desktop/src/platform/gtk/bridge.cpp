#include "bridge.hpp"

#include <string>

#include "bridge_message.hpp"
#include "bridge_script.hpp"
#include "main_thread.hpp"
#include "navigation.hpp"
#include "platform_texts.hpp"

namespace mavo::desktop {
namespace {

// One pending answer to the page; touched on the main thread only, answered exactly once.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* jsc) : reply_(reply), jsc_(jsc) {
    webkit_script_message_reply_ref(reply_);
    g_object_ref(jsc_);
  }
  ~PendingReply() {
    if (reply_) send(bridgeAnswer(fail("the call was dropped")));
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void send(const std::string& json) {
    if (!reply_) return;
    JSCValue* value = jsc_value_new_from_json(jsc_, json.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    if (value) g_object_unref(value);
    webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
    g_object_unref(jsc_);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* jsc_;
};

gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* endpoint = static_cast<BridgeEndpoint*>(data);
  // Shared so the worker's answer and this frame can both hold it; it is only ever used and released on the
  // main thread, because the answer travels there before it is sent.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  guarded("bridge message", [&] {
    std::string text;
    if (gchar* json = jsc_value_to_json(message, 0)) {
      text = json;
      g_free(json);
    }
    // Only the main window's own page, holding this run's nonce, may call commands.
    GtkHost& host = *endpoint->host;
    bool own = host.view && isOwnPage(webkit_web_view_get_uri(host.view));
    auto call = own ? parseBridgeCall(text, host.nonce()) : Result<BridgeCall>(fail(std::string(kBridgeRefused)));
    if (!call) {
      pending->send(bridgeAnswer(std::unexpected(call.error())));
      return;
    }
    invokeCommand(*endpoint->ctx, call->name, call->args, [pending](Result<Json> answer) {
      std::string json = bridgeAnswer(answer);
      onMainThread([pending, json] { pending->send(json); });
    });
  });
  // A failure above that left the call unanswered still answers it, from the destructor.
  return TRUE;
}

std::string bridgeScript(const std::string& nonce) {
  std::string script = kBridgeScript;
  auto put = [&](std::string_view marker, std::string_view value) {
    auto at = script.find(marker);
    if (at != std::string::npos) script.replace(at, marker.size(), value);
  };
  put("__NONCE__", nonce);  // hex only: safe inside the script's string literal
  put("__COMPUTER__", kComputerText);
  put("__KEYRING__", kKeyringText);
  return script;
}

}  // namespace

void connectBridge(WebKitUserContentManager* content, BridgeEndpoint* endpoint) {
  std::string script = bridgeScript(endpoint->host->nonce());
  std::string allow = std::string(pageOrigin()) + "/*";
  const gchar* allowList[] = {allow.c_str(), nullptr};
  WebKitUserScript* user = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
  webkit_user_content_manager_add_script(content, user);
  webkit_user_script_unref(user);
  g_signal_connect(content, "script-message-with-reply-received::mavoDesktop", G_CALLBACK(onScriptMessage), endpoint);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "mavoDesktop", nullptr);
}

}  // namespace mavo::desktop
