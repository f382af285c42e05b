// This computer's SSH inventory for --scan-ssh: hosts of the SSH configuration, key names in ~/.ssh and key
// files found a little further afield.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace mavo::cp::toolchain {

// `hosts` (SshHost records) from the text of an ssh_config; wildcard and negated patterns are not hosts.
nlohmann::json parseSshConfigHosts(const std::string& text);

// {hosts, keys, foundKeys} for the home directory given.
nlohmann::json sshInventory(const std::string& home);

}  // namespace mavo::cp::toolchain
