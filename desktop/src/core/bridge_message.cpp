/*
 * Decodes calls sent by the page and encodes answers and event payloads as JSON text. Malformed
 * messages become the fixed refusal, and encoding failures become fixed fallback texts instead of
 * exceptions.
 */
#include "bridge_message.hpp"

#include "mavo/common/json_field.hpp"

namespace mavo::desktop {

Result<BridgeCall> parseBridgeCall(std::string_view messageJson, std::string_view nonce) {
  auto msg = jsonf::parseObject(messageJson);
  if (!msg) return fail(std::string(kBridgeRefused));
  auto given = jsonf::optString(*msg, "nonce");
  // An empty expected nonce refuses every message, so a run without a nonce accepts no calls.
  if (!given || !*given || **given != nonce || nonce.empty()) return fail(std::string(kBridgeRefused));
  auto name = jsonf::optString(*msg, "name");
  if (!name || !*name) return fail(std::string(kBridgeRefused));
  BridgeCall call{**name, nullptr};
  // Missing args stay null. Whatever is present is passed on unchecked here.
  if (auto it = msg->find("args"); it != msg->end()) call.args = std::move(*it);
  return call;
}

std::string bridgeAnswer(const Result<Json>& answer) {
  try {
    Json wrapped = answer ? Json{{"ok", true}, {"value", *answer}} : Json{{"ok", false}, {"error", answer.error().text}};
    return jsonf::dump(wrapped);
  } catch (const std::exception& e) {
    // Only allocation can fail here; the page still hears that the call failed.
    return R"({"ok":false,"error":"the answer could not be encoded"})";
  }
}

std::string eventPayload(const Json& payload) {
  try {
    return jsonf::dump(payload);
  } catch (const std::exception&) {
    // If the payload cannot be encoded, the page receives a JSON null.
    return "null";
  }
}

}  // namespace mavo::desktop
