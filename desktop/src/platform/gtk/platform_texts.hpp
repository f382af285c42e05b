// How the interface should name this computer and its secret store on Linux; handed to the page through
// the bridge so its screens never guess the platform.
#pragma once

namespace mavo::desktop {

inline constexpr const char* kComputerText = "this computer";
inline constexpr const char* kKeyringText = "the system keyring";

}  // namespace mavo::desktop
