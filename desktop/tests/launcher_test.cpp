#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <thread>

#include "launcher.hpp"
#include "listener_owner.hpp"
#include "mavo/common/fs.hpp"
#include "mavo/common/process.hpp"
#include "support.hpp"

namespace mavo::desktop {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::slurp;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// A loopback listener that answers every connection with fixed bytes (or keeps silent) and records requests.
class CannedServer {
 public:
  explicit CannedServer(std::string answer, bool silent = false) : answer_(std::move(answer)), silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string firstRequest() {
    std::lock_guard lock(mu_);
    return requests_.empty() ? "" : requests_[0];
  }
  std::uint16_t port = 0;

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[1024];
      ssize_t n;
      while (req.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0)
        req.append(buf, static_cast<std::size_t>(n));
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      if (silent_) std::this_thread::sleep_for(800ms);
      else (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  std::string answer_;
  bool silent_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The launcher with a throwaway data directory, a free port and captured diagnostics.
struct LauncherFixture : ::testing::Test {
  TempDir dir;
  ScopedEnv env;
  LauncherConfig cfg;
  DesktopRuntime rt;
  std::unique_ptr<WorkerPool> pool = std::make_unique<WorkerPool>();
  std::mutex diagMu;
  std::vector<std::string> diag;
  const std::string token = newControlToken();

  void SetUp() override {
    env.set("MAVO_DESKTOP_DATA_DIR", dir / "data");
    cfg.port = testing::freePort();
    cfg.runnerArtifactDir = [d = dir.str()]() -> Result<std::string> { return d + "/runner"; };
    cfg.diagnostics = [this](std::string_view l) {
      std::lock_guard lock(diagMu);
      diag.emplace_back(l);
    };
  }
  void TearDown() override {
    stopControlPlane(cfg, rt);
    pool.reset();  // joins the output readers and reapers
  }
  // This test executable, standing in for the control plane in the given mode.
  void useFake(const std::string& mode) {
    env.set("MAVO_FAKE_CONTROL_PLANE", mode);
    cfg.programPath = []() { return executablePath(); };
  }
  pid_t childPid() {
    BreakableMutex::Guard g(rt.processLock);
    return rt.child ? rt.child->pid() : 0;
  }
  std::vector<std::string> starts() const { return lines(slurp(dir / "data/starts")); }
};

TEST(Launcher, TokenAndRequestShapes) {
  for (int i = 0; i < 20; ++i) {
    std::string t = newControlToken();
    ASSERT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    EXPECT_EQ(t[12], '4');  // two version-4 UUIDs without hyphens
    EXPECT_EQ(t[44], '4');
  }
  EXPECT_EQ(probeRequest(8678, "tok"),
            "GET /v1/diagnostics HTTP/1.1\r\nHost: 127.0.0.1:8678\r\nAuthorization: Bearer tok\r\nConnection: close\r\n\r\n");
}

TEST(Launcher, TokenIsCreatedOnceAndKept) {
  TempDir dir;
  ScopedEnv env;
  env.set("MAVO_DEV_CREDENTIAL_STORE", "file").set("XDG_CONFIG_HOME", dir.str()).set("MAVO_DESKTOP_SMOKE_TEST", std::nullopt);
  SecretStore store(nullptr);
  auto first = readOrCreateControlToken(store);
  ASSERT_TRUE(first);
  EXPECT_EQ(slurp(dir / "mavo/secrets/desktop_control_token"), *first);
  EXPECT_EQ(*readOrCreateControlToken(store), *first);

  env.set("XDG_CONFIG_HOME", std::nullopt).set("HOME", std::nullopt);
  auto failed = readOrCreateControlToken(store);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "neither XDG_CONFIG_HOME nor HOME is set");
}

TEST(Launcher, ProbeAcceptanceRule) {
  const struct {
    std::string answer;
    bool silent;
    bool accepted;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", false, true},
      {"HTTP/1.0 200", false, true},  // exactly 12 characters
      {"HTTP/1.1 20", false, false},  // 11 characters
      {"HTTP/1.1 204 No Content\r\n\r\n", false, false},
      {"HTTP/1.1 401 Unauthorized\r\n\r\n", false, false},
      {"HTTP/2 200\r\n\r\n", false, false},
      {"HTTP/1.1 200 OK\r\n\r\n\xFF", false, false},  // not text
      {"", false, false},
      {"", true, false},  // holds the connection past the read limit
  };
  for (const auto& c : cases) {
    CannedServer server(c.answer, c.silent);
    LauncherConfig cfg;
    cfg.port = server.port;
    EXPECT_EQ(controlPlaneAccepts(cfg, "the-token"), c.accepted) << c.answer;
    EXPECT_EQ(server.firstRequest(), probeRequest(server.port, "the-token")) << c.answer;
  }
  LauncherConfig nobody;
  nobody.port = testing::freePort();
  EXPECT_FALSE(controlPlaneAccepts(nobody, "the-token"));
}

// A listener of another account must never see the token, even when it answers 200.
TEST(Launcher, ProbeSkipsAnotherAccountsListener) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another account";
  std::uint16_t port = testing::freePort();
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) ::_exit(3);
    (void)::write(report[1], "L", 1);
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      char buf[512];
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n > 0) (void)::write(report[1], "T", 1);
      const char ok[] = "HTTP/1.1 200 OK\r\n\r\n";
      (void)::send(c, ok, sizeof ok - 1, MSG_NOSIGNAL);
      ::close(c);
    }
  }
  ::close(report[1]);
  char c = 0;
  ASSERT_EQ(::read(report[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  LauncherConfig cfg;
  cfg.port = port;
  EXPECT_FALSE(controlPlaneAccepts(cfg, "secret-token"));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::string rest;
  while (::read(report[0], &c, 1) == 1) rest += c;
  ::close(report[0]);
  EXPECT_EQ(rest, "") << "the other account's listener received data";
}

TEST_F(LauncherFixture, StartsTheChildWithItsEnvironment) {
  useFake("normal");
  env.set("CONTROL_PLANE_PORT", "1");  // an inherited value is replaced, not duplicated
  ::chmod(dir.str().c_str(), 0755);
  ASSERT_TRUE(ensureControlPlane(cfg, rt, *pool, token));
  EXPECT_NE(childPid(), 0);
  EXPECT_TRUE(controlPlaneAccepts(cfg, token));
  EXPECT_FALSE(controlPlaneAccepts(cfg, newControlToken()));
  EXPECT_EQ(lines(slurp(dir / "data/env")),
            (std::vector<std::string>{"CONTROL_PLANE_DATA_DIR=" + (dir / "data"), "CONTROL_PLANE_HOST=127.0.0.1",
                                      "CONTROL_PLANE_PORT=" + std::to_string(cfg.port), "CONTROL_PLANE_TOKEN=" + token,
                                      "CONTROL_PLANE_PUBLIC_URL=http://127.0.0.1:" + std::to_string(cfg.port),
                                      "RUNNER_ARTIFACT_DIR=" + (dir / "runner")}));
  struct stat st {};
  ::stat((dir / "data").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  pid_t pid = childPid();
  stopControlPlane(cfg, rt);
  EXPECT_EQ(slurp(dir / "data/terms"), "term\n") << "the child ends on SIGTERM";
  EXPECT_EQ(childPid(), 0);
  EXPECT_FALSE(controlPlaneAccepts(cfg, token));
  pool.reset();  // the reaper has collected it
  EXPECT_FALSE(alive(pid));
  std::lock_guard lock(diagMu);
  EXPECT_EQ(diag, (std::vector<std::string>{"mavo control plane: fake control plane starting",
                                            "mavo control plane: second line\xEF\xBF\xBD"}));
}

TEST_F(LauncherFixture, RelativeDataDirectoryIsPassedUnchanged) {
  useFake("normal");
  env.set("MAVO_DESKTOP_DATA_DIR", "relative-data");
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.str());
  auto up = ensureControlPlane(cfg, rt, *pool, token);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(up) << up.error().text;
  EXPECT_EQ(lines(slurp(dir / "relative-data/env"))[0], "CONTROL_PLANE_DATA_DIR=relative-data");
}

TEST_F(LauncherFixture, ChildIgnoringSigtermIsKilled) {
  useFake("ignore-term");
  ASSERT_TRUE(ensureControlPlane(cfg, rt, *pool, token));
  pid_t pid = childPid();
  auto began = Clock::now();
  stopControlPlane(cfg, rt);
  EXPECT_GE(Clock::now() - began, 1500ms);
  pool.reset();
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(controlPlaneAccepts(cfg, token));
}

TEST_F(LauncherFixture, ConcurrentEnsuresShareOneChild) {
  useFake("normal");
  Result<> a, b;
  std::thread t1([&] { a = ensureControlPlane(cfg, rt, *pool, token); });
  std::thread t2([&] { b = ensureControlPlane(cfg, rt, *pool, token); });
  t1.join();
  t2.join();
  EXPECT_TRUE(a && b);
  EXPECT_EQ(starts().size(), 1u);
  ASSERT_TRUE(ensureControlPlane(cfg, rt, *pool, token));
  EXPECT_EQ(starts().size(), 1u);
}

// Someone else's control plane on the port answers 401 to our token: ours cannot listen, and bring-up gives up.
TEST_F(LauncherFixture, ForeignListenerMakesBringUpFail) {
  useFake("normal");
  CannedServer foreign("HTTP/1.1 401 Unauthorized\r\n\r\n");
  cfg.port = foreign.port;
  auto began = Clock::now();
  auto up = ensureControlPlane(cfg, rt, *pool, token);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().text, "The bundled local control plane did not become ready");
  EXPECT_GE(Clock::now() - began, 8s);
  EXPECT_EQ(childPid(), 0);
  auto pids = starts();
  ASSERT_EQ(pids.size(), 1u);
  pool.reset();
  EXPECT_FALSE(alive(static_cast<pid_t>(std::stoi(pids[0]))));
}

TEST_F(LauncherFixture, StartFailuresAreReported) {
  cfg.programPath = [d = dir.str()]() -> Result<std::string> { return d + "/missing/mavo-control-plane"; };
  auto up = ensureControlPlane(cfg, rt, *pool, token);
  ASSERT_FALSE(up);
  EXPECT_NE(up.error().text.find("no such file or directory"), std::string::npos) << up.error().text;

  testing::spit(dir / "file", "");
  env.set("MAVO_DESKTOP_DATA_DIR", dir / "file/data");
  up = ensureControlPlane(cfg, rt, *pool, token);
  ASSERT_FALSE(up);
  EXPECT_NE(up.error().text.find("not a directory"), std::string::npos) << up.error().text;
}

TEST_F(LauncherFixture, BrokenLocksAreReportedAndNeverUsed) {
  useFake("normal");
  auto breakLock = [](BreakableMutex& m) {
    try {
      BreakableMutex::Guard g(m);
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  };
  breakLock(rt.processLock);
  auto up = ensureControlPlane(cfg, rt, *pool, token);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().text, "Control-plane process lock is unavailable");
  EXPECT_TRUE(starts().empty());
  stopControlPlane(cfg, rt);  // silently does nothing

  breakLock(rt.startupLock);
  up = ensureControlPlane(cfg, rt, *pool, token);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().text, "Desktop startup lock is unavailable");
}

TEST(ListenerOwner, SocketTableRows) {
  std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:21E6 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
      "   1: 0100007F:9C40 0100007F:21E6 01 00000000:00000000 00:00000000 00000000     0        0 2 1\n"
      "garbage line\n"
      "   2: 0100007F:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000  -5        0 3 1\n";
  auto rows = parseSocketTable(table);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].local, "0100007F:21E6");
  EXPECT_EQ(rows[0].state, "0A");
  EXPECT_EQ(rows[0].uid, 1000);
  EXPECT_EQ(rows[1].remote, "0100007F:21E6");
  EXPECT_EQ(rows[1].uid, 0);
  EXPECT_TRUE(parseSocketTable("").empty());
}

// Gone, or a zombie waiting for whoever inherited it.
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The control plane is tied to the program, not to the thread that happened to start it.
TEST_F(LauncherFixture, ControlPlaneOutlivesTheThreadThatStartedIt) {
  useFake("default");
  Result<> up;
  std::thread([&] { up = ensureControlPlane(cfg, rt, *pool, token); }).join();
  ASSERT_TRUE(up) << up.error().text;
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(controlPlaneAccepts(cfg, token));
}

// A desktop killed outright (SIGKILL, a crash) takes its control plane with it.
TEST_F(LauncherFixture, ControlPlaneDiesWithAKilledDesktop) {
  ASSERT_TRUE(makeDirs(dir / "data", 0700));
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  SpawnOptions opts;
  opts.env = std::vector<std::string>{"MAVO_FAKE_DESKTOP=1", "MAVO_FAKE_CONTROL_PLANE=default",
                                      "MAVO_DESKTOP_DATA_DIR=" + (dir / "data"),
                                      "MAVO_FAKE_DESKTOP_PORT=" + std::to_string(cfg.port),
                                      "MAVO_FAKE_DESKTOP_TOKEN=" + token, "PATH=/usr/bin:/bin"};
  opts.stdoutFd = out[1];
  auto desktop = spawnProcess({executablePath().value()}, opts);
  ::close(out[1]);
  ASSERT_TRUE(desktop) << desktop.error().text;
  char buf[256] = {};
  ssize_t n = ::read(out[0], buf, sizeof buf - 1);
  ::close(out[0]);
  ASSERT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "up\n");
  auto started = starts();
  ASSERT_EQ(started.size(), 1u);
  pid_t controlPlane = std::stoi(started[0]);
  ASSERT_TRUE(controlPlaneAccepts(cfg, token));

  ::kill(*desktop, SIGKILL);
  ::waitpid(*desktop, nullptr, 0);
  auto deadline = Clock::now() + 2s;
  while (!gone(controlPlane) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(gone(controlPlane)) << "the control plane outlived its desktop by more than 2 s";
  EXPECT_FALSE(controlPlaneAccepts(cfg, token));
  EXPECT_EQ(lines(slurp(dir / "data/terms")).size(), 1u) << "it was asked to stop with SIGTERM";
}

// Tests against the real control plane program.
struct RealControlPlane : LauncherFixture {
  // MAVO_TEST_CONTROL_PLANE points at another build of the program.
  std::string binary = std::getenv("MAVO_TEST_CONTROL_PLANE") ? std::getenv("MAVO_TEST_CONTROL_PLANE")
                                                              : MAVO_CONTROL_PLANE_BINARY;
  void SetUp() override {
    LauncherFixture::SetUp();
    if (binary.empty() || !std::filesystem::exists(binary)) GTEST_SKIP() << "mavo-control-plane is not built";
    // A wrapper counts the starts, then becomes the real program.
    std::string wrapper = dir / "mavo-control-plane";
    testing::spit(wrapper, "#!/bin/sh\necho $$ >> \"$CONTROL_PLANE_DATA_DIR/starts\"\nexec '" + binary + "' \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
    cfg.programPath = [wrapper]() -> Result<std::string> { return wrapper; };
  }
};

TEST_F(RealControlPlane, EnsureAdoptsAndStops) {
  Result<> a, b;
  std::thread t1([&] { a = ensureControlPlane(cfg, rt, *pool, token); });
  std::thread t2([&] { b = ensureControlPlane(cfg, rt, *pool, token); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a) << a.error().text;
  ASSERT_TRUE(b) << b.error().text;
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_TRUE(controlPlaneAccepts(cfg, token));
  EXPECT_FALSE(controlPlaneAccepts(cfg, newControlToken()));
  pid_t pid = childPid();
  stopControlPlane(cfg, rt);
  EXPECT_FALSE(controlPlaneAccepts(cfg, token));
  pool.reset();
  EXPECT_FALSE(alive(pid));
}

TEST_F(RealControlPlane, AnAlreadyRunningControlPlaneIsAdoptedAndNeverStopped) {
  SpawnOptions opts;
  opts.env = childEnvironment(cfg, dir / "data", token, dir / "runner");
  ASSERT_TRUE(makeDirs(dir / "data", 0700));
  auto pid = spawnProcess({cfg.programPath().value()}, opts);
  ASSERT_TRUE(pid);
  auto deadline = Clock::now() + 8s;
  while (!controlPlaneAccepts(cfg, token) && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(ensureControlPlane(cfg, rt, *pool, token));
  EXPECT_EQ(childPid(), 0);
  stopControlPlane(cfg, rt);
  EXPECT_TRUE(controlPlaneAccepts(cfg, token));
  EXPECT_EQ(starts().size(), 1u);
  ::kill(*pid, SIGTERM);
  ::waitpid(*pid, nullptr, 0);
}

}  // namespace
}  // namespace mavo::desktop
