/*
 * Tests SecretStore, which chooses between a Keychain and a file store placed under
 * XDG_CONFIG_HOME or HOME. ScriptedKeychain gives one settable outcome to every call and counts
 * the calls, so tests can choose each keychain answer and show when the keychain is bypassed.
 * FileStoreFixture points the configuration directory at a temporary directory and forces the file
 * mode through MAVO_DEV_CREDENTIAL_STORE. The tests cover file permissions and exact bytes, the
 * mapping from references to file names, the environment-driven test hook, the fallback rules, the
 * service name, and Secret Service access.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "secrets.hpp"
#include "support.hpp"

namespace mavo::desktop {
namespace {

using testing::ScopedEnv;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// stat's result is ignored; if it fails, st stays zeroed and 0 is returned. The 07777 mask keeps
// the permission bits plus the setuid, setgid and sticky bits.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A keychain whose every answer is chosen by the test.
class ScriptedKeychain final : public Keychain {
 public:
  // The default answer is failure, so a store built on a fresh ScriptedKeychain falls back to the
  // file store, as the fallback test below shows.
  KeychainOutcome answer{KeychainOutcome::failure, {}, "keychain locked"};
  int calls = 0;
  // The comma operator increments calls and then returns a copy of answer.
  KeychainOutcome get(const std::string&, const std::string&) override { return ++calls, answer; }
  KeychainOutcome set(const std::string&, const std::string&, const std::string&) override { return ++calls, answer; }
  KeychainOutcome remove(const std::string&, const std::string&) override { return ++calls, answer; }
};

struct FileStoreFixture : ::testing::Test {
  TempDir dir;
  ScopedEnv env;
  // set chains, and std::nullopt unsets a variable. The smoke-test variable is cleared so the test
  // hook stays off for every fixture test.
  void SetUp() override {
    env.set("XDG_CONFIG_HOME", dir.str()).set("MAVO_DEV_CREDENTIAL_STORE", "file").set("MAVO_DESKTOP_SMOKE_TEST", std::nullopt);
  }
  std::string secretsDir() const { return dir / "mavo/secrets"; }
};

TEST_F(FileStoreFixture, WritesPrivateFileWithExactBytes) {
  SecretStore store(std::make_shared<ScriptedKeychain>());
  ASSERT_TRUE(store.write(kConsentAccount, kConsentValue));
  std::string file = secretsDir() + "/desktop_setup_consent";
  // kConsentValue lands in the file byte for byte, with no trailing newline added.
  EXPECT_EQ(slurp(file), "qusnkhcm-h5");
  // The file is readable and writable only by its owner, and the directory is accessible only by
  // its owner.
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(secretsDir()), 0700u);

  // A loosened directory is tightened again on the next use.
  ::chmod(secretsDir().c_str(), 0755);
  // Surrounding spaces, a trailing newline, an empty value, non-ASCII UTF-8 and CRLF must all
  // round-trip unchanged. The reference "value-test" is stored as the file value_test.
  const std::string values[] = {"  padded  ", "ends with newline\n", "", "ünïcödé \xE2\x80\x94", "a\nb\r\n"};
  for (const auto& v : values) {
    ASSERT_TRUE(store.write("value-test", v)) << v;
    auto back = store.read("value-test");
    ASSERT_TRUE(back && *back) << v;
    EXPECT_EQ(**back, v);
    EXPECT_EQ(slurp(secretsDir() + "/value_test"), v);
  }
  // After the writes, the earlier chmod to 0755 has been undone.
  EXPECT_EQ(modeOf(secretsDir()), 0700u);
}

TEST_F(FileStoreFixture, MissingDeletedAndUnreadable) {
  // The keychain is null here, and the fixture already selects the file mode.
  SecretStore store(nullptr);
  // A reference that was never written reads as success with an empty optional, and removing it
  // also succeeds.
  auto none = store.read("never-written");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(store.remove("never-written"));
  ASSERT_TRUE(store.write("x", "1"));
  EXPECT_TRUE(store.remove("x"));
  EXPECT_FALSE(*store.read("x"));

  // Bytes that are not valid UTF-8 make read fail with a non-empty error instead of returning the
  // raw bytes.
  spit(secretsDir() + "/bad", "\xFF\xFE");
  auto bad = store.read("bad");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().text.empty());
}

// In these cases, letters and '_' are kept and every other byte becomes '_', including each byte
// of a multi-byte UTF-8 character. So "/" and ".." can never form a path; for example,
// "../../etc/passwd" starts with six such bytes and becomes "______etc_passwd".
TEST(FileStore, NamesNeverLeaveTheStoreDirectory) {
  const struct {
    std::string reference, file;
  } cases[] = {
      {"desktop-control-token", "desktop_control_token"},
      {"../../etc/passwd", "______etc_passwd"},
      {"/abs/path", "_abs_path"},
      {"..", "__"},
      {"a.b", "a_b"},
      {"a_b", "a_b"},  // the same file as "a.b": the file store does not tell them apart
      {"h\xC3\xA9", "h__"},
  };
  for (const auto& c : cases) EXPECT_EQ(filestore::fileName(c.reference), c.file) << c.reference;
}

TEST(FileStore, BaseDirectoryFromTheEnvironment) {
  TempDir home;
  ScopedEnv env;
  // With XDG_CONFIG_HOME unset, the store falls back to $HOME/.config.
  env.set("MAVO_DEV_CREDENTIAL_STORE", "file").set("XDG_CONFIG_HOME", std::nullopt).set("HOME", home.str());
  SecretStore store(nullptr);
  ASSERT_TRUE(store.write("k", "v"));
  EXPECT_EQ(slurp(home / ".config/mavo/secrets/k"), "v");

  // Empty and relative values are ignored, as the XDG rules say: nothing may land under the working directory.
  for (const char* ignored : {"", "relative/config", "."}) {
    env.set("XDG_CONFIG_HOME", ignored);
    ASSERT_TRUE(store.write("k", ignored));
    EXPECT_EQ(slurp(home / ".config/mavo/secrets/k"), ignored) << "XDG_CONFIG_HOME=" << ignored;
  }

  env.set("HOME", std::nullopt);
  // With neither variable set, the write fails with exactly this message.
  auto failed = store.write("k", "v");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "neither XDG_CONFIG_HOME nor HOME is set");
}

TEST_F(FileStoreFixture, TestHookOnlyWithTheExactPrefix) {
  SecretStore store(nullptr);
  // Both references first get file values, so a case where the hook does not apply reads back
  // "from-file".
  ASSERT_TRUE(store.write(kConsentAccount, "from-file"));
  ASSERT_TRUE(store.write(kControlTokenAccount, "token-from-file"));
  const struct {
    std::optional<std::string> service, smoke, consent;
    std::string expectConsent;
  } cases[] = {
      {"mavo.test.smoke", "1", "qusnkhcm-h5", "qusnkhcm-h5"},
      {"mavo.test.", "1", "hooked", "hooked"},
      {"mavo.testsmoke", "1", "hooked", "from-file"},  // no dot after "test"
      {"mavo.test.smoke", "0", "hooked", "from-file"},
      {"mavo.test.smoke", std::nullopt, "hooked", "from-file"},
      {std::nullopt, "1", "hooked", "from-file"},
      {"mavo.test.smoke", "1", std::nullopt, "from-file"},  // the variable itself must be set
  };
  // The hook applies only when MAVO_KEYCHAIN_SERVICE starts with "mavo.test.",
  // MAVO_DESKTOP_SMOKE_TEST is "1", and the reference's own variable is set. In every other
  // combination the file value is read.
  for (const auto& c : cases) {
    ScopedEnv scoped;
    scoped.set("MAVO_KEYCHAIN_SERVICE", c.service).set("MAVO_DESKTOP_SMOKE_TEST", c.smoke)
        .set("MAVO_DESKTOP_TEST_CONSENT", c.consent).set("MAVO_DESKTOP_TEST_CONTROL_TOKEN", "hooked-token");
    auto got = store.read(kConsentAccount);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, c.expectConsent) << c.service.value_or("(unset)") << " " << c.smoke.value_or("(unset)");
  }
  ScopedEnv scoped;
  scoped.set("MAVO_KEYCHAIN_SERVICE", "mavo.test.x").set("MAVO_DESKTOP_SMOKE_TEST", "1")
      .set("MAVO_DESKTOP_TEST_CONTROL_TOKEN", "hooked-token");
  // The control-token reference reads MAVO_DESKTOP_TEST_CONTROL_TOKEN under the same conditions.
  EXPECT_EQ(**store.read(kControlTokenAccount), "hooked-token");
  EXPECT_FALSE(*store.read("other-reference"));  // the hook knows only its two references
}

TEST(SecretStoreChoice, KeychainAnswersAndFallbacks) {
  TempDir dir;
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", dir.str()).set("MAVO_DEV_CREDENTIAL_STORE", std::nullopt)
      .set("MAVO_DESKTOP_SMOKE_TEST", std::nullopt);
  auto keychain = std::make_shared<ScriptedKeychain>();
  SecretStore store(keychain);
  // filestore::write puts the value straight into the file, without going through the keychain.
  ASSERT_TRUE(filestore::write("r", "in-file"));

  // Keychain unusable: every operation uses the file store silently.
  keychain->answer = {KeychainOutcome::failure, {}, "keychain locked"};
  EXPECT_EQ(**store.read("r"), "in-file");
  ASSERT_TRUE(store.write("w", "written"));
  EXPECT_EQ(slurp(dir / "mavo/secrets/w"), "written");

  // "No such item" on read is an answer: the file is not consulted.
  keychain->answer = {KeychainOutcome::noSuchItem, {}, "no such item"};
  // The file still holds "in-file", yet the read comes back empty.
  EXPECT_FALSE(*store.read("r"));
  // Remove reports success while the file remains on disk.
  EXPECT_TRUE(store.remove("r"));
  EXPECT_TRUE(std::filesystem::exists(dir / "mavo/secrets/r"));
  // A write under the "no such item" answer fails and carries the keychain's own text.
  auto set = store.write("r", "x");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text, "no such item");

  keychain->answer = {KeychainOutcome::ok, "from-keychain", {}};
  EXPECT_EQ(**store.read("r"), "from-keychain");

  // The file mode never touches the keychain.
  env.set("MAVO_DEV_CREDENTIAL_STORE", "file");
  // The count taken before the read proves the file mode makes no keychain call. The file's value
  // is returned even though the keychain would answer "from-keychain".
  int before = keychain->calls;
  EXPECT_EQ(**store.read("r"), "in-file");
  EXPECT_EQ(keychain->calls, before);
}

TEST(SecretStoreChoice, ServiceName) {
  ScopedEnv env;
  env.set("MAVO_KEYCHAIN_SERVICE", std::nullopt);
  EXPECT_EQ(SecretStore::serviceName(), "mavo.persistent-agent");
  env.set("MAVO_KEYCHAIN_SERVICE", "custom.service");
  EXPECT_EQ(SecretStore::serviceName(), "custom.service");
  // A value containing a byte that is not valid UTF-8 is ignored in favour of the default name.
  env.set("MAVO_KEYCHAIN_SERVICE", "bad\xFF");
  EXPECT_EQ(SecretStore::serviceName(), "mavo.persistent-agent");
}

// Without any session bus the Secret Service cannot be reached, so the file store takes over.
TEST(SecretService, UnreachableFallsBackToFile) {
  TempDir dir;
  ScopedEnv env;
  // The bus address names a socket path that does not exist, so the Secret Service cannot be
  // reached. newId gives each run its own service name.
  env.set("XDG_CONFIG_HOME", dir.str()).set("MAVO_DEV_CREDENTIAL_STORE", std::nullopt)
      .set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus")).set("DISPLAY", std::nullopt)
      .set("MAVO_KEYCHAIN_SERVICE", "mavo.unit." + newId());
  SecretStore store(newSecretServiceKeychain());
  ASSERT_TRUE(store.write("r", "v"));
  EXPECT_EQ(slurp(dir / "mavo/secrets/r"), "v");
  EXPECT_EQ(**store.read("r"), "v");
}

// Runs only inside with_secret_service.sh, which provides a private bus and an unlocked keyring.
TEST(SecretService, RealServiceRoundTrip) {
  if (!std::getenv("MAVO_TEST_SECRET_SERVICE")) GTEST_SKIP() << "needs a private Secret Service";
  TempDir dir;
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", dir.str()).set("MAVO_DEV_CREDENTIAL_STORE", std::nullopt)
      .set("MAVO_KEYCHAIN_SERVICE", "mavo.unit.a");
  SecretStore store(newSecretServiceKeychain());
  // The store must start with no item under the fixed name "mavo.unit.a".
  EXPECT_FALSE(*store.read(kControlTokenAccount));
  const std::string value = " token with spaces\n";
  ASSERT_TRUE(store.write(kControlTokenAccount, value));
  ASSERT_TRUE(store.write(kControlTokenAccount, value));  // replaces, never duplicates
  EXPECT_EQ(**store.read(kControlTokenAccount), value);
  // No file is written while the real keychain accepts the value.
  EXPECT_FALSE(std::filesystem::exists(dir / "mavo/secrets/desktop_control_token"));

  env.set("MAVO_KEYCHAIN_SERVICE", "mavo.unit.b");  // another service sees nothing
  EXPECT_FALSE(*store.read(kControlTokenAccount));
  EXPECT_TRUE(store.remove(kControlTokenAccount));  // deleting what is not there succeeds

  env.set("MAVO_KEYCHAIN_SERVICE", "mavo.unit.a");
  ASSERT_TRUE(store.remove(kControlTokenAccount));
  EXPECT_FALSE(*store.read(kControlTokenAccount));
  // Because every operation went to the keychain, the secrets directory was never created.
  EXPECT_FALSE(std::filesystem::exists(dir / "mavo/secrets"));
}

}  // namespace
}  // namespace mavo::desktop
