// Durable file writes and small path helpers.
#include "mavo/common/fs.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mavo/common/ids.hpp"

namespace mavo {

// Loops because write may accept fewer bytes than asked; an interrupted call is retried, and any
// other error ends the loop with its errno text, after an unknown number of bytes were already
// written.
Result<> writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoText(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Joins with exactly one slash at the seam: joinPath("bin/", "/sh") and joinPath("bin", "sh") both
// give "bin/sh". An empty first part returns the second unchanged, leading slashes included.
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

// Takes the directory part up to the last slash: "a/b/f" gives "a/b", "/f" gives "/", and a bare
// name gives ".". A trailing slash is not stripped, so "a/b/" gives "a/b".
static std::string parentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<> writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  // The temporary file sits beside the target so the final rename stays within one directory. The
  // random suffix together with O_EXCL keeps two concurrent writers from opening the same
  // temporary file.
  std::string tmp = path + ".tmp-" + newId();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return failErrno("open", tmp, errno);
  if (auto w = writeAll(fd, bytes); !w) {
    ::close(fd);
    return fail("write " + tmp + ": " + w.error().text);
  }
  // The mode passed to open is reduced by the umask; fchmod then sets it exactly, which the umask
  // test relies on.
  if (::fchmod(fd, mode) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return failErrno("chmod", tmp, e);
  }
  // Without this a power loss can leave the renamed name pointing at an empty or zero-filled file.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return failErrno("sync", tmp, e);
  }
  if (::close(fd) != 0) return failErrno("close", tmp, errno);
  // rename replaces the target in one step, so readers see either the old contents or the new
  // ones, never a partial file.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return failErrno("rename", tmp, e);
  }
  // Syncing the parent directory makes the rename itself durable. If the directory cannot be
  // opened, this step is skipped without an error.
  int dfd = ::open(parentDir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // best effort: some file systems refuse fsync on directories
    ::close(dfd);
  }
  return {};
}

// Reads to end of file in 64 KiB chunks, retrying a read that EINTR interrupted.
Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failErrno("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return failErrno("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Creates missing parents first by recursing on parentDir, stopping at "." or "/". An existing
// directory counts as success, while an existing non-directory is an error.
Result<> makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return fail("mkdir: empty path");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail("mkdir " + path + ": not a directory");
  }
  std::string parent = parentDir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = makeDirs(parent, mode); !r) return r;
  }
  // EEXIST is accepted because another process may create the same directory between the stat and
  // the mkdir.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return failErrno("mkdir", path, errno);
  return {};
}

std::string userHome() {
  // Tests point the home directory at a throwaway folder; the user database would always name the real one.
  if (const char* testHome = std::getenv("MAVO_TEST_HOME"); testHome && *testHome) return testHome;
  // sysconf returns -1 when the system states no limit; the passwd buffer then uses 16384 bytes.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      result->pw_dir[0])
    return result->pw_dir;
  // Falls back to HOME, then to an empty string, when the user database gives no usable home
  // directory.
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

// A name containing a slash is checked as given and never searched for. Otherwise each
// colon-separated entry is tried in order, and the first regular, executable file wins. An empty
// entry, as in "a::b" or a trailing colon, means the current directory. A non-null pathValue
// replaces the process's PATH.
std::string lookPath(std::string_view name, const char* pathValue) {
  if (name.empty()) return {};
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) return p;
    return {};
  }
  std::string path = pathValue ? pathValue : (std::getenv("PATH") ? std::getenv("PATH") : "");
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    // end - start is the entry's length; npos takes the rest of the string for the last entry.
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = joinPath(dir, name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

}  // namespace mavo
