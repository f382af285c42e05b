// The per-session supervisor: runs one agent and owns its session directory while it lives.
#pragma once

#include <string>

#include "mavo/common/error.hpp"

namespace mavo::supervisor {

Result<> Run(const std::string& sessionDir);

}  // namespace mavo::supervisor
