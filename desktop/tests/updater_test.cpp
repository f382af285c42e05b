/*
 * Tests the updater from version comparison and manifest parsing through verified installation,
 * crash recovery and the check, download and install commands. installPackage takes a Base64
 * public key, a minisign signature file, a package path, an install prefix and the expected
 * release; the fixtures pack gzip tar packages, sign them with TestKey or the minisign tool, and
 * compare the prefix's files and paths before and after. The crash tests run an install in a
 * forked child that kills itself at a chosen change and then run the start-up step to repair the
 * prefix. The command tests serve the manifest and the package from a loopback HTTPS server whose
 * certificate the client trusts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <set>

#include "update_support.hpp"
#include "updater.hpp"

namespace mavo::desktop {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::inChild;
using testing::makePackage;
using testing::RecordingHost;
using testing::slurp;
using testing::spit;
using testing::TempDir;
using testing::TestKey;
using testing::TinyHttpServer;

TEST(Updater, ComparesVersions) {
  // The rules the table pins: a leading v and surrounding spaces are ignored, parts compare as
  // numbers (0.2.10 beats 0.2.9), missing parts count as zero (0.3 equals 0.3.0), a pre-release
  // ranks below its own release (1.0.0-beta) but 1.0.1-beta still beats 1.0.0, anything
  // unparseable (garbage, an empty current, vv1.0) is never newer, and a trailing dot still parses
  // (0.3. beats 0.2).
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
  // The result is an error for a bad manifest, an empty optional when the offered version is not
  // newer, and an offer otherwise; the offer's version loses its leading v.
  auto offer = parseManifest(good, "linux-x86_64", "0.2.5");
  ASSERT_TRUE(offer && *offer);
  EXPECT_EQ((*offer)->version, "0.3.0");
  EXPECT_EQ((*offer)->url, "https://example.invalid/p.tar.gz");
  EXPECT_EQ((*offer)->signature, "sig");
  EXPECT_EQ((*offer)->notes, "n");

  auto same = parseManifest(good, "linux-x86_64", "0.3.0");
  ASSERT_TRUE(same);
  // Success with no offer: 0.3.0 is not newer than 0.3.0.
  EXPECT_FALSE(*same);

  // Each bad manifest must fail with a message containing the given word; the fifth body has no
  // notes and fails only for its missing platform, so notes may be absent but not of the wrong
  // type.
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

// The offered version followed by the current one, as the later cases with {"0.2.5", "0.2.5"} and
// "not newer than 0.2.5" show.
const ExpectedRelease kRelease{"0.3.0", "0.2.5"};
// Tab-separated fields; the version field matches the offered version in kRelease.
const std::string kTrusted = "timestamp:1700000000\tfile:package.tar.gz\tversion:0.3.0";

// An installed copy under a throwaway prefix, and packages signed for it.
struct InstallFixture : ::testing::Test {
  TempDir dir;
  TestKey key;
  std::string prefix;
  // The old tree has a desktop entry the package lacks, and the package has an icon the old tree
  // lacks, so an install shows both what it adds and what it keeps.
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
  // Every path under the prefix, directories included: what an install leaves behind shows here.
  std::set<std::string> paths() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(prefix))
      out.insert(fs::path(e.path()).lexically_relative(prefix).string());
    return out;
  }
  std::string signedBy(const TestKey& k, const std::string& package, const std::string& trusted = kTrusted) {
    // Always a prehashed signature over the package file's exact bytes.
    return k.signatureFile(slurp(package), true, trusted);
  }
};

TEST_F(InstallFixture, InstallsAVerifiedPackage) {
  std::string pkg = makePackage(dir.str(), newFiles);
  auto r = installPackage(key.publicKeyConfig(), signedBy(key, pkg), pkg, prefix, kRelease);
  ASSERT_TRUE(r) << r.error().text;
  auto want = newFiles;
  // Files absent from the package stay: an install adds and replaces but deletes nothing.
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

  // The first case signs with the other key but stamps this key's id, so it passes the id check
  // and fails verification; the second keeps the other key's id and is refused earlier as a
  // different key; the tampered case is a valid signature of a different package.
  const struct {
    const char* name;
    std::string publicKey;
    std::string signature;
    std::string package;
    const char* error;
  } cases[] = {
      {"another key claiming this key id", key.publicKeyConfig(),
       other.signatureFile(slurp(pkg), true, kTrusted, key.keyId), pkg, "does not match"},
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
    auto r = installPackage(c.publicKey, c.signature, c.package, prefix, kRelease);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << c.name << ": " << r.error().text;
    // Each refusal is checked against the untouched prefix before the next case runs.
    EXPECT_EQ(tree(), before) << c.name;  // byte-identical, and no staging left behind
  }
}

// A correctly signed old release offered as the new one, or a signature that names no version, never installs.
TEST_F(InstallFixture, InstallsOnlyTheVersionTheSignatureNames) {
  std::string pkg = makePackage(dir.str(), newFiles);
  // The trusted comment must hold exactly one field that is "version:" with a non-empty value;
  // that value must equal the offered version and be newer than the current one. The last case
  // shows a leading v accepted on both sides and text after a space not taken into the version.
  const struct {
    const char* trusted;
    ExpectedRelease expected;
    const char* error;  // nullptr: installs
  } cases[] = {
      {"timestamp:1700000000\tfile:package.tar.gz", kRelease, "does not name the release's version"},
      {"timestamp:1600000000\tversion:0.2.0", kRelease, "signed as 0.2.0, not as the offered 0.3.0"},
      {"version:0.3.1", kRelease, "signed as 0.3.1"},
      {"version:0.3.0\tversion:0.2.0", kRelease, "does not name"},
      {"version:", kRelease, "does not name"},
      {"myversion:0.3.0", kRelease, "does not name"},
      {"version:0.2.5", {"0.2.5", "0.2.5"}, "not newer than 0.2.5"},
      {"version:0.2.0", {"v0.2.0", "0.2.5"}, "not newer than 0.2.5"},
      {"version:v0.3.0 file:package.tar.gz", {"v0.3.0", "0.2.5"}, nullptr},
  };
  const auto before = tree();
  for (const auto& c : cases) {
    auto r = installPackage(key.publicKeyConfig(), signedBy(key, pkg, c.trusted), pkg, prefix, c.expected);
    // The only succeeding case comes last, so every refused case is compared with the untouched
    // prefix.
    if (!c.error) {
      ASSERT_TRUE(r) << c.trusted << ": " << r.error().text;
      EXPECT_EQ(tree()["bin/mavo-desktop"], "new program");
      continue;
    }
    ASSERT_FALSE(r) << c.trusted;
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << c.trusted << ": " << r.error().text;
    EXPECT_EQ(tree(), before) << c.trusted;
  }
}

// A swap that fails part way (here: the last file cannot be moved aside, its backup name being too long)
// puts every file back and removes every directory it made.
TEST_F(InstallFixture, AFailedSwapLeavesNothingItMade) {
  // A 250-character file name leaves no room for a backup suffix within the usual 255-byte name
  // limit, so moving this file aside fails.
  const std::string longName = "share/" + std::string(250, 'z');
  spit(prefix + "/" + longName, "old long");
  auto files = newFiles;
  // Eight new directory chains that did not exist before, so undoing the swap must remove
  // directories as well as restore files; paths() checks that.
  for (int i = 0; i < 8; ++i)
    files["share/a" + std::to_string(i) + "/b/c/d/file"] = "new " + std::to_string(i);
  // Sorts after every other path in the map, so its failure comes after the other files were
  // swapped.
  files[longName] = "new long";
  const auto beforeTree = tree();
  const auto beforePaths = paths();
  std::string pkg = makePackage(dir.str(), files);
  auto r = installPackage(key.publicKeyConfig(), signedBy(key, pkg), pkg, prefix, kRelease);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("cannot move aside"), std::string::npos) << r.error().text;
  EXPECT_EQ(tree(), beforeTree);
  EXPECT_EQ(paths(), beforePaths);
}

// What the prefix holds after an install: no backups where a directory gave way to a file, and no
// set-user-ID, set-group-ID or world-writable program whatever the archive said (the tests run as root too).
TEST_F(InstallFixture, InstallsPlainFilesAndLeavesNoBackups) {
  // A directory in the old tree that the package replaces with a single file.
  fs::create_directories(prefix + "/share/doc/mavo/html");
  spit(prefix + "/share/doc/mavo/html/index.html", "old docs");
  fs::create_directories(dir / "modes/bin");
  fs::create_directories(dir / "modes/lib/mavo-desktop/runner");
  fs::create_directories(dir / "modes/share/doc");
  spit(dir / "modes/bin/mavo-desktop", "new program");
  spit(dir / "modes/lib/mavo-desktop/runner/mavo-runner", "new runner");
  spit(dir / "modes/lib/mavo-desktop/open", "anyone may write");
  spit(dir / "modes/share/doc/mavo", "docs are one file now");
  const struct {
    const char* rel;
    mode_t archived;
    mode_t installed;
  } cases[] = {
      {"bin/mavo-desktop", 04755, 0755},
      {"lib/mavo-desktop/runner/mavo-runner", 06750, 0750},
      {"lib/mavo-desktop/open", 0777, 0755},
      {"share/doc/mavo", 01644, 0644},
  };
  // The modes are set before packing, so tar records them in the archive.
  for (const auto& c : cases) ASSERT_EQ(::chmod((dir / "modes/" + std::string(c.rel)).c_str(), c.archived), 0);
  std::string pkg = dir / "modes.tar.gz";
  ASSERT_EQ(runCommand({"tar", "-czf", pkg, "-C", dir / "modes", "."})->exitCode, 0);
  auto r = installPackage(key.publicKeyConfig(), signedBy(key, pkg), pkg, prefix, kRelease);
  ASSERT_TRUE(r) << r.error().text;
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(::stat((prefix + "/" + c.rel).c_str(), &st), 0) << c.rel;
    EXPECT_EQ(st.st_mode & 07777, c.installed) << c.rel;
  }
  EXPECT_EQ(tree()["share/doc/mavo"], "docs are one file now");
  // No staging or backup names are left anywhere under the prefix.
  for (const auto& p : paths()) EXPECT_EQ(p.find(".mavo-"), std::string::npos) << p;
}

// A crash at any change of an install, then the next start: the prefix holds exactly the old tree or exactly
// the new one, nothing else, and once a crash point leaves the new tree every later one does too.
TEST_F(InstallFixture, TheNextStartRepairsAnInstallThatCrashed) {
  fs::create_directories(prefix + "/share/doc/mavo");
  spit(prefix + "/share/doc/mavo/readme", "old readme");
  auto files = newFiles;
  // This turns the old readme directory into a file, the hardest kind of swap to undo.
  files["share/doc/mavo"] = "readme as a file";
  files["share/new/deep/dir/file"] = "new nested";
  std::string pkg = makePackage(dir.str(), files);
  std::string sig = signedBy(key, pkg);

  const auto oldTree = tree();
  const auto oldPaths = paths();
  const std::string pristine = dir / "pristine";
  // A copy of the old prefix, restored before every crash attempt.
  fs::copy(prefix, pristine, fs::copy_options::recursive);
  // One full install records the tree a finished install leaves; the loop then starts over from
  // the pristine copy each time.
  ASSERT_TRUE(installPackage(key.publicKeyConfig(), sig, pkg, prefix, kRelease));
  const auto newTree = tree();
  const auto newPaths = paths();
  ASSERT_NE(newTree, oldTree);

  // The start-up step of a copy never set up: it repairs the prefix and starts nothing.
  testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", dir / "config").set("MAVO_DEV_CREDENTIAL_STORE", "file")
      .set("MAVO_DESKTOP_SMOKE_TEST", std::nullopt);
  RecordingHost host;
  UpdaterConfig cfg;
  cfg.installPrefix = prefix;
  // The start-up step finds the prefix through this context's updater configuration.
  DesktopContext ctx(host, SecretStore(nullptr), LauncherConfig{}, cfg);
  std::vector<std::string> printed;
  bool sawOld = false, sawNew = false;
  // crashAt numbers the changes from zero; each round kills the child at that change. When crashAt
  // exceeds the number of changes the install completes, the child returns 0 and the loop ends.
  for (int crashAt = 0;; ++crashAt) {
    fs::remove_all(prefix);
    fs::copy(pristine, prefix, fs::copy_options::recursive);
    int changes = 0;
    // Forking means SIGKILL ends only the child, and the child's increments of changes never reach
    // the parent.
    int ended = inChild([&] {
      // The hook runs at each change; the post-increment compares the count before this change, so
      // crashAt 0 dies at the first one.
      auto r = installPackage(key.publicKeyConfig(), sig, pkg, prefix, kRelease, [&] {
        if (changes++ == crashAt) ::raise(SIGKILL);
      });
      return r ? 0 : 1;
    });
    if (ended == 0) break;  // no change left to crash at
    ASSERT_EQ(ended, 128 + SIGKILL) << "crash point " << crashAt;
    // Any printed line means the step reported something, which this test treats as a failure.
    runStartupStep(ctx, [&](std::string_view line) { printed.emplace_back(line); });
    // The message is only built when the expectation fails, so front() is only read from a
    // non-empty vector.
    EXPECT_TRUE(printed.empty()) << printed.front();
    // Once a crash point yields the new tree, no later point may yield the old one.
    if (tree() == oldTree) {
      EXPECT_FALSE(sawNew) << "crash point " << crashAt << " went back to the old tree after a later one kept the new";
      EXPECT_EQ(paths(), oldPaths) << "crash point " << crashAt;
      sawOld = true;
    } else {
      EXPECT_EQ(tree(), newTree) << "crash point " << crashAt;
      EXPECT_EQ(paths(), newPaths) << "crash point " << crashAt;
      sawNew = true;
    }
    // Stops the loop if the child never runs out of changes.
    ASSERT_LT(crashAt, 100);
  }
  // The crash points must include at least one rolled back and one rolled forward.
  EXPECT_TRUE(sawOld && sawNew);
}

// A journal that is not one the install wrote is never acted on: nothing inside or outside the prefix is
// removed, and no install goes over it until it is dealt with.
TEST_F(InstallFixture, AJournalItDidNotWriteIsLeftAlone) {
  spit(dir / "outside", "keep me");
  fs::create_directories(dir / "outside-dir");
  // Relative paths from the prefix that lead outside it.
  const std::string outsideFile = fs::relative(dir / "outside", prefix).string();   // "../outside"
  const std::string outsideDir = fs::relative(dir / "outside-dir", prefix).string();
  // Each journal is rejected: not JSON, a file or created directory outside the prefix, an
  // absolute file path, staging outside the prefix, a state recovery refuses, and a file entry
  // without "replaces".
  const std::string journals[] = {
      "not json",
      R"({"state":"swapping","staging":".mavo-update-1","files":[{"path":")" + outsideFile +
          R"(","replaces":false}],"createdDirs":[]})",
      R"({"state":"swapping","staging":".mavo-update-1","files":[],"createdDirs":[")" + outsideDir + R"("]})",
      R"({"state":"committed","staging":".mavo-update-1","files":[{"path":"/etc/hostname","replaces":true}],)"
      R"("createdDirs":[]})",
      R"({"state":"swapping","staging":"../outside-dir","files":[],"createdDirs":[]})",
      R"({"state":"undoing","staging":".mavo-update-1","files":[],"createdDirs":[]})",
      R"({"state":"swapping","staging":".mavo-update-1","files":[{"path":"bin/mavo-desktop"}],"createdDirs":[]})",
  };
  std::string pkg = makePackage(dir.str(), newFiles);
  const auto before = tree();
  for (const auto& journal : journals) {
    // The journal lives at a fixed name inside the prefix.
    spit(prefix + "/.mavo-update.journal", journal);
    auto r = recoverInterruptedInstall(prefix);
    ASSERT_FALSE(r) << journal;
    EXPECT_NE(r.error().text.find("unreadable journal"), std::string::npos) << r.error().text;
    EXPECT_EQ(slurp(dir / "outside"), "keep me");
    EXPECT_TRUE(fs::is_directory(dir / "outside-dir"));
    // While the journal is present an install refuses to start.
    auto installed = installPackage(key.publicKeyConfig(), signedBy(key, pkg), pkg, prefix, kRelease);
    ASSERT_FALSE(installed) << journal;
    EXPECT_NE(installed.error().text.find("interrupted"), std::string::npos) << installed.error().text;
    // Removing the journal by hand, so each round starts clean.
    fs::remove(prefix + "/.mavo-update.journal");
    EXPECT_EQ(tree(), before) << journal;
  }
}

// The commands end to end against a loopback release site: check, download with progress, install.
struct UpdaterCommands : InstallFixture {
  // Declared before ctx, so it is destroyed after the context that refers to it.
  RecordingHost host;
  std::unique_ptr<TinyHttpServer> site;
  std::unique_ptr<DesktopContext> ctx;
  std::string package;

  // Each call replaces the site and the context; the package bytes are kept from an earlier call.
  void start(const std::string& signature, const std::string& version = "0.3.0",
             const std::optional<std::string>& publicKey = std::nullopt) {
    // The package the caller signed; packing again could differ in its time stamps.
    if (package.empty()) package = slurp(makePackage(dir.str(), newFiles));
    site = std::make_unique<TinyHttpServer>(std::map<std::string, std::string>{{"/pkg.tar.gz", package}});
    Json manifest = {{"version", version}, {"notes", "Fixes"}, {"pub_date", "2026-12-01T00:00:00Z"},
                     {"platforms", {{"linux-x86_64", {{"url", site->url("/pkg.tar.gz")}, {"signature", signature}}}}}};
    site->set("/latest.json", manifest.dump());
    UpdaterConfig cfg;
    cfg.endpoint = site->url("/latest.json");
    cfg.publicKey = publicKey.value_or(key.publicKeyConfig());
    // The self-signed test certificate is the client's trust anchor.
    cfg.caFile = testing::TestCertificate::get().cert;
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
  start(key.signatureFile(package, true, kTrusted));
  // The offer carries the offered version, the current one and the notes as body.
  auto offer = call(*ctx, "updater_check", nullptr);
  ASSERT_TRUE(offer) << offer.error().text;
  EXPECT_EQ((*offer)["version"], "0.3.0");
  EXPECT_EQ((*offer)["currentVersion"], "0.2.5");
  EXPECT_EQ((*offer)["body"], "Fixes");

  auto downloaded = call(*ctx, "updater_download", nullptr);
  ASSERT_TRUE(downloaded) << downloaded.error().text;
  // At least a started event, one progress event and a finished event.
  ASSERT_GE(host.events.size(), 3u);
  EXPECT_EQ(host.events.front().second, (Json{{"event", "started"}, {"contentLength", package.size()}}));
  EXPECT_EQ(host.events.back().second, (Json{{"event", "finished"}}));
  std::uint64_t received = 0;
  // Every event is named updater-progress, and the progress chunks add up to the package size.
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
  // Signed by a key the configuration does not hold.
  start(other.signatureFile(package, true, kTrusted));
  const auto before = tree();
  ASSERT_TRUE(call(*ctx, "updater_check", nullptr));
  auto downloaded = call(*ctx, "updater_download", nullptr);
  // Verification already happens at download, and the refused file is not kept (checked at the
  // end), so install then finds nothing downloaded.
  ASSERT_FALSE(downloaded);
  EXPECT_NE(downloaded.error().text.find("update refused"), std::string::npos) << downloaded.error().text;
  auto installed = call(*ctx, "updater_install", nullptr);
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().text.find("nothing downloaded"), std::string::npos) << installed.error().text;
  EXPECT_EQ(tree(), before);
  EXPECT_FALSE(fs::exists(dir / "downloads/package.tar.gz"));
}

TEST_F(UpdaterCommands, NothingNewerAndUnreachableSites) {
  // The offered version equals the current one, so the check returns null and there is nothing to
  // download.
  start("unused", "0.2.5");
  auto same = call(*ctx, "updater_check", nullptr);
  ASSERT_TRUE(same) << same.error().text;
  EXPECT_TRUE(same->is_null());
  EXPECT_FALSE(call(*ctx, "updater_download", nullptr));

  // A manifest that is not JSON makes the check fail.
  site->set("/latest.json", "<html>not json</html>");
  EXPECT_FALSE(call(*ctx, "updater_check", nullptr));

  // A configuration with no endpoint fails before any request.
  UpdaterConfig noEndpoint;
  DesktopContext bare(host, SecretStore(nullptr), LauncherConfig{}, noEndpoint);
  auto r = call(bare, "updater_check", nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("no update endpoint"), std::string::npos);

  UpdaterConfig closed = ctx->updater.config();
  // A port with nothing listening, so the connection is refused.
  closed.endpoint = "https://127.0.0.1:" + std::to_string(testing::freePort()) + "/latest.json";
  DesktopContext unreachable(host, SecretStore(nullptr), LauncherConfig{}, closed);
  EXPECT_FALSE(call(unreachable, "updater_check", nullptr));
  // A file address is refused as well.
  closed.endpoint = "file:///etc/passwd";
  DesktopContext fileScheme(host, SecretStore(nullptr), LauncherConfig{}, closed);
  EXPECT_FALSE(call(fileScheme, "updater_check", nullptr));
}

// Releases signed with the minisign tool, as a release is: the one whose signature names the offered version
// installs; an old release, correctly signed, offered under a new version is refused before anything stops.
TEST_F(UpdaterCommands, RefusesAnOldReleaseOfferedAsNew) {
  TempDir keys;
  // Runs only where the minisign tool is installed.
  if (!testing::minisignKeys(keys)) GTEST_SKIP() << "minisign is not installed";
  std::string pkg = makePackage(dir.str(), newFiles);
  package = slurp(pkg);
  // Configuration takes the whole public key file in Base64.
  const std::string publicKey = testing::b64(slurp(keys / "key.pub"));
  // One signature names an older version and one names none; both must be refused at download with
  // the prefix left as it was.
  for (const char* trusted : {"version:0.2.0", "timestamp:1700000000\tfile:package.tar.gz"}) {
    // Each start replaces the site and the context, but the download directory is shared.
    start(testing::minisignSign(keys, pkg, trusted), "0.3.0", publicKey);
    ASSERT_TRUE(call(*ctx, "updater_check", nullptr));
    auto downloaded = call(*ctx, "updater_download", nullptr);
    ASSERT_FALSE(downloaded) << trusted;
    EXPECT_NE(downloaded.error().text.find("update refused"), std::string::npos) << downloaded.error().text;
    EXPECT_FALSE(call(*ctx, "updater_install", nullptr));
    EXPECT_EQ(tree()["bin/mavo-desktop"], "old program");
    EXPECT_FALSE(fs::exists(dir / "downloads/package.tar.gz"));
  }
  // Both a prehashed signature and a legacy one made with -l install when the version matches.
  for (bool legacy : {false, true}) {
    // Puts the old program back so each round's install can be seen.
    spit(prefix + "/bin/mavo-desktop", "old program");
    start(testing::minisignSign(keys, pkg, "version:0.3.0", legacy), "0.3.0", publicKey);
    ASSERT_TRUE(call(*ctx, "updater_check", nullptr));
    auto downloaded = call(*ctx, "updater_download", nullptr);
    ASSERT_TRUE(downloaded) << downloaded.error().text;
    auto installed = call(*ctx, "updater_install", nullptr);
    ASSERT_TRUE(installed) << installed.error().text;
    EXPECT_EQ(tree()["bin/mavo-desktop"], "new program");
  }
}

// Manifest and package come over https only: an http address, or a redirect from https to http, is refused;
// a redirect that stays on https is followed.
TEST_F(UpdaterCommands, SpeaksOnlyHttps) {
  package = slurp(makePackage(dir.str(), newFiles));
  const std::string sig = key.signatureFile(package, true, kTrusted);
  start(sig);
  // A plain HTTP server holding the same package.
  TinyHttpServer plain({{"/pkg.tar.gz", package}}, true);
  // Served by the plain server, with the package itself still on the HTTPS site, so the first case
  // fails on the endpoint's scheme alone.
  Json manifest = {{"version", "0.3.0"},
                   {"platforms", {{"linux-x86_64", {{"url", site->url("/pkg.tar.gz")}, {"signature", sig}}}}}};
  plain.set("/latest.json", manifest.dump());
  // The site redirects some paths to the plain server and others back to itself.
  site->redirect("/to-plain.json", plain.url("/latest.json"));
  site->redirect("/to-site.json", site->url("/latest.json"));
  site->redirect("/pkg-to-plain.tar.gz", plain.url("/pkg.tar.gz"));
  site->redirect("/pkg-to-site.tar.gz", site->url("/pkg.tar.gz"));
  auto withPackageAt = [&](const std::string& url) {
    Json m = manifest;
    m["platforms"]["linux-x86_64"]["url"] = url;
    return m.dump();
  };
  site->set("/http-package.json", withPackageAt(plain.url("/pkg.tar.gz")));
  site->set("/redirected-package.json", withPackageAt(site->url("/pkg-to-plain.tar.gz")));
  site->set("/https-redirected-package.json", withPackageAt(site->url("/pkg-to-site.tar.gz")));

  // The first two cases check the scheme case-insensitively; a redirect to plain HTTP is refused
  // for both the manifest and the package, while redirects that stay on HTTPS are followed.
  const struct {
    std::string endpoint;
    const char* checkError;     // nullptr: the check offers 0.3.0
    const char* downloadError;  // nullptr: the download verifies
  } cases[] = {
      {plain.url("/latest.json"), "not https", nullptr},
      {"HTTP://127.0.0.1:1/latest.json", "not https", nullptr},
      {site->url("/to-plain.json"), "redirect to an address that is not https", nullptr},
      {site->url("/to-site.json"), nullptr, nullptr},
      {site->url("/http-package.json"), nullptr, "not https"},
      {site->url("/redirected-package.json"), nullptr, "redirect to an address that is not https"},
      {site->url("/https-redirected-package.json"), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    UpdaterConfig cfg = ctx->updater.config();
    cfg.endpoint = c.endpoint;
    // A fresh context per case, so a previous case's offer or download cannot carry over.
    DesktopContext other(host, SecretStore(nullptr), LauncherConfig{}, cfg);
    auto offer = call(other, "updater_check", nullptr);
    if (c.checkError) {
      ASSERT_FALSE(offer) << c.endpoint;
      EXPECT_NE(offer.error().text.find(c.checkError), std::string::npos) << c.endpoint << ": " << offer.error().text;
      continue;
    }
    ASSERT_TRUE(offer) << c.endpoint << ": " << offer.error().text;
    auto downloaded = call(other, "updater_download", nullptr);
    if (!c.downloadError) {
      EXPECT_TRUE(downloaded) << c.endpoint << ": " << downloaded.error().text;
      continue;
    }
    ASSERT_FALSE(downloaded) << c.endpoint;
    EXPECT_NE(downloaded.error().text.find(c.downloadError), std::string::npos)
        << c.endpoint << ": " << downloaded.error().text;
  }
}

}  // namespace
}  // namespace mavo::desktop
