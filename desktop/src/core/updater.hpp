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

// Verifies the package against the key and installs its tree (bin/, lib/, share/) over the prefix. Nothing
// under the prefix changes unless the signature verifies; a failure part way puts the old files back.
Result<> installPackage(const std::string& publicKey, const std::string& signature, const std::string& package,
                        const std::string& prefix);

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
  const UpdaterConfig& config() const { return config_; }

 private:
  const UpdaterConfig config_;
  std::mutex mu_;  // guards the fields below
  std::optional<UpdateOffer> offer_;
  std::optional<std::string> package_;
};

}  // namespace mavo::desktop
