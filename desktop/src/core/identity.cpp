/*
 * Resolves the application's directories from XDG variables or HOME, and finds shipped resources
 * relative to the running executable. xdgDir prefers a usable XDG value, falls back to a
 * HOME-relative path, and appends the bundle identifier either way.
 */
#include "identity.hpp"

#include <cstdlib>
#include <sys/stat.h>

#include "mavo/common/fs.hpp"
#include "mavo/common/process.hpp"

namespace mavo::desktop {
namespace {

Result<std::string> xdgDir(const char* var, std::string_view homeRelative) {
  std::string base;
  // An XDG value that is relative or empty is ignored here, so it falls through to HOME instead of
  // failing.
  if (auto v = xdgBaseValue(var)) {
    base = *v;
  } else if (auto home = envValue("HOME"); home && !home->empty()) {
    base = joinPath(*home, homeRelative);
  } else {
    return fail(std::string("neither ") + var + " nor HOME is set");
  }
  return joinPath(base, kBundleIdentifier);
}

bool isDir(const std::string& p) {
  struct stat st {};
  // stat follows symlinks, so a symlink that points to a directory also counts.
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::string> envValue(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> xdgBaseValue(const char* name) {
  auto v = envValue(name);
  // "/home/u/.data" is kept; "", "data" and "./x" are rejected.
  if (!v || v->empty() || (*v)[0] != '/') return std::nullopt;
  return v;
}

Result<std::string> AppDirs::data() { return xdgDir("XDG_DATA_HOME", ".local/share"); }
Result<std::string> AppDirs::localData() { return data(); }
Result<std::string> AppDirs::config() { return xdgDir("XDG_CONFIG_HOME", ".config"); }
Result<std::string> AppDirs::cache() { return xdgDir("XDG_CACHE_HOME", ".cache"); }

Result<std::string> resourceDir() {
  auto exe = executablePath();
  if (!exe) return std::unexpected(exe.error());
  // For "/opt/m/bin/mavo-desktop", dir is "/opt/m/bin" and parent is "/opt/m", giving
  // "/opt/m/lib/mavo-desktop". An executable directly under "/" yields an empty dir, which becomes
  // "/".
  std::string dir = exe->substr(0, exe->rfind('/'));
  if (dir.empty()) dir = "/";
  std::string parent = dir.substr(0, dir.rfind('/'));
  std::string installed = joinPath(parent.empty() ? "/" : parent, "lib/mavo-desktop");
  if (isDir(installed)) return installed;
  // When the installed layout is not present, resources are looked up beside the executable.
  return dir;
}

Result<std::string> controlPlaneProgramPath() {
  auto dir = resourceDir();
  if (!dir) return std::unexpected(dir.error());
  return joinPath(joinPath(*dir, "binaries"), kControlPlaneProgram);
}

}  // namespace mavo::desktop
