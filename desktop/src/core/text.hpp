// UTF-8 checks and lossy conversion, for bytes that arrive from children, sockets and paths.
#pragma once

#include <string>
#include <string_view>

namespace mavo::desktop {

bool isValidUtf8(std::string_view bytes);

// Every invalid sequence becomes U+FFFD, as a lossy conversion does.
std::string replaceInvalidUtf8(std::string_view bytes);

// Trims ASCII white space (space, tab, line feed, carriage return, vertical tab, form feed) at both ends.
std::string_view trimSpace(std::string_view s);

}  // namespace mavo::desktop
