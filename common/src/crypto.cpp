// SHA-256, hex and Base64 through OpenSSL.
#include "mavo/common/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace mavo {

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

std::string hexEncode(const std::uint8_t* data, std::size_t len) {
  static constexpr char digits[] = "0123456789abcdef";
  // Each byte becomes two digits, high nibble first: 0xa5 becomes "a5".
  std::string out(len * 2, '0');
  for (std::size_t i = 0; i < len; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0x0f];
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  auto d = sha256(data);
  return hexEncode(d.data(), d.size());
}

std::string base64Encode(std::string_view data) {
  // The extra byte is room for the NUL that EVP_EncodeBlock writes after the output; resize then
  // removes it. Five input bytes need 8 characters plus 1.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  // Only lengths that are a multiple of four are accepted, and empty input decodes to an empty
  // string.
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    // '=' is allowed only in the last two positions, and in the second-to-last only when the last
    // is also '='.
    if (c == '=') ok = i >= text.size() - 2 && (i == text.size() - 1 || text[text.size() - 1] == '=');
    if (!ok) return std::nullopt;
  }
  std::string out(3 * text.size() / 4 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes.
  if (text.back() == '=') --len;
  // A final block ending in "==" decodes to 3 bytes minus 2, leaving 1; a block ending in a single
  // '=' leaves 2.
  if (text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // A length mismatch returns at once, so only the length can be told apart. CRYPTO_memcmp takes
  // the same time for any contents of equal length.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace mavo
