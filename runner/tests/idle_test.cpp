// Idle shutdown: the opt-in file, what keeps a machine up, the check's timing and the power-off commands.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "daemon/idle.hpp"
#include "mavo/common/fs.hpp"
#include "mavo/common/process.hpp"
#include "testutil.hpp"

using namespace mavo;
using namespace std::chrono_literals;
using daemon::IdleWatcher;
using mavo::testing::slurp;
using mavo::testing::spit;
using mavo::testing::TempDir;
using nlohmann::json;

namespace {

// A fixed starting instant; every time in these tests is T0 plus an offset, so lastActiveAt can be
// compared exactly with unixNanos.
const SystemTime T0 = SystemTime(std::chrono::hours(24 * 365 * 56));

// Every line of runner.log as parsed JSON.
std::vector<json> logRecords(const std::string& dataDir) {
  std::vector<json> out;
  std::istringstream in(slurp(joinPath(dataDir, "runner.log")));
  // json::parse throws on a line that is not JSON, so a malformed log line fails the test instead
  // of being skipped.
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

// A pid that no process holds any more: a child that has exited and been reaped.
pid_t deadPid() {
  // The child exits at once and waitpid reaps it, so its pid names no live process afterwards.
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

void writeSession(const std::string& dataDir, const std::string& name, const json& status) {
  // Lays out <data>/sessions/<name>/status.json, the place the watcher scans for running sessions.
  std::string dir = joinPath(joinPath(dataDir, "sessions"), name);
  std::filesystem::create_directories(dir);
  spit(joinPath(dir, "status.json"), status.dump());
}

// A daemon's worth of shared state around one watcher, with a hand-driven clock.
struct Rig {
  TempDir data;
  // Count of open control connections, read by the watcher; any non-zero value makes the machine
  // busy.
  std::atomic<std::int64_t> connections{0};
  // Unix nanoseconds of the last activity, shared with the watcher, which writes it on markActive
  // and on busy or failed checks.
  std::atomic<std::int64_t> lastActiveAt{0};
  // The time the clock hook returns; tests move it by hand.
  SystemTime now = T0;
  // What the ssh probe hook returns; sshCalls counts the calls, showing when an earlier source
  // made the probe unnecessary.
  Result<bool> ssh = false;
  int sshCalls = 0;
  // What the power-off hook returns, success by default; powerCalls counts attempts.
  Result<> powerResult{};
  int powerCalls = 0;
  // Declared after the fields it references and captures, so those are constructed before the
  // watcher, since members initialise in declaration order.
  IdleWatcher watcher{data.str(), connections, lastActiveAt,
                      daemon::IdleHooks{[this] { return now; },
                                        [this] {
                                          ++sshCalls;
                                          return ssh;
                                        },
                                        [this] {
                                          ++powerCalls;
                                          return powerResult;
                                        }}};

  // The value goes in as raw JSON text, e.g. "0.5" writes {"idleMinutes":0.5}.
  void setMinutes(const std::string& value) { spit(data / "idle-stop.json", "{\"idleMinutes\":" + value + "}"); }
  // The daemon's side of a control connection closing at the current time.
  void disconnect() {
    // Connections drop to zero before markActive, so the countdown starts at the time of the drop.
    connections = 0;
    watcher.markActive();
  }
};

// A threshold exists only for an object with a positive numeric idleMinutes; minutes become
// nanoseconds with any fraction dropped, e.g. 1.51e-10 min times 6e10 ns/min is 9.06 ns, kept as 9
// ns, and a value too large for the clock saturates at INT64_MAX nanoseconds.
TEST(IdleThreshold, ReadsTheOptInFile) {
  const struct {
    const char* name;
    const char* content;  // nullptr: no file
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {
      {"missing file", nullptr, std::nullopt},
      {"thirty minutes", R"({"idleMinutes":30})", std::chrono::minutes(30)},
      {"half a minute", R"({"idleMinutes":0.5})", 30s},
      {"fraction of a nanosecond dropped", R"({"idleMinutes":1.51e-10})", 9ns},
      {"zero", R"({"idleMinutes":0})", std::nullopt},
      {"negative", R"({"idleMinutes":-5})", std::nullopt},
      {"text value", R"({"idleMinutes":"30"})", std::nullopt},
      {"key missing", R"({"minutes":30})", std::nullopt},
      {"not an object", "[30]", std::nullopt},
      {"malformed", R"({"idleMinutes":)", std::nullopt},
      {"beyond the clock", R"({"idleMinutes":1e300})", std::chrono::nanoseconds(INT64_MAX)},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.content) spit(dir / "idle-stop.json", c.content);
    EXPECT_EQ(daemon::idleThreshold(dir.str()), c.want) << c.name;
  }
}

// With the drop at T0+20s and checks on whole minutes, the check at minute 30 sees 29 min 40 s
// idle and does nothing; the one at minute 31 sees 30 min 40 s and powers off.
TEST(IdleCheck, PowersOffAtTheFirstCheckPastTheThreshold) {
  Rig rig;
  rig.setMinutes("30");
  rig.now = T0 + 20s;  // the connection drops 20 s after a minute tick
  rig.disconnect();
  int offAt = 0;
  for (int k = 1; k <= 40 && !offAt; ++k) {
    rig.now = T0 + std::chrono::minutes(k);
    if (rig.watcher.idleCheck()) offAt = k;
  }
  EXPECT_EQ(offAt, 31);  // 30 min 40 s after the disconnection
  EXPECT_EQ(rig.powerCalls, 1);
  auto records = logRecords(rig.data.str());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "info");
  EXPECT_EQ(records[0]["message"], "stopping this machine: nothing has used it");
  // The logged idle time is whole minutes: 30 min 40 s is reported as 30.
  EXPECT_EQ(records[0]["context"], (json{{"idleMinutes", 30}, {"thresholdMinutes", 30}}));
}

// A 30 s threshold is met at exactly 30 s (29 s is not enough), and both logged minute counts
// truncate to 0.
TEST(IdleCheck, HalfMinuteThresholdReportsZeroMinutes) {
  Rig rig;
  rig.setMinutes("0.5");
  rig.watcher.markActive();
  rig.now = T0 + 29s;
  EXPECT_FALSE(rig.watcher.idleCheck());
  rig.now = T0 + 30s;
  EXPECT_TRUE(rig.watcher.idleCheck());
  auto records = logRecords(rig.data.str());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["context"], (json{{"idleMinutes", 0}, {"thresholdMinutes", 0}}));
}

// While a connection is open, two hours of checks never power off, never probe ssh, and keep
// lastActiveAt at the latest check time; after the drop 10 s later, the check 59 s on is still
// idle-free and the one at 60 s powers off, so the wait counts from the drop.
TEST(IdleCheck, OpenConnectionKeepsTheMachineUpAndTheCountdownStartsAtTheDrop) {
  Rig rig;
  rig.setMinutes("1");
  rig.connections = 1;
  rig.watcher.markActive();
  for (int k = 1; k <= 120; ++k) {
    rig.now = T0 + std::chrono::minutes(k);
    ASSERT_FALSE(rig.watcher.idleCheck()) << "minute " << k;
  }
  EXPECT_EQ(rig.powerCalls, 0);
  EXPECT_EQ(rig.sshCalls, 0);  // the connection decides before any probe runs
  EXPECT_EQ(rig.lastActiveAt.load(), daemon::unixNanos(rig.now));

  rig.now += 10s;
  rig.disconnect();
  rig.now += 59s;
  EXPECT_FALSE(rig.watcher.idleCheck());
  rig.now += 1s;
  EXPECT_TRUE(rig.watcher.idleCheck());
}

// busy() tries connections, then running sessions, then the ssh probe, and stops at the first that
// reports use; a failed ssh probe counts as busy.
TEST(IdleCheck, BusyTestsItsSourcesInOrder) {
  const struct {
    const char* name;
    std::int64_t connections;
    const char* sessionState;  // nullptr: no session
    bool livePid;
    Result<bool> ssh;
    bool wantBusy;
    int wantSshCalls;
  } cases[] = {
      {"nothing", 0, nullptr, false, false, false, 1},
      {"open connection", 1, nullptr, false, false, true, 0},
      {"running session with a live pid", 0, "running", true, false, true, 0},
      {"running session whose pid is gone", 0, "running", false, false, false, 1},
      {"ended session with a live pid", 0, "completed", true, false, false, 1},
      {"ssh login", 0, nullptr, false, true, true, 1},
      {"ssh probe failed", 0, nullptr, false, fail("no socket tables"), true, 1},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.connections = c.connections;
    rig.ssh = c.ssh;
    if (c.sessionState)
      writeSession(rig.data.str(), "session_a",
                   {{"state", c.sessionState}, {"pid", c.livePid ? getpid() : deadPid()}});
    EXPECT_EQ(rig.watcher.busy(), c.wantBusy) << c.name;
    EXPECT_EQ(rig.sshCalls, c.wantSshCalls) << c.name;
  }
}

// Only state "running" with a numeric pid naming a live process counts; a fractional pid is
// accepted, while 0, text, a missing pid or 1e12 are not; the completed session_a beside it never
// counts on its own.
TEST(IdleCheck, RunningSessionNeedsANumericLivePid) {
  const struct {
    const char* name;
    json status;
    bool want;
  } cases[] = {
      {"live pid", {{"state", "running"}, {"pid", getpid()}}, true},
      {"live pid with a fraction", {{"state", "running"}, {"pid", getpid() + 0.5}}, true},
      {"dead pid", {{"state", "running"}, {"pid", deadPid()}}, false},
      {"pid zero", {{"state", "running"}, {"pid", 0}}, false},
      {"no pid", {{"state", "running"}}, false},
      {"pid as text", {{"state", "running"}, {"pid", std::to_string(getpid())}}, false},
      {"pid beyond any process", {{"state", "running"}, {"pid", 1e12}}, false},
      {"starting", {{"state", "starting"}, {"pid", getpid()}}, false},
      {"not an object", json::array({1}), false},
  };
  for (const auto& c : cases) {
    TempDir data;
    writeSession(data.str(), "session_a", {{"state", "completed"}});
    writeSession(data.str(), "session_b", c.status);
    EXPECT_EQ(daemon::hasRunningSession(data.str()), c.want) << c.name;
  }

  TempDir broken;
  // A file named sessions makes the listing fail, and a failed listing keeps the machine up.
  spit(broken / "sessions", "not a directory");
  EXPECT_TRUE(daemon::hasRunningSession(broken.str())) << "a listing that fails counts as running";
  TempDir empty;
  EXPECT_FALSE(daemon::hasRunningSession(empty.str())) << "no sessions directory";
}

// A "running" session whose process is gone is ignored, so the full 10 min threshold is enough to
// power off.
TEST(IdleCheck, DeadRunningSessionDoesNotKeepTheMachineUp) {
  Rig rig;
  rig.setMinutes("10");
  writeSession(rig.data.str(), "session_gone", {{"state", "running"}, {"pid", deadPid()}});
  rig.watcher.markActive();
  rig.now = T0 + 10min;
  EXPECT_TRUE(rig.watcher.idleCheck());
}

// A failed power-off returns false and sets lastActiveAt to now, so the next attempt waits a full
// threshold again: no call through minute 59, a second, successful one at minute 60; the log holds
// three records, the failure warning second.
TEST(IdleCheck, FailedPowerOffIsRetriedOnlyAfterAFullThreshold) {
  Rig rig;
  rig.setMinutes("30");
  rig.watcher.markActive();
  rig.powerResult = fail("sudo shutdown: exit status 1: sudo: a password is required");
  rig.now = T0 + 30min;
  EXPECT_FALSE(rig.watcher.idleCheck());
  EXPECT_EQ(rig.powerCalls, 1);
  EXPECT_EQ(rig.lastActiveAt.load(), daemon::unixNanos(rig.now));

  for (int k = 1; k < 30; ++k) {
    rig.now = T0 + 30min + std::chrono::minutes(k);
    EXPECT_FALSE(rig.watcher.idleCheck());
  }
  EXPECT_EQ(rig.powerCalls, 1);
  rig.powerResult = {};
  rig.now = T0 + 60min;
  EXPECT_TRUE(rig.watcher.idleCheck());
  EXPECT_EQ(rig.powerCalls, 2);

  auto records = logRecords(rig.data.str());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1]["level"], "warn");
  EXPECT_EQ(records[1]["message"], "idle shutdown failed");
  EXPECT_EQ(records[1]["context"], (json{{"error", "sudo shutdown: exit status 1: sudo: a password is required"}}));
}

// A check that finds no file returns false and restarts the idle period, so after the file returns
// at minute 21 the threshold is reached only at minute 51.
TEST(IdleCheck, RemovingTheFileResetsTheIdlePeriod) {
  Rig rig;
  rig.setMinutes("30");
  rig.watcher.markActive();
  rig.now = T0 + 20min;
  EXPECT_FALSE(rig.watcher.idleCheck());
  std::filesystem::remove(rig.data / "idle-stop.json");
  rig.now = T0 + 21min;
  EXPECT_FALSE(rig.watcher.idleCheck());
  rig.setMinutes("30");
  rig.now = T0 + 50min;  // 50 min since the start, but only 29 since shutdown was last off
  EXPECT_FALSE(rig.watcher.idleCheck());
  rig.now = T0 + 51min;
  EXPECT_TRUE(rig.watcher.idleCheck());
  EXPECT_EQ(rig.powerCalls, 1);
}

// start(5ms) runs checks on the watcher's own thread; a 1e-6 min threshold is 60 µs, so the first
// tick powers off, fails and resets the period, and a later tick retries and succeeds; the loop
// allows up to 2000 × 5 ms = 10 s.
TEST(IdleWatcher, ChecksOnItsTickerUntilThePowerOffSucceeds) {
  TempDir data;
  spit(data / "idle-stop.json", R"({"idleMinutes":1e-6})");  // 60 µs
  std::atomic<std::int64_t> connections{0}, lastActiveAt{0};
  // Atomic because the power-off hook runs on the watcher's thread while the test thread reads it.
  std::atomic<int> powerCalls{0};
  IdleWatcher watcher(data.str(), connections, lastActiveAt,
                      {nullptr, [] { return Result<bool>(false); },
                       [&]() -> Result<> {
                         // The first attempt fails, so the ticker must carry on to a second one.
                         return ++powerCalls == 1 ? Result<>(fail("refused")) : Result<>();
                       }});
  watcher.markActive();
  watcher.start(5ms);
  for (int i = 0; i < 2000 && !watcher.finished(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(watcher.finished());
  EXPECT_EQ(powerCalls.load(), 2);
  watcher.stop();
}

// stop() must return without waiting for the first tick of the default interval: no check runs and
// the watcher never reports finished.
TEST(IdleWatcher, StopEndsAWatcherThatIsWaitingForItsFirstTick) {
  TempDir data;
  std::atomic<std::int64_t> connections{0}, lastActiveAt{0};
  int checks = 0;
  IdleWatcher watcher(data.str(), connections, lastActiveAt, {nullptr, [&] {
                                                                ++checks;
                                                                return Result<bool>(false);
                                                              },
                                                              nullptr});
  watcher.start();  // the real 60 s interval: stop must not wait for it
  watcher.stop();
  EXPECT_EQ(checks, 0);
  EXPECT_FALSE(watcher.finished());
}

// Captured socket tables. Local port 22 is 0016, 2222 is 08AE; state 01 is established, 0A listening.
const char* TcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
// The IPv6 header is wider than the IPv4 one; the scanner skips the first line whatever it holds.
const char* Tcp6Header =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

// A row counts only with the given local port and the established state; a listening row, an
// outbound row with remote port 22, another local port, the closing row in timeWait4, a short line
// or a non-hexadecimal port do not, and the first line is always taken as the header.
TEST(ScanEstablishedOnPort, FindsInboundLoginsOnly) {
  const std::string listen22 =
      "   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1219 1\n";
  const std::string login4 =
      "   1: 0100007F:0016 0100007F:D2F0 01 00000000:00000000 02:000A7E2B 00000000     0        0 8872 2\n";
  const std::string outbound4 =
      "   2: 0A00020F:D2F0 5DB8D822:0016 01 00000000:00000000 02:000A7E2B 00000000  1000        0 8873 2\n";
  const std::string other4 =
      "   3: 0100007F:08AE 0100007F:D2F1 01 00000000:00000000 02:000A7E2B 00000000     0        0 8874 2\n";
  const std::string timeWait4 =
      "   4: 0100007F:0016 0100007F:D2F2 06 00000000:00000000 03:00001770 00000000     0        0 0 3\n";
  const std::string listen6 =
      "   0: 00000000000000000000000000000000:0016 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 1221 1\n";
  const std::string login6 =
      "   1: 0000000000000000FFFF00000100007F:0016 0000000000000000FFFF00000100007F:A4B0 01 00000000:00000000 "
      "02:00000E2B 00000000     0        0 9915 2\n";
  const struct {
    const char* name;
    std::string table;
    bool want;
  } cases[] = {
      {"empty", "", false},
      {"header only", TcpHeader, false},
      {"listening on 22 is not a login", TcpHeader + listen22, false},
      {"inbound login over IPv4", TcpHeader + listen22 + login4, true},
      {"outbound ssh to a remote 22", TcpHeader + outbound4, false},
      {"established on another port", TcpHeader + other4, false},
      {"closing connection", TcpHeader + timeWait4, false},
      {"IPv6 table with a login", Tcp6Header + listen6 + login6, true},
      {"IPv6 table listening only", Tcp6Header + listen6, false},
      {"a login as the header line is skipped", login4, false},
      {"short lines", std::string(TcpHeader) + "   1: 0100007F:0016 0100007F:D2F0\n", false},
      {"port that is not hexadecimal", std::string(TcpHeader) + "   1: 0100007F:00zz 0100007F:D2F0 01 0\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(daemon::scanEstablishedOnPort(c.table, 22), c.want) << c.name;
}

TEST(ScanEstablishedOnPort, ReadsTheKernelTable) {
  // Bound to loopback with port 0, so the kernel picks the port that getsockname then reads back.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  EXPECT_FALSE(daemon::scanEstablishedOnPort(*readFile("/proc/net/tcp"), port)) << "listening only";

  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int accepted = accept(listener, nullptr, nullptr);
  // The accepted socket has the listener's port as its local port and is established; the client's
  // side has it only as the remote port and would not match.
  EXPECT_TRUE(daemon::scanEstablishedOnPort(*readFile("/proc/net/tcp"), port));
  close(accepted);
  close(client);
  close(listener);
}

// inboundSSHEstablished reads each table path it can: a login in any readable table is true,
// readable tables with no login give false without running ss, and only when no table can be read
// is the given ss program run, failing with the fork/exec error when it is missing.
TEST(InboundSSH, UsesWhicheverTablesCanBeReadElseSs) {
  TempDir dir;
  spit(dir / "tcp6", std::string(Tcp6Header) +
                         "   1: 0000000000000000FFFF00000100007F:0016 0000000000000000FFFF00000100007F:A4B0 01 "
                         "00000000:00000000 02:00000E2B 00000000     0        0 9915 2\n");
  spit(dir / "tcp", TcpHeader);
  const std::string missing = dir / "missing";

  auto ipv6Only = daemon::inboundSSHEstablished({{missing, dir / "tcp6"}, missing});
  ASSERT_TRUE(ipv6Only.has_value()) << ipv6Only.error().text;
  EXPECT_TRUE(*ipv6Only) << "a login in the IPv6 table alone counts";

  auto quiet = daemon::inboundSSHEstablished({{dir / "tcp", missing}, missing});
  ASSERT_TRUE(quiet.has_value());
  EXPECT_FALSE(*quiet) << "one readable table is enough; ss is not consulted";

  auto nothing = daemon::inboundSSHEstablished({{missing, missing}, missing});
  ASSERT_FALSE(nothing.has_value()) << "no tables and no ss: the probe fails";
  EXPECT_EQ(nothing.error().text, "fork/exec " + missing + ": no such file or directory");

  // The real ss answers for this machine; whatever it says, it must be an answer and not a failure.
  if (!lookPath("ss").empty()) {
    // The single table path is missing, so the real ss has to answer.
    auto viaSs = daemon::inboundSSHEstablished({{missing}, "ss"});
    EXPECT_TRUE(viaSs.has_value()) << viaSs.error().text;
  }
}

// Stand-ins for sudo and shutdown that log their arguments; the real ones would stop the machine.
struct FakeTools {
  TempDir dir;
  // Initialised from dir, which is declared first and so already exists.
  std::string sudo = dir / "sudo";
  std::string shutdown = dir / "shutdown";
  // Each script appends its own path and arguments to calls before running body, so calls lists
  // every invocation in order; mode 0755 makes it executable.
  void script(const std::string& path, const std::string& body) {
    spit(path, "#!/bin/sh\necho \"$0 $*\" >> " + (dir / "calls") + "\n" + body + "\n");
    chmod(path.c_str(), 0755);
  }
  std::string calls() { return slurp(dir / "calls"); }
};

// powerOffNow runs "sudo -n shutdown -h now" first when sudo exists; only with euid 0 does it fall
// back to plain "shutdown -h now". Errors read "<tool>: <failure>: <trimmed output>" with password
// values redacted, and a missing sudo for a non-root daemon ends with ": " and nothing after.
TEST(PowerOffNow, TriesSudoThenShutdownAsRootWithRedactedOutput) {
  const struct {
    const char* name;
    const char* sudoBody;      // nullptr: no sudo at all
    const char* shutdownBody;
    uid_t euid;
    const char* wantError;     // nullptr: success; "%s" stands for the tools' directory
    const char* wantCalls;
  } cases[] = {
      {"sudo works", "exit 0", "exit 0", 1000, nullptr, "%s/sudo -n shutdown -h now\n"},
      {"sudo refuses a non-root daemon", "echo '  sudo: a password is required password=hunter2hunter2 '; exit 1",
       "exit 0", 1000, "sudo shutdown: exit status 1: sudo: a password is required password=[REDACTED]",
       "%s/sudo -n shutdown -h now\n"},
      {"root falls back to shutdown", "exit 1", "exit 0", 0, nullptr,
       "%s/sudo -n shutdown -h now\n%s/shutdown -h now\n"},
      {"root without sudo", nullptr, "exit 0", 0, nullptr, "%s/shutdown -h now\n"},
      {"shutdown fails too", "exit 1", "echo 'Failed to talk to init daemon.' >&2; exit 3", 0,
       "shutdown: exit status 3: Failed to talk to init daemon.", "%s/sudo -n shutdown -h now\n%s/shutdown -h now\n"},
      {"non-root without sudo", nullptr, "exit 0", 1000,
       "sudo shutdown: fork/exec %s/sudo: no such file or directory: ", ""},
  };
  // Replaces every "%s" with the tools' directory, e.g. "%s/sudo" becomes <dir>/sudo.
  auto fill = [](std::string text, const std::string& dir) {
    for (auto at = text.find("%s"); at != std::string::npos; at = text.find("%s"))
      text.replace(at, 2, dir);
    return text;
  };
  for (const auto& c : cases) {
    FakeTools tools;
    // With no body, no sudo file is written, so that path does not exist.
    if (c.sudoBody) tools.script(tools.sudo, c.sudoBody);
    tools.script(tools.shutdown, c.shutdownBody);
    auto r = daemon::powerOffNow({tools.sudo, tools.shutdown, c.euid});
    if (c.wantError) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text, fill(c.wantError, tools.dir.str())) << c.name;
    } else {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().text;
    }
    EXPECT_EQ(tools.calls(), fill(c.wantCalls, tools.dir.str())) << c.name;
  }
}

}  // namespace
