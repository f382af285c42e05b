// Adding machines over ssh: host keys, failure sorting, the managed configuration, requests that try to smuggle
// options or shell words (refused before any program starts), and the whole path against a loopback sshd.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "sshd_fixture.hpp"
#include "records/json_records.hpp"
#include "machines/hostkeys.hpp"
#include "machines/service.hpp"
#include "mavo/common/crypto.hpp"
#include "mavo/common/fs.hpp"
#include "mavo/common/ids.hpp"
#include "mavo/common/process.hpp"

namespace {

using namespace mavo;
using namespace mavo::cp;
using nlohmann::json;
namespace fs = std::filesystem;

using cptest::sh;

// Makes a fresh directory under the system temp path, named with the tag and the first 10
// characters of a new id so runs do not collide.
std::string tempDir(const std::string& tag) {
  auto d = fs::temp_directory_path() / ("mavo19-" + tag + "-" + newId().substr(0, 10));
  fs::create_directories(d);
  return d.string();
}

// The route table's view of the service, without an App: path below /v1/ssh to the operation.
HttpResponse dispatch(machines::Service& svc, const std::string& method, const std::vector<std::string>& parts,
                      const json& body) {
  // A successful outcome becomes a JSON response with the given status; a failure is turned into a
  // response by the toolchain's failure mapping.
  auto answer = [](const toolchain::Outcome<json>& o, int status = 200) {
    return o ? jsonResponse(status, *o) : toolchain::failureResponse(o.error());
  };
  // Joins the parts into a path, so {"keys", "loop", "public"} becomes "/keys/loop/public".
  const std::string path = [&] {
    std::string p;
    for (const auto& part : parts) p += "/" + part;
    return p;
  }();
  if (method == "GET") {
    if (path == "/hosts") return answer(svc.configHosts());
    if (path == "/keys") return answer(svc.keys());
    // Three parts with "keys" first and "public" last name a key, whatever its middle part.
    if (parts.size() == 3 && parts[0] == "keys" && parts[2] == "public") return answer(svc.publicKey(parts[1]));
  }
  // These routes do not check the method, so any request that did not match a GET route above
  // reaches them.
  if (path == "/config/hosts") return answer(svc.addConfigHost(body), 201);
  if (path == "/manual/hostkey") return answer(svc.hostKey(body));
  if (path == "/manual/trust") return answer(svc.trust(body));
  if (path == "/manual/probe") return answer(svc.probe(body));
  if (path == "/manual/keygen") return answer(svc.keygen(body));
  if (path == "/test") return answer(svc.test(body));
  if (path == "/ping") return answer(svc.ping(body));
  if (path == "/bootstrap") return answer(svc.bootstrap(body));
  // Anything unmatched is a 404 carrying the joined path as its message.
  return errorResponse(404, "not_found", path);
}

TEST(HostKeys, PatternsFingerprintsAndClassification) {
  // Port 22 leaves the bare host; any other port wraps it in brackets with the port, as
  // known_hosts writes it.
  EXPECT_EQ(machines::hostPattern("box", 22), "box");
  EXPECT_EQ(machines::hostPattern("::1", 2200), "[::1]:2200");

  const std::string dir = tempDir("fp");
  ASSERT_EQ(sh("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/k"), "");
  auto pub = readFile(dir + "/k.pub");
  ASSERT_TRUE(pub);
  // The key blob is the text between the first and last space of the .pub line, dropping the type
  // and the comment.
  const std::string blob = pub->substr(pub->find(' ') + 1, pub->rfind(' ') - pub->find(' ') - 1);
  RunOptions o;
  o.timeout = std::chrono::seconds(10);
  auto shown = runCommand({"ssh-keygen", "-l", "-E", "sha256", "-f", dir + "/k.pub"}, o);
  ASSERT_TRUE(shown);
  auto fp = machines::fingerprint(blob);
  ASSERT_TRUE(fp);
  // The fingerprint computed here must appear in ssh-keygen's own sha256 listing of the same key.
  EXPECT_NE(shown->out.find(*fp), std::string::npos) << shown->out << " vs " << *fp;
  EXPECT_FALSE(machines::fingerprint("not base64!"));

  // The banner and the "noise" line are dropped, leaving three keys; the asserts below check that
  // ed25519 comes first and ecdsa second.
  auto keys = machines::parseKeyscan("# banner\n[h]:2200 ssh-rsa RSAKEY\n[h]:2200 ecdsa-sha2-nistp256 ECKEY\n"
                                     "[h]:2200 ssh-ed25519 " + blob + "\nnoise\n");
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].type, "ssh-ed25519");
  EXPECT_EQ(keys[1].type, "ecdsa-sha2-nistp256");

  const std::string pattern = "[h]:2200";
  struct Case {
    const char* name;
    std::string knownHosts;
    const char* state;
  } cases[] = {
      {"empty file", "", "unknown"},
      {"other host only", "h ssh-ed25519 " + blob + "\n[h]:2201 ssh-rsa RSAKEY\n", "unknown"},
      {"same key", "x,[h]:2200 ssh-ed25519 " + blob + "\n", "known"},
      {"another scanned type counts as known", "[h]:2200 ssh-rsa RSAKEY\n", "known"},
      {"different key", "[h]:2200 ssh-ed25519 AAAAother\n", "mismatch"},
  };
  // Every case must yield the same ed25519 key line and fingerprint; only the state differs. A
  // line for another port or the bare host does not match the pattern, any known key of another
  // type for the pattern counts as known, and a different ed25519 key for the pattern is a
  // mismatch.
  for (const auto& c : cases) {
    auto scan = machines::classify(c.knownHosts, pattern, keys);
    EXPECT_EQ(scan.state, c.state) << c.name;
    EXPECT_EQ(scan.keyLine, pattern + " ssh-ed25519 " + blob) << c.name;
    EXPECT_EQ(scan.fingerprint, *fp) << c.name;
  }
  // Every line listing the pattern, including one in a comma-separated host list, is removed; the
  // other lines keep their order and the new line goes at the end.
  EXPECT_EQ(machines::replaceEntry("a k1 b1\n[h]:2200 old OLD\nx,[h]:2200 old2 OLD2\n# note\n", pattern, "[h]:2200 new NEW"),
            "a k1 b1\n# note\n[h]:2200 new NEW\n");
  fs::remove_all(dir);
}

TEST(SshFailures, SortedIntoWhatThePersonCanDo) {
  struct Case {
    const char* err;
    bool timedOut;
    const char* code;
  } cases[] = {
      {"me@box: Permission denied (publickey).\n", false, "authentication_failed"},
      {"ssh: connect to host box port 22: Connection refused\n", false, "connection_refused"},
      {"ssh: connect to host 10.0.0.1 port 22: Connection timed out\n", false, "timeout"},
      {"", true, "timeout"},
      {"ssh: Could not resolve hostname nowhere: Name or service not known\n", false, "host_not_found"},
      {"Host key verification failed.\n", false, "host_key_unverified"},
      {"ssh: connect to host box port 22: No route to host\n", false, "unreachable"},
      {"kex_exchange_identification: Connection closed by remote host\n", false, "connection_closed"},
      {"something else\n", false, "ssh_failed"},
  };
  // Each case is an ssh exit 255; the stderr text, or the time-out flag alone, chooses the code,
  // and unrecognised text falls back to ssh_failed.
  for (const auto& c : cases) {
    RunResult r;
    r.exitCode = 255;
    r.err = c.err;
    r.timedOut = c.timedOut;
    auto f = machines::classifySshFailure(r);
    EXPECT_EQ(f.code, c.code) << c.err;
    // Only authentication failures are checked for guidance text.
    if (std::string(c.code) == "authentication_failed") {
      EXPECT_FALSE(f.guidance.empty());
    }
  }
}

TEST(ManagedConfig, ReplacesOnlyItsOwnBlock) {
  const std::string text = "Host a\n  HostName 1.1.1.1\nHost b\n  HostName 2.2.2.2\n";
  // The replaced block is removed from its place and written again at the end with two-space
  // indented lines; block b is untouched.
  EXPECT_EQ(machines::withHostBlock(text, "a", {"HostName 3.3.3.3"}),
            "Host b\n  HostName 2.2.2.2\nHost a\n  HostName 3.3.3.3\n");
  EXPECT_EQ(machines::withHostBlock("", "c", {"Port 2"}), "Host c\n  Port 2\n");
}

TEST(RemoteFacts, FromProbeLines) {
  auto probe = toolchain::parseProbeOutput(
      "fact.hostname=web-1\nfact.os=Linux\nfact.arch=x86_64\nfact.pretty=Debian GNU/Linux 12 (bookworm)\n"
      "fact.cpus=8\nfact.memkb=16318256\nfact.gpu=NVIDIA L4\nfact.gpu=NVIDIA L4\nfact.home=/home/me\n"
      "fact.tmux=tmux 3.3a\n");
  // The repeated fact.gpu lines gather into an array in order, numeric facts become numbers, and
  // the tmux value loses its "tmux " prefix.
  auto f = machines::remoteFacts(probe);
  EXPECT_EQ(f, (json{{"hostname", "web-1"}, {"os", "Linux"}, {"architecture", "x86_64"},
                     {"prettyName", "Debian GNU/Linux 12 (bookworm)"}, {"cpuCount", 8}, {"memoryKb", 16318256},
                     {"gpus", {"NVIDIA L4", "NVIDIA L4"}}, {"homeDirectory", "/home/me"}, {"tmuxVersion", "3.3a"}}));
  // A count that is not a number is left out without dropping the other facts.
  auto odd = machines::remoteFacts(toolchain::parseProbeOutput("fact.cpus=many\nfact.home=/h\n"));
  EXPECT_FALSE(odd.contains("cpuCount"));
  EXPECT_EQ(odd["homeDirectory"], "/h");
}

// Fake ssh, ssh-keyscan and ssh-keygen first on PATH: any of them starting leaves a mark.
class Refusals : public ::testing::Test {
 protected:
  // Each fake appends its name and arguments to the mark file and exits 1. PATH is prefixed with
  // the fakes' directory for the whole test and restored in TearDown.
  void SetUp() override {
    dir_ = tempDir("inj");
    fs::create_directories(dir_ + "/bin");
    mark_ = dir_ + "/started";
    for (const char* name : {"ssh", "ssh-keyscan", "ssh-keygen", "sh"})
      ASSERT_TRUE(writeFileAtomic(dir_ + "/bin/" + name, "#!/bin/bash\necho \"$0 $*\" >> " + mark_ + "\nexit 1\n", 0755));
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_ + "/bin:" + oldPath_).c_str(), 1);
    auto store = Store::open(dir_ + "/data");
    ASSERT_TRUE(store);
    store_ = std::move(*store);
    // Default ssh settings; data and home both live under the test's own directory.
    service_ = std::make_unique<machines::Service>(*store_, toolchain::builtinCatalog(), ssh::Settings{},
                                                   dir_ + "/data", dir_ + "/home");
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    // The service goes before the store it was built on, and the directory last.
    service_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }
  // True once any fake has run during the test.
  bool started() const { return fs::exists(mark_); }
  HttpResponse post(const std::string& path, const json& body) {
    std::vector<std::string> parts;
    // Splits on '/': "manual/hostkey" gives "manual" (s 0, e 6), then "hostkey" (s 7, e clamped to
    // 14), and the loop stops at s 15. A path without '/' gives one part.
    for (std::size_t s = 0, e; s <= path.size(); s = e + 1) {
      e = path.find('/', s);
      if (e == std::string::npos) e = path.size();
      parts.push_back(path.substr(s, e - s));
    }
    return dispatch(*service_, "POST", parts, body);
  }

  std::string dir_, mark_, oldPath_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<machines::Service> service_;
};

TEST_F(Refusals, SmuggledOptionsAndShellWordsNeverStartAProgram) {
  const json probe{{"hostname", "box"}, {"user", "me"}, {"port", 22}};
  struct Case {
    const char* name;
    const char* path;
    json body;
  } cases[] = {
      {"host as an option", "manual/hostkey", {{"hostname", "-oProxyCommand=touch /tmp/x"}, {"port", 22}}},
      {"host as an option (probe)", "manual/probe", {{"hostname", "-oProxyCommand=id"}, {"user", "me"}, {"port", 22}}},
      {"user with a command", "manual/probe", {{"hostname", "box"}, {"user", "a;id"}, {"port", 22}}},
      {"user with a space", "manual/probe", {{"hostname", "box"}, {"user", "a b"}, {"port", 22}}},
      {"host with substitution", "manual/hostkey", {{"hostname", "box$(id)"}, {"port", 22}}},
      {"port out of range", "manual/hostkey", {{"hostname", "box"}, {"port", 70000}}},
      {"port as text", "manual/hostkey", {{"hostname", "box"}, {"port", "22"}}},
      {"key name with a newline", "manual/keygen", {{"alias", "a\nb"}}},
      {"key name as a path", "manual/keygen", {{"alias", "../../etc/x"}}},
      {"key name as an option", "manual/keygen", {{"alias", "-f"}}},
      {"key path with substitution", "manual/probe",
       {{"hostname", "box"}, {"user", "me"}, {"port", 22}, {"identityFilePath", "/tmp/$(touch /tmp/y)"}}},
      {"relative key path", "manual/probe", {{"hostname", "box"}, {"user", "me"}, {"port", 22}, {"identityFilePath", "k"}}},
      {"alias with a newline", "config/hosts",
       {{"alias", "box\nProxyCommand touch /tmp/z"}, {"hostname", "box"}, {"user", "me"}, {"port", 22}}},
      {"alias as an option (ping)", "ping", {{"alias", "-oProxyCommand=id"}}},
      {"alias with a space (test)", "test", {{"alias", "a b"}}},
      {"jump host as an option", "manual/probe",
       {{"hostname", "box"}, {"user", "me"}, {"port", 22}, {"proxyJump", "-oProxyCommand=id"}}},
      {"timeout out of range", "ping", {{"alias", "box"}, {"timeoutMs", -5}}},
  };
  // Every case must be refused with 400 before any fake runs; since the mark is never cleared, one
  // start fails every later case too.
  for (const auto& c : cases) {
    auto res = post(c.path, c.body);
    EXPECT_EQ(res.status, 400) << c.name << ": " << res.body;
    EXPECT_FALSE(started()) << c.name;
  }
  // The fakes do run for a clean request, so a silent refusal above is not from a broken PATH.
  (void)post("manual/hostkey", {{"hostname", "box"}, {"port", 22}});
  EXPECT_TRUE(started());
}

// A runner installed on one machine must not register as another: the id and the name must be one machine.
TEST_F(Refusals, BootstrapRefusesAnIdOfAnotherMachine) {
  // Both hosts are put straight into the store, so the refusal below depends only on the alias and
  // id disagreeing.
  for (const char* alias : {"alpha", "beta"}) {
    Host h;
    h.id = std::string("host-") + alias;
    h.alias = alias;
    h.hostname = std::string(alias) + ".example";
    h.createdAt = "2026-01-01T00:00:00Z";
    ASSERT_TRUE(store_->insertHost(h));
  }
  auto res = post("bootstrap", {{"alias", "alpha"}, {"hostId", "host-beta"}});
  EXPECT_EQ(res.status, 409) << res.body;
  EXPECT_EQ(json::parse(res.body)["error"]["code"], "host_mismatch");
  EXPECT_FALSE(started());
  // An id with no host record is a 404 rather than a mismatch.
  EXPECT_EQ(post("bootstrap", {{"alias", "alpha"}, {"hostId", "host-none"}}).status, 404);
}

TEST_F(Refusals, TrustWritesOnlyAScannedKey) {
  // A key line that no scan produced is refused with 409, and no known_hosts file is created.
  auto res = post("manual/trust", {{"hostname", "box"}, {"port", 22}, {"keyLine", "box ssh-ed25519 AAAAforged"}});
  EXPECT_EQ(res.status, 409) << res.body;
  EXPECT_FALSE(fs::exists(dir_ + "/data/ssh/known_hosts"));
}

int freePort() { return cptest::freeLoopbackPort(); }

// The loopback machine: a throwaway account whose authorized key is ours; the control plane's ssh is given no key.
class OverSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips rather than fails where the loopback sshd cannot run.
    if (!cptest::LoopbackSshd::available()) GTEST_SKIP() << "needs root and sshd";
    sshd_ = std::make_unique<cptest::LoopbackSshd>("19x");
    ASSERT_EQ(sshd_->start(), "");
    user_ = sshd_->user();
    dir_ = sshd_->dir();
    port_ = sshd_->port();
    // IdentitiesOnly with a nonexistent IdentityFile means ssh through this configuration offers
    // no key unless a request names one.
    ASSERT_EQ(sh("printf '%s\\n' 'Host *' '  IdentitiesOnly yes' '  IdentityFile /nonexistent' '  LogLevel ERROR' > " +
                 sshd_->sshDir() + "/client_config"), "");
    auto store = Store::open(dir_ + "/data");
    ASSERT_TRUE(store);
    store_ = std::move(*store);
    ssh::Settings settings;
    settings.configFile = sshd_->sshDir() + "/client_config";
    // Same layout as the refusals fixture, but ssh reads the configuration written above.
    service_ = std::make_unique<machines::Service>(*store_, toolchain::builtinCatalog(), settings, dir_ + "/data",
                                                   dir_ + "/home");
  }
  void TearDown() override {
    service_.reset();
    store_.reset();
    sshd_.reset();
  }
  HttpResponse call(const std::vector<std::string>& parts, const json& body = json::object(), const char* m = "POST") {
    return dispatch(*service_, m, parts, body);
  }
  json probeBody() const { return {{"hostname", "127.0.0.1"}, {"user", user_}, {"port", port_}}; }
  // A machine the way the dialog adds one with our key: host key trusted, a managed entry named `alias`
  // carrying the key, and the workspace's record of it.
  void addKeyedMachine(const std::string& alias, const std::string& id) {
    // Scans and then trusts the scanned line, so later ssh calls accept the host key; the entry
    // names the key file under the fixture's ssh directory, and the host record goes straight into
    // the store. Callers wrap this in ASSERT_NO_FATAL_FAILURE because a failed ASSERT here only
    // returns from the helper.
    const json where{{"hostname", "127.0.0.1"}, {"port", port_}};
    auto s = json::parse(call({"manual", "hostkey"}, where).body);
    ASSERT_EQ(call({"manual", "trust"}, json{{"hostname", "127.0.0.1"}, {"port", port_}, {"keyLine", s["keyLine"]}}).status, 200);
    json entry = probeBody();
    entry["alias"] = alias;
    entry["identityFilePath"] = dir_ + "/ssh/client_ed25519";
    ASSERT_EQ(call({"config", "hosts"}, entry).status, 201);
    Host h;
    h.id = id;
    h.alias = alias;
    h.hostname = "127.0.0.1";
    h.user = user_;
    h.port = port_;
    h.createdAt = "2026-01-01T00:00:00Z";
    ASSERT_TRUE(store_->insertHost(h));
  }

  std::unique_ptr<cptest::LoopbackSshd> sshd_;
  std::string user_, dir_;
  int port_ = 0;
  std::unique_ptr<Store> store_;
  std::unique_ptr<machines::Service> service_;
};

TEST_F(OverSsh, HostKeyTrustProbeKeysConfigAndReachability) {
  const json where{{"hostname", "127.0.0.1"}, {"port", port_}};
  auto scan = call({"manual", "hostkey"}, where);
  ASSERT_EQ(scan.status, 200) << scan.body;
  auto s = json::parse(scan.body);
  EXPECT_EQ(s["state"], "unknown");
  EXPECT_EQ(s["keyType"], "ssh-ed25519");
  EXPECT_EQ(s["keyLine"].get<std::string>().rfind("[127.0.0.1]:" + std::to_string(port_) + " ssh-ed25519 ", 0), 0u);

  // Before trusting, the probe refuses the unknown host key rather than accepting it.
  auto early = json::parse(call({"manual", "probe"}, probeBody()).body);
  EXPECT_EQ(early["ok"], false);
  EXPECT_EQ(early["error"]["category"], "host_key_unverified") << early.dump();

  ASSERT_EQ(call({"manual", "trust"}, json{{"hostname", "127.0.0.1"}, {"port", port_}, {"keyLine", s["keyLine"]}}).status, 200);
  EXPECT_EQ(json::parse(call({"manual", "hostkey"}, where).body)["state"], "known");

  // The control plane's own key is not authorized yet: a classified refusal with guidance.
  auto keygen = call({"manual", "keygen"}, json{{"alias", "loop"}});
  ASSERT_EQ(keygen.status, 200) << keygen.body;
  auto k = json::parse(keygen.body);
  EXPECT_EQ(k["created"], true);
  EXPECT_EQ(k["publicKey"].get<std::string>().rfind("ssh-ed25519 ", 0), 0u);
  // A second keygen for the same name keeps the existing key and reports created false; reading it
  // back gives the same public key.
  EXPECT_EQ(json::parse(call({"manual", "keygen"}, json{{"alias", "loop"}}).body)["created"], false);
  EXPECT_EQ(json::parse(call({"keys", "loop", "public"}, {}, "GET").body)["publicKey"], k["publicKey"]);

  json withKey = probeBody();
  // identityFileName refers to the key generated above by its name.
  withKey["identityFileName"] = "loop";
  auto denied = json::parse(call({"manual", "probe"}, withKey).body);
  EXPECT_EQ(denied["ok"], false);
  EXPECT_EQ(denied["error"]["category"], "authentication_failed") << denied.dump();
  EXPECT_TRUE(denied["error"].contains("guidance"));

  // The person installs it; the probe now reports the machine.
  ASSERT_EQ(sh("H=$(getent passwd " + user_ + " | cut -d: -f6); echo '" + k["publicKey"].get<std::string>() +
               "' >> $H/.ssh/authorized_keys"), "");
  auto ok = json::parse(call({"manual", "probe"}, withKey).body);
  ASSERT_EQ(ok["ok"], true) << ok.dump();
  EXPECT_EQ(ok["remote"]["homeDirectory"], "/home/" + user_);
  EXPECT_FALSE(ok["remote"]["hostname"].get<std::string>().empty());
  // The remote facts and the toolchain's own host facts must agree on the OS.
  EXPECT_EQ(ok["remote"]["os"], ok["toolchain"]["host"]["os"]);
  EXPECT_EQ(ok["remote"]["os"], "Linux");
  EXPECT_GT(ok["remote"]["cpuCount"].get<int>(), 0);
  EXPECT_TRUE(ok["toolchain"].is_object()) << ok.dump();

  // Recorded under a name, it is reachable by that name only through the managed configuration.
  json entry = probeBody();
  entry["alias"] = "loop";
  entry["identityFileName"] = "loop";
  auto added = call({"config", "hosts"}, entry);
  ASSERT_EQ(added.status, 201) << added.body;
  // Same alias with another port must be refused as alias_taken, and the list below still holds
  // one entry with the first port.
  json other = entry;
  other["port"] = 1;
  EXPECT_EQ(json::parse(call({"config", "hosts"}, other).body)["error"]["code"], "alias_taken");
  auto hosts = json::parse(call({"hosts"}, {}, "GET").body)["hosts"];
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0]["alias"], "loop");
  EXPECT_EQ(hosts[0]["port"], port_);

  EXPECT_EQ(json::parse(call({"ping"}, json{{"alias", "loop"}, {"timeoutMs", 8000}}).body)["ok"], true);
  // Only the directory holding .git must be reported as a repository; notes has none.
  ASSERT_EQ(sh("H=$(getent passwd " + user_ + " | cut -d: -f6); mkdir -p $H/src/app/.git $H/notes"), "");
  auto test = json::parse(call({"test"}, json{{"alias", "loop"}}).body);
  ASSERT_EQ(test["ok"], true) << test.dump();
  EXPECT_EQ(test["remote"]["repositories"], json::array({"/home/" + user_ + "/src/app"}));
  // A name that was never added is not reachable.
  EXPECT_EQ(json::parse(call({"ping"}, json{{"alias", "nowhere-19"}, {"timeoutMs", 3000}}).body)["ok"], false);
}

TEST_F(OverSsh, ChangedHostKeyIsAMismatch) {
  const json where{{"hostname", "127.0.0.1"}, {"port", port_}};
  auto s = json::parse(call({"manual", "hostkey"}, where).body);
  std::string line = s["keyLine"];
  // Keeps the scanned line's pattern and key type but swaps in a different key.
  ASSERT_TRUE(writeFileAtomic(dir_ + "/data/ssh/known_hosts",
                              line.substr(0, line.rfind(' ')) + " AAAAC3NzaC1lZDI1NTE5AAAAIOldKeyOldKeyOldKeyOldKeyOldKeyOldKeyOldKey\n", 0600));
  auto again = json::parse(call({"manual", "hostkey"}, where).body);
  EXPECT_EQ(again["state"], "mismatch");
  // Trusting the scanned line replaces the old entry, so the file ends as that line alone.
  ASSERT_EQ(call({"manual", "trust"}, json{{"hostname", "127.0.0.1"}, {"port", port_}, {"keyLine", line}}).status, 200);
  auto text = readFile(dir_ + "/data/ssh/known_hosts");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, line + "\n");
}

TEST_F(OverSsh, BootstrapCopiesChecksTokenOnStdinAndTunnels) {
  // The fake runner records its arguments and standard input where the test can read them.
  const std::string art = dir_ + "/artifact";
  const std::string seen = dir_ + "/seen";
  fs::create_directories(art);
  fs::create_directories(seen);
  // The remote account runs the fake runner, so it needs to write here.
  ASSERT_EQ(sh("chmod 777 " + seen), "");
  const std::string runner = "#!/bin/sh\necho \"args: $*\" > " + seen + "/args\ncat > " + seen +
                             "/stdin\necho registered\n";
  ASSERT_TRUE(writeFileAtomic(art + "/mavo-runner", runner, 0755));

  const std::string hostId = "host-19-boot";
  ASSERT_NO_FATAL_FAILURE(addKeyedMachine("boot", hostId));

  // Without an artifact the install is refused up front.
  service_->setControl("http://127.0.0.1:1", 1, "");
  EXPECT_EQ(call({"bootstrap"}, json{{"alias", "boot"}, {"hostId", hostId}}).status, 503);

  // A local listener standing in for the control plane, unreachable at the public URL given: the runner gets a
  // tunnelled address instead.
  SpawnOptions so;
  const int local = freePort();
  auto server = spawnProcess({"python3", "-m", "http.server", std::to_string(local), "--bind", "127.0.0.1"}, so);
  ASSERT_TRUE(server);
  // Stops and reaps a spawned listener when the test leaves scope; the squatter's guard is
  // declared later and so goes first.
  struct Stop {
    pid_t pid;
    ~Stop() { ::kill(pid, SIGTERM); ::waitpid(pid, nullptr, 0); }
  };
  Stop stop{*server};
  // Up to 100 tries 50 ms apart, about 5 s, until bash can open a connection to the listener.
  for (int i = 0; i < 100 && !sh("exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(local)).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  service_->setControl("http://127.0.0.1:1", local, art);
  // Something else already answers on the name's own port on the machine: the tunnel takes the next one.
  const int squatted = machines::tunnelPort("boot");
  auto squatter = spawnProcess({"python3", "-m", "http.server", std::to_string(squatted), "--bind", "127.0.0.1"}, so);
  ASSERT_TRUE(squatter);
  Stop stopSquatter{*squatter};
  for (int i = 0; i < 100 && !sh("exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(squatted)).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // An install whose runner never connects is not a success.
  service_->setConnectWait(std::chrono::milliseconds(300));
  auto silent = call({"bootstrap"}, json{{"alias", "boot"}, {"hostId", hostId}});
  EXPECT_EQ(silent.status, 504) << silent.body;
  EXPECT_EQ(json::parse(silent.body)["error"]["code"], "runner_not_connected");
  // Another host being online does not help; marking this host online is what lets the next
  // install succeed.
  service_->noteOnlineHosts({"another-host"});
  service_->noteHostOnline(hostId);  // a runner's arrival counts at once, beside the hosts already online
  auto res = call({"bootstrap"}, json{{"alias", "boot"}, {"hostId", hostId}});
  ASSERT_EQ(res.status, 200) << res.body;
  auto b = json::parse(res.body);
  EXPECT_EQ(b["reachability"], "tunnel");
  const int remotePort = machines::tunnelPort("boot", 1);
  EXPECT_NE(remotePort, squatted);
  EXPECT_EQ(b["controlUrl"], "http://127.0.0.1:" + std::to_string(remotePort));
  EXPECT_EQ(b["checksum"], sha256Hex(runner));
  EXPECT_EQ(b["installedPath"], "/home/" + user_ + "/.mavo/bin/mavo-runner");
  auto args = readFile(seen + "/args");
  auto input = readFile(seen + "/stdin");
  ASSERT_TRUE(args && input);
  EXPECT_EQ(*args, "args: install --control-url http://127.0.0.1:" + std::to_string(remotePort) +
                       " --registration-token-stdin --name boot\n");
  // 64 characters of token plus the line feed arrive on stdin, and those 64 characters do not
  // appear among the arguments.
  EXPECT_EQ(input->size(), 65u) << *input;  // the token and a line feed, and nothing on argv
  EXPECT_EQ(args->find(input->substr(0, 64)), std::string::npos);

  // The published digest must agree with the artifact.
  ASSERT_TRUE(writeFileAtomic(art + "/mavo-runner.sha256", std::string(64, '0') + "  mavo-runner\n", 0644));
  EXPECT_EQ(json::parse(call({"bootstrap"}, json{{"alias", "boot"}, {"hostId", hostId}}).body)["error"]["code"],
            "runner_artifact_corrupt");
  fs::remove(art + "/mavo-runner.sha256");

  // The tunnel carries the machine's loopback port to the local listener.
  bool through = false;
  // Up to 50 tries 100 ms apart for a curl through the machine's loopback port to reach the local
  // listener.
  for (int i = 0; i < 50 && !through; ++i) {
    through = sh("curl -s -f -o /dev/null -m 3 http://127.0.0.1:" + std::to_string(remotePort) + "/").empty();
    if (!through) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(through);

  // The control plane restarts: the runner's tunnel comes back on the same port, so its URL still leads here.
  service_.reset();
  EXPECT_FALSE(sh("curl -s -f -o /dev/null -m 3 http://127.0.0.1:" + std::to_string(remotePort) + "/").empty())
      << "the tunnel outlived the service that owned it";
  ssh::Settings settings;
  settings.configFile = sshd_->sshDir() + "/client_config";
  // The new service is given the same control settings and is told the host is online before
  // restoreTunnels, then must bring the tunnel back on remotePort within about 10 s.
  service_ = std::make_unique<machines::Service>(*store_, toolchain::builtinCatalog(), settings, dir_ + "/data",
                                                 dir_ + "/home");
  service_->setControl("http://127.0.0.1:1", local, art);
  service_->setConnectWait(std::chrono::milliseconds(300));
  service_->noteHostOnline(hostId);
  service_->restoreTunnels();
  bool back = false;
  for (int i = 0; i < 100 && !back; ++i) {
    back = sh("curl -s -f -o /dev/null -m 3 http://127.0.0.1:" + std::to_string(remotePort) + "/").empty();
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(back) << "the tunnel was not restored after a restart";

  // A machine that reaches the public URL gets it directly.
  service_->setControl("http://127.0.0.1:" + std::to_string(local), local, art);
  auto direct = json::parse(call({"bootstrap"}, json{{"alias", "boot"}, {"hostId", hostId}}).body);
  EXPECT_EQ(direct["reachability"], "direct") << direct.dump();
  EXPECT_EQ(direct["controlUrl"], "http://127.0.0.1:" + std::to_string(local));
}

TEST_F(OverSsh, ToolchainScansReachAMachineAddedWithOurKeyByItsName) {
  ASSERT_NO_FATAL_FAILURE(addKeyedMachine("keyed", "host-19-keyed"));

  // Only names added through the managed configuration have a route.
  EXPECT_FALSE(service_->configuredRoute("unknown-name"));
  auto route = service_->configuredRoute("keyed");
  ASSERT_TRUE(route);
  // The route targets the alias rather than the address, so ssh resolves it through the managed
  // entry and its key.
  EXPECT_EQ(route->target.host(), "keyed");

  // By its recorded address the person's own configuration has no key for it; by its name it is reached.
  ssh::Settings mine;
  mine.configFile = dir_ + "/ssh/client_config";
  toolchain::Service tools(*store_, toolchain::builtinCatalog(), mine, dir_ + "/home");
  // Without a router the scan uses the person's configuration, which has no entry or key for the
  // name, and fails.
  EXPECT_FALSE(tools.remoteScan("keyed", true));
  // The router hands the toolchain the machines service's settings and target for the alias, so
  // the same scan now reaches the machine.
  tools.setRouter([&](const std::string& alias) -> std::optional<toolchain::Service::Route> {
    auto r = service_->configuredRoute(alias);
    if (!r) return std::nullopt;
    return toolchain::Service::Route{r->settings, r->target};
  });
  auto scan = tools.remoteScan("keyed", true);
  ASSERT_TRUE(scan) << scan.error().message;
  EXPECT_TRUE((*scan)["tools"].is_array());
}

}  // namespace
