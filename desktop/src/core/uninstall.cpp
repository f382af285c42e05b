/*
 * Builds an uninstall plan: the application directories, the fallback secret store root, the home
 * Trash folders and any ".app" directory enclosing the executable. uninstallScript turns the plan
 * into a shell script. The script waits for a given pid to exit, deletes each removal, and moves
 * the bundle to Trash with a .trashinfo restore record. scheduleRemoval runs the script with
 * /bin/sh -c in a new session. Every path is single-quoted after invalid UTF-8 is replaced.
 */
#include "uninstall.hpp"

#include <algorithm>

#include "identity.hpp"
#include "mavo/common/fs.hpp"
#include "mavo/common/process.hpp"
#include "text.hpp"

namespace mavo::desktop {
namespace {

// Trailing slashes are dropped, but "/" is kept. For example, "/opt/Mavo.app/" gives "Mavo.app".
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Walks from the executable up through its parents, and the first component ending in ".app" wins.
// For example, "/opt/Mavo.app/bin/mavo" gives "/opt/Mavo.app". A bare ".app" does not count, and a
// relative path with no slash stops the walk.
std::optional<std::string> findBundle(const std::string& executable) {
  std::string p = executable;
  while (!p.empty() && p != "/") {
    std::string_view name = baseName(p);
    if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0 && name.substr(dot) == ".app") return p;
    auto slash = p.rfind('/');
    if (slash == std::string::npos) break;
    p = p.substr(0, slash);
  }
  return std::nullopt;
}

}  // namespace

std::string trashInfoPath(std::string_view path) {
  // The freedesktop Trash format stores Path= as a URL path: every byte but unreserved ones and "/" escaped.
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Each byte is escaped on its own, so "My App" becomes "My%20App" and a two-byte character
  // becomes two escapes.
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

UninstallPlan buildUninstallPlan(const std::optional<std::string>& executable) {
  UninstallPlan plan;
  for (auto dir : {AppDirs::data(), AppDirs::localData(), AppDirs::config(), AppDirs::cache()})
    if (dir) plan.removals.push_back(*dir);
  auto home = envValue("HOME");
  // An empty HOME counts as unset. Then neither the secret root nor the Trash is planned.
  if (home && home->empty()) home.reset();
  if (home) {
    // The fallback secret store's root.
    std::string configBase;
    if (auto xdg = xdgBaseValue("XDG_CONFIG_HOME")) configBase = *xdg;
    else configBase = joinPath(*home, ".config");
    plan.removals.push_back(joinPath(configBase, "mavo"));
    // The freedesktop Trash of the home volume.
    std::string dataHome;
    if (auto xdg = xdgBaseValue("XDG_DATA_HOME")) dataHome = *xdg;
    else dataHome = joinPath(*home, ".local/share");
    plan.trash = joinPath(dataHome, "Trash/files");
    plan.trashInfo = joinPath(dataHome, "Trash/info");
  }
  // Removes duplicates when two directories coincide. The order becomes lexicographic, so a parent
  // comes before its children.
  std::sort(plan.removals.begin(), plan.removals.end());
  plan.removals.erase(std::unique(plan.removals.begin(), plan.removals.end()), plan.removals.end());
  if (executable) plan.bundle = findBundle(*executable);
  return plan;
}

std::string shell_quoted(std::string_view path) {
  std::string text = replaceInvalidUtf8(path);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::string uninstallScript(pid_t waitFor, const UninstallPlan& plan) {
  // kill -0 only tests whether the pid exists. The script polls every 0.2 s until the program has
  // exited.
  std::string s = "while kill -0 " + std::to_string(waitFor) + " 2>/dev/null; do sleep 0.2; done\n";
  for (const auto& path : plan.removals) s += "rm -rf " + shell_quoted(path) + "\n";
  if (plan.bundle && plan.trash) {
    std::string name = replaceInvalidUtf8(baseName(*plan.bundle));
    if (name.empty() || name == "/") name = "Mavo.app";
    s += "mkdir -p " + shell_quoted(*plan.trash) + " " + shell_quoted(*plan.trashInfo) + "\n";
    s += "target=" + shell_quoted(joinPath(*plan.trash, name)) + "\n";
    // If an entry of the same name is already in Trash, the shell's pid is appended so it is not
    // overwritten.
    s += "[ -e \"$target\" ] && target=\"$target.$$\"\n";
    s += "mv -f " + shell_quoted(*plan.bundle) + " \"$target\"";
    // A restore record, so file managers can put the directory back where it was.
    s += " && printf '[Trash Info]\\nPath=%s\\nDeletionDate=%s\\n' " + shell_quoted(trashInfoPath(*plan.bundle)) +
         " \"$(date +%Y-%m-%dT%H:%M:%S)\" > " + shell_quoted(*plan.trashInfo) + "/\"${target##*/}.trashinfo\"\n";
  }
  return s;
}

Result<> scheduleRemoval(const std::string& script) {
  SpawnOptions opts;
  opts.newSession = true;  // outlives the program and its terminal
  // The whole script is a single -c argument to sh.
  auto pid = spawnProcess({"/bin/sh", "-c", script}, opts);
  if (!pid) return fail("could not schedule the removal: " + pid.error().text);
  return {};
}

}  // namespace mavo::desktop
