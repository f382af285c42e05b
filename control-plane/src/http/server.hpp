// The network side: one event loop serving HTTP/1.1 and WebSockets on one port.
#pragma once

#include <cstdint>
#include <string>

#include "app/app.hpp"
#include "mavo/common/error.hpp"

namespace mavo::cp {

// Listens on host:port, prints "listening on http://HOST:PORT" on standard output once bound, and serves
// until SIGTERM or SIGINT; then stops accepting at once, closes the sockets and returns.
Result<> runServer(App& app, const std::string& host, std::uint16_t port);

// After runServer: how many slow requests are still running on worker threads (they hold references into the
// App, so the caller must not destroy it while any run).
int slowWorkInFlight();

}  // namespace mavo::cp
