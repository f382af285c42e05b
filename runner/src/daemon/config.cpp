// Loading and saving config.json.
#include "daemon/config.hpp"

#include <nlohmann/json.hpp>

#include "mavo/common/fs.hpp"
#include "store/store.hpp"

namespace mavo::daemon {

std::string trimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

Result<Config> LoadConfig(const std::string& path) {
  auto j = store::ReadJSON(path);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return fail("decode " + path + ": not an object");
  Config cfg;
  // value() throws when a field is present with a non-string type. A missing field gives "" and is
  // caught by the completeness check below.
  try {
    cfg.ControlURL = j->value("controlUrl", "");
    cfg.RunnerID = j->value("runnerId", "");
    cfg.Credential = j->value("credential", "");
    cfg.DataDir = j->value("dataDirectory", "");
  } catch (const nlohmann::json::exception&) {
    return fail("decode " + path + ": wrong field type");
  }
  if (cfg.ControlURL.empty() || cfg.RunnerID.empty() || cfg.Credential.empty() || cfg.DataDir.empty())
    return fail("runner config is incomplete");
  return cfg;
}

Result<> SaveConfig(const Config& cfg) {
  nlohmann::ordered_json j;
  j["controlUrl"] = cfg.ControlURL;
  j["runnerId"] = cfg.RunnerID;
  j["credential"] = cfg.Credential;
  j["dataDirectory"] = cfg.DataDir;
  // The sessions directory is created first; if that fails, config.json is not written.
  if (auto r = makeDirs(joinPath(cfg.DataDir, "sessions"), 0700); !r) return r;
  return store::WriteJSONAtomic(joinPath(cfg.DataDir, "config.json"), j, 0600);
}

}  // namespace mavo::daemon
