// The tool catalogue as the control plane reads it: parsed once from the JSON embedded at build time.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mavo/common/error.hpp"

namespace mavo::cp::toolchain {

struct CredentialFile {
  std::string path;  // home-relative
  bool impliesLogin = true;
};

struct JsonMerge {
  std::string path;  // home-relative
  nlohmann::json patch;
};

struct ToolDef {
  std::string id, displayName, executable, installGuidance, authGuidance;
  std::vector<std::string> knownPaths, configPaths, installRequires, authEnvVars;
  std::string installScript;
  std::vector<CredentialFile> credentialFiles;
  std::string apiKeyEnv, apiKeyStrategy;
  std::vector<JsonMerge> postAuthJsonMerges;
  std::map<std::string, std::vector<std::string>> permissionArgs;
  std::string modelFlag;
  bool promptAsPositional = false;
  std::vector<std::string> baseArgs;
  bool offered = false;
};

struct Catalog {
  std::vector<ToolDef> tools;  // canonical order, offered and retired
  std::vector<std::string> runnerPathDirs;
  std::vector<std::string> provisionableRequirements;
  std::string toolEnvDir;

  // An offered tool by id; retired and unknown ids give nullptr.
  const ToolDef* offered(const std::string& id) const;
  const ToolDef* any(const std::string& id) const;
  std::vector<const ToolDef*> offeredTools() const;
  std::string toolEnvFile(const std::string& id) const { return toolEnvDir + id + ".env"; }
};

Result<Catalog> parseCatalog(const std::string& text);

// The catalogue and probe script built into this program.
const Catalog& builtinCatalog();
const char* builtinProbeScript();

}  // namespace mavo::cp::toolchain
