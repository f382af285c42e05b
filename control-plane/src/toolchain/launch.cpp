// Building a tool session's command line from the catalogue.
#include "toolchain/launch.hpp"

namespace mavo::cp::toolchain {

Result<ToolLaunch> toolLaunch(const Catalog& catalog, const std::string& adapter, const std::string& preset,
                              const std::string& prompt, const std::string& model) {
  const ToolDef* t = catalog.offered(adapter);
  if (!t) return fail(catalog.any(adapter) ? "adapter " + adapter + " is no longer offered" : "adapter is not a known tool");
  ToolLaunch l{t->executable, t->baseArgs};
  if (!preset.empty()) {
    auto p = t->permissionArgs.find(preset);
    if (p == t->permissionArgs.end()) return fail("permissionPreset is not a known preset");
    l.args.insert(l.args.end(), p->second.begin(), p->second.end());
  }
  if (!model.empty()) {
    if (t->modelFlag.empty()) return fail(t->displayName + " does not take a model");
    l.args.push_back(t->modelFlag);
    l.args.push_back(model);
  }
  if (t->promptAsPositional && !prompt.empty()) {
    // A prompt that starts with "-" must stay a prompt, not become an option of the tool.
    if (prompt.front() == '-') l.args.push_back("--");
    l.args.push_back(prompt);
  }
  return l;
}

}  // namespace mavo::cp::toolchain
