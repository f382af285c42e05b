// The control plane's own known_hosts file: written only here, by trusting a key a scan saw.
#include "machines/hostkeys.hpp"

#include <algorithm>
#include <sstream>

#include "mavo/common/crypto.hpp"
#include "mavo/common/fs.hpp"
#include "mavo/common/process.hpp"

namespace mavo::cp::machines {

namespace {

// Ranks key types for ordering: 0 for ed25519, 1 for any ECDSA type, 2 for the three RSA names, 3
// for anything else; callers drop rank 3.
int typeRank(const std::string& type) {
  if (type == "ssh-ed25519") return 0;
  if (type.rfind("ecdsa-", 0) == 0) return 1;
  if (type == "rsa-sha2-512" || type == "rsa-sha2-256" || type == "ssh-rsa") return 2;
  return 3;
}

// Splits on runs of whitespace, so "host  ssh-ed25519 AAAA" gives three fields; an empty line
// gives none.
std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// Checks whether the pattern is one of the comma-separated names in a known_hosts host field,
// compared literally. For "a,[b]:2222" and "[b]:2222" the second segment matches; the loop stops
// once start passes the end.
bool namesPattern(const std::string& hosts, const std::string& pattern) {
  std::size_t start = 0;
  while (start <= hosts.size()) {
    auto end = hosts.find(',', start);
    if (end == std::string::npos) end = hosts.size();
    if (hosts.compare(start, end - start, pattern) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// Port 0 counts as the default, so ("h", 0) and ("h", 22) give "h" while ("h", 2222) gives
// "[h]:2222".
std::string hostPattern(const std::string& host, int port) {
  return port == 22 || port == 0 ? host : "[" + host + "]:" + std::to_string(port);
}

Result<std::string> fingerprint(const std::string& blob) {
  auto raw = base64Decode(blob);
  if (!raw) return fail("the host key is not valid base64");
  auto digest = sha256(*raw);
  std::string b64 = base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

std::vector<ScannedKey> parseKeyscan(const std::string& out) {
  std::vector<ScannedKey> keys;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() == '#') continue;
    auto f = fields(line);
    // Lines need host, type and blob; unknown types (rank 3) are skipped.
    if (f.size() < 3 || typeRank(f[1]) > 2) continue;
    keys.push_back({f[1], f[2]});
  }
  // A stable sort keeps ssh-keyscan's own order among keys of the same rank.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const ScannedKey& a, const ScannedKey& b) { return typeRank(a.type) < typeRank(b.type); });
  return keys;
}

// Precondition: keys is not empty. The key line and fingerprint come from the best key only, but
// "known" is reported when any scanned key matches any entry for the pattern. Entries for the
// pattern with no matching key give "mismatch"; no entries give "unknown".
HostKeyScan classify(const std::string& knownHosts, const std::string& pattern, const std::vector<ScannedKey>& keys) {
  HostKeyScan scan;
  const ScannedKey& best = keys.front();
  scan.keyType = best.type;
  scan.keyLine = pattern + " " + best.type + " " + best.blob;
  scan.fingerprint = fingerprint(best.blob).value_or("");
  bool any = false, match = false;
  std::istringstream in(knownHosts);
  for (std::string line; std::getline(in, line);) {
    auto f = fields(line);
    // Comment lines and lines starting with an '@' marker are ignored; f[0] is never empty because
    // it came from the whitespace split.
    if (f.size() < 3 || f[0].front() == '#' || f[0].front() == '@' || !namesPattern(f[0], pattern)) continue;
    any = true;
    for (const auto& k : keys)
      if (k.type == f[1] && k.blob == f[2]) match = true;
  }
  scan.state = match ? "known" : any ? "mismatch" : "unknown";
  return scan;
}

// Drops every line of three or more fields whose host list names the pattern, even when it names
// other hosts too; comments and short lines are kept. The new key line is appended at the end.
std::string replaceEntry(const std::string& knownHosts, const std::string& pattern, const std::string& keyLine) {
  std::string out;
  std::istringstream in(knownHosts);
  for (std::string line; std::getline(in, line);) {
    auto f = fields(line);
    if (f.size() >= 3 && namesPattern(f[0], pattern)) continue;
    out += line + "\n";
  }
  return out + keyLine + "\n";
}

Result<HostKeyScan> scanHost(const std::string& knownHostsFile, const std::string& host, int port,
                             std::chrono::milliseconds timeout) {
  RunOptions o;
  o.timeout = timeout;
  o.outputCap = 256 * 1024;
  // ssh-keyscan gets one second less than the process timeout, but never less than one second, so
  // 12000 ms gives "-T 11" and it gives up before runCommand cuts it off.
  const auto seconds = std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(timeout).count() - 1);
  auto r = runCommand({"ssh-keyscan", "-T", std::to_string(seconds), "-p", std::to_string(port == 0 ? 22 : port),
                       "-t", "ed25519,ecdsa,rsa", "--", host},
                      o);
  if (!r) return std::unexpected(r.error());
  if (r->timedOut) return fail("The machine did not answer in time at " + host + " port " + std::to_string(port));
  auto keys = parseKeyscan(r->out);
  if (keys.empty()) return fail("No SSH server answered at " + host + " port " + std::to_string(port));
  std::string known;
  // A missing or unreadable known_hosts reads as empty, which classifies the host as "unknown".
  if (auto text = readFile(knownHostsFile)) known = *text;
  return classify(known, hostPattern(host, port), keys);
}

}  // namespace mavo::cp::machines
