// What travels over the page bridge, both ways: decoding a call from the page (anything the page sends is
// outside input) and encoding the answer so that no byte sequence can make serialisation fail.
#pragma once

#include <string>
#include <string_view>

#include "commands.hpp"

namespace mavo::desktop {

struct BridgeCall {
  std::string name;
  Json args;  // null or whatever the page sent; the command table checks it
};

// The call in a message's JSON text, or the refusal to answer. Only a message carrying this run's nonce
// as a string and a string name is a call.
Result<BridgeCall> parseBridgeCall(std::string_view messageJson, std::string_view nonce);

inline constexpr std::string_view kBridgeRefused = "commands are only available to the application's own pages";

// {"ok":true,"value":...} or {"error":"...","ok":false} as JSON text (keys sorted); invalid UTF-8 becomes U+FFFD.
std::string bridgeAnswer(const Result<Json>& answer);

// An event's payload as JSON text, with the same replacement.
std::string eventPayload(const Json& payload);

}  // namespace mavo::desktop
