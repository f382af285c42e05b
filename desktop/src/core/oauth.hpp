// The one-shot loopback listener that receives a sign-in redirect from the user's browser, and the
// allow-list for links handed to that browser.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mavo/common/error.hpp"

namespace mavo::desktop {

struct OauthCallback {
  std::optional<std::string> code;
  std::optional<std::string> error;
};

// The page every accepted request receives, whatever it carried.
extern const std::string_view kOauthAnswerPage;

// The decoded value of a query parameter of an HTTP request line; nullopt when absent.
std::optional<std::string> query_parameter(std::string_view requestLine, std::string_view name);

// Extracts code and error from the first line of a request.
OauthCallback callbackFromRequest(std::string_view request);

struct OauthListenerOptions {
  std::chrono::milliseconds deadline{std::chrono::seconds(300)};
};

// Binds 127.0.0.1 on a free port and serves exactly one request on a thread of its own, then calls emit
// once (also on timeout or accept failure). Answers the bound port.
Result<std::uint16_t> startOauthListener(std::function<void(const OauthCallback&)> emit,
                                         OauthListenerOptions options = {});

// "https://..." or exactly "http://127.0.0.1:<1-65535>/".
bool isExternalUrlAllowed(std::string_view url);
inline constexpr std::string_view kExternalUrlRefused = "only https and forwarded-port URLs can be opened externally";

}  // namespace mavo::desktop
