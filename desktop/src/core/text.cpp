#include "text.hpp"

#include <cstdint>

namespace mavo::desktop {
namespace {

struct Lead {
  std::size_t len;  // 0: not a lead byte
  std::uint8_t lo, hi;  // range of the second byte
};

Lead lead(std::uint8_t c) {
  if (c < 0x80) return {1, 0, 0};
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// How many bytes at i form a well-formed prefix of a sequence; equals the lead's length when complete.
std::size_t wellFormedPrefix(std::string_view s, std::size_t i, const Lead& l) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  if (l.len <= 1) return l.len;
  std::size_t n = 1;
  if (i + 1 < s.size() && b(i + 1) >= l.lo && b(i + 1) <= l.hi) {
    n = 2;
    while (n < l.len && i + n < s.size() && b(i + n) >= 0x80 && b(i + n) <= 0xBF) ++n;
  }
  return n;
}

// Length of the valid sequence at i, or 0 when it is invalid.
std::size_t validSequence(std::string_view s, std::size_t i) {
  Lead l = lead(static_cast<std::uint8_t>(s[i]));
  if (l.len == 0) return 0;
  return wellFormedPrefix(s, i, l) == l.len ? l.len : 0;
}

// The bytes one U+FFFD stands for: the longest well-formed prefix, at least one byte.
std::size_t invalidRun(std::string_view s, std::size_t i) {
  Lead l = lead(static_cast<std::uint8_t>(s[i]));
  return l.len == 0 ? 1 : wellFormedPrefix(s, i, l);
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = validSequence(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string replaceInvalidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    if (std::size_t n = validSequence(bytes, i); n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += invalidRun(bytes, i);
    }
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace mavo::desktop
