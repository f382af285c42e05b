// Where the control connection goes: the runner socket URL and the proxy the environment names for it.
#pragma once

#include <optional>
#include <string>

#include "mavo/common/error.hpp"

namespace mavo::daemon {

// http -> ws, https -> wss; the path gains /v1/ws/runner after its trailing "/" are removed; the fragment is
// dropped and the query kept.
Result<std::string> runnerWebSocketURL(const std::string& controlUrl);

// The pieces of a ws:// or wss:// URL a dialer needs.
struct SocketTarget {
  bool tls = false;
  std::string host;    // without brackets
  std::string port;    // explicit or the scheme's default
  std::string target;  // path and query, "/" at least
  std::string hostHeader;
};
Result<SocketTarget> parseSocketURL(const std::string& url);
// The same pieces of an http:// or https:// URL (tls for https).
Result<SocketTarget> parseHttpURL(const std::string& url);

// An HTTP proxy to tunnel through with CONNECT.
struct ProxyTarget {
  std::string host;
  std::string port;
  std::string authorization;  // "Basic ..." when the proxy URL carries a user, else empty
};

// The proxy for the target from https_proxy/HTTPS_PROXY (wss) or http_proxy/HTTP_PROXY (ws), unless
// no_proxy/NO_PROXY covers the host. `getenv` is replaceable for tests.
Result<std::optional<ProxyTarget>> proxyFor(const SocketTarget& target,
                                            const char* (*getenv)(const char*) = nullptr);

}  // namespace mavo::daemon
