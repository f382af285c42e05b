#include "updater.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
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

struct Placed {
  fs::path target;
  std::optional<fs::path> backup;
};

void rollBack(const std::vector<Placed>& placed) {
  std::error_code ec;
  for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
    fs::remove(it->target, ec);
    if (it->backup) fs::rename(*it->backup, it->target, ec);
  }
}

// Each file goes in by rename within the prefix, the old one kept aside until every file is in place.
Result<> replaceFiles(const fs::path& staging, const std::vector<fs::path>& files, const fs::path& prefix) {
  std::vector<Placed> placed;
  std::error_code ec;
  for (const auto& rel : files) {
    fs::path target = prefix / rel;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return rollBack(placed), fail("cannot create " + target.parent_path().string() + ": " + ec.message());
    Placed p{target, std::nullopt};
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
      fs::path backup = target;
      backup += ".mavo-old";
      fs::rename(target, backup, ec);
      if (ec) return rollBack(placed), fail("cannot move aside " + target.string() + ": " + ec.message());
      p.backup = backup;
    }
    fs::rename(staging / rel, target, ec);
    if (ec) {
      if (p.backup) fs::rename(*p.backup, target, ec);
      return rollBack(placed), fail("cannot install " + target.string() + ": " + ec.message());
    }
    placed.push_back(p);
  }
  for (const auto& p : placed)
    if (p.backup) fs::remove(*p.backup, ec);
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

Result<> installPackage(const std::string& publicKey, const std::string& signature, const std::string& package,
                        const std::string& prefixText) {
  auto key = minisign::parsePublicKey(publicKey);
  if (!key) return wrap("update refused", key.error());
  auto sig = minisign::parseSignature(signature);
  if (!sig) return wrap("update refused", sig.error());
  if (auto ok = minisign::verifyFile(*key, *sig, package); !ok) return wrap("update refused", ok.error());

  fs::path prefix(prefixText);
  std::error_code ec;
  if (!fs::is_directory(prefix, ec)) return fail("install: " + prefixText + " is not a directory");
  // Staged inside the prefix so every file moves into place by rename on the same file system.
  fs::path staging = prefix / (".mavo-update-" + std::to_string(::getpid()));
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec) return fail("install: cannot create " + staging.string() + ": " + ec.message());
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
  auto replaced = replaceFiles(staging, *files, prefix);
  cleanup();
  if (!replaced) return wrap("install", replaced.error());
  return {};
}

Result<std::optional<UpdateOffer>> Updater::check() {
  if (config_.endpoint.empty()) return fail("updater: this build has no update endpoint");
  if (config_.publicKey.empty()) return fail("updater: this build has no update public key");
  auto body = fetchText(config_.endpoint, config_.checkTimeout, kManifestMaxBytes);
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
  if (auto got = fetchToFile(offer->url, part, events, kPackageMaxBytes); !got) {
    ::unlink(part.c_str());
    return wrap("download", got.error());
  }
  // Checked here too so a bad package is refused before the control plane is stopped for it.
  auto key = minisign::parsePublicKey(config_.publicKey);
  auto sig = minisign::parseSignature(offer->signature);
  Result<> verified = !key ? Result<>(std::unexpected(key.error()))
                      : !sig ? Result<>(std::unexpected(sig.error()))
                             : minisign::verifyFile(*key, *sig, part);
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
  auto installed = installPackage(config_.publicKey, offer->signature, *package, *config_.installPrefix);
  if (!installed) return installed;
  ::unlink(package->c_str());
  return {};
}

}  // namespace mavo::desktop
