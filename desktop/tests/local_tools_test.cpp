#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "local_tools.hpp"
#include "mavo/common/fs.hpp"
#include "text.hpp"
#include "mavo/common/ids.hpp"
#include "mavo/common/process.hpp"
#include "support.hpp"

namespace mavo::desktop {
namespace {

using testing::ScopedEnv;
using testing::slurp;
using testing::spit;
using testing::TempDir;

void script(const std::string& path, const std::string& body) {
  spit(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

TEST(Grant, PublicKeyCheck) {
  const struct {
    std::string in;
    std::optional<std::string> key;
  } cases[] = {
      {"\n\n  ssh-ed25519 AAAAC3Nza me@laptop  \n\n", "ssh-ed25519 AAAAC3Nza me@laptop"},
      {"ssh-rsa AAAAB3NzaC1yc2E", "ssh-rsa AAAAB3NzaC1yc2E"},
      {"ecdsa-sha2-nistp256 AAAAE2Vj", "ecdsa-sha2-nistp256 AAAAE2Vj"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA==\n-----END OPENSSH PRIVATE KEY-----", std::nullopt},
      {"ssh-ed25519 AAAA one\nssh-ed25519 BBBB two", std::nullopt},  // a second key line
      {"ssh-ed25519 AAAA one\rcommand=\"x\" ssh-ed25519 BBBB", std::nullopt},
      {std::string("ssh-ed25519 AAAA\0x", 18), std::nullopt},
      {"command=\"sh\" ssh-ed25519 AAAA", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = checkedPublicKey(c.in);
    if (c.key) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, *c.key);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().text, "Mavo did not get a usable public key to install");
    }
  }
}

TEST(Grant, DestinationCheck) {
  const struct {
    std::string destination;
    bool ok;
  } cases[] = {
      {"ubuntu@10.0.0.5", true},   {"me@host-1.example_net:", true}, {"@", true},
      {"a@b@c", true},             {"hostonly", false},              {"me@host name", false},
      {"me@host;rm", false},       {"me@host/x", false},             {"m\xC3\xA9@host", false},
      {"-oProxyCommand=x@h", false}, {"", false},
  };
  for (const auto& c : cases) {
    auto got = checkDestination(c.destination);
    EXPECT_EQ(got.has_value(), c.ok) << c.destination;
    if (!c.ok) {
      EXPECT_EQ(got.error().text, c.destination + " is not a user@host destination");
    }
  }
}

TEST(Grant, IdentityResolution) {
  const struct {
    std::optional<std::string> identity, home, want;
  } cases[] = {
      {std::nullopt, "/home/u", std::nullopt},
      {"  \t", "/home/u", std::nullopt},
      {"id_ed25519", "/home/u", "/home/u/.ssh/id_ed25519"},
      {" id_ed25519 ", "/home/u", "/home/u/.ssh/id_ed25519"},
      {"~", "/home/u", "/home/u"},
      {"~/keys/k", "/home/u", "/home/u/keys/k"},
      {"/abs/key", "/home/u", "/abs/key"},
      {"~other/k", "/home/u", "~other/k"},
      {"rel/key", "/home/u", "rel/key"},
      {"id_ed25519", std::nullopt, "id_ed25519"},
      {"~/k", std::nullopt, "~/k"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolveIdentity(c.identity, c.home), c.want) << c.identity.value_or("(none)");
}

TEST(Grant, LastErrorLine) {
  const struct {
    std::string err, want;
  } cases[] = {
      {"Warning: added\nuser@h: Permission denied (publickey).\n", "user@h: Permission denied (publickey)."},
      {"first\r\n  last line  \r\n\n  \n", "last line"},
      {"", "ssh failed with no output"},
      {"\n \n", "ssh failed with no output"},
      {"only", "only"},
  };
  for (const auto& c : cases) EXPECT_EQ(lastErrorLine(c.err), c.want) << c.err;
}

// With a stand-in ssh on PATH: the exact arguments, the key on standard input only, and nothing run for bad input.
TEST(Grant, RunsSshWithExactArgumentsAndTheKeyOnStdin) {
  TempDir dir;
  ScopedEnv env;
  script(dir / "ssh",
         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/args\"\ncat > \"$(dirname \"$0\")/stdin\"\n"
         "printf 'debug\\n%s\\n\\n' \"$FAKE_SSH_ERR\" >&2\nexit \"${FAKE_SSH_EXIT:-0}\"\n");
  env.set("PATH", dir.str() + ":" + std::string(std::getenv("PATH"))).set("HOME", "/home/tester")
      .set("FAKE_SSH_EXIT", "0");
  GrantRequest req{"me@box.local", 2222, "id_test", "  ssh-ed25519 AAAAkey me@laptop\n"};
  ASSERT_TRUE(grantRemoteAccess(req));
  EXPECT_EQ(slurp(dir / "args"), "-o\nBatchMode=yes\n-o\nConnectTimeout=10\n-o\nStrictHostKeyChecking=accept-new\n-p\n2222\n"
                                 "-i\n/home/tester/.ssh/id_test\nme@box.local\n" + std::string(kGrantRemoteScript) + "\n");
  EXPECT_EQ(slurp(dir / "stdin"), "ssh-ed25519 AAAAkey me@laptop\n");
  EXPECT_EQ(kGrantRemoteScript.size(), 216u);

  env.set("FAKE_SSH_EXIT", "255").set("FAKE_SSH_ERR", "me@box.local: Permission denied (publickey).");
  auto refused = grantRemoteAccess(GrantRequest{"me@box.local", 22, std::nullopt, "ssh-rsa AAAA"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "This computer could not sign in either: me@box.local: Permission denied (publickey).");
  EXPECT_EQ(slurp(dir / "args").find("-i\n"), std::string::npos);

  std::filesystem::remove(dir / "args");
  EXPECT_FALSE(grantRemoteAccess(GrantRequest{"me@box;reboot", 22, std::nullopt, "ssh-rsa AAAA"}));
  EXPECT_FALSE(grantRemoteAccess(GrantRequest{"me@box", 22, std::nullopt, "ssh-rsa AAAA\nssh-rsa BBBB"}));
  EXPECT_FALSE(std::filesystem::exists(dir / "args")) << "ssh must not run for refused input";

  env.set("PATH", dir / "empty");
  auto missing = grantRemoteAccess(req);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with("could not run ssh: ")) << missing.error().text;
}

TEST(OneShotScan, AnswersOutputOrTheFailure) {
  TempDir dir;
  const struct {
    std::string body;
    Result<std::string> want;
  } cases[] = {
      {"[ \"$1\" = --scan-local ] || exit 9\nexit 0\n", std::string()},
      {"printf '{\"a\":1}\\n{\"b\":2}'\n", std::string("{\"a\":1}\n{\"b\":2}\n")},
      {"echo 'boom: no tools' >&2\nexit 2\n", fail("The local scan failed: boom: no tools\n")},
      {"printf 'bad \\377' >&2\nkill -9 $$\n", fail("The local scan failed: bad \xEF\xBF\xBD\n")},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string program = dir / ("scan" + std::to_string(i++));
    script(program, c.body);
    auto got = oneShotScan(program, "--scan-local");
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.body;
    if (got) EXPECT_EQ(*got, *c.want);
    else EXPECT_EQ(got.error().text, c.want.error().text);
  }
  std::string notText = dir / "scan-binary";
  script(notText, "printf '\\377'\n");
  EXPECT_FALSE(oneShotScan(notText, "--scan-ssh"));
  EXPECT_FALSE(oneShotScan(dir / "missing", "--scan-ssh"));
}

// The grant against a real sshd on loopback with a throwaway account.
struct GrantSshd : ::testing::Test {
  TempDir dir{"mavo-grant-"};
  ScopedEnv env;
  std::uint16_t port = testing::freePort();
  std::string user = "mavogr" + newId().substr(0, 8);
  std::string fixture = std::string(MAVO_DESKTOP_TEST_DIR) + "/../../e2e/lib/sshd.sh";
  bool started = false;

  void SetUp() override {
    if (::geteuid() != 0 || lookPath("sshd", "/usr/sbin:/usr/bin").empty()) GTEST_SKIP() << "needs root and sshd";
    auto run = runCommand({fixture, "start", dir / "s", std::to_string(port), user});
    started = true;
    ASSERT_TRUE(run && run->exitCode == 0) << (run ? run->err : run.error().text);
    env.set("PATH", dir / "s/bin" + ":" + std::string(std::getenv("PATH"))).set("HOME", dir.str());
  }
  void TearDown() override {
    if (started) (void)runCommand({fixture, "stop", dir / "s"});
  }
  std::string authorizedKeys() {
    auto home = runCommand({"getent", "passwd", user});
    std::string h = home->out.substr(0, home->out.rfind(':'));
    return slurp(h.substr(h.rfind(':') + 1) + "/.ssh/authorized_keys");
  }
};

TEST_F(GrantSshd, InstallsTheKeyOnceAndReportsRefusals) {
  std::string key = std::string(trimSpace(slurp(dir / "s/host_ed25519.pub")));
  std::string before = authorizedKeys();
  GrantRequest req{user + "@127.0.0.1", port, dir / "s/client_ed25519", "\n " + key + " \n"};
  for (int i = 0; i < 2; ++i) {
    auto granted = grantRemoteAccess(req);
    ASSERT_TRUE(granted) << granted.error().text;
  }
  EXPECT_EQ(authorizedKeys(), before + key + "\n");

  // A key this machine does not accept.
  req.identity = dir / "s/stranger_ed25519";
  auto refused = grantRemoteAccess(req);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("This computer could not sign in either: ")) << refused.error().text;
  EXPECT_NE(refused.error().text.find("Permission denied"), std::string::npos) << refused.error().text;
  EXPECT_EQ(authorizedKeys(), before + key + "\n");
}

}  // namespace
}  // namespace mavo::desktop
