// Reading catalog/tools.json (embedded at build time) into typed definitions.
#include "toolchain/catalog.hpp"

#include <cstdlib>
#include <cstdio>

#include "mavo/common/json_field.hpp"

namespace mavo::cp::embedded {
extern const char catalogJson[];
extern const char probeScript[];
}  // namespace mavo::cp::embedded

namespace mavo::cp::toolchain {

using nlohmann::json;

namespace {

// Reads an optional array of texts: a missing key gives an empty list, and any element that is not
// a string fails with the key's name, so ["a", 3] under "baseArgs" is refused whole.
Result<std::vector<std::string>> strings(const json& obj, std::string_view key) {
  auto a = jsonf::optArray(obj, key);
  if (!a) return std::unexpected(a.error());
  std::vector<std::string> out;
  if (!*a) return out;
  for (const auto& v : **a) {
    if (!v.is_string()) return fail(std::string(key) + " must hold texts");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Expands only where a ToolDef named `t` is in scope, and prefixes each failure with "tool " plus
// that tool's id, so a field error names the tool it came from.
#define TRY_ASSIGN(dst, expr)                              \
  do {                                                      \
    auto tmp_ = (expr);                                     \
    if (!tmp_) return wrap("tool " + t.id, tmp_.error());   \
    dst = std::move(*tmp_);                                 \
  } while (0)

Result<ToolDef> parseTool(const json& j, const std::vector<std::string>& offeredIds) {
  ToolDef t;
  // The id is read without TRY_ASSIGN because the macro's error text uses t.id, which is still
  // empty until this succeeds.
  auto id = jsonf::string(j, "id");
  if (!id) return std::unexpected(id.error());
  t.id = *id;
  TRY_ASSIGN(t.displayName, jsonf::string(j, "displayName"));
  TRY_ASSIGN(t.executable, jsonf::string(j, "executable"));
  TRY_ASSIGN(t.installGuidance, jsonf::string(j, "installGuidance"));
  TRY_ASSIGN(t.authGuidance, jsonf::string(j, "authGuidance"));
  TRY_ASSIGN(t.knownPaths, strings(j, "knownPaths"));
  TRY_ASSIGN(t.configPaths, strings(j, "configPaths"));
  TRY_ASSIGN(t.authEnvVars, strings(j, "authEnvVars"));
  const json* install = nullptr;
  // The install object is required; its pointer is dereferenced next without a null check, so this
  // read must have failed for an absent object.
  TRY_ASSIGN(install, jsonf::object(j, "install"));
  TRY_ASSIGN(t.installRequires, strings(*install, "requires"));
  TRY_ASSIGN(t.installScript, jsonf::string(*install, "script"));
  const json* creds = nullptr;
  TRY_ASSIGN(creds, jsonf::array(j, "credentialFiles"));
  for (const auto& c : *creds) {
    CredentialFile f;
    TRY_ASSIGN(f.path, jsonf::string(c, "path"));
    std::optional<bool> implies;
    TRY_ASSIGN(implies, jsonf::optBool(c, "impliesLogin"));
    // A credential file without impliesLogin counts as proof of login.
    f.impliesLogin = implies.value_or(true);
    t.credentialFiles.push_back(f);
  }
  const json* key = nullptr;
  TRY_ASSIGN(key, jsonf::object(j, "apiKey"));
  TRY_ASSIGN(t.apiKeyEnv, jsonf::string(*key, "envName"));
  TRY_ASSIGN(t.apiKeyStrategy, jsonf::string(*key, "strategy"));
  const json* merges = nullptr;
  // Absent postAuthJsonMerges leaves the pointer null and the loop below is skipped.
  TRY_ASSIGN(merges, jsonf::optArray(*key, "postAuthJsonMerges"));
  if (merges)
    for (const auto& m : *merges) {
      JsonMerge jm;
      TRY_ASSIGN(jm.path, jsonf::string(m, "path"));
      const json* patch = nullptr;
      TRY_ASSIGN(patch, jsonf::object(m, "patch"));
      jm.patch = *patch;
      t.postAuthJsonMerges.push_back(jm);
    }
  const json* launch = nullptr;
  TRY_ASSIGN(launch, jsonf::object(j, "launch"));
  const json* perms = nullptr;
  TRY_ASSIGN(perms, jsonf::object(*launch, "permissionArgs"));
  // Every key under permissionArgs becomes a preset, and its value must be an array of texts.
  for (const auto& [preset, _] : perms->items()) TRY_ASSIGN(t.permissionArgs[preset], strings(*perms, preset));
  std::optional<std::string> model;
  TRY_ASSIGN(model, jsonf::optString(*launch, "modelFlag"));
  // A tool without a model flag stores an empty string, not an absent value.
  t.modelFlag = model.value_or("");
  TRY_ASSIGN(t.promptAsPositional, jsonf::boolean(*launch, "promptAsPositional"));
  TRY_ASSIGN(t.baseArgs, strings(*launch, "baseArgs"));
  // A tool is offered when its id appears anywhere in offeredIds; with ["a", "b"], tool "b" is
  // offered and "c" is not, and a repeated id changes nothing.
  for (const auto& o : offeredIds) t.offered = t.offered || o == t.id;
  return t;
}

}  // namespace

Result<Catalog> parseCatalog(const std::string& text) {
  auto doc = jsonf::parseObject(text);
  if (!doc) return wrap("tool catalogue", doc.error());
  Catalog c;
  // The offered ids are read before any tool so that each parsed tool can be flagged as it is
  // built.
  auto offered = strings(*doc, "offeredToolIds");
  if (!offered) return wrap("tool catalogue", offered.error());
  auto dirs = strings(*doc, "runnerPathDirs");
  if (!dirs) return wrap("tool catalogue", dirs.error());
  c.runnerPathDirs = *dirs;
  auto prov = strings(*doc, "provisionableRequirements");
  if (!prov) return wrap("tool catalogue", prov.error());
  c.provisionableRequirements = *prov;
  auto envDir = jsonf::string(*doc, "toolEnvDir");
  if (!envDir) return wrap("tool catalogue", envDir.error());
  c.toolEnvDir = *envDir;
  auto tools = jsonf::array(*doc, "tools");
  if (!tools) return wrap("tool catalogue", tools.error());
  // The first tool that fails stops the whole parse; no partial catalogue is returned.
  for (const auto& t : **tools) {
    auto def = parseTool(t, *offered);
    if (!def) return wrap("tool catalogue", def.error());
    c.tools.push_back(std::move(*def));
  }
  return c;
}

// Linear search in catalogue order; if two tools share an id, the first wins. The pointer stays
// valid while this catalogue's tools vector is unchanged.
const ToolDef* Catalog::any(const std::string& id) const {
  for (const auto& t : tools)
    if (t.id == id) return &t;
  return nullptr;
}

// Answers null both for an unknown id and for a known tool that is not offered.
const ToolDef* Catalog::offered(const std::string& id) const {
  const ToolDef* t = any(id);
  return t && t->offered ? t : nullptr;
}

std::vector<const ToolDef*> Catalog::offeredTools() const {
  std::vector<const ToolDef*> out;
  for (const auto& t : tools)
    if (t.offered) out.push_back(&t);
  return out;
}

const Catalog& builtinCatalog() {
  // The text is ours, checked by the tests at build time; a broken one is a build fault, so abort loudly.
  static const Catalog catalog = [] {
    auto c = parseCatalog(embedded::catalogJson);
    if (!c) {
      std::fprintf(stderr, "mavo-control-plane: %s\n", c.error().text.c_str());
      std::abort();
    }
    return std::move(*c);
  }();
  return catalog;
}

const char* builtinProbeScript() { return embedded::probeScript; }

}  // namespace mavo::cp::toolchain
