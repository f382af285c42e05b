// The daemon against the real control plane: registration, hello, events from a real supervisor and their
// acknowledgements, resending after a restart, reconnecting after the control plane restarts, and the
// connection through an HTTP CONNECT proxy named by the environment, and launches by a daemon process whose
// binary an upgrade replaced on disk.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "control_plane.hpp"
#include "daemon/daemon.hpp"
#include "mavo/common/fs.hpp"
#include "mavo/common/ids.hpp"
#include "store/store.hpp"

namespace mavo::daemon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using mavo::testing::ControlPlane;
using mavo::testing::eventually;
using mavo::testing::TempDir;

// A registered runner whose daemon runs on a thread of the test.
struct Runner {
  TempDir home;
  std::string dataDir = home / "data";
  Config cfg;
  std::unique_ptr<Daemon> d;
  std::stop_source stop;
  std::thread thread;

  explicit Runner(ControlPlane& cp) {
    auto c = Register(cp.url() + "/", cp.mint("box-" + newId().substr(0, 6)), "box", dataDir);
    if (!c) throw std::runtime_error(c.error().text);
    cfg = *c;
  }
  void start() {
    d = std::make_unique<Daemon>(cfg);
    d->supervisorExecutable = MAVO_RUNNER_BINARY;
    thread = std::thread([this] { (void)d->Run(stop.get_token()); });
  }
  void halt() {
    stop.request_stop();
    if (thread.joinable()) thread.join();
    d.reset();
    stop = std::stop_source();
  }
  ~Runner() { halt(); }
  std::uint64_t acked(const std::string& session) {
    auto j = store::ReadJSON(dataDir + "/state.json");
    if (!j) return 0;
    return j->value("/acknowledged"_json_pointer / session, std::uint64_t{0});
  }
};

bool connected(ControlPlane& cp) {
  auto r = cp.request("GET", "/v1/diagnostics");
  return r.status == 200 && r.body.value("runnersConnected", 0) == 1;
}

TEST(WithControlPlane, RegisterConnectLaunchAndAcknowledge) {
  ControlPlane cp;
  Runner r(cp);
  EXPECT_EQ(r.cfg.ControlURL, cp.url());
  struct stat st {};
  ASSERT_EQ(::stat((r.dataDir + "/config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  r.start();
  ASSERT_TRUE(eventually([&] { return connected(cp); })) << cp.log();

  auto launched = cp.request("POST", "/v1/sessions",
                             {{"runnerId", r.cfg.RunnerID}, {"adapter", "shell"}, {"command", "sh"},
                              {"args", {"-c", "echo hello-from-agent"}}, {"cwd", r.home.str()}, {"tmux", false}});
  ASSERT_EQ(launched.status, 201) << launched.body.dump();
  std::string sid = launched.body.value("id", "");
  ASSERT_TRUE(sid.starts_with("session_")) << launched.body.dump();
  std::string dir = r.dataDir + "/sessions/" + sid;
  // The supervisor writes started and completed; both reach the control plane and come back acknowledged.
  ASSERT_TRUE(eventually([&] {
    auto last = store::LastSequence(dir + "/events.jsonl");
    auto status = store::ReadJSON(dir + "/status.json");
    return last && *last >= 2 && status && status->value("state", "") == "completed" && r.acked(sid) == *last;
  })) << mavo::testing::slurp(dir + "/supervisor.log") << cp.log();
  ASSERT_TRUE(eventually([&] {
    auto sessions = cp.request("GET", "/v1/sessions").body;
    for (auto& s : sessions.value("sessions", json::array()))
      if (s.value("id", "") == sid) return s.value("status", "") == "completed";
    return false;
  }));
  EXPECT_NE(mavo::testing::slurp(r.dataDir + "/runner.log").find("connected to control plane"), std::string::npos);
}

TEST(WithControlPlane, RestartResendsTheUnacknowledgedAndReconnectsAfterOutage) {
  ControlPlane cp;
  Runner r(cp);
  std::string dir = r.dataDir + "/sessions/session_resend";
  makeDirs(dir, 0700);
  auto w = store::NewEventWriter(dir + "/events.jsonl", "session_resend");
  for (int i = 0; i < 20; ++i) {
    model::AgentEvent ev;
    ev.type = "agent.output";
    ev.source = "adapter";
    ev.timestamp = "2025-01-01T00:00:00Z";
    ASSERT_TRUE((*w)->Append(ev));
  }
  store::WriteJSONAtomic(r.dataDir + "/state.json", json{{"acknowledged", {{"session_resend", 12}}}}, 0600);
  r.start();
  ASSERT_TRUE(eventually([&] { return r.acked("session_resend") == 20; })) << cp.log();

  // The control plane goes away and comes back on the same port: the daemon finds it again.
  int port = cp.port();
  cp.stop();
  std::this_thread::sleep_for(1500ms);
  cp.start(port);
  ASSERT_TRUE(eventually([&] { return connected(cp); }, 40s)) << cp.log();
  EXPECT_NE(mavo::testing::slurp(r.dataDir + "/runner.log").find("control connection ended"), std::string::npos);
}

TEST(WithControlPlane, ConnectsThroughProxyFromEnvironment) {
  ControlPlane cp;
  mavo::testing::ConnectProxy proxy;
  Runner r(cp);
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  r.start();
  bool ok = eventually([&] { return connected(cp); });
  ::unsetenv("http_proxy");
  ASSERT_TRUE(ok) << cp.log();
  EXPECT_GE(proxy.tunnels(), 1);
  EXPECT_EQ(proxy.lastTarget(), "127.0.0.1:" + std::to_string(cp.port()));
}

// An upgrade renames a new binary over the one a daemon process runs from; the kernel then names the running
// image "<path> (deleted)". The daemon must start supervisors from the new file at the same path.
TEST(WithControlPlane, LaunchesAfterItsBinaryIsReplacedOnDisk) {
  ControlPlane cp;
  Runner r(cp);
  TempDir bin;
  std::string exe = bin / "mavo-runner";
  namespace fs = std::filesystem;
  auto install = [&](const std::string& to) {
    fs::copy_file(MAVO_RUNNER_BINARY, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all);
  };
  install(exe);

  int log = ::open((r.home / "daemon.out").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  SpawnOptions opts;
  opts.env = std::vector<std::string>{"HOME=" + r.home.str(), "MAVO_TEST_HOME=" + r.home.str(), "PATH=/usr/bin:/bin"};
  opts.stdoutFd = log;
  opts.stderrFd = log;
  auto pid = spawnProcess({exe, "daemon", "--config", r.dataDir + "/config.json"}, opts);
  ::close(log);
  ASSERT_TRUE(pid) << pid.error().text;
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{*pid};
  ASSERT_TRUE(eventually([&] { return connected(cp); })) << cp.log() << mavo::testing::slurp(r.home / "daemon.out");

  install(exe + ".new");
  fs::rename(exe + ".new", exe);
  std::string running = fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe");
  ASSERT_EQ(running, exe + " (deleted)");

  auto launched = cp.request("POST", "/v1/sessions",
                             {{"runnerId", r.cfg.RunnerID}, {"adapter", "shell"}, {"command", "sh"},
                              {"args", {"-c", "echo hello-after-upgrade"}}, {"cwd", r.home.str()}, {"tmux", false}});
  ASSERT_EQ(launched.status, 201) << launched.body.dump();
  std::string sid = launched.body.value("id", "");
  std::string dir = r.dataDir + "/sessions/" + sid;
  // Wait for the last event, whichever ending it reports: a launch that failed to start ends at once.
  std::vector<std::string> types;
  std::string state;
  eventually([&] {
    types.clear();
    for (auto& ev : store::ReadEventsFrom(dir + "/events.jsonl", 0, 0, 0).events) types.push_back(ev.type);
    auto status = store::ReadJSON(dir + "/status.json");
    state = status ? status->value("state", "") : "";
    return !types.empty() && (types.back() == "agent.completed" || types.back() == "agent.failed");
  });
  ASSERT_EQ(state, "completed") << mavo::testing::slurp(dir + "/status.json")
                                << mavo::testing::slurp(dir + "/supervisor.log");
  EXPECT_EQ(types.front(), "agent.started");
  EXPECT_EQ(types.back(), "agent.completed");
  ASSERT_TRUE(eventually([&] {
    for (auto& s : cp.request("GET", "/v1/sessions").body.value("sessions", json::array()))
      if (s.value("id", "") == sid) return s.value("status", "") == "completed";
    return false;
  })) << cp.log();
}

// Processes whose argument list is exactly `argv`, from /proc.
std::vector<int> processesRunning(const std::vector<std::string>& argv) {
  std::string want;
  for (const auto& a : argv) want += a + std::string(1, '\0');
  std::vector<int> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || name[0] < '1' || name[0] > '9') continue;
    if (mavo::testing::slurp("/proc/" + name + "/cmdline") == want) found.push_back(std::stoi(name));
  }
  return found;
}

// `install` run from a shell that holds the control plane's token (and other settings of its own) starts the
// daemon in the background; no process it leads to, with tmux or without, inherits any of them.
TEST(WithControlPlane, InstallersSettingsReachNoSession) {
  ControlPlane cp;
  TempDir home;
  const std::string data = home / "data", tmuxDir = home / "tmux", bin = home / "bin";
  for (const auto& d : {tmuxDir, bin}) std::filesystem::create_directories(d);
  // No systemctl on this search path: the daemon starts in the background, as the installer's child.
  for (const char* tool : {"sh", "sleep", "tmux"})
    std::filesystem::create_symlink("/usr/bin/" + std::string(tool), bin + "/" + tool);
  const std::string token = "cp-token-" + newId(), other = "installer-" + newId();
  RunOptions opts;
  opts.env = std::vector<std::string>{"HOME=" + home.str(), "MAVO_TEST_HOME=" + home.str(), "PATH=" + bin,
                                      "TMUX_TMPDIR=" + tmuxDir, "LANG=C.UTF-8", "CONTROL_PLANE_TOKEN=" + token,
                                      "CONTROL_PLANE_URL=" + cp.url() + "/" + other, "MAVO_INSTALL_NOTE=" + other,
                                      "AWS_SECRET_ACCESS_KEY=" + other};
  opts.stdinData = cp.mint("box-" + newId().substr(0, 6));
  opts.timeout = std::chrono::seconds(60);
  auto installed = runCommand({MAVO_RUNNER_BINARY, "install", "--control-url", cp.url(), "--registration-token-stdin",
                               "--data-dir", data},
                              opts);
  ASSERT_TRUE(installed) << installed.error().text;
  ASSERT_EQ(installed->exitCode, 0) << installed->err;
  auto daemonPid = store::ReadJSON(data + "/daemon-pid.json");
  ASSERT_TRUE(daemonPid) << installed->out;
  struct Cleanup {
    int daemon;
    std::vector<std::string> env;
    ~Cleanup() {
      ::kill(daemon, SIGTERM);
      RunOptions o;
      o.env = env;
      o.timeout = std::chrono::seconds(10);
      (void)runCommand({"/usr/bin/tmux", "-L", "mavo", "kill-server"}, o);
      for (const char* arg : {"6001", "6002"})
        for (int pid : processesRunning({"sleep", arg})) ::kill(pid, SIGKILL);
    }
  } cleanup{daemonPid->value("pid", 0), *opts.env};
  ASSERT_TRUE(eventually([&] { return connected(cp); })) << cp.log() << mavo::testing::slurp(data + "/daemon.log");
  auto config = LoadConfig(data + "/config.json");
  ASSERT_TRUE(config);

  for (bool tmux : {false, true}) {
    auto launched = cp.request("POST", "/v1/sessions",
                               {{"runnerId", config->RunnerID}, {"adapter", "shell"}, {"command", "sleep"},
                                {"args", {tmux ? "6002" : "6001"}}, {"cwd", home.str()}, {"tmux", tmux}});
    ASSERT_EQ(launched.status, 201) << launched.body.dump();
  }
  std::vector<int> agents;
  ASSERT_TRUE(eventually([&] {
    agents = processesRunning({"sleep", "6001"});
    auto underTmux = processesRunning({"sleep", "6002"});
    agents.insert(agents.end(), underTmux.begin(), underTmux.end());
    return agents.size() == 2;
  })) << mavo::testing::slurp(data + "/daemon.log");
  for (int pid : agents) {
    std::string env = mavo::testing::slurp("/proc/" + std::to_string(pid) + "/environ");
    EXPECT_NE(env.find("HOME=" + home.str()), std::string::npos) << "agent " << pid << " has no HOME";
  }
  // Not the agents alone: no process on the machine but this test holds any of the installer's values.
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || name[0] < '1' || name[0] > '9' || std::stoi(name) == ::getpid()) continue;
    std::string env = mavo::testing::slurp("/proc/" + name + "/environ");
    std::string cmd = mavo::testing::slurp("/proc/" + name + "/cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    EXPECT_EQ(env.find(token), std::string::npos) << "process " << name << " (" << cmd << ") holds the token";
    EXPECT_EQ(env.find(other), std::string::npos)
        << "process " << name << " (" << cmd << ") holds the installer's settings";
  }
}

}  // namespace
}  // namespace mavo::daemon
