// Identifiers from getrandom(2).
#include "mavo/common/ids.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/random.h>

#include "mavo/common/crypto.hpp"

namespace mavo {

// getrandom may fill fewer bytes than asked, so the loop runs until len reaches zero. Any failure
// other than EINTR aborts the process rather than returning without random bytes.
void secureRandom(void* buf, std::size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("fatal: secure random source failed\n", stderr);
      std::abort();
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

// Draws 16 random bytes and hex-encodes them into 32 characters, which the test checks.
std::string newId() {
  std::uint8_t bytes[16];
  secureRandom(bytes, sizeof bytes);
  return hexEncode(bytes, sizeof bytes);
}

std::string newUuid() {
  std::uint8_t b[16];
  secureRandom(b, sizeof b);
  // Sets the version nibble to 4 and the top variant bits to 10, the layout of a random UUID. The
  // hex is then split into groups of 8-4-4-4-12.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex = hexEncode(b, sizeof b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace mavo
