// Environment operations for sessions. None of them fails: a problem means nothing is added.
#include "supervisor/toolenv.hpp"

#include <unordered_set>

// Declared here so processEnvironment can walk this process's environment.
extern char** environ;

#include "mavo/common/fs.hpp"

namespace mavo::supervisor {
namespace {

// Returns the text before the first '='. An entry without '=' is its own name, so dedupEnv treats
// "FOO" and "FOO=1" as the same name.
std::string_view nameOf(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// Accepts letters, digits and underscore, not starting with a digit; an empty name is rejected.
// "1X" and "A-B" both fail.
bool validName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name)
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Allows only lowercase letters, digits and '-', so the adapter cannot bring '.' or '/' into the
// env file path that toolEnvEntries builds.
bool validAdapter(std::string_view adapter) {
  if (adapter.empty()) return false;
  for (char c : adapter)
    if (!(c == '-' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

// Scans from the end so the last entry of a name wins. The '=' must follow the name directly, so
// "PATHX=..." does not match PATH and a bare "PATH" is skipped. "PATH=" matches with an empty
// value.
bool lookupEnv(const Env& env, std::string_view name, std::string* value) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->size() > name.size() && it->compare(0, name.size(), name) == 0 && (*it)[name.size()] == '=') {
      if (value) *value = it->substr(name.size() + 1);
      return true;
    }
  }
  return false;
}

// Returns env unchanged when HOME is missing or empty, or when every install directory is already
// on PATH. PATH is split on ':' and compared as exact strings. Each directory not yet present is
// added in front, in userInstallDirs order. Example: with HOME=/h and PATH=/usr/bin, the new PATH
// is the five joined directories followed by ":/usr/bin".
Env withUserInstallPaths(const Env& env) {
  std::string home, path;
  if (!lookupEnv(env, "HOME", &home) || home.empty()) return env;
  bool hasPath = lookupEnv(env, "PATH", &path);
  std::unordered_set<std::string> present;
  for (std::size_t start = 0;;) {
    auto end = path.find(':', start);
    present.insert(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::string front;
  for (const char* dir : userInstallDirs) {
    std::string full = joinPath(home, dir);
    if (present.count(full)) continue;
    if (!front.empty()) front += ':';
    front += full;
  }
  if (front.empty()) return env;
  std::string value = path.empty() ? front : front + ":" + path;
  Env out = env;
  // Rewrites the last PATH entry, the one lookupEnv read, so the effective value changes. When
  // there is no PATH at all, a new entry is appended instead.
  if (hasPath) {
    for (auto it = out.rbegin(); it != out.rend(); ++it)
      if (it->rfind("PATH=", 0) == 0) {
        *it = "PATH=" + value;
        break;
      }
  } else {
    out.push_back("PATH=" + value);
  }
  return out;
}

// For each line: strip trailing CRs, trim, skip blank lines and lines starting with '#', and keep
// the whole line only when the text before '=' is a valid name. "A = b" is rejected because "A "
// contains a space. Values are kept verbatim, so X="y" keeps its quotes. The start <= size loop
// plus the npos break handles a last line without a newline.
Env parseEnvFile(std::string_view text) {
  Env out;
  for (std::size_t start = 0; start <= text.size();) {
    auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (!line.empty() && line[0] != '#') {
      auto eq = line.find('=');
      if (eq != std::string_view::npos && validName(line.substr(0, eq))) out.emplace_back(line);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Reads $HOME/.mavo/env.d/<adapter>.env. It yields nothing when the adapter is invalid, HOME is
// unset or empty, or the file cannot be read.
Env toolEnvEntries(const Env& env, std::string_view adapter) {
  if (!validAdapter(adapter)) return {};
  std::string home;
  if (!lookupEnv(env, "HOME", &home) || home.empty()) return {};
  auto text = readFile(joinPath(home, ".mavo/env.d/" + std::string(adapter) + ".env"));
  if (!text) return {};
  return parseEnvFile(*text);
}

// Appends each default only when env has no entry of that name. The prefix includes '=', so an
// existing FORCE_COLOR_X does not count, while a user's own COLORTERM is left as it is.
Env withColorSupport(const Env& env) {
  Env out = env;
  for (const char* def : {"COLORTERM=truecolor", "FORCE_COLOR=3"}) {
    std::string_view prefix(def, std::string_view(def).find('=') + 1);
    bool present = false;
    for (const auto& e : env)
      if (e.compare(0, prefix.size(), prefix) == 0) present = true;
    if (!present) out.emplace_back(def);
  }
  return out;
}

// The backward pass keeps the last entry of each name; the forward pass copies survivors in their
// original order. Example: [A=1, B=2, A=3] gives [B=2, A=3]. The views in seen point into env and
// only live during the call.
Env dedupEnv(const Env& env) {
  std::unordered_set<std::string_view> seen;
  std::vector<bool> keep(env.size());
  for (std::size_t i = env.size(); i-- > 0;) keep[i] = seen.insert(nameOf(env[i])).second;
  Env out;
  for (std::size_t i = 0; i < env.size(); ++i)
    if (keep[i]) out.push_back(env[i]);
  return out;
}

Env processEnvironment() {
  Env env;
  // A null environ gives an empty result.
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

bool allowedInCleanEnvironment(std::string_view name) {
  static const std::unordered_set<std::string_view> names = {
      "PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "LANGUAGE", "TZ", "TMPDIR", "TMUX_TMPDIR",
      "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
      "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "no_proxy", "all_proxy",
      "SSL_CERT_FILE", "SSL_CERT_DIR", "MAVO_TEST_HOME"};
  // Matches exact names, or LC_ names made of identifier characters: "LC_ALL" passes and "LC_X-Y"
  // does not.
  return names.contains(name) || (name.starts_with("LC_") && validName(name));
}

// Entries without '=' are dropped. Deduplicating afterwards means the last allowed value of each
// name is the one kept.
Env cleanEnvironment(const Env& env) {
  Env out;
  for (const auto& e : env) {
    if (e.find('=') == std::string::npos) continue;
    if (allowedInCleanEnvironment(nameOf(e))) out.push_back(e);
  }
  return dedupEnv(out);
}

}  // namespace mavo::supervisor
