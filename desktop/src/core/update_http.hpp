// HTTP fetches of the updater (libcurl): the manifest as text, the package into a file with progress.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "mavo/common/error.hpp"
#include "updater.hpp"

namespace mavo::desktop {

// Both speak https only, redirects included: an http address, or a redirect to one, is refused. caFile names
// the trust anchors for the server's certificate (PEM); empty means the system's.

// The body of a successful (2xx) answer, within the time limit and at most maxBytes long.
Result<std::string> fetchText(const std::string& url, std::chrono::milliseconds timeout, std::size_t maxBytes,
                              const std::string& caFile = {});

// Writes the body to path, handing each chunk to onData as it arrives; gives up when no byte arrives for 30 s
// or the body passes maxBytes.
Result<> fetchToFile(const std::string& url, const std::string& path, const DownloadEvents& events,
                     std::uint64_t maxBytes, const std::function<void(std::string_view)>& onData = {},
                     const std::string& caFile = {});

}  // namespace mavo::desktop
