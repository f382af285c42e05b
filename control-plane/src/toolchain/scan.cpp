// Readiness: "absent" without the tool, "not_on_path" when neither the search path nor a user install directory
// (which sessions put on the path) holds it, "broken" when --version fails, then the sign-in evidence per tool.
#include "toolchain/scan.hpp"

#include <cctype>

#include "mavo/common/json_field.hpp"

namespace mavo::cp::toolchain {

using nlohmann::json;

std::string ProbeOutput::first(std::string_view key) const {
  for (const auto& [k, v] : records)
    if (k == key) return v;
  return {};
}

bool ProbeOutput::has(std::string_view key) const {
  for (const auto& [k, v] : records)
    if (k == key) return true;
  return false;
}

std::vector<std::string> ProbeOutput::all(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : records)
    if (k == key) out.push_back(v);
  return out;
}

ProbeOutput parseProbeOutput(std::string_view text) {
  ProbeOutput p;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto eq = line.find('='); eq != std::string_view::npos && eq > 0)
      p.records.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    start = end + 1;
  }
  return p;
}

namespace {

struct Auth {
  bool authenticated = false;
  std::string method, subscription, account;
  std::vector<std::string> providers;
  bool lowConfidence = false;
  json toJson() const {
    json j{{"authenticated", authenticated}};
    if (!method.empty()) j["method"] = method;
    if (!subscription.empty()) j["subscription"] = subscription;
    if (!account.empty()) j["account"] = account;
    if (!providers.empty()) j["providers"] = providers;
    j["confidence"] = lowConfidence ? "low" : "high";
    return j;
  }
};

struct Verdict {
  std::string readiness;
  std::optional<Auth> auth;
};

// The first "digits.digits..." run with its suffix ("2.1.0-beta.1"); otherwise the start of the raw text.
std::string versionOf(const std::string& raw) {
  auto digit = [&](std::size_t i) { return i < raw.size() && std::isdigit(static_cast<unsigned char>(raw[i])); };
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (!digit(i) || (i > 0 && digit(i - 1))) continue;
    std::size_t j = i;
    while (digit(j)) ++j;
    if (j >= raw.size() || raw[j] != '.' || !digit(j + 1)) continue;
    std::size_t k = j + 1;
    while (k < raw.size() && (std::isalnum(static_cast<unsigned char>(raw[k])) || raw[k] == '.' || raw[k] == '-' ||
                              raw[k] == '+'))
      ++k;
    while (k > j && (raw[k - 1] == '.' || raw[k - 1] == '-' || raw[k - 1] == '+')) --k;
    return raw.substr(i, k - i);
  }
  return raw.substr(0, 80);
}

bool inUserInstallDir(const Catalog& c, const std::string& home, const std::string& path) {
  if (home.empty()) return false;
  for (const auto& d : c.runnerPathDirs) {
    std::string dir = home + "/" + d + "/";
    if (path.rfind(dir, 0) == 0 && path.find('/', dir.size()) == std::string::npos) return true;
  }
  return false;
}

std::string textField(const json& j, const char* key) {
  auto v = jsonf::optString(j, key);
  return v && *v ? **v : std::string();
}

Verdict claudeAuth(const ProbeOutput& p) {
  const bool store = p.first("claude.credential_store") == "present";
  if (!p.has("claude.auth_status") || p.first("claude.auth_status") != "0") {
    Verdict v{"auth_unknown", std::nullopt};
    if (store) v.auth = Auth{true, "credentials file", "", "", {}, true};
    return v;
  }
  auto doc = jsonf::parseObject(p.first("claude.auth_json"));
  if (!doc) return {"auth_unknown", std::nullopt};
  auto loggedIn = jsonf::optBool(*doc, "loggedIn");
  if (!loggedIn || !*loggedIn) return {"auth_unknown", std::nullopt};
  if (!**loggedIn) {
    // The tool says no; a credential store it did not accept leaves the answer open.
    if (store) return {"auth_unknown", Auth{false, "", "", "", {}, true}};
    return {"needs_auth", Auth{false, "", "", "", {}, false}};
  }
  // A redacted account is no account to show.
  std::string account = textField(*doc, "email");
  if (account == "[redacted]") account.clear();
  Auth a{true, textField(*doc, "authMethod"), textField(*doc, "subscriptionType"), account, {}, false};
  return {"ready", a};
}

Verdict codexAuth(const ProbeOutput& p) {
  if (!p.has("codex.auth_status")) return {"auth_unknown", std::nullopt};
  const std::string text = p.first("codex.auth_text");
  if (p.first("codex.auth_status") == "0" && text.find("Logged in") != std::string::npos &&
      text.find("Not logged in") == std::string::npos) {
    std::string method = text.find("API key") != std::string::npos   ? "API key"
                         : text.find("ChatGPT") != std::string::npos ? "ChatGPT"
                                                                     : "";
    return {"ready", Auth{true, method, "", "", {}, false}};
  }
  if (text.find("Not logged in") != std::string::npos || p.first("codex.auth_status") == "1")
    return {"needs_auth", Auth{false, "", "", "", {}, false}};
  return {"auth_unknown", std::nullopt};
}

Verdict opencodeAuth(const ProbeOutput& p) {
  if (p.first("opencode.auth_status") != "0") return {"auth_unknown", std::nullopt};
  auto providers = p.all("opencode.provider");
  const std::string summary = p.first("opencode.auth_summary");
  if (!providers.empty() || (!summary.empty() && summary != "0"))
    return {"ready", Auth{true, "", "", "", providers, false}};
  return {"needs_auth", Auth{false, "", "", "", {}, false}};
}

// Tools without a status command: the tool environment file written by a pasted key is the evidence.
Verdict envFileAuth(const Catalog& c, const ToolDef& t, const ProbeOutput& p, const std::string& home) {
  const std::string envFile = home + "/" + c.toolEnvFile(t.id);
  for (const auto& cfg : p.all(t.id + ".config"))
    if (cfg == envFile) return {"ready", Auth{true, "API key", "", "", {}, false}};
  return {"auth_unknown", std::nullopt};
}

Verdict signIn(const Catalog& c, const ToolDef& t, const ProbeOutput& p, const std::string& home) {
  if (t.id == "claude") return claudeAuth(p);
  if (t.id == "codex") return codexAuth(p);
  if (t.id == "opencode") return opencodeAuth(p);
  return envFileAuth(c, t, p, home);
}

}  // namespace

json buildScan(const Catalog& catalog, const ProbeOutput& p) {
  const std::string home = p.first("host.home");
  json tools = json::array();
  for (const ToolDef* t : catalog.offeredTools()) {
    json r{{"id", t->id}, {"displayName", t->displayName}};
    const std::string k = t->id + ".";
    if (p.first(k + "found") != "true") {
      r["readiness"] = "absent";
      r["remediation"] = t->installGuidance;
      tools.push_back(r);
      continue;
    }
    const std::string path = p.first(k + "path");
    r["path"] = path;
    // A failing --version prints an error, not a version.
    if (p.first(k + "version_status") == "0" && !p.first(k + "version_raw").empty())
      r["version"] = versionOf(p.first(k + "version_raw"));
    if (p.first(k + "on_path") != "true" && !inUserInstallDir(catalog, home, path)) {
      r["readiness"] = "not_on_path";
      r["remediation"] = "Add " + path.substr(0, path.rfind('/')) + " to PATH";
    } else if (p.first(k + "version_status") != "0") {
      r["readiness"] = "broken";
      r["remediation"] = "`" + t->executable + " --version` failed (exit status " + p.first(k + "version_status") +
                         "); reinstall it";
    } else {
      Verdict v = signIn(catalog, *t, p, home);
      r["readiness"] = v.readiness;
      if (v.auth) r["auth"] = v.auth->toJson();
      if (v.readiness != "ready") r["remediation"] = t->authGuidance;
    }
    tools.push_back(r);
  }
  std::string os = p.first("host.os"), arch = p.first("host.arch");
  return json{{"host", {{"os", os.empty() ? "unknown" : os}, {"architecture", arch.empty() ? "unknown" : arch}}},
              {"tools", tools}};
}

const json* toolReport(const json& scan, const std::string& id) {
  auto tools = scan.find("tools");
  if (tools == scan.end() || !tools->is_array()) return nullptr;
  for (const auto& t : *tools)
    if (t.is_object() && t.value("id", "") == id) return &t;
  return nullptr;
}

}  // namespace mavo::cp::toolchain
