// Redaction of a run's output must not depend on how the terminal cut it into reads, nor on the pauses between
// the reads. Text is built from fragments (names, separators, key prefixes, values, escape sequences, key lines)
// chosen by the input, then fed whole and in pieces arriving after pauses around the quiet time, with the quiet
// release run whenever its deadline passes. What must hold: a value the whole text's redaction removed never
// shows in the output of the pieces, not even in part.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "redact/stream.hpp"

namespace {

using mavo::redact::Stream;

// Not base64 (it has "_"), so only the token and assignment rules can take it.
const std::string kValue = "Qz7_Wv3_Xk9_Lp2_Mn5_";

const std::vector<std::string> kFragments = {
    "password", "api_key", "Secret", "ACCESS-TOKEN", "\"", "'", ": ", "=", " ", "\r\n", "\n", "\t", "Bearer ",
    "bearer\t", "sk-", "sk-ant-", "sk-proj-", "eyJ", "AKIA", ".", "-", ",", kValue, "abcdefghij", "QZ7WV3XK9LP2MN5R",
    "\x1b[01;31m", "\x1b[K", "\x1b[m", "\x1b[3;1H", "\x1b]0;title\x07", "\x1b", "-----BEGIN RSA PRIVATE KEY-----\n",
    "-----END RSA PRIVATE KEY-----", "MIIEowIBAAKCAQEA1b2c3d4e5f6g7h8i9j0kLmNoPqRsTuVwXyZ+/abcdEFGHijk=\n", "{\"",
    "\": \"", "\xff", "$ ",
};

bool leaks(const std::string& out) {
  for (std::size_t i = 0; i + 6 <= kValue.size(); ++i)
    if (out.find(kValue.substr(i, 6)) != std::string::npos) return true;
  return false;
}

struct Piece {
  std::string text;
  std::chrono::milliseconds gap;
};

std::string feed(const std::vector<Piece>& pieces) {
  Stream s;
  auto now = Stream::Clock::time_point{} + std::chrono::hours(1);
  std::string out;
  for (const auto& p : pieces) {
    now += p.gap;
    while (auto due = s.deadline()) {
      if (*due > now) break;
      out += s.quiet();
    }
    out += s.push(p.text, now);
  }
  return out + s.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::string text;
  auto count = in.ConsumeIntegralInRange<std::size_t>(1, 40);
  for (std::size_t i = 0; i < count; ++i) text += kFragments[in.ConsumeIntegralInRange<std::size_t>(0, kFragments.size() - 1)];
  std::vector<Piece> pieces;
  std::size_t from = 0;
  while (from < text.size() && in.remaining_bytes() > 0) {
    auto len = in.ConsumeIntegralInRange<std::size_t>(1, text.size() - from);
    pieces.push_back({text.substr(from, len), std::chrono::milliseconds(in.ConsumeIntegralInRange<int>(0, 600))});
    from += len;
  }
  if (from < text.size()) pieces.push_back({text.substr(from), std::chrono::milliseconds(0)});

  if (!leaks(feed({{text, std::chrono::milliseconds(0)}})) && leaks(feed(pieces))) std::abort();
  return 0;
}
