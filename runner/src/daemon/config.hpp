// The runner configuration (config.json) and registration with a control plane.
#pragma once

#include <string>

#include "mavo/common/error.hpp"

namespace mavo::daemon {

struct Config {
  std::string ControlURL;
  std::string RunnerID;
  std::string Credential;
  std::string DataDir;
};

Result<Config> LoadConfig(const std::string& path);
Result<> SaveConfig(const Config& cfg);

// Exchanges a registration token for a runner identity and stores config.json in dataDir.
Result<Config> Register(const std::string& controlUrl, const std::string& token, const std::string& name,
                        const std::string& dataDir);

// The URL without its trailing "/" characters.
std::string trimTrailingSlashes(std::string url);

}  // namespace mavo::daemon
