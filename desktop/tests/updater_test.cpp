#include <gtest/gtest.h>

#include <filesystem>

#include "update_support.hpp"
#include "updater.hpp"

namespace mavo::desktop {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::makePackage;
using testing::RecordingHost;
using testing::slurp;
using testing::spit;
using testing::TempDir;
using testing::TestKey;
using testing::TinyHttpServer;

TEST(Updater, ComparesVersions) {
  const struct {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {
      {"v0.3.0", "0.2.5", true},  {"0.2.5", "0.2.5", false},       {"0.2.10", "0.2.9", true},
      {"0.3", "0.3.0", false},    {"1.0.0-beta", "1.0.0", false},  {"1.0.1-beta", "1.0.0", true},
      {"0.2.4", "0.2.5", false},  {" v1 ", "0.9.9", true},         {"garbage", "0.1.0", false},
      {"1.0.0", "", false},       {"vv1.0", "0.1", false},         {"0.3.", "0.2", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isNewerVersion(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

TEST(Updater, ReadsTheManifest) {
  const std::string good =
      R"({"version":"v0.3.0","notes":"n","pub_date":"2026-12-01T00:00:00Z",)"
      R"("platforms":{"linux-x86_64":{"url":"https://example.invalid/p.tar.gz","signature":"sig"}}})";
  auto offer = parseManifest(good, "linux-x86_64", "0.2.5");
  ASSERT_TRUE(offer && *offer);
  EXPECT_EQ((*offer)->version, "0.3.0");
  EXPECT_EQ((*offer)->url, "https://example.invalid/p.tar.gz");
  EXPECT_EQ((*offer)->signature, "sig");
  EXPECT_EQ((*offer)->notes, "n");

  auto same = parseManifest(good, "linux-x86_64", "0.3.0");
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);

  const struct {
    const char* body;
    const char* error;
  } bad[] = {
      {"[]", "manifest"},
      {"{", "manifest"},
      {R"({"version":3,"platforms":{}})", "version"},
      {R"({"version":"1.0","notes":5,"platforms":{}})", "notes"},
      {R"({"version":"1.0","platforms":{}})", "no package for linux-x86_64"},
      {R"({"version":"1.0","platforms":{"linux-x86_64":{"url":"u"}}})", "signature"},
      {R"({"version":"1.0","platforms":{"linux-x86_64":{"url":1,"signature":"s"}}})", "url"},
  };
  for (const auto& c : bad) {
    auto r = parseManifest(c.body, "linux-x86_64", "0.2.5");
    ASSERT_FALSE(r) << c.body;
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << c.body << ": " << r.error().text;
  }
}

// An installed copy under a throwaway prefix, and packages signed for it.
struct InstallFixture : ::testing::Test {
  TempDir dir;
  TestKey key;
  std::string prefix;
  std::map<std::string, std::string> oldFiles = {
      {"bin/mavo-desktop", "old program"},
      {"lib/mavo-desktop/binaries/mavo-control-plane", "old control plane"},
      {"lib/mavo-desktop/runner/mavo-runner", "old runner"},
      {"share/applications/dev.mavo.persistent-agent.desktop", "old entry"},
  };
  std::map<std::string, std::string> newFiles = {
      {"bin/mavo-desktop", "new program"},
      {"lib/mavo-desktop/binaries/mavo-control-plane", "new control plane"},
      {"lib/mavo-desktop/runner/mavo-runner", "new runner"},
      {"share/icons/hicolor/48x48/apps/dev.mavo.persistent-agent.png", "new icon"},
  };

  void SetUp() override {
    prefix = dir / "prefix";
    for (const auto& [rel, text] : oldFiles) {
      fs::create_directories(fs::path(prefix + "/" + rel).parent_path());
      spit(prefix + "/" + rel, text);
    }
    fs::permissions(prefix + "/bin/mavo-desktop", fs::perms::owner_all);
  }
  // Every file under the prefix with its contents.
  std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(prefix))
      if (!e.is_directory()) out[fs::path(e.path()).lexically_relative(prefix).string()] = slurp(e.path().string());
    return out;
  }
  std::string signedBy(const TestKey& k, const std::string& package) { return k.signatureFile(slurp(package)); }
};

TEST_F(InstallFixture, InstallsAVerifiedPackage) {
  std::string pkg = makePackage(dir.str(), newFiles);
  auto r = installPackage(key.publicKeyConfig(), signedBy(key, pkg), pkg, prefix);
  ASSERT_TRUE(r) << r.error().text;
  auto want = newFiles;
  want["share/applications/dev.mavo.persistent-agent.desktop"] = "old entry";  // not in the package: kept
  EXPECT_EQ(tree(), want);
}

TEST_F(InstallFixture, RefusedPackagesChangeNothing) {
  TestKey other;
  std::string pkg = makePackage(dir.str(), newFiles);
  std::string goodSig = signedBy(key, pkg);
  std::string withoutProgram = makePackage(dir.str(), {{"lib/mavo-desktop/x", "x"}}, "noprogram.tar.gz");
  std::string outside = makePackage(dir.str(), {{"bin/mavo-desktop", "p"}, {"etc/passwd", "x"}}, "outside.tar.gz");
  std::string notTar = dir / "nottar.tar.gz";
  spit(notTar, "this is not a tar file");
  // A package holding a link, signed by the right key, is still refused.
  fs::create_directories(dir / "linktree/bin");
  spit(dir / "linktree/bin/mavo-desktop", "p");
  fs::create_symlink("/etc/passwd", dir / "linktree/bin/escape");
  std::string linked = dir / "linked.tar.gz";
  ASSERT_EQ(runCommand({"tar", "-czf", linked, "-C", dir / "linktree", "."})->exitCode, 0);

  const struct {
    const char* name;
    std::string publicKey;
    std::string signature;
    std::string package;
    const char* error;
  } cases[] = {
      {"another key claiming this key id", key.publicKeyConfig(),
       other.signatureFile(slurp(pkg), true, "t", key.keyId), pkg, "does not match"},
      {"signature of another key id", key.publicKeyConfig(), signedBy(other, pkg), pkg, "different key"},
      {"tampered package", key.publicKeyConfig(), signedBy(key, withoutProgram), pkg, "does not match"},
      {"malformed signature", key.publicKeyConfig(), "garbage", pkg, "update refused"},
      {"malformed key", "garbage", goodSig, pkg, "update refused"},
      {"missing package file", key.publicKeyConfig(), goodSig, dir / "missing", "update refused"},
      {"no program inside", key.publicKeyConfig(), signedBy(key, withoutProgram), withoutProgram, "no bin/mavo-desktop"},
      {"files outside the layout", key.publicKeyConfig(), signedBy(key, outside), outside, "outside bin, lib and share"},
      {"a symbolic link inside", key.publicKeyConfig(), signedBy(key, linked), linked, "not a plain file"},
      {"not an archive", key.publicKeyConfig(), signedBy(key, notTar), notTar, "cannot unpack"},
  };
  const auto before = tree();
  for (const auto& c : cases) {
    auto r = installPackage(c.publicKey, c.signature, c.package, prefix);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << c.name << ": " << r.error().text;
    EXPECT_EQ(tree(), before) << c.name;  // byte-identical, and no staging left behind
  }
}

// The commands end to end against a loopback release site: check, download with progress, install.
struct UpdaterCommands : InstallFixture {
  RecordingHost host;
  std::unique_ptr<TinyHttpServer> site;
  std::unique_ptr<DesktopContext> ctx;
  std::string package;

  void start(const std::string& signature, const std::string& version = "0.3.0") {
    // The package the caller signed; packing again could differ in its time stamps.
    if (package.empty()) package = slurp(makePackage(dir.str(), newFiles));
    site = std::make_unique<TinyHttpServer>(std::map<std::string, std::string>{{"/pkg.tar.gz", package}});
    Json manifest = {{"version", version}, {"notes", "Fixes"}, {"pub_date", "2026-12-01T00:00:00Z"},
                     {"platforms", {{"linux-x86_64", {{"url", site->url("/pkg.tar.gz")}, {"signature", signature}}}}}};
    site->set("/latest.json", manifest.dump());
    UpdaterConfig cfg;
    cfg.endpoint = site->url("/latest.json");
    cfg.publicKey = key.publicKeyConfig();
    cfg.currentVersion = "0.2.5";
    cfg.platform = "linux-x86_64";
    cfg.downloadDir = dir / "downloads";
    cfg.installPrefix = prefix;
    LauncherConfig launcher;
    launcher.port = testing::freePort();
    ctx = std::make_unique<DesktopContext>(host, SecretStore(nullptr), launcher, cfg);
  }
};

TEST_F(UpdaterCommands, ChecksDownloadsAndInstalls) {
  package = slurp(makePackage(dir.str(), newFiles));
  start(key.signatureFile(package));
  auto offer = call(*ctx, "updater_check", nullptr);
  ASSERT_TRUE(offer) << offer.error().text;
  EXPECT_EQ((*offer)["version"], "0.3.0");
  EXPECT_EQ((*offer)["currentVersion"], "0.2.5");
  EXPECT_EQ((*offer)["body"], "Fixes");

  auto downloaded = call(*ctx, "updater_download", nullptr);
  ASSERT_TRUE(downloaded) << downloaded.error().text;
  ASSERT_GE(host.events.size(), 3u);
  EXPECT_EQ(host.events.front().second, (Json{{"event", "started"}, {"contentLength", package.size()}}));
  EXPECT_EQ(host.events.back().second, (Json{{"event", "finished"}}));
  std::uint64_t received = 0;
  for (const auto& [name, payload] : host.events) {
    EXPECT_EQ(name, "updater-progress");
    if (payload["event"] == "progress") received += payload["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(received, package.size());
  EXPECT_EQ(tree()["bin/mavo-desktop"], "old program");  // nothing installed by a download

  auto installed = call(*ctx, "updater_install", nullptr);
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_EQ(tree()["bin/mavo-desktop"], "new program");
  EXPECT_EQ(tree()["lib/mavo-desktop/binaries/mavo-control-plane"], "new control plane");
}

TEST_F(UpdaterCommands, ABadSignatureIsRefusedAtDownloadAndInstall) {
  TestKey other;
  package = slurp(makePackage(dir.str(), newFiles));
  start(other.signatureFile(package));
  const auto before = tree();
  ASSERT_TRUE(call(*ctx, "updater_check", nullptr));
  auto downloaded = call(*ctx, "updater_download", nullptr);
  ASSERT_FALSE(downloaded);
  EXPECT_NE(downloaded.error().text.find("update refused"), std::string::npos) << downloaded.error().text;
  auto installed = call(*ctx, "updater_install", nullptr);
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().text.find("nothing downloaded"), std::string::npos) << installed.error().text;
  EXPECT_EQ(tree(), before);
  EXPECT_FALSE(fs::exists(dir / "downloads/package.tar.gz"));
}

TEST_F(UpdaterCommands, NothingNewerAndUnreachableSites) {
  start("unused", "0.2.5");
  auto same = call(*ctx, "updater_check", nullptr);
  ASSERT_TRUE(same) << same.error().text;
  EXPECT_TRUE(same->is_null());
  EXPECT_FALSE(call(*ctx, "updater_download", nullptr));

  site->set("/latest.json", "<html>not json</html>");
  EXPECT_FALSE(call(*ctx, "updater_check", nullptr));

  UpdaterConfig noEndpoint;
  DesktopContext bare(host, SecretStore(nullptr), LauncherConfig{}, noEndpoint);
  auto r = call(bare, "updater_check", nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("no update endpoint"), std::string::npos);

  UpdaterConfig closed = ctx->updater.config();
  closed.endpoint = "http://127.0.0.1:" + std::to_string(testing::freePort()) + "/latest.json";
  DesktopContext unreachable(host, SecretStore(nullptr), LauncherConfig{}, closed);
  EXPECT_FALSE(call(unreachable, "updater_check", nullptr));
  closed.endpoint = "file:///etc/passwd";
  DesktopContext fileScheme(host, SecretStore(nullptr), LauncherConfig{}, closed);
  EXPECT_FALSE(call(fileScheme, "updater_check", nullptr));
}

}  // namespace
}  // namespace mavo::desktop
