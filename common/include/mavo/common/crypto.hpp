// Digests, encodings and comparisons backed by OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mavo {

std::array<std::uint8_t, 32> sha256(std::string_view data);
std::string sha256Hex(std::string_view data);
std::string hexEncode(const std::uint8_t* data, std::size_t len);

std::string base64Encode(std::string_view data);
// Standard alphabet with padding; nullopt when the text is not valid Base64.
std::optional<std::string> base64Decode(std::string_view text);

// Constant-time equality for secrets; lengths are not secret.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace mavo
