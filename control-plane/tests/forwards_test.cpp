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
#include <thread>

#include "fixture.hpp"
#include "forwards/forwards.hpp"
#include "mavo/common/process.hpp"

namespace mavo::cptest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fw = mavo::cp::forwards;

// A loopback listener that greets every connection with one line; the "remote" service.
class Greeter {
 public:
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
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stopping_) {
          if (c >= 0) ::close(c);
          return;
        }
        static const char kHello[] = "hello through the forward\n";
        (void)!::write(c, kHello, sizeof kHello - 1);
        ::close(c);
      }
    });
  }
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
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

std::string readFrom(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

TEST(ForwardArguments, DestinationsThatSshCouldMisreadAreRefused) {
  const struct {
    const char* name;
    fw::Destination d;
    bool ok;
  } cases[] = {
      {"plain", {"box", "10.0.0.5", "ana", 22, std::nullopt}, true},
      {"ipv6 and jump", {"box", "fe80::1", std::nullopt, 2222, "jump@bastion:22"}, true},
      {"option as alias", {"-oProxyCommand=x", "h", std::nullopt, 22, std::nullopt}, false},
      {"option as hostname", {"box", "-oProxyCommand=x", std::nullopt, 22, std::nullopt}, false},
      {"space in user", {"box", "h", "a b", 22, std::nullopt}, false},
      {"shell in hostname", {"box", "h;reboot", std::nullopt, 22, std::nullopt}, false},
      {"dollar in jump", {"box", "h", std::nullopt, 22, "$(x)"}, false},
      {"newline in alias", {"bo\nx", "h", std::nullopt, 22, std::nullopt}, false},
      {"port zero", {"box", "h", std::nullopt, 0, std::nullopt}, false},
      {"empty alias", {"", "h", std::nullopt, 22, std::nullopt}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(fw::validateDestination(c.d)), c.ok) << c.name;
}

TEST(ForwardArguments, BindsLoopbackAndEndsOptionsBeforeTheDestination) {
  auto argv = fw::sshArguments({"box", "10.0.0.5", "ana", 2200, std::nullopt}, 3001, 3000, {"-F", "/dev/null"});
  auto at = [&](const std::string& s) { return std::find(argv.begin(), argv.end(), s) - argv.begin(); };
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[argv.size() - 2], "--");
  EXPECT_EQ(argv.back(), "box");
  EXPECT_EQ(argv[static_cast<std::size_t>(at("-L") + 1)], "127.0.0.1:3001:127.0.0.1:3000");
  EXPECT_EQ(argv[static_cast<std::size_t>(at("-p") + 1)], "2200");
  EXPECT_EQ(argv[static_cast<std::size_t>(at("-l") + 1)], "ana");
  EXPECT_LT(at("-F"), at("--"));
  for (const char* o : {"ExitOnForwardFailure=yes", "BatchMode=yes", "HostName=10.0.0.5"})
    EXPECT_NE(std::find(argv.begin(), argv.end(), o), argv.end()) << o;
}

TEST(ForwardArguments, TakesAnotherLocalPortWhenTheRemoteOneIsTakenHere) {
  Greeter taken;
  auto other = fw::chooseLocalPort(taken.port());
  ASSERT_TRUE(other) << other.error().text;
  EXPECT_NE(*other, taken.port());
  auto same = fw::chooseLocalPort(*other);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *other);
}

// A throwaway sshd on loopback that lets this user in with a throwaway key; skipped where there is none.
class Sshd {
 public:
  Sshd() {
    dir_ = std::filesystem::temp_directory_path() / ("mavo-fwd-sshd-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    for (const char* k : {"host", "client"})
      runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / k).string()});
    std::filesystem::copy_file(dir_ / "client.pub", dir_ / "authorized_keys");
    port_ = *fw::chooseLocalPort(0);
    std::ofstream(dir_ / "sshd_config") << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << (dir_ / "host").string()
                                        << "\nPidFile " << (dir_ / "sshd.pid").string()
                                        << "\nAuthorizedKeysFile " << (dir_ / "authorized_keys").string()
                                        << "\nPubkeyAuthentication yes\nPasswordAuthentication no\n"
                                           "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                                           "PermitRootLogin prohibit-password\nAllowTcpForwarding yes\n";
    std::filesystem::create_directories("/run/sshd");
    SpawnOptions so;
    so.newSession = true;
    auto pid = spawnProcess({"/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").string()}, so);
    if (!pid) return;
    pid_ = *pid;
    for (int i = 0; i < 100 && !fw::acceptsConnections(port_, 50ms); ++i) std::this_thread::sleep_for(50ms);
  }
  ~Sshd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  bool up() const { return pid_ > 0 && fw::acceptsConnections(port_, 100ms); }
  int port() const { return port_; }
  std::vector<std::string> clientOptions() const {
    return {"-F", "/dev/null", "-i", (dir_ / "client").string(), "-o", "IdentitiesOnly=yes",
            "-o", "UserKnownHostsFile=" + (dir_ / "known_hosts").string()};
  }

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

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
  fw::Tunnels tunnels({"ssh", sshd.clientOptions(), 15s});
  fw::Destination d{"127.0.0.1", "127.0.0.1", currentUser(), sshd.port(), std::nullopt};

  auto opened = tunnels.open("h1", d, service.port());
  ASSERT_TRUE(opened) << opened.error().text;
  // The service's port is taken on this computer by the service itself, so the forward moved.
  EXPECT_NE(opened->localPort, service.port());
  EXPECT_EQ(readFrom(opened->localPort), "hello through the forward\n");
  EXPECT_TRUE(tunnels.reap().empty());

  auto pid = tunnels.processOf("h1", service.port());
  ASSERT_TRUE(pid);
  ::kill(*pid, SIGKILL);
  std::vector<std::pair<std::string, int>> gone;
  for (int i = 0; i < 100 && gone.empty(); ++i) {
    gone = tunnels.reap();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0], (std::pair<std::string, int>{"h1", service.port()}));
  EXPECT_FALSE(tunnels.has("h1", service.port()));
}

TEST(SshForward, ReportsWhatSshSaysWhenItCannotConnect) {
  fw::Tunnels tunnels({"ssh", {"-F", "/dev/null", "-o", "UserKnownHostsFile=/dev/null"}, 15s});
  auto closedPort = *fw::chooseLocalPort(0);
  auto opened = tunnels.open("h1", {"127.0.0.1", "127.0.0.1", std::nullopt, closedPort, std::nullopt}, 8080);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().text.find("ssh: "), std::string::npos) << opened.error().text;
  EXPECT_NE(opened.error().text.find("refused"), std::string::npos) << opened.error().text;
}

// ---- the routes, for a machine that is this computer ----

const std::string kBinary = MAVO_CONTROL_PLANE_BINARY;

json bodyOf(const Result<HttpReply>& r) { return r ? json::parse(r->body, nullptr, false) : json(); }

TEST(ForwardRoutes, ThisComputerForwardsItsOwnPortAndKeepsItAcrossARestart) {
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
    auto nothing = cp.call("POST", base, json{{"port", *fw::chooseLocalPort(0)}});
    ASSERT_TRUE(nothing);
    EXPECT_EQ(nothing->status, 502) << nothing->body;

    auto made = cp.call("POST", base, json{{"port", service.port()}});
    ASSERT_TRUE(made && made->status == 201) << (made ? made->body : made.error().text);
    EXPECT_EQ(bodyOf(made), (json{{"remotePort", service.port()}, {"localPort", service.port()}}));
    EXPECT_EQ(bodyOf(cp.call("GET", base))["forwards"].size(), 1u);
    EXPECT_EQ(cp.call("GET", "/v1/hosts/nope/forwards")->status, 404);
    EXPECT_EQ(cp.call("POST", "/v1/hosts/nope/forwards", json{{"port", 80}})->status, 404);
    EXPECT_EQ(cp.call("DELETE", base + "/-1")->status, 400);
    EXPECT_EQ(cp.call("DELETE", base + "/1")->status, 404);
    cp.stop();
    cp.start();
    auto kept = bodyOf(cp.call("GET", base));
    ASSERT_EQ(kept["forwards"].size(), 1u) << kept.dump();
    auto del = cp.call("DELETE", base + "/" + std::to_string(service.port()));
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 204);
    EXPECT_EQ(bodyOf(cp.call("GET", base))["forwards"].size(), 0u);
    EXPECT_EQ(cp.call("DELETE", "/v1/hosts/" + id)->status, 204);
    EXPECT_EQ(cp.call("GET", base)->status, 404);
  }
}

}  // namespace
}  // namespace mavo::cptest
