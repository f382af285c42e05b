// Redaction of a run's output must not depend on how the terminal happened to cut it into reads. The text is
// pushed through the hold-back whole and in pieces. Byte-for-byte equality is too strong: a tail held apart
// is redacted on its own, so where two rules' matches touch ("Bearer abc_PASSWORD=...") the pieces may redact
// along a different boundary than the whole. What must hold: when the whole text's result leaves nothing a
// rule would still redact, so does the result of the pieces; no cut lets a secret through.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "redact/redact.hpp"
#include "supervisor/output.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using mavo::supervisor::HoldBack;
  FuzzedDataProvider in(data, size);
  std::vector<std::size_t> cuts(in.ConsumeIntegralInRange<std::size_t>(0, 8));
  for (auto& c : cuts) c = in.ConsumeIntegral<std::uint16_t>();
  std::string text = in.ConsumeRemainingBytesAsString();
  // Far below MaxHeldBytes: a tail that long is released on purpose, wherever the reads fell.
  if (text.size() > 16 * 1024) return 0;
  for (auto& c : cuts) c %= text.size() + 1;
  std::sort(cuts.begin(), cuts.end());
  cuts.push_back(text.size());

  const auto t0 = HoldBack::Clock::now();
  HoldBack whole;
  std::string once = whole.push(text, t0);
  once += whole.release();

  HoldBack split;
  std::string pieces;
  std::size_t from = 0;
  for (std::size_t c : cuts) {
    pieces += split.push(std::string_view(text).substr(from, c - from), t0);
    from = c;
  }
  pieces += split.release();
  if (pieces != once && mavo::redact::String(once) == once && mavo::redact::String(pieces) != pieces) std::abort();
  return 0;
}
