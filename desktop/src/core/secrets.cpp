/*
 * Routes each secret operation either to the keychain or to one file per reference. The file is
 * used when there is no keychain, when MAVO_DEV_CREDENTIAL_STORE is "file", or when the keychain
 * reports failure. A keychain noSuchItem is taken as the answer: read gives an empty optional,
 * remove succeeds and write fails. During a smoke test with a "mavo.test." service name, reads of
 * the consent and control-token references are served from the environment. Every call reads the
 * environment again, and each file path rebuilds and re-tightens the directory.
 */
#include "secrets.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "identity.hpp"
#include "mavo/common/fs.hpp"
#include "text.hpp"

namespace mavo::desktop {
namespace {

// Only the exact value "file" switches the keychain off.
bool fileOnly() { return envValue("MAVO_DEV_CREDENTIAL_STORE") == "file"; }

// Test hook: a test service name lets the environment supply consent and token without any store.
std::optional<std::string> testHookValue(std::string_view reference) {
  // Only the two known references are hooked; any other reference goes to the real stores even in
  // test mode.
  if (!testHookEnabled()) return std::nullopt;
  const char* var = nullptr;
  if (reference == kControlTokenAccount) var = "MAVO_DESKTOP_TEST_CONTROL_TOKEN";
  else if (reference == kConsentAccount) var = "MAVO_DESKTOP_TEST_CONSENT";
  if (!var) return std::nullopt;
  return envValue(var);
}

}  // namespace

bool testHookEnabled() {
  auto service = envValue("MAVO_KEYCHAIN_SERVICE");
  // Both MAVO_KEYCHAIN_SERVICE and MAVO_DESKTOP_SMOKE_TEST "1" are required.
  if (!service || envValue("MAVO_DESKTOP_SMOKE_TEST") != "1") return false;
  // rfind at position 0 is a prefix test. A service name that is not valid UTF-8 becomes
  // kDefaultService, and that name never passes.
  return SecretStore::serviceName().rfind("mavo.test.", 0) == 0;
}

namespace filestore {

// Every byte other than an ASCII letter or digit becomes '_', so no reference can reach outside
// the directory. For example, "desktop-control-token" becomes "desktop_control_token".
std::string fileName(std::string_view reference) {
  std::string out(reference);
  for (char& c : out) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) c = '_';
  }
  return out;
}

Result<std::string> directory() {
  std::string base;
  // An empty HOME counts as unset.
  if (auto xdg = xdgBaseValue("XDG_CONFIG_HOME")) base = *xdg;
  else if (auto home = envValue("HOME"); home && !home->empty()) base = joinPath(*home, ".config");
  else return fail("neither XDG_CONFIG_HOME nor HOME is set");
  std::string dir = joinPath(joinPath(base, "mavo"), "secrets");
  // The directory is created loosely and then forced to 0700. This makes the final mode
  // independent of the umask and narrows a directory that already existed with a wider mode.
  if (auto made = makeDirs(dir, 0777); !made) return std::unexpected(made.error());
  if (::chmod(dir.c_str(), 0700) != 0) return failErrno("chmod", dir, errno);
  return dir;
}

namespace {
Result<std::string> path(std::string_view reference) {
  auto dir = directory();
  if (!dir) return std::unexpected(dir.error());
  return joinPath(*dir, fileName(reference));
}
}  // namespace

Result<std::optional<std::string>> read(std::string_view reference) {
  auto p = path(reference);
  if (!p) return std::unexpected(p.error());
  int fd = ::open(p->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file reads as absent, the same as a keychain noSuchItem.
    if (errno == ENOENT) return std::optional<std::string>();
    return failErrno("open", *p, errno);
  }
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close can overwrite it.
      int e = errno;
      ::close(fd);
      return failErrno("read", *p, e);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Bytes that are not UTF-8 are an error, not a value.
  if (!isValidUtf8(content)) return fail("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(content));
}

Result<> write(std::string_view reference, std::string_view value) {
  auto p = path(reference);
  if (!p) return std::unexpected(p.error());
  // Created 0600 so the secret is never readable by others, not even between the write and the chmod.
  int fd = ::open(p->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failErrno("open", *p, errno);
  auto written = writeAll(fd, value);
  ::close(fd);
  if (!written) return std::unexpected(written.error());
  // The mode given to open applies only when the file is created, so an existing file is narrowed
  // here.
  if (::chmod(p->c_str(), 0600) != 0) return failErrno("chmod", *p, errno);
  return {};
}

Result<> remove(std::string_view reference) {
  auto p = path(reference);
  if (!p) return std::unexpected(p.error());
  // A file that is already gone counts as removed, so removing twice succeeds.
  if (::unlink(p->c_str()) != 0 && errno != ENOENT) return failErrno("remove", *p, errno);
  return {};
}

}  // namespace filestore

std::string SecretStore::serviceName() {
  auto v = envValue("MAVO_KEYCHAIN_SERVICE");
  // An environment value that is not valid UTF-8 is ignored in favour of the default.
  if (v && isValidUtf8(*v)) return *v;
  return std::string(kDefaultService);
}

Result<std::optional<std::string>> SecretStore::read(std::string_view reference) const {
  if (auto hooked = testHookValue(reference)) return std::optional<std::string>(*hooked);
  if (fileOnly() || !keychain_) return filestore::read(reference);
  auto got = keychain_->get(serviceName(), std::string(reference));
  switch (got.kind) {
    case KeychainOutcome::ok: return std::optional<std::string>(std::move(got.value));
    case KeychainOutcome::noSuchItem: return std::optional<std::string>();
    // Only failure falls through to the file store. After noSuchItem the file is never consulted.
    case KeychainOutcome::failure: break;
  }
  return filestore::read(reference);
}

Result<> SecretStore::write(std::string_view reference, std::string_view value) const {
  if (fileOnly() || !keychain_) return filestore::write(reference, value);
  auto set = keychain_->set(serviceName(), std::string(reference), std::string(value));
  switch (set.kind) {
    case KeychainOutcome::ok: return {};
    // noSuchItem on a write is returned as an error; there is no fallback.
    case KeychainOutcome::noSuchItem: return fail(set.error);
    case KeychainOutcome::failure: break;
  }
  return filestore::write(reference, value);
}

Result<> SecretStore::remove(std::string_view reference) const {
  if (fileOnly() || !keychain_) return filestore::remove(reference);
  auto removed = keychain_->remove(serviceName(), std::string(reference));
  // ok and noSuchItem both succeed without touching the file store.
  if (removed.kind != KeychainOutcome::failure) return {};
  return filestore::remove(reference);
}

}  // namespace mavo::desktop
