// The toolchain probe's output from a machine, any bytes: the records and the scan built from them with the
// built-in catalogue. Records never hold a line feed, keys are never empty and hold no "=", and the scan is
// built and encoded without throwing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mavo/common/json_field.hpp"
#include "toolchain/scan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tc = mavo::cp::toolchain;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto probe = tc::parseProbeOutput(text);
  for (const auto& [k, v] : probe.records) {
    if (k.empty() || k.find('=') != std::string::npos || k.find('\n') != std::string::npos ||
        v.find('\n') != std::string::npos)
      std::abort();
  }
  auto scan = tc::buildScan(tc::builtinCatalog(), probe);
  (void)mavo::jsonf::dump(scan);
  for (const tc::ToolDef* t : tc::builtinCatalog().offeredTools()) (void)tc::toolReport(scan, t->id);
  return 0;
}
