// From the probe's "key=value" lines to the scan record the interface reads, with the readiness rules.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mavo/common/error.hpp"
#include "toolchain/catalog.hpp"

namespace mavo::cp::toolchain {

// The records in output order; a line is split at its first "=" only, lines without one are skipped.
struct ProbeOutput {
  std::vector<std::pair<std::string, std::string>> records;
  std::string first(std::string_view key) const;
  bool has(std::string_view key) const;
  std::vector<std::string> all(std::string_view key) const;
  bool complete() const { return has("probe.complete"); }
};

ProbeOutput parseProbeOutput(std::string_view text);

// The `ToolchainScan` of one probe run: `host` and one `ToolReport` per offered tool in catalogue order.
nlohmann::json buildScan(const Catalog& catalog, const ProbeOutput& probe);

// A tool's report inside a scan; nullptr when absent.
const nlohmann::json* toolReport(const nlohmann::json& scan, const std::string& id);

}  // namespace mavo::cp::toolchain
