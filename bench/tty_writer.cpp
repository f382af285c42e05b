// Writes BYTES of terminal-like text (coloured log lines) to standard output in 64 KiB writes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
  // Exits with 64 unless exactly one argument is given. A non-numeric argument parses as 0, and
  // then nothing is written.
  if (argc != 2) return 64;
  std::size_t total = std::strtoull(argv[1], nullptr, 10);
  std::string block;
  for (int i = 0; block.size() < 64 * 1024; ++i) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "\x1b[32m%06d\x1b[0m compiling src/module_%03d.cpp -> build/obj/module_%03d.o (ok, 12 warnings)\n", i,
                  i % 997, i % 997);
    block += line;
  }
  // The loop builds at least 64 KiB of lines, and resize cuts the block to exactly 64 KiB, so the
  // last line is partial.
  block.resize(64 * 1024);
  for (std::size_t done = 0; done < total;) {
    std::size_t n = std::min(block.size(), total - done);
    ssize_t w = ::write(1, block.data(), n);
    // A short write moves on by the bytes actually written. An error or a zero-byte write exits
    // with 1.
    if (w <= 0) return 1;
    done += static_cast<std::size_t>(w);
  }
  return 0;
}
