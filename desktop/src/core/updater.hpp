// The updater: reads the release manifest, downloads this platform's package, verifies its minisign
// signature and installs it over the program's install prefix.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mavo/common/error.hpp"

namespace mavo::desktop {

struct UpdaterConfig {
  std::string endpoint;        // the release manifest's address; empty: this build has no updater
  std::string publicKey;       // minisign public key text (Base64 of the key file, as configuration carries it)
  std::string currentVersion;  // the running program's version
  std::string platform;        // the manifest's key for this platform, "linux-x86_64"
  std::string downloadDir;     // where packages wait between download and install
  std::optional<std::string> installPrefix;  // the prefix holding bin/mavo-desktop; none outside an install
  std::string caFile;  // PEM trust anchors for the release site's certificate; empty: the system's
  std::chrono::milliseconds checkTimeout{30000};
};

// Endpoint and key from MAVO_UPDATER_ENDPOINT and MAVO_UPDATER_PUBKEY; the prefix from where the program runs.
UpdaterConfig updaterConfigFromEnvironment();

// "v" then dot-separated digit groups at the start of the trimmed text; missing groups count as 0.
bool isNewerVersion(std::string_view candidate, std::string_view current);

struct UpdateOffer {
  std::string version;  // without a leading "v"
  std::string notes;
  std::string pubDate;
  std::string url;
  std::string signature;
};

// The manifest's offer for this platform when it is newer than the running version; none otherwise.
Result<std::optional<UpdateOffer>> parseManifest(std::string_view body, std::string_view platform,
                                                 std::string_view currentVersion);

// The version a release's signature vouches for: the "version:X" field of its trusted comment (fields
// separated by tabs or spaces, as in minisign's own "timestamp:…\tfile:…"), without a leading "v".
std::optional<std::string> signedVersion(std::string_view trustedComment);

// What a verified package must be: the version the manifest offered, named by the signature's trusted comment,
// and newer than the running one. Refuses an old release signed long ago and offered again as new.
struct ExpectedRelease {
  std::string version;         // the manifest's
  std::string currentVersion;  // the running program's
};
Result<> checkSignedRelease(std::string_view trustedComment, const ExpectedRelease& expected);

// Called before each change the install makes to the prefix; tests end the process there to leave exactly
// what a crash would.
using BeforeInstallChange = std::function<void()>;

// Verifies the package against the key and the expected release and installs its tree (bin/, lib/, share/)
// over the prefix. Nothing under the prefix changes unless the signature verifies; a failure part way puts the
// old files back and removes the directories it made. The swap is recorded in a journal in the prefix first,
// so that recoverInterruptedInstall can finish or undo it after a crash.
Result<> installPackage(const std::string& publicKey, const std::string& signature, const std::string& package,
                        const std::string& prefix, const ExpectedRelease& expected,
                        const BeforeInstallChange& beforeChange = {});

// At start: an install that ended part way (its journal still in the prefix) is undone, or finished when it
// had already put every file in place; staging left by an interrupted unpack is removed. Does nothing while
// another process installs into the same prefix.
Result<> recoverInterruptedInstall(const std::string& prefix);

// Download progress: started (with the announced length, or none), each chunk, finished.
struct DownloadEvents {
  std::function<void(std::optional<std::uint64_t> contentLength)> started;
  std::function<void(std::uint64_t chunkLength)> progress;
  std::function<void()> finished;
};

// One per program; the commands call it from worker threads. Guarded by mu_.
class Updater {
 public:
  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}

  Result<std::optional<UpdateOffer>> check();
  // Downloads the offer of the last check and verifies it; the package waits for install().
  Result<> download(const DownloadEvents& events);
  Result<> install();
  // Repairs what a crash in an earlier install left in the install prefix; nothing outside an installation.
  Result<> recover();
  const UpdaterConfig& config() const { return config_; }

 private:
  const UpdaterConfig config_;
  std::mutex mu_;  // guards the fields below
  std::optional<UpdateOffer> offer_;
  std::optional<std::string> package_;
};

}  // namespace mavo::desktop
