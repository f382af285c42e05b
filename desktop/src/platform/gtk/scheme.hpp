// The mavo:// scheme that serves the embedded interface, with the content security policy on every answer.
#pragma once

#include <webkit2/webkit2.h>

namespace mavo::desktop {

inline constexpr const char* kScheme = "mavo";

// Registers the scheme on web as secure and CORS-enabled.
void registerAppScheme(WebKitWebContext* web);

}  // namespace mavo::desktop
