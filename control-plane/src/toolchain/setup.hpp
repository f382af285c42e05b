// What install and sign-in do on a machine, as plans that tests can read without a machine.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mavo/common/error.hpp"
#include "toolchain/catalog.hpp"

namespace mavo::cp::toolchain {

// The install script run on the machine: user install directories on PATH, each requirement checked (unzip and
// tar provisioned through "sudo -n" only), then the catalogue's script. A missing requirement prints
// "MAVO:missing_dependency:<what>" and exits 0.
std::string installScript(const Catalog& catalog, const ToolDef& tool);

// The missing dependency an install reported, if any.
std::optional<std::string> missingDependency(const std::string& output);

struct FileWrite {
  std::string path;  // home-relative
  std::string content;
};

// Reads a home-relative file on the machine; nullopt when absent.
using ReadFile = std::function<Result<std::optional<std::string>>(const std::string&)>;

// The files a pasted key becomes, by the tool's strategy. The key is checked (one line, no control characters).
Result<std::vector<FileWrite>> apiKeyWrites(const Catalog& catalog, const ToolDef& tool, const std::string& key,
                                            const ReadFile& read);

// This computer's login files for the tool (credential files that imply a sign-in) that exist under home.
std::vector<FileWrite> localLoginFiles(const ToolDef& tool, const std::string& home);

}  // namespace mavo::cp::toolchain
