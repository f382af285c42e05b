#include "updater.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "identity.hpp"
#include "mavo/common/fs.hpp"
#include "mavo/common/json_field.hpp"
#include "mavo/common/process.hpp"
#include "minisign.hpp"
#include "update_http.hpp"

namespace mavo::desktop {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::size_t kManifestMaxBytes = 1 << 20;
constexpr std::uint64_t kPackageMaxBytes = 1ull << 30;
constexpr std::chrono::seconds kUnpackLimit{120};
constexpr std::string_view kProgram = "bin/mavo-desktop";

std::optional<std::vector<std::uint64_t>> versionGroups(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::vector<std::uint64_t> groups;
  while (true) {
    std::size_t n = 0;
    std::uint64_t value = 0;
    while (n < text.size() && std::isdigit(static_cast<unsigned char>(text[n])) && n < 18)
      value = value * 10 + static_cast<std::uint64_t>(text[n++] - '0');
    if (n == 0) break;
    groups.push_back(value);
    text.remove_prefix(n);
    if (text.size() < 2 || text.front() != '.' || !std::isdigit(static_cast<unsigned char>(text[1]))) break;
    text.remove_prefix(1);
  }
  if (groups.empty()) return std::nullopt;
  return groups;
}

std::string installPrefixOf(const std::string& exe) {
  fs::path bin = fs::path(exe).parent_path();
  if (bin.filename() != "bin") return {};
  fs::path prefix = bin.parent_path();
  std::error_code ec;
  if (!fs::is_directory(prefix / "lib" / "mavo-desktop", ec)) return {};
  return prefix.string();
}

std::string platformKey() {
  struct utsname u {};
  std::string machine = ::uname(&u) == 0 ? u.machine : "x86_64";
  return "linux-" + machine;
}

// The package's files, relative to the staging directory; anything but plain files and directories, or a
// tree outside bin/, lib/ and share/, refuses the package.
Result<std::vector<fs::path>> stagedFiles(const fs::path& staging) {
  static const std::set<std::string> kTop = {"bin", "lib", "share"};
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    fs::path rel = it->path().lexically_relative(staging);
    if (!kTop.contains(rel.begin()->string())) return fail("the package holds " + rel.string() + " outside bin, lib and share");
    auto st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_regular_file(st)) files.push_back(rel);
    else if (!fs::is_directory(st)) return fail("the package holds " + rel.string() + ", which is not a plain file");
  }
  if (ec) return fail("cannot read the unpacked package: " + ec.message());
  bool hasProgram = false;
  for (const auto& f : files) hasProgram = hasProgram || f == fs::path(kProgram);
  if (!hasProgram) return fail("the package has no " + std::string(kProgram));
  return files;
}

constexpr std::string_view kStagingPrefix = ".mavo-update-";
constexpr std::string_view kJournalName = ".mavo-update.journal";
constexpr std::string_view kBackupSuffix = ".mavo-old";

// The swap as planned before its first change: recovery reads the state of every file from the file system
// (moved aside: its backup exists; put in place: its staged copy is gone), so the journal is written only twice,
// once before the first change and once when every file is in place.
struct SwapPlan {
  struct File {
    fs::path rel;
    bool replaces = false;  // something stood at the target and is moved aside to <target>.mavo-old
  };
  std::string staging;                // a name directly inside the prefix
  std::vector<File> files;            // in the order they go in
  std::vector<fs::path> createdDirs;  // directories the swap makes, parents before children
  bool committed = false;             // every file is in place: finish, never undo
};

fs::path backupOf(const fs::path& target) {
  fs::path b = target;
  b += kBackupSuffix;
  return b;
}

// Anything at p, a dangling link included; a name the system cannot look up counts as nothing.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A path from the journal: relative, inside the prefix, no "." or ".." parts.
bool safeRelative(const fs::path& rel) {
  if (rel.empty() || rel.is_absolute()) return false;
  for (const auto& part : rel)
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

Json planToJson(const SwapPlan& plan) {
  Json files = Json::array();
  for (const auto& f : plan.files) files.push_back({{"path", f.rel.string()}, {"replaces", f.replaces}});
  Json dirs = Json::array();
  for (const auto& d : plan.createdDirs) dirs.push_back(d.string());
  return {{"state", plan.committed ? "committed" : "swapping"}, {"staging", plan.staging}, {"files", files},
          {"createdDirs", dirs}};
}

Result<SwapPlan> planFromJson(std::string_view text) {
  auto doc = jsonf::parseObject(text);
  if (!doc) return std::unexpected(doc.error());
  auto state = jsonf::string(*doc, "state");
  auto staging = jsonf::string(*doc, "staging");
  auto files = jsonf::array(*doc, "files");
  auto dirs = jsonf::array(*doc, "createdDirs");
  if (!state) return std::unexpected(state.error());
  if (!staging) return std::unexpected(staging.error());
  if (!files) return std::unexpected(files.error());
  if (!dirs) return std::unexpected(dirs.error());
  if (*state != "swapping" && *state != "committed") return fail("unknown state " + *state);
  if (!staging->starts_with(kStagingPrefix) || staging->find('/') != std::string::npos)
    return fail("the staging directory is not one of ours");
  SwapPlan plan;
  plan.committed = *state == "committed";
  plan.staging = *staging;
  for (const auto& f : **files) {
    if (!f.is_object()) return fail("a file entry is not an object");
    auto rel = jsonf::string(f, "path");
    auto replaces = jsonf::boolean(f, "replaces");
    if (!rel) return std::unexpected(rel.error());
    if (!replaces) return std::unexpected(replaces.error());
    if (!safeRelative(*rel)) return fail("the path " + *rel + " leaves the prefix");
    plan.files.push_back({*rel, *replaces});
  }
  for (const auto& d : **dirs) {
    if (!d.is_string() || !safeRelative(d.get<std::string>())) return fail("a directory entry leaves the prefix");
    plan.createdDirs.emplace_back(d.get<std::string>());
  }
  return plan;
}

Result<> writeJournal(const fs::path& prefix, const SwapPlan& plan) {
  return writeFileAtomic((prefix / kJournalName).string(), planToJson(plan).dump(), 0600);
}

// Puts back whatever the swap had changed; safe to repeat after a crash part way through. The journal goes
// only when every old file is back, so a restore that failed is tried again at the next start.
bool undoSwap(const fs::path& prefix, const SwapPlan& plan) {
  std::error_code ec;
  bool restored = true;
  const fs::path staging = prefix / plan.staging;
  for (auto it = plan.files.rbegin(); it != plan.files.rend(); ++it) {
    fs::path target = prefix / it->rel;
    bool placed = !present(staging / it->rel);
    if (it->replaces) {
      fs::path backup = backupOf(target);
      if (!present(backup)) continue;  // never moved aside, or already put back
      if (placed) fs::remove_all(target, ec);
      fs::rename(backup, target, ec);
      restored = restored && !ec;
    } else if (placed) {
      fs::remove(target, ec);
    }
  }
  if (!restored) return false;
  for (auto it = plan.createdDirs.rbegin(); it != plan.createdDirs.rend(); ++it) fs::remove(prefix / *it, ec);
  fs::remove_all(staging, ec);
  fs::remove(prefix / kJournalName, ec);
  return true;
}

// Every file is in place: drops what was moved aside (whole trees where a directory gave way to a file).
void finishSwap(const fs::path& prefix, const SwapPlan& plan, const BeforeInstallChange& beforeChange) {
  std::error_code ec;
  for (const auto& f : plan.files) {
    if (!f.replaces) continue;
    if (beforeChange) beforeChange();
    fs::remove_all(backupOf(prefix / f.rel), ec);
  }
  if (beforeChange) beforeChange();
  fs::remove_all(prefix / plan.staging, ec);
  if (beforeChange) beforeChange();
  fs::remove(prefix / kJournalName, ec);
}

// Decides every change before making one. A directory the package needs where the prefix holds something
// else, or a leftover backup in the way, refuses the install with nothing changed.
Result<SwapPlan> planSwap(const fs::path& prefix, const std::string& staging, std::vector<fs::path> files) {
  std::sort(files.begin(), files.end());
  SwapPlan plan;
  plan.staging = staging;
  std::set<fs::path> created;
  std::error_code ec;
  for (const auto& rel : files) {
    for (const auto& part : rel)
      if (part.string().ends_with(kBackupSuffix)) return fail("the package holds " + rel.string() + ", a backup's name");
    std::vector<fs::path> missing;
    for (fs::path dir = rel.parent_path(); !dir.empty(); dir = dir.parent_path()) {
      if (created.contains(dir)) break;
      auto st = fs::status(prefix / dir, ec);
      if (st.type() == fs::file_type::not_found) {
        missing.push_back(dir);
        continue;
      }
      if (!fs::is_directory(st)) return fail("the package needs a directory where " + (prefix / dir).string() + " is");
      break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      created.insert(*it);
      plan.createdDirs.push_back(*it);
    }
    fs::path target = prefix / rel;
    if (present(backupOf(target))) return fail(backupOf(target).string() + " is in the way");
    plan.files.push_back({rel, present(target)});
  }
  return plan;
}

// Each file goes in by rename within the prefix, the old one kept aside until every file is in place; the
// journal lets the next start finish or undo a swap that a crash interrupted.
Result<> swapIn(const fs::path& prefix, const SwapPlan& planned, const BeforeInstallChange& beforeChange) {
  SwapPlan plan = planned;
  auto step = [&] {
    if (beforeChange) beforeChange();
  };
  step();
  if (auto j = writeJournal(prefix, plan); !j) return std::unexpected(j.error());
  std::error_code ec;
  auto undo = [&](const std::string& why) {
    std::string failure = why + ": " + ec.message();
    if (!undoSwap(prefix, plan)) failure += "; the old files could not all be put back, the next start tries again";
    return fail(failure);
  };
  for (const auto& dir : plan.createdDirs) {
    step();
    if (::mkdir((prefix / dir).c_str(), 0755) != 0) {
      ec = std::error_code(errno, std::generic_category());
      return undo("cannot create " + (prefix / dir).string());
    }
  }
  const fs::path staging = prefix / plan.staging;
  for (const auto& f : plan.files) {
    fs::path target = prefix / f.rel;
    if (f.replaces) {
      step();
      fs::rename(target, backupOf(target), ec);
      if (ec) return undo("cannot move aside " + target.string());
    }
    step();
    fs::rename(staging / f.rel, target, ec);
    if (ec) return undo("cannot install " + target.string());
  }
  plan.committed = true;
  step();
  if (auto j = writeJournal(prefix, plan); !j) {
    (void)undoSwap(prefix, plan);
    return std::unexpected(j.error());
  }
  finishSwap(prefix, plan, beforeChange);
  return {};
}

// The prefix locked against another process installing or recovering at the same time; released on close,
// and by the kernel when a process dies part way.
class PrefixLock {
 public:
  explicit PrefixLock(const fs::path& prefix) : fd_(::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~PrefixLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  PrefixLock(const PrefixLock&) = delete;
  PrefixLock& operator=(const PrefixLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// Plain permission bits only: a set-user-ID or set-group-ID program, or one anybody may rewrite, never comes
// out of a package, whoever installs it.
Result<> stripModes(const fs::path& staging, const std::vector<fs::path>& files) {
  for (const auto& rel : files) {
    fs::path p = staging / rel;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return failErrno("stat", p.string(), errno);
    if (::chmod(p.c_str(), st.st_mode & 0755) != 0) return failErrno("chmod", p.string(), errno);
  }
  return {};
}

}  // namespace

bool isNewerVersion(std::string_view candidate, std::string_view current) {
  auto a = versionGroups(candidate);
  auto b = versionGroups(current);
  if (!a || !b) return false;
  for (std::size_t i = 0; i < std::max(a->size(), b->size()); ++i) {
    std::uint64_t x = i < a->size() ? (*a)[i] : 0;
    std::uint64_t y = i < b->size() ? (*b)[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

UpdaterConfig updaterConfigFromEnvironment() {
  UpdaterConfig c;
  c.endpoint = envValue("MAVO_UPDATER_ENDPOINT").value_or("");
  c.publicKey = envValue("MAVO_UPDATER_PUBKEY").value_or("");
  c.currentVersion = std::string(kVersion);
  c.platform = platformKey();
  if (auto cache = AppDirs::cache()) c.downloadDir = joinPath(*cache, "updates");
  if (auto exe = executablePath()) {
    std::string prefix = installPrefixOf(*exe);
    if (!prefix.empty()) c.installPrefix = prefix;
  }
  return c;
}

Result<std::optional<UpdateOffer>> parseManifest(std::string_view body, std::string_view platform,
                                                 std::string_view currentVersion) {
  auto doc = jsonf::parseObject(body);
  if (!doc) return wrap("manifest", doc.error());
  auto version = jsonf::string(*doc, "version");
  if (!version) return wrap("manifest", version.error());
  auto notes = jsonf::optString(*doc, "notes");
  auto date = jsonf::optString(*doc, "pub_date");
  if (!notes) return wrap("manifest", notes.error());
  if (!date) return wrap("manifest", date.error());
  if (!isNewerVersion(*version, currentVersion)) return std::optional<UpdateOffer>();
  auto platforms = jsonf::object(*doc, "platforms");
  if (!platforms) return wrap("manifest", platforms.error());
  auto entry = jsonf::object(**platforms, platform);
  if (!entry) return fail("manifest: no package for " + std::string(platform));
  auto url = jsonf::string(**entry, "url");
  auto signature = jsonf::string(**entry, "signature");
  if (!url) return wrap("manifest", url.error());
  if (!signature) return wrap("manifest", signature.error());
  UpdateOffer offer{*version, notes->value_or(""), date->value_or(""), *url, *signature};
  if (offer.version.starts_with('v')) offer.version.erase(0, 1);
  return std::optional<UpdateOffer>(std::move(offer));
}

std::optional<std::string> signedVersion(std::string_view comment) {
  std::optional<std::string> found;
  std::size_t pos = 0;
  while (pos < comment.size()) {
    std::size_t end = comment.find_first_of(" \t", pos);
    if (end == std::string_view::npos) end = comment.size();
    std::string_view field = comment.substr(pos, end - pos);
    if (field.starts_with("version:")) {
      if (found) return std::nullopt;  // two versions name none
      std::string v(field.substr(8));
      if (v.starts_with('v')) v.erase(0, 1);
      found = v;
    }
    pos = end + 1;
  }
  if (found && found->empty()) return std::nullopt;
  return found;
}

Result<> checkSignedRelease(std::string_view trustedComment, const ExpectedRelease& expected) {
  auto version = signedVersion(trustedComment);
  if (!version) return fail("the signature does not name the release's version");
  std::string offered = expected.version;
  if (offered.starts_with('v')) offered.erase(0, 1);
  if (*version != offered) return fail("the package is signed as " + *version + ", not as the offered " + offered);
  if (!isNewerVersion(*version, expected.currentVersion))
    return fail("the package's version " + *version + " is not newer than " + expected.currentVersion);
  return {};
}

Result<> installPackage(const std::string& publicKey, const std::string& signature, const std::string& package,
                        const std::string& prefixText, const ExpectedRelease& expected,
                        const BeforeInstallChange& beforeChange) {
  auto key = minisign::parsePublicKey(publicKey);
  if (!key) return wrap("update refused", key.error());
  auto sig = minisign::parseSignature(signature);
  if (!sig) return wrap("update refused", sig.error());
  if (auto ok = minisign::verifyFile(*key, *sig, package); !ok) return wrap("update refused", ok.error());
  if (auto ok = checkSignedRelease(sig->trustedComment, expected); !ok) return wrap("update refused", ok.error());

  fs::path prefix(prefixText);
  std::error_code ec;
  if (!fs::is_directory(prefix, ec)) return fail("install: " + prefixText + " is not a directory");
  PrefixLock lock(prefix);
  if (!lock.held()) return fail("install: another install into " + prefixText + " is under way");
  // A journal still here is a crash that start-up could not repair; never swap over it.
  if (present(prefix / kJournalName))
    return fail("install: an earlier install into " + prefixText + " was interrupted and not yet repaired");
  // Staged inside the prefix so every file moves into place by rename on the same file system.
  std::string stagingName = std::string(kStagingPrefix) + std::to_string(::getpid());
  fs::path staging = prefix / stagingName;
  fs::remove_all(staging, ec);
  if (::mkdir(staging.c_str(), 0700) != 0) return failErrno("install: mkdir", staging.string(), errno);
  auto cleanup = [&] { fs::remove_all(staging, ec); };

  RunOptions opts;
  opts.timeout = kUnpackLimit;
  auto unpacked = runCommand({"tar", "-xzf", package, "-C", staging.string(), "--no-same-owner"}, opts);
  if (!unpacked || unpacked->exitCode != 0) {
    cleanup();
    std::string why = !unpacked ? unpacked.error().text : unpacked->timedOut ? "timed out" : unpacked->err;
    while (!why.empty() && why.back() == '\n') why.pop_back();
    return fail("install: cannot unpack the package: " + why);
  }
  auto files = stagedFiles(staging);
  if (!files) return cleanup(), wrap("install", files.error());
  if (auto stripped = stripModes(staging, *files); !stripped) return cleanup(), wrap("install", stripped.error());
  auto plan = planSwap(prefix, stagingName, *files);
  if (!plan) return cleanup(), wrap("install", plan.error());
  if (auto swapped = swapIn(prefix, *plan, beforeChange); !swapped) return cleanup(), wrap("install", swapped.error());
  return {};
}

Result<> recoverInterruptedInstall(const std::string& prefixText) {
  fs::path prefix(prefixText);
  std::error_code ec;
  if (!fs::is_directory(prefix, ec)) return {};
  PrefixLock lock(prefix);
  if (!lock.held()) return {};  // an install is running now; it cleans up after itself
  if (present(prefix / kJournalName)) {
    auto text = readFile((prefix / kJournalName).string());
    if (!text) return wrap("update recovery", text.error());
    auto plan = planFromJson(*text);
    if (!plan) return fail("update recovery: unreadable journal " + (prefix / kJournalName).string() + ": " +
                           plan.error().text);
    if (plan->committed) finishSwap(prefix, *plan, {});
    else if (!undoSwap(prefix, *plan)) return fail("update recovery: cannot put back the old files in " + prefixText);
  }
  // Staging from an unpack that never reached the swap, and a journal's half-written replacement.
  const std::string journalTemp = std::string(kJournalName) + ".tmp";
  for (fs::directory_iterator it(prefix, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(kStagingPrefix) || name.starts_with(journalTemp)) fs::remove_all(it->path(), ec);
  }
  if (present(prefix / kJournalName)) return fail("update recovery: cannot remove the journal in " + prefixText);
  return {};
}

Result<std::optional<UpdateOffer>> Updater::check() {
  if (config_.endpoint.empty()) return fail("updater: this build has no update endpoint");
  if (config_.publicKey.empty()) return fail("updater: this build has no update public key");
  auto body = fetchText(config_.endpoint, config_.checkTimeout, kManifestMaxBytes, config_.caFile);
  if (!body) return wrap("updater", body.error());
  auto offer = parseManifest(*body, config_.platform, config_.currentVersion);
  if (!offer) return wrap("updater", offer.error());
  std::lock_guard lock(mu_);
  offer_ = *offer;
  package_.reset();
  return offer;
}

Result<> Updater::download(const DownloadEvents& events) {
  std::optional<UpdateOffer> offer;
  {
    std::lock_guard lock(mu_);
    offer = offer_;
  }
  if (!offer) return fail("updater: no update to download; check first");
  if (config_.downloadDir.empty()) return fail("updater: no cache directory to download into");
  if (auto made = makeDirs(config_.downloadDir, 0700); !made) return wrap("updater", made.error());
  std::string path = joinPath(config_.downloadDir, "package.tar.gz");
  std::string part = path + ".part";
  // Checked here too so a bad package is refused before the control plane is stopped for it; the signature is
  // checked as the bytes arrive, so the package is never read back or held in memory for it.
  auto key = minisign::parsePublicKey(config_.publicKey);
  if (!key) return wrap("update refused", key.error());
  auto sig = minisign::parseSignature(offer->signature);
  if (!sig) return wrap("update refused", sig.error());
  minisign::Verifier verifier(*key, *sig);
  auto onData = [&verifier](std::string_view chunk) {
    verifier.update(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
  };
  if (auto got = fetchToFile(offer->url, part, events, kPackageMaxBytes, onData, config_.caFile); !got) {
    ::unlink(part.c_str());
    return wrap("download", got.error());
  }
  Result<> verified = verifier.finish();
  if (verified) verified = checkSignedRelease(sig->trustedComment, {offer->version, config_.currentVersion});
  if (!verified) {
    ::unlink(part.c_str());
    return wrap("update refused", verified.error());
  }
  if (::rename(part.c_str(), path.c_str()) != 0) return failErrno("rename", part, errno);
  std::lock_guard lock(mu_);
  package_ = path;
  return {};
}

Result<> Updater::install() {
  std::optional<UpdateOffer> offer;
  std::optional<std::string> package;
  {
    std::lock_guard lock(mu_);
    offer = offer_;
    package = package_;
  }
  if (!offer || !package) return fail("updater: nothing downloaded to install");
  if (!config_.installPrefix)
    return fail("updater: this copy does not run from an installation and cannot replace itself");
  auto installed = installPackage(config_.publicKey, offer->signature, *package, *config_.installPrefix,
                                  {offer->version, config_.currentVersion});
  if (!installed) return installed;
  ::unlink(package->c_str());
  return {};
}

Result<> Updater::recover() {
  if (!config_.installPrefix) return {};
  return recoverInterruptedInstall(*config_.installPrefix);
}

}  // namespace mavo::desktop
