// A byte stream whose every stretch is recognisable by its offset, and that no redaction rule touches.
#pragma once

#include <cstdio>
#include <string>

namespace mavo::testing {

// Bytes [offset, offset+len) of the endless stream "00000000 00000016 00000032 ...".
inline std::string pattern(std::size_t offset, std::size_t len) {
  std::string out;
  out.reserve(len + 16);
  std::size_t rec = offset / 9;
  std::size_t skip = offset % 9;
  while (out.size() < len + skip) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08zu ", (rec++ * 9) % 100000000);
    out += buf;
  }
  return out.substr(skip, len);
}

}  // namespace mavo::testing
