// HTTP fetches of the updater (libcurl): the manifest as text, the package into a file with progress.
#pragma once

#include <chrono>
#include <string>

#include "mavo/common/error.hpp"
#include "updater.hpp"

namespace mavo::desktop {

// The body of a successful (2xx) answer, within the time limit and at most maxBytes long.
Result<std::string> fetchText(const std::string& url, std::chrono::milliseconds timeout, std::size_t maxBytes);

// Writes the body to path; gives up when no byte arrives for 30 s or the body passes maxBytes.
Result<> fetchToFile(const std::string& url, const std::string& path, const DownloadEvents& events,
                     std::uint64_t maxBytes);

}  // namespace mavo::desktop
