// Control actions on a real supervisor, directly and through a real tmux server private to each test.
#include <sys/stat.h>

#include <sstream>

#include "mavo/common/crypto.hpp"
#include "store/store.hpp"
#include "supervisor_harness.hpp"

using namespace mavo;
using namespace mavo::testing;
using nlohmann::json;

namespace {

// Selects the spec's "tmux" flag: Direct runs without tmux, and Tmux runs through a tmux server.
enum class Mode { Direct, Tmux };
const char* name(Mode m) { return m == Mode::Direct ? "direct" : "tmux"; }

// An agent that marks itself ready, leaves a grandchild, and records SIGINT before exiting 7.
const char* kAgentScript =
    "sleep 1000 & echo $! > child.pid; trap 'echo int > got-int; exit 7' INT; echo ready > ready; "
    "while :; do sleep 0.05; done";

// Starts the script under sh -c and waits for its ready file and for state "running" with at least
// one event. Only then does it connect a control client to the session's socket.
struct Running {
  Session s;
  std::unique_ptr<ControlClient> ctl;

  Running(Mode mode, const std::string& script) {
    s.writeSpec({{"command", "sh"}, {"args", {"-c", script}}, {"tmux", mode == Mode::Tmux}});
    s.start();
    EXPECT_TRUE(s.waitFor([&] { return std::filesystem::exists(s.file("ready")); })) << name(mode) << ": " << s.raw();
    EXPECT_TRUE(s.waitFor([&] { return s.status().value("state", "") == "running" && !s.events().empty(); }));
    ctl = std::make_unique<ControlClient>(store::ControlSocketPath(s.dir()));
    EXPECT_TRUE(ctl->ok());
  }
  ~Running() {
    // Kills the grandchild that child.pid names, if any, because cases such as interrupt leave it
    // running.
    if (int child = readPid(s.file("child.pid")); child > 0) ::kill(child, SIGKILL);
  }
  // Joins each event's type and summary, so whole event sequences compare as simple strings.
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (auto& e : s.events()) out.push_back(e["type"].get<std::string>() + "/" + e["summary"].get<std::string>());
    return out;
  }
  bool tmuxAlive() { return s.tmuxCmd({"has-session", "-t", "=" + tmuxName()}).exitCode == 0; }
  // Skips the 8 characters of a leading "session_" and takes the next 8, the same naming as
  // tmuxSessionName for ids with that prefix.
  std::string tmuxName() { return "mavo-" + s.sessionId().substr(8, 8); }
};

// kill and terminate end in "stopped". interrupt triggers the script's trap, which writes got-int
// and exits 7, so a direct run ends "failed" with exit code 7. Direct runs also check that the
// grandchild is gone; tmux runs check that the tmux session is gone. The socket file must be
// removed in every case.
TEST(Control, StopActions) {
  const struct {
    const char* action;
    const char* state;  // expected final state; nullptr: not fixed by the action
    int exitCode;       // direct runs only
    bool grandchildGone;
    bool interrupted;
  } cases[] = {
      {"kill", "stopped", -1, true, false},
      {"terminate", "stopped", -1, true, false},
      {"interrupt", nullptr, 7, false, true},
  };
  for (Mode mode : {Mode::Direct, Mode::Tmux}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name(mode)) + " " + c.action);
      Running r(mode, kAgentScript);
      int child = readPid(r.s.file("child.pid"));
      ASSERT_GT(child, 0);
      r.ctl->send({{"action", c.action}});
      // This is the supervisor's own exit status, 0 even when the agent exited with 7.
      EXPECT_EQ(r.s.wait(), 0);
      json st = r.s.status();
      if (c.state) {
        EXPECT_EQ(st["state"], c.state) << st;
      }
      if (mode == Mode::Direct) {
        EXPECT_EQ(st["exitCode"], c.exitCode) << st;
        if (!c.state) {
          EXPECT_EQ(st["state"], "failed") << st;
        }
        if (c.grandchildGone) {
          EXPECT_TRUE(r.s.waitFor([&] { return !processAlive(child); })) << "grandchild alive";
        }
      } else {
        EXPECT_FALSE(r.tmuxAlive());
      }
      EXPECT_EQ(std::filesystem::exists(r.s.file("got-int")), c.interrupted);
      EXPECT_FALSE(std::filesystem::exists(store::ControlSocketPath(r.s.dir()))) << "socket file left behind";
    }
  }
}

// Direct runs only: a tmux server resumes a stopped pane's process group by itself (SIGCONT when it sees
// the stop), so the pause cannot hold there.
TEST(Control, PauseAndResume) {
  // The 200 ms wait lets any tick in flight land, so the next 300 ms must show no change in the
  // count.
  for (Mode mode : {Mode::Direct}) {
    SCOPED_TRACE(name(mode));
    Running r(mode, "echo ready > ready; while :; do echo x >> ticks; sleep 0.02; done");
    auto ticks = [&] { return slurp(r.s.file("ticks")).size(); };
    ASSERT_TRUE(r.s.waitFor([&] { return ticks() > 0; }));
    r.ctl->send({{"action", "pause"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto paused = ticks();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ticks(), paused) << "still ticking while paused";
    r.ctl->send({{"action", "resume"}});
    EXPECT_TRUE(r.s.waitFor([&] { return ticks() > paused; })) << "not ticking after resume";
    r.ctl->send({{"action", "terminate"}});
    EXPECT_EQ(r.s.wait(), 0);
    EXPECT_EQ(r.s.status()["state"], "stopped");
  }
}

// Living processes of an operating-system session.
std::vector<int> sessionSurvivors(int sid) {
  std::vector<int> alive;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    std::string stat = slurp("/proc/" + name + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0, pgrp = 0, session = 0;
    if (rest >> state >> ppid >> pgrp >> session && session == sid && state != 'Z') alive.push_back(std::stoi(name));
  }
  return alive;
}

// Without tmux, a stop ends every process of the agent's session: a shell that ignores SIGTERM and SIGHUP, its
// background jobs in process groups of their own, a nohup'ed one; a restart asked for after a terminate does
// not undo the stop.
TEST(Control, DirectStopEndsEveryProcessOfTheSession) {
  // set -m gives each background job its own process group, nohup makes the second sleep ignore
  // SIGHUP, and trap '' makes the shell ignore TERM and HUP. runs gets one line per start.
  const char* script =
      "set -m; sleep 8881 & echo $! > job.pid; nohup sleep 8882 >/dev/null 2>&1 & echo $! > nohup.pid; "
      "trap '' TERM HUP; echo run >> runs; echo $$ > agent.pid; echo ready > ready; while :; do sleep 0.05; done";
  const struct {
    std::vector<const char*> actions;
  } cases[] = {{{"terminate"}}, {{"kill"}}, {{"terminate", "restart"}}};
  for (const auto& c : cases) {
    std::string trace;
    for (const char* a : c.actions) trace += std::string(a) + " ";
    SCOPED_TRACE(trace);
    Session s;
    s.writeSpec({{"command", "bash"}, {"args", {"-c", script}}, {"tmux", false}});
    s.start();
    ASSERT_TRUE(s.waitFor([&] { return std::filesystem::exists(s.file("ready")); })) << s.raw();
    ASSERT_TRUE(s.waitFor([&] { return s.status().value("state", "") == "running"; }));
    const int agent = readPid(s.file("agent.pid"));
    const std::vector<int> jobs = {readPid(s.file("job.pid")), readPid(s.file("nohup.pid"))};
    ASSERT_GT(agent, 0);
    for (int job : jobs) {
      ASSERT_GT(job, 0);
      // If a job shared the agent's process group, a group signal would already reach it, and the
      // case would prove nothing.
      ASSERT_NE(::getpgid(job), ::getpgid(agent)) << "the job shares the agent's group: the case shows nothing";
    }
    ControlClient ctl(store::ControlSocketPath(s.dir()));
    for (const char* a : c.actions) ctl.send({{"action", a}});
    EXPECT_EQ(s.wait(), 0);
    EXPECT_EQ(s.status()["state"], "stopped") << s.status();
    EXPECT_EQ(slurp(s.file("runs")), "run\n");
    // Waits up to 3 s for the session to empty, then kills whatever is left so nothing outlives
    // the test.
    EXPECT_TRUE(s.waitFor([&] { return sessionSurvivors(agent).empty(); }, std::chrono::milliseconds(3000)))
        << sessionSurvivors(agent).size() << " processes of the session survived";
    for (int pid : sessionSurvivors(agent)) ::kill(pid, SIGKILL);
  }
}

// ready is removed so the wait sees the second run's marker. A restart adds two status_changed
// events with status "starting" and a second started event, gives a new pid and appends a second
// "run" line.
TEST(Control, RestartStartsANewRun) {
  for (Mode mode : {Mode::Direct, Mode::Tmux}) {
    SCOPED_TRACE(name(mode));
    Running r(mode, "echo run >> runs; echo ready > ready; while :; do sleep 0.05; done");
    int firstPid = r.s.status()["pid"];
    std::filesystem::remove(r.s.file("ready"));
    r.ctl->send({{"action", "restart"}});
    ASSERT_TRUE(r.s.waitFor([&] { return std::filesystem::exists(r.s.file("ready")); }));
    ASSERT_TRUE(r.s.waitFor([&] { return r.s.status().value("state", "") == "running" && r.s.events().size() == 4; }));
    EXPECT_NE(r.s.status()["pid"], firstPid);
    EXPECT_EQ(slurp(r.s.file("runs")), "run\nrun\n");
    auto ev = r.s.events();
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(r.types(), (std::vector<std::string>{"agent.started/Agent process started",
                                                    "agent.status_changed/Agent restarting",
                                                    "agent.status_changed/Restarting agent",
                                                    "agent.started/Agent process started"}));
    EXPECT_EQ(ev[1]["data"]["status"], "starting");
    EXPECT_EQ(ev[2]["data"], json({{"status", "starting"}}));
    r.ctl->send({{"action", "terminate"}});
    EXPECT_EQ(r.s.wait(), 0);
    EXPECT_EQ(r.s.status()["state"], "stopped");
  }
}

// Killing the tmux client, whose pid the status reports, makes the supervisor attach a new client
// to the same pane. agent.pid stays the same and the events match a restart. After kill, the agent
// is gone and tmux.conf begins with the first option row.
TEST(Control, TmuxAgentOutlivesItsClient) {
  Running r(Mode::Tmux, "echo $$ > agent.pid; echo ready > ready; while :; do sleep 0.05; done");
  int agent = readPid(r.s.file("agent.pid"));
  int client = r.s.status()["pid"];
  ASSERT_GT(agent, 0);
  ::kill(client, SIGKILL);
  ASSERT_TRUE(r.s.waitFor([&] {
    json st = r.s.status();
    return st.value("state", "") == "running" && st["pid"] != client && r.s.events().size() == 4;
  })) << r.s.status();
  EXPECT_TRUE(processAlive(agent));
  EXPECT_EQ(readPid(r.s.file("agent.pid")), agent) << "a second agent was started";
  EXPECT_EQ(r.types(), (std::vector<std::string>{"agent.started/Agent process started",
                                                  "agent.status_changed/Agent restarting",
                                                  "agent.status_changed/Restarting agent",
                                                  "agent.started/Agent process started"}));
  r.ctl->send({{"action", "kill"}});
  EXPECT_EQ(r.s.wait(), 0);
  EXPECT_EQ(r.s.status()["state"], "stopped");
  EXPECT_TRUE(r.s.waitFor([&] { return !processAlive(agent); }));
  EXPECT_TRUE(r.s.raw().starts_with(startNotice("sh")));
  std::string conf = slurp(r.s.file("tmux.conf"));
  EXPECT_TRUE(conf.starts_with("set-option -g default-terminal \"tmux-256color\"\n")) << conf;
}

TEST(Control, TerminalMessages) {
  // The agent echoes each line it reads. A background subshell records SIGWINCH, and stty size
  // reports the final terminal size.
  Running r(Mode::Direct,
            "(trap 'echo winch >> winch' WINCH; while :; do sleep 0.02; done) & echo ready > ready; "
            "read a; echo \"A:[$a]\"; read b; echo \"B:[$b]\"; read c; echo \"C:[$c]\"; stty size; "
            "sleep 0.2; kill $!");
  // The control socket must be a socket with mode 0600.
  struct stat st {};
  ASSERT_EQ(::stat(store::ControlSocketPath(r.s.dir()).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto& ctl = *r.ctl;
  ctl.send({{"action", "input"}, {"text", "ls"}});
  ctl.send({{"action", "write"}, {"data", "!!not base64"}});
  // A non-JSON line, an undecodable write, a zero-column resize and an unknown action do not end
  // the connection: the later input, write and the 100x30 resize still take effect, which shows up
  // as "30 100" and the A, B and C lines with \r\n from the terminal.
  ctl.sendRaw("this is not json\n{\"action\":\"resize\",\"cols\":70000,\"rows\":3}\n");
  ctl.send({{"action", "write"}, {"data", base64Encode("second\n")}});
  ctl.send({{"action", "resize"}, {"cols", 0}, {"rows", 5}});
  ctl.send({{"action", "resize"}, {"cols", 100}, {"rows", 30}});
  ctl.send({{"action", "refresh"}});
  ctl.send({{"action", "no-such-action"}});
  ctl.send({{"action", "input"}, {"text", "third"}});
  EXPECT_EQ(r.s.wait(), 0);
  std::string raw = r.s.raw();
  EXPECT_NE(raw.find("A:[ls]\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("B:[second]\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("C:[third]\r\n30 100\r\n"), std::string::npos) << ::testing::PrintToString(raw);
  EXPECT_NE(slurp(r.s.file("winch")).find("winch"), std::string::npos) << "refresh did not signal a size change";
}

// stty -echo keeps echoed text out of the lines file. Two clients send 20 lines of 1500 bytes
// each, 40 lines in all, and each line must be all 'a' or all 'b', so each input reaches the
// terminal as one unit.
TEST(Control, ConcurrentInputsNeverInterleave) {
  Running r(Mode::Direct, "stty -echo; echo ready > ready; while IFS= read -r l; do printf '%s\\n' \"$l\" >> lines; done");
  const int perClient = 20;
  auto sender = [&](char c) {
    ControlClient own(store::ControlSocketPath(r.s.dir()));
    for (int i = 0; i < perClient; ++i) own.send({{"action", "input"}, {"text", std::string(1500, c)}});
  };
  std::thread a(sender, 'a'), b(sender, 'b');
  a.join();
  b.join();
  ASSERT_TRUE(r.s.waitFor([&] {
    std::string t = slurp(r.s.file("lines"));
    return std::count(t.begin(), t.end(), '\n') == 2 * perClient;
  })) << slurp(r.s.file("lines")).size();
  std::istringstream in(slurp(r.s.file("lines")));
  for (std::string line; std::getline(in, line);)
    EXPECT_TRUE(line == std::string(1500, 'a') || line == std::string(1500, 'b')) << line.substr(0, 80);
  r.ctl->send({{"action", "terminate"}});
  EXPECT_EQ(r.s.wait(), 0);
}

// 1 MiB plus 16 bytes without a newline must make the supervisor close that connection within 10
// s. Meanwhile the other client's input still reaches the agent.
TEST(Control, OverlongLineClosesOnlyThatConnection) {
  Running r(Mode::Direct, "echo ready > ready; read a; echo \"A:[$a]\"");
  ControlClient big(store::ControlSocketPath(r.s.dir()));
  big.sendRaw(std::string(1024 * 1024 + 16, 'x'));
  EXPECT_TRUE(big.closedByPeer(std::chrono::milliseconds(10000)));
  EXPECT_TRUE(r.ctl->send({{"action", "input"}, {"text", "still here"}}));
  EXPECT_EQ(r.s.wait(), 0);
  EXPECT_NE(r.s.raw().find("A:[still here]"), std::string::npos) << r.s.raw();
}

// A regular file at the socket path must not stop the run; the session still completes with state
// "completed".
TEST(Control, StaleSocketFileIsReplaced) {
  Session s;
  spit(store::ControlSocketPath(s.dir()), "stale");
  s.writeSpec({{"command", "sh"}, {"args", {"-c", "exit 0"}}});
  auto res = s.run();
  EXPECT_EQ(res.exitCode, 0) << res.err;
  EXPECT_EQ(s.status()["state"], "completed");
}

}  // namespace

namespace {

// An agent that never reads: a large input fills the terminal, and a later "kill" must still get through.
TEST(Control, StuckAgentDoesNotBlockKill) {
  Running r(Mode::Direct, "echo ready > ready; exec sleep 60");
  std::string lines;
  while (lines.size() < 256 * 1024) lines += std::string(99, 'z') + "\n";
  r.ctl->send({{"action", "input"}, {"text", lines}});
  // The agent never reads, so the input backs up behind the terminal. The kill must still end the
  // session within 20 s.
  r.ctl->send({{"action", "kill"}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(r.s.wait(std::chrono::seconds(20)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(r.s.status()["state"], "stopped");
}

// A large input that the agent reads steadily, if slowly, arrives whole; the limit is only for a stopped reader.
TEST(Control, LargeInputReadSteadilyArrivesWhole) {
  Session s;
  const std::size_t total = 184 * 1024;
  // 184 KiB sent in one base64 write must arrive whole; the agent reports the count as "read
  // <total>".
  s.writeSpec({{"command", kAgent}, {"args", {"slowread", std::to_string(total), "60"}}});
  s.start();
  ASSERT_TRUE(s.waitFor([&] { return s.raw().find("ready") != std::string::npos; })) << s.raw();
  ControlClient ctl(store::ControlSocketPath(s.dir()));
  ASSERT_TRUE(ctl.ok());
  std::string bytes(total, 'a');
  ctl.send({{"action", "write"}, {"data", base64Encode(bytes)}});
  EXPECT_EQ(s.wait(std::chrono::seconds(30)), 0);
  EXPECT_NE(s.raw().find("read " + std::to_string(total)), std::string::npos) << s.raw();
}

}  // namespace
