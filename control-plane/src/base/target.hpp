// A request target split into decoded path segments, with every form of path trickery refused up front.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mavo/common/error.hpp"

namespace mavo::cp {

struct Target {
  std::vector<std::string> segments;  // percent-decoded; "/" has none
  std::string query;                  // still encoded, without the "?"
};

// Accepts only origin-form targets ("/a/b?q"). Refused: empty segments (other than "/" itself), "." and "..",
// encoded or decoded slashes, backslashes and NUL inside a segment, and bad percent escapes.
Result<Target> parseTarget(std::string_view target);

}  // namespace mavo::cp
