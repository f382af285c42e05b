// A stand-in agent for supervisor tests: prints exact pieces with pauses, or a long verifiable stream.
//   test_agent pieces DELAY_MS PIECE...   write each piece in one write, pausing DELAY_MS between them
//   test_agent stream BYTES END           write BYTES of pattern() and then END
//   test_agent slowread BYTES DELAY_MS    with the terminal raw, read BYTES in reads of at most 4 KiB with
//                                         DELAY_MS between them, then print "read N"
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <termios.h>
#include <unistd.h>

#include "test_pattern.hpp"

static void put(const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(1, s.data() + off, s.size() - off);
    if (n <= 0) std::exit(2);
    off += static_cast<std::size_t>(n);
  }
}

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "pieces") == 0) {
    auto delay = std::chrono::milliseconds(std::atoi(argv[2]));
    for (int i = 3; i < argc; ++i) {
      if (i > 3) std::this_thread::sleep_for(delay);
      put(argv[i]);
    }
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "stream") == 0) {
    std::size_t total = std::strtoull(argv[2], nullptr, 10);
    const std::size_t chunk = 64 * 1024;
    for (std::size_t off = 0; off < total; off += chunk) put(mavo::testing::pattern(off, std::min(chunk, total - off)));
    put(argv[3]);
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "slowread") == 0) {
    std::size_t total = std::strtoull(argv[2], nullptr, 10);
    auto delay = std::chrono::milliseconds(std::atoi(argv[3]));
    termios t{};
    ::tcgetattr(0, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(0, TCSANOW, &t);
    put("ready\n");
    std::size_t got = 0;
    char buf[4096];
    while (got < total) {
      ssize_t n = ::read(0, buf, std::min(sizeof buf, total - got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      std::this_thread::sleep_for(delay);
    }
    put("read " + std::to_string(got) + "\r\n");
    return 0;
  }
  return 64;
}
