// Host keys of machines being added: a scan with ssh-keyscan compared against the control plane's own
// known_hosts file, and trusting exactly the key a scan saw.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "mavo/common/error.hpp"

namespace mavo::cp::machines {

struct ScannedKey {
  std::string type;  // "ssh-ed25519", …
  std::string blob;  // base64 as ssh-keyscan printed it
};

struct HostKeyScan {
  std::string state;  // "known", "unknown" or "mismatch"
  std::string keyLine, fingerprint, keyType;
};

// How known_hosts names a host: "host" on port 22, else "[host]:port".
std::string hostPattern(const std::string& host, int port);

// "SHA256:" and the unpadded base64 of the key blob's digest, as ssh-keygen -l shows it.
Result<std::string> fingerprint(const std::string& blob);

// The keys in ssh-keyscan output, best type first (ed25519, then ECDSA, then RSA).
std::vector<ScannedKey> parseKeyscan(const std::string& out);

// Compares the best scanned key with the known_hosts text's entries for the pattern.
HostKeyScan classify(const std::string& knownHosts, const std::string& pattern, const std::vector<ScannedKey>& keys);

// known_hosts text with every entry for the pattern replaced by the one key line.
std::string replaceEntry(const std::string& knownHosts, const std::string& pattern, const std::string& keyLine);

// Runs ssh-keyscan (host already checked by ssh::Target) and classifies against the file.
Result<HostKeyScan> scanHost(const std::string& knownHostsFile, const std::string& host, int port,
                             std::chrono::milliseconds timeout);

}  // namespace mavo::cp::machines
