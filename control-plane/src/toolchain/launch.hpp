// Tool adapters: the command and arguments a tool session starts with, from the tool's catalogue entry.
#pragma once

#include <string>
#include <vector>

#include "mavo/common/error.hpp"
#include "toolchain/catalog.hpp"

namespace mavo::cp::toolchain {

struct ToolLaunch {
  std::string command;
  std::vector<std::string> args;
};

// Base arguments, then the permission preset's, then the model flag with the model, then the prompt as the last
// argument when the tool takes one. Only offered tools launch; an unknown preset is an error, an empty one none.
Result<ToolLaunch> toolLaunch(const Catalog& catalog, const std::string& adapter, const std::string& preset,
                              const std::string& prompt, const std::string& model = {});

}  // namespace mavo::cp::toolchain
