// Forwards: the ssh argument vector, local port choice, real `ssh -L` through a loopback sshd, and the routes
// of the real control plane for a machine that is this computer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "fixture.hpp"
#include "forwards/forwards.hpp"
#include "mavo/common/fs.hpp"
#include "mavo/common/process.hpp"
#include "sshd_fixture.hpp"

namespace mavo::cptest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fw = mavo::cp::forwards;

// A loopback listener that greets every connection with one line; the "remote" service.
class Greeter {
 public:
  // Binds to port zero on loopback, so the kernel picks a free port that getsockname then reports.
  // The accept loop runs on its own thread until the destructor stops it.
  Greeter() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // sin_port arrives in network byte order; ntohs turns it into the number the tests compare and
    // connect to.
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // accept fails once the destructor has shut the listening socket down. A connection
        // accepted after stopping_ was set is closed without a greeting.
        if (c < 0 || stopping_) {
          if (c >= 0) ::close(c);
          return;
        }
        // The write leaves out the terminating NUL (sizeof minus one), and the socket closes right
        // away, so a reader gets exactly this line followed by end of stream.
        static const char kHello[] = "hello through the forward\n";
        (void)!::write(c, kHello, sizeof kHello - 1);
        ::close(c);
      }
    });
  }
  // stopping_ is set before shutdown so that the accept this wakes treats its result as the end.
  // join comes last because the thread still uses fd_ and this until it returns.
  ~Greeter() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Written by the destructor's thread and read by the accept thread, so it must be atomic.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Connects to a loopback port and collects everything until the peer closes, a read fails or the
// receive timeout expires. Returns an empty string when nothing connects.
std::string readFrom(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A five-second receive timeout makes a silent peer end the read loop with an error instead of
  // hanging the test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Machines are checked once, when they are recorded, by the rules every ssh call applies.
TEST(ForwardArguments, MachinesThatSshCouldMisreadAreRefused) {
  // Each row is a machine's alias, hostname, user, port and jump, and whether checkMachine must
  // accept it. An empty user or jump stands for none given.
  const struct {
    const char* name;
    const char *alias, *hostname, *user;
    int port;
    const char* jump;
    bool ok;
  } cases[] = {
      {"plain", "box", "10.0.0.5", "ana", 22, "", true},
      {"ipv6 and jump", "box", "fe80::1", "", 2222, "jump@bastion:22", true},
      {"option as alias", "-oProxyCommand=x", "h", "", 22, "", false},
      {"option as hostname", "box", "-oProxyCommand=x", "", 22, "", false},
      {"space in user", "box", "h", "a b", 22, "", false},
      {"shell in hostname", "box", "h;reboot", "", 22, "", false},
      {"dollar in jump", "box", "h", "", 22, "$(x)", false},
      {"newline in alias", "bo\nx", "h", "", 22, "", false},
      {"port zero", "box", "h", "", 0, "", false},
      {"empty alias", "", "h", "", 22, "", false},
  };
  // Only accept or refuse is compared, through the result's bool conversion. The row name labels
  // any failure.
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<bool>(mavo::cp::ssh::checkMachine(c.alias, c.hostname, c.user, c.port, c.jump)), c.ok) << c.name;
}

// Default ssh settings except the known-hosts file. The parsed target is dereferenced unchecked,
// so callers must pass a host, user and port that Target::parse accepts.
fw::Route routeTo(const std::string& host, const std::string& user, int port, std::string knownHosts = {}) {
  mavo::cp::ssh::Settings settings;
  settings.knownHostsFile = std::move(knownHosts);
  return {settings, *mavo::cp::ssh::Target::parse(host, user, port)};
}

TEST(ForwardArguments, BindsLoopbackKeepsTheHostKeyDecisionAndEndsOptionsBeforeTheDestination) {
  // Local port 3001 forwarded to remote port 3000, with extra client options that must come before
  // the destination.
  auto argv = fw::sshArguments(routeTo("box", "ana", 2200, "/data/ssh/known_hosts"), 3001, 3000, {"-F", "/dev/null"});
  // Index of the first element equal to s, or argv.size() when it is absent.
  auto at = [&](const std::string& s) { return std::find(argv.begin(), argv.end(), s) - argv.begin(); };
  ASSERT_GE(argv.size(), 2u);
  // The vector must not begin with the word ssh itself.
  EXPECT_NE(argv.front(), "ssh");
  // The destination comes last, directly after "--", so an alias can never be read as an ssh
  // option.
  EXPECT_EQ(argv[argv.size() - 2], "--");
  EXPECT_EQ(argv.back(), "box");
  EXPECT_EQ(argv[static_cast<std::size_t>(at("-L") + 1)], "127.0.0.1:3001:127.0.0.1:3000");
  EXPECT_EQ(argv[static_cast<std::size_t>(at("-p") + 1)], "2200");
  EXPECT_EQ(argv[static_cast<std::size_t>(at("-l") + 1)], "ana");
  // Caller options such as -F must sit before the "--" to take effect as options.
  EXPECT_LT(at("-F"), at("--"));
  // Failing forwards exit, no prompts, a strict host-key check, and the configured known-hosts
  // file.
  for (const char* o : {"ExitOnForwardFailure=yes", "BatchMode=yes", "StrictHostKeyChecking=yes",
                        "UserKnownHostsFile=/data/ssh/known_hosts"})
    EXPECT_NE(std::find(argv.begin(), argv.end(), o), argv.end()) << o;
  // No argument may contain accept-new, so an unknown host key is never learnt on first use.
  for (const auto& a : argv) EXPECT_EQ(a.find("accept-new"), std::string::npos) << a;
}

TEST(ForwardArguments, TakesAnotherLocalPortWhenTheRemoteOneIsTakenHere) {
  // The Greeter holds its port here, so that number cannot be bound for a forward.
  Greeter taken;
  // Asking for a taken port must yield some other port.
  auto other = fw::chooseLocalPort(taken.port());
  ASSERT_TRUE(other) << other.error().text;
  EXPECT_NE(*other, taken.port());
  // A port just reported free and not bound since must come back unchanged.
  auto same = fw::chooseLocalPort(*other);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *other);
}

// A throwaway sshd on loopback that lets this user in with a throwaway key; skipped where there is none.
class Sshd {
 public:
  // Everything lives in a temporary directory named after this process id, so parallel runs do not
  // collide. The destructor removes the directory.
  Sshd() {
    dir_ = std::filesystem::temp_directory_path() / ("mavo-fwd-sshd-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // Restricted to its owner, since the directory holds private keys.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    // Creates host and client ed25519 key pairs with empty passphrases. Only the client's public
    // key is authorized below.
    for (const char* k : {"host", "client"})
      runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / k).string()});
    std::filesystem::copy_file(dir_ / "client.pub", dir_ / "authorized_keys");
    // Zero asks chooseLocalPort for any free port, and the port it returns becomes sshd's
    // listening port.
    port_ = *fw::chooseLocalPort(0);
    // The client knows this server's key: forwards never learn a key on first use.
    if (auto pub = readFile((dir_ / "host.pub").string()))
      std::ofstream(dir_ / "known_hosts") << "[127.0.0.1]:" << port_ << " " << *pub;
    // sshd listens only on loopback, accepts only the generated key with no passwords or PAM, and
    // allows TCP forwarding. StrictModes is off so the temporary directory's ownership cannot
    // block the login.
    std::ofstream(dir_ / "sshd_config") << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << (dir_ / "host").string()
                                        << "\nPidFile " << (dir_ / "sshd.pid").string()
                                        << "\nAuthorizedKeysFile " << (dir_ / "authorized_keys").string()
                                        << "\nPubkeyAuthentication yes\nPasswordAuthentication no\n"
                                           "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                                           "PermitRootLogin prohibit-password\nAllowTcpForwarding yes\n";
    std::filesystem::create_directories("/run/sshd");
    SpawnOptions so;
    so.newSession = true;
    // -D keeps sshd in the foreground, so the spawned pid is the daemon itself and can be
    // signalled and reaped. -e sends its log to stderr.
    auto pid = spawnProcess({"/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").string()}, so);
    // If the spawn fails, pid_ stays -1, up() reports false and the test skips.
    if (!pid) return;
    pid_ = *pid;
    // Waits at most 100 rounds of a 50 ms probe plus a 50 ms sleep, about ten seconds, for sshd to
    // accept connections.
    for (int i = 0; i < 100 && !fw::acceptsConnections(port_, 50ms); ++i) std::this_thread::sleep_for(50ms);
  }
  // Signals and reaps sshd only when it was started. The directory is removed either way.
  ~Sshd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  // Requires both a spawned process and a port that answers, so an sshd that died after spawning
  // counts as down.
  bool up() const { return pid_ > 0 && fw::acceptsConnections(port_, 100ms); }
  int port() const { return port_; }
  // Ignores any user ssh config, offers only the generated client key, and trusts only the
  // known_hosts written above.
  std::vector<std::string> clientOptions() const {
    return {"-F", "/dev/null", "-i", (dir_ / "client").string(), "-o", "IdentitiesOnly=yes",
            "-o", "UserKnownHostsFile=" + (dir_ / "known_hosts").string()};
  }

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Falls back to root when id cannot run, and strips the trailing newline and spaces from its
// output.
std::string currentUser() {
  auto r = runCommand({"id", "-un"});
  std::string u = r ? r->out : "root";
  while (!u.empty() && (u.back() == '\n' || u.back() == ' ')) u.pop_back();
  return u;
}

TEST(SshForward, ForwardsThroughRealSshAndNoticesWhenItDies) {
  if (!std::filesystem::exists("/usr/sbin/sshd")) GTEST_SKIP() << "no sshd here";
  Sshd sshd;
  if (!sshd.up()) GTEST_SKIP() << "sshd did not start";
  Greeter service;
  // Tunnels gets the ssh program, the throwaway client options and a 15-second duration.
  fw::Tunnels tunnels({"ssh", sshd.clientOptions(), 15s});

  // Forwards the Greeter's port on host h1 through the loopback sshd, logging in as the current
  // user whose key was authorized.
  auto opened = tunnels.open("h1", routeTo("127.0.0.1", currentUser(), sshd.port()), service.port());
  ASSERT_TRUE(opened) << opened.error().text;
  // The service's port is taken on this computer by the service itself, so the forward moved.
  EXPECT_NE(opened->localPort, service.port());
  // The greeting arrives through the forward's local port, proving traffic crossed ssh.
  EXPECT_EQ(readFrom(opened->localPort), "hello through the forward\n");
  // While ssh is alive, reap reports nothing.
  EXPECT_TRUE(tunnels.reap().empty());

  // processOf finds the ssh process behind the forward, so the test can kill it.
  auto pid = tunnels.processOf("h1", service.port());
  ASSERT_TRUE(pid);
  ::kill(*pid, SIGKILL);
  std::vector<std::pair<std::string, int>> gone;
  // Polls reap up to 100 times, 20 ms apart, about two seconds, until the death is noticed.
  for (int i = 0; i < 100 && gone.empty(); ++i) {
    gone = tunnels.reap();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(gone.size(), 1u);
  // The reaped entry names the host and the remote port of the dead forward.
  EXPECT_EQ(gone[0], (std::pair<std::string, int>{"h1", service.port()}));
  // Once reaped, the forward is no longer recorded.
  EXPECT_FALSE(tunnels.has("h1", service.port()));
}

TEST(SshForward, ReportsWhatSshSaysWhenItCannotConnect) {
  fw::Tunnels tunnels({"ssh", {"-F", "/dev/null", "-o", "UserKnownHostsFile=/dev/null"}, 15s});
  // A port that is free here has nothing listening, so ssh's connection is refused.
  auto closedPort = *fw::chooseLocalPort(0);
  auto opened = tunnels.open("h1", routeTo("127.0.0.1", "", closedPort), 8080);
  ASSERT_FALSE(opened);
  // The failure text carries ssh's own message, not just a generic error.
  EXPECT_NE(opened.error().text.find("ssh: "), std::string::npos) << opened.error().text;
  EXPECT_NE(opened.error().text.find("refused"), std::string::npos) << opened.error().text;
}

// ---- the routes, for a machine that is this computer ----

const std::string kBinary = MAVO_CONTROL_PLANE_BINARY;

// Parsing without exceptions turns a malformed body into a discarded value, and a failed call
// yields null JSON, so comparisons fail instead of throwing.
json bodyOf(const Result<HttpReply>& r) { return r ? json::parse(r->body, nullptr, false) : json(); }

TEST(ForwardRoutes, ThisComputerForwardsItsOwnPortAndKeepsItAcrossARestart) {
  // The Greeter is created before the control plane's block and outlives it, so its port stays
  // taken throughout.
  Greeter service;
  {
    ControlPlane cp(kBinary);
    cp.start();
    auto marked = cp.addThisComputer("here");
    ASSERT_TRUE(marked) << marked.error().text;
    const std::string id = *marked;
    const std::string base = "/v1/hosts/" + id + "/forwards";

    const struct {
      json body;
      int status;
    } bad[] = {{json{{"port", 0}}, 400}, {json{{"port", 70000}}, 400}, {json{{"port", "80"}}, 400}, {json::object(), 400}};
    for (const auto& c : bad) {
      auto r = cp.call("POST", base, c.body);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status) << c.body.dump();
    }
    // A free port has no service behind it, so opening the forward fails with 502.
    auto nothing = cp.call("POST", base, json{{"port", *fw::chooseLocalPort(0)}});
    ASSERT_TRUE(nothing);
    EXPECT_EQ(nothing->status, 502) << nothing->body;

    auto made = cp.call("POST", base, json{{"port", service.port()}});
    ASSERT_TRUE(made && made->status == 201) << (made ? made->body : made.error().text);
    // For this computer, the local port equals the remote one: the service already listens here.
    EXPECT_EQ(bodyOf(made), (json{{"remotePort", service.port()}, {"localPort", service.port()}}));
    EXPECT_EQ(bodyOf(cp.call("GET", base))["forwards"].size(), 1u);
    // An unknown host id is 404 for both listing and creating forwards.
    EXPECT_EQ(cp.call("GET", "/v1/hosts/nope/forwards")->status, 404);
    EXPECT_EQ(cp.call("POST", "/v1/hosts/nope/forwards", json{{"port", 80}})->status, 404);
    // A negative port in the path is a 400, while port 1, valid but never forwarded, is a 404.
    EXPECT_EQ(cp.call("DELETE", base + "/-1")->status, 400);
    EXPECT_EQ(cp.call("DELETE", base + "/1")->status, 404);
    // Stop and start again; the forward must still be listed afterwards.
    cp.stop();
    cp.start();
    auto kept = bodyOf(cp.call("GET", base));
    ASSERT_EQ(kept["forwards"].size(), 1u) << kept.dump();
    // A forward is deleted by its remote port number.
    auto del = cp.call("DELETE", base + "/" + std::to_string(service.port()));
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 204);
    EXPECT_EQ(bodyOf(cp.call("GET", base))["forwards"].size(), 0u);
    // Deleting the host removes its forwards route too, which then answers 404.
    EXPECT_EQ(cp.call("DELETE", "/v1/hosts/" + id)->status, 204);
    EXPECT_EQ(cp.call("GET", base)->status, 404);
  }
}


// Greets every connection as an ssh server would, then says nothing more: ssh waits on it for the key exchange.
class Staller {
 public:
  // Binds like Greeter but keeps each accepted connection open after the banner, until release or
  // destruction.
  Staller() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // accept fails once the destructor shuts the listening socket down.
        if (c < 0) return;
        // The line is an SSH version banner. ssh accepts it, then waits for a key exchange that
        // never comes.
        static const char kBanner[] = "SSH-2.0-OpenSSH_9.6 stalling\r\n";
        (void)!::write(c, kBanner, sizeof kBanner - 1);
        // held_ is shared with the test thread, which counts and releases connections under the
        // same mutex.
        std::lock_guard lock(mu_);
        held_.push_back(c);
      }
    });
  }
  // Stops accepting and joins the thread first, so no connection is added to held_ after release
  // has closed them all.
  ~Staller() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    release();
  }
  int port() const { return port_; }
  // Counts the connections still held; release brings it back to zero.
  std::size_t accepted() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  // Hangs up on everyone it holds, so their ssh gives up at once.
  void release() {
    std::lock_guard lock(mu_);
    for (int c : held_) ::close(c);
    held_.clear();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<int> held_;
  std::thread thread_;
};

// Opening a forward waits on the machine; the control plane answers everything else meanwhile.
// (The machine is named through an ssh configuration entry, as a person's own machines often are; its address
// is this computer's loopback, where the stand-ins listen.)
TEST(ForwardRoutes, OtherRequestsAreAnsweredWhileAForwardIsBeingOpened) {
  Staller machine;
  // The first ten characters of a fresh id make the directory unique per run.
  const std::string dir = (std::filesystem::temp_directory_path() / ("mavo-stall-" + newId().substr(0, 10))).string();
  std::filesystem::create_directories(dir);
  // Names stalling-machine as loopback and turns off host-key checking and known-hosts recording
  // for every host, so ssh proceeds straight to the stalled key exchange.
  std::ofstream(dir + "/config") << "Host stalling-machine\n  HostName 127.0.0.1\nHost *\n  UserKnownHostsFile /dev/null\n"
                                    "  StrictHostKeyChecking no\n  LogLevel ERROR\n";
  ControlPlane cp(kBinary, {}, {"CONTROL_PLANE_SSH_CONFIG=" + dir + "/config"});
  cp.start();
  // The hostname is the config entry's name; the port is the Staller's.
  auto h = cp.call("POST", "/v1/hosts", json{{"alias", "stalling"}, {"hostname", "stalling-machine"}, {"port", machine.port()}});
  ASSERT_TRUE(h && h->status == 201) << (h ? h->body : h.error().text);
  const std::string base = "/v1/hosts/" + bodyOf(h)["id"].get<std::string>() + "/forwards";

  std::atomic<bool> done{false};
  // This request blocks while ssh waits on the Staller; done records when the control plane
  // finally answered it.
  std::thread opening([&] {
    (void)cp.call("POST", base, json{{"port", 8080}});
    done = true;
  });
  // Waits up to 400 rounds of 25 ms, ten seconds, for ssh to reach the Staller.
  for (int i = 0; i < 400 && machine.accepted() == 0; ++i) std::this_thread::sleep_for(25ms);
  const bool reached = machine.accepted() > 0;
  std::vector<int> answers;
  // The three GETs are sent only while the forward is provably still being opened.
  if (reached)
    for (const char* target : {"/v1/diagnostics", "/v1/hosts", base.c_str()}) {
      auto r = cp.call("GET", target);
      answers.push_back(r ? r->status : 0);
    }
  // Read before release, so it shows whether the opening request had already returned when the
  // answers came.
  const bool openedMeanwhile = done;
  // Hanging up makes ssh fail and the opening request return; without it, join would wait on the
  // stalled exchange.
  machine.release();
  opening.join();
  // The assertions come after join, so a failure never leaves the thread running.
  ASSERT_TRUE(reached) << "ssh never reached the stalling machine";
  EXPECT_EQ(answers, (std::vector<int>{200, 200, 200}));
  EXPECT_FALSE(openedMeanwhile) << "the forward ended before the other requests were answered; nothing was shown";
  // The stalled forward failed and left nothing behind.
  EXPECT_TRUE(bodyOf(cp.call("GET", base))["forwards"].empty());
  std::filesystem::remove_all(dir);
}

// A forward reaches the machine as every other ssh call does: an unknown host key is refused with the same error
// and is not learnt on first use; once the key is trusted through the machine dialog, the forward opens.
TEST(ForwardRoutes, AnUnknownHostKeyIsRefusedUntilItIsTrusted) {
  if (!LoopbackSshd::available()) GTEST_SKIP() << "needs root and sshd";
  LoopbackSshd sshd("fwk");
  // start reports success as an empty string, otherwise a description of what went wrong.
  ASSERT_EQ(sshd.start(), "");
  Greeter service;
  const std::string config = sshd.sshDir() + "/client_config";
  const std::string own = sshd.sshDir() + "/own_known_hosts";
  // Writes a client config mapping fwk-machine to loopback, offering only the client key and
  // recording host keys in a separate file this test inspects.
  ASSERT_EQ(sh("printf '%s\\n' 'Host fwk-machine' '  HostName 127.0.0.1' 'Host *' '  IdentityFile " + sshd.clientKey() +
               "' '  IdentitiesOnly yes' "
               "'  UserKnownHostsFile " + own + "' '  LogLevel ERROR' > " + config),
            "");
  ControlPlane cp(kBinary, {}, {"CONTROL_PLANE_SSH_CONFIG=" + config});
  cp.start();
  // The process id makes the alias unique across concurrent runs.
  const std::string alias = "fwk" + std::to_string(::getpid());
  const json machine{{"alias", alias}, {"hostname", "fwk-machine"}, {"user", sshd.user()}, {"port", sshd.port()}};
  auto h = cp.call("POST", "/v1/hosts", machine);
  ASSERT_TRUE(h && h->status == 201) << (h ? h->body : h.error().text);
  const std::string base = "/v1/hosts/" + bodyOf(h)["id"].get<std::string>() + "/forwards";

  // Both rounds must fail with host_key_unverified; if the first had recorded the key, the second
  // would succeed.
  for (int round = 0; round < 2; ++round) {  // the second finds nothing learnt by the first
    auto refused = cp.call("POST", base, json{{"port", service.port()}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 502) << refused->body;
    EXPECT_EQ(bodyOf(refused)["error"]["code"], "host_key_unverified") << refused->body;
  }
  EXPECT_TRUE(bodyOf(cp.call("GET", base))["forwards"].empty());
  // The machine's ed25519 key must not appear in the known-hosts file named by the client config.
  EXPECT_EQ(readFile(own).value_or("").find("ssh-ed25519"), std::string::npos) << "the key was learnt on first use";

  // Trusted the way the dialog does it: scanned, trusted, and the machine's entry written with its key.
  const json where{{"hostname", "127.0.0.1"}, {"port", sshd.port()}};
  // The scan reports the key as unknown and returns its keyLine, which the trust call takes
  // unchanged.
  auto scan = bodyOf(cp.call("POST", "/v1/ssh/manual/hostkey", where));
  ASSERT_EQ(scan["state"], "unknown") << scan.dump();
  json trust = where;
  trust["keyLine"] = scan["keyLine"];
  ASSERT_EQ(cp.call("POST", "/v1/ssh/manual/trust", trust)->status, 200);
  // The new entry reuses the machine's alias, user and port but names loopback directly, with the
  // client key as its identity file.
  json entry = machine;
  entry["hostname"] = "127.0.0.1";
  entry["identityFilePath"] = sshd.clientKey();
  auto added = cp.call("POST", "/v1/ssh/config/hosts", entry);
  ASSERT_TRUE(added && added->status == 201) << (added ? added->body : added.error().text);

  auto made = cp.call("POST", base, json{{"port", service.port()}});
  ASSERT_TRUE(made && made->status == 201) << (made ? made->body : made.error().text);
  // The forward opened after trust carries the greeting to the reported local port.
  EXPECT_EQ(readFrom(bodyOf(made)["localPort"].get<int>()), "hello through the forward\n");
}

}  // namespace
}  // namespace mavo::cptest
