// How agents are started: their environment under a shared tmux server, and where their command is found.
#include <dirent.h>

#include <sstream>

#include <sys/stat.h>

#include "store/store.hpp"
#include "supervisor/session.hpp"
#include "supervisor_harness.hpp"

using namespace mavo;
using namespace mavo::testing;
using nlohmann::json;
using mavo::supervisor::ReattachPolicy;

namespace {

// Every process's argument list on the machine, joined; what `ps` shows to any user.
std::string allCommandLines() {
  std::string all;
  DIR* d = ::opendir("/proc");
  if (!d) return all;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    all += slurp(std::string("/proc/") + e->d_name + "/cmdline") + "\n";
  }
  ::closedir(d);
  return all;
}

// Session A (claude) starts the tmux server; session B (codex) then runs under that server. Each agent sees
// exactly its own tool key, and no value appears on any command line.
TEST(TmuxEnvironment, EachAgentGetsItsOwnToolFileWhicheverSessionStartedTheServer) {
  Session a, b;
  b.shareMachineWith(a);
  std::filesystem::create_directories(a.home() + "/.mavo/env.d");
  spit(a.home() + "/.mavo/env.d/claude.env", "ANTHROPIC_API_KEY=alpha-value-1\n");
  spit(a.home() + "/.mavo/env.d/codex.env", "OPENAI_API_KEY=omega-value-2\n");
  const char* show = "echo \"[$ANTHROPIC_API_KEY|$OPENAI_API_KEY|$SPECVAR|$TMUX]\" > seen; echo ready > ready; sleep 30";
  a.writeSpec({{"adapter", "claude"}, {"command", "sh"}, {"args", {"-c", show}}, {"tmux", true},
               {"env", {{"SPECVAR", "spec-a-3"}}}});
  b.writeSpec({{"adapter", "codex"}, {"command", "sh"}, {"args", {"-c", show}}, {"tmux", true},
               {"env", {{"SPECVAR", "spec-b-4"}}}});
  a.start();
  ASSERT_TRUE(a.waitFor([&] { return std::filesystem::exists(a.file("ready")); })) << a.raw();
  b.start();
  ASSERT_TRUE(b.waitFor([&] { return std::filesystem::exists(b.file("ready")); })) << b.raw();
  EXPECT_EQ(slurp(a.file("seen")), "[alpha-value-1||spec-a-3|]\n");
  EXPECT_EQ(slurp(b.file("seen")), "[|omega-value-2|spec-b-4|]\n");
  std::string lines = allCommandLines();
  for (const char* value : {"alpha-value-1", "omega-value-2", "spec-a-3", "spec-b-4"})
    EXPECT_EQ(lines.find(value), std::string::npos) << value << " is on a command line";
  EXPECT_FALSE(std::filesystem::exists(a.file("agent.env"))) << "the hand-over file outlived the start";
  for (Session* s : {&a, &b}) {
    ControlClient ctl(store::ControlSocketPath(s->dir()));
    ctl.send({{"action", "kill"}});
    EXPECT_EQ(s->wait(), 0);
  }
  a.tmuxCmd({"kill-server"});
}

// The environment a process started with, as anyone of its user may read it.
std::string environOf(int pid) { return slurp("/proc/" + std::to_string(pid) + "/environ"); }

// Session A's key starts the shared tmux server; neither that server nor any process of session B ever holds
// it, and the hand-over file is gone once the agent has started, also after the client attached again.
TEST(TmuxEnvironment, AnAgentsKeysStayInItsOwnPane) {
  Session a, b;
  b.shareMachineWith(a);
  const std::string key = "sk-proj-" + newId();
  a.writeSpec({{"command", "sh"}, {"args", {"-c", "echo $$ > agent.pid; echo ready > ready; exec sleep 600"}},
               {"tmux", true}, {"env", {{"OPENAI_API_KEY", key}}}});
  b.writeSpec({{"command", "sh"}, {"args", {"-c", "echo $$ > agent.pid; echo ready > ready; exec sleep 601"}},
               {"tmux", true}});
  a.start();
  ASSERT_TRUE(a.waitFor([&] { return std::filesystem::exists(a.file("ready")); })) << a.raw();
  b.start();
  ASSERT_TRUE(b.waitFor([&] { return std::filesystem::exists(b.file("ready")); })) << b.raw();
  EXPECT_NE(environOf(readPid(a.file("agent.pid"))).find(key), std::string::npos) << "the agent lacks its own key";

  auto global = a.tmuxCmd({"show-environment", "-g"});
  ASSERT_EQ(global.exitCode, 0);
  EXPECT_EQ(global.out.find(key), std::string::npos) << "the tmux server keeps the key";
  // B's pane: the helper the server started, and the agent it runs.
  std::string paneOfB =
      b.tmuxCmd({"list-panes", "-t", "=mavo-" + b.sessionId().substr(8, 8), "-F", "#{pane_pid}"}).out;
  int helper = std::atoi(paneOfB.c_str());
  ASSERT_GT(helper, 0) << paneOfB;
  for (int pid : {helper, readPid(b.file("agent.pid")), b.status().value("pid", 0)}) {
    ASSERT_GT(pid, 0);
    std::string env = environOf(pid);
    EXPECT_FALSE(env.empty()) << pid;
    EXPECT_EQ(env.find(key), std::string::npos) << "process " << pid << " of session B holds A's key";
  }
  EXPECT_FALSE(std::filesystem::exists(a.file("agent.env")));

  // A's client ends and the supervisor attaches again to the agent that lives on.
  int client = a.status()["pid"];
  ::kill(client, SIGKILL);
  ASSERT_TRUE(a.waitFor([&] {
    auto st = a.status();
    return st.value("state", "") == "running" && st.value("pid", 0) != client;
  })) << a.status();
  EXPECT_FALSE(std::filesystem::exists(a.file("agent.env"))) << "a reattach left the keys on disk";

  for (Session* s : {&a, &b}) {
    ControlClient ctl(store::ControlSocketPath(s->dir()));
    ctl.send({{"action", "kill"}});
    EXPECT_EQ(s->wait(), 0);
  }
  a.tmuxCmd({"kill-server"});
}

// A relative command names a file in the session's working directory, with and without tmux.
TEST(Supervise, RelativeCommandIsFoundInTheWorkingDirectory) {
  for (bool tmux : {false, true}) {
    SCOPED_TRACE(tmux ? "tmux" : "direct");
    Session s;
    std::string work = s.home() + "/work";
    std::filesystem::create_directories(work);
    spit(work + "/run.sh", "#!/bin/sh\necho ran-from-work\n");
    ::chmod((work + "/run.sh").c_str(), 0755);
    s.writeSpec({{"command", "./run.sh"}, {"cwd", work}, {"tmux", tmux}});
    s.run();
    EXPECT_EQ(s.status()["state"], "completed") << s.raw();
    EXPECT_NE(s.raw().find("ran-from-work"), std::string::npos) << s.raw();
  }
}

struct TmuxAgent {
  Session s;
  std::unique_ptr<ControlClient> ctl;
  explicit TmuxAgent(const std::string& script) {
    s.writeSpec({{"command", "sh"}, {"args", {"-c", script}}, {"tmux", true}});
    s.start();
    EXPECT_TRUE(s.waitFor([&] { return std::filesystem::exists(s.file("ready")); })) << s.raw();
    EXPECT_TRUE(s.waitFor([&] { return s.status().value("state", "") == "running"; }));
    ctl = std::make_unique<ControlClient>(store::ControlSocketPath(s.dir()));
  }
  int agent() { return readPid(s.file("agent.pid")); }
  std::vector<std::string> summaries() {
    std::vector<std::string> out;
    for (auto& e : s.events()) out.push_back(e["summary"].get<std::string>());
    return out;
  }
};

const char* kStubbornAgent = "trap '' HUP TERM INT; echo $$ > agent.pid; echo $$ >> starts; echo ready > ready; "
                             "while :; do sleep 0.05; done";

TEST(TmuxStop, KillEndsAnAgentThatIgnoresHangUpAndTerminate) {
  TmuxAgent t(kStubbornAgent);
  int agent = t.agent();
  ASSERT_GT(agent, 0);
  t.ctl->send({{"action", "kill"}});
  EXPECT_EQ(t.s.wait(), 0);
  EXPECT_EQ(t.s.status()["state"], "stopped");
  EXPECT_TRUE(t.s.waitFor([&] { return !processAlive(agent); }, std::chrono::milliseconds(3000)))
      << "the agent outlived its session";
}

// The process group and state of a process, from /proc; group 0 once it is gone.
std::pair<int, char> groupAndState(int pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return {0, 0};
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  int ppid = 0, pgrp = 0;
  if (!(rest >> state >> ppid >> pgrp)) return {0, 0};
  return {pgrp, state};
}

// Living (not zombie) processes of a process group: what a stop must leave none of.
std::vector<int> groupSurvivors(int pgid) {
  std::vector<int> alive;
  DIR* d = ::opendir("/proc");
  if (!d) return alive;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    auto [pgrp, state] = groupAndState(std::atoi(e->d_name));
    if (pgrp == pgid && state != 'Z') alive.push_back(std::atoi(e->d_name));
  }
  ::closedir(d);
  return alive;
}

// The client ends while the agent lives on; a stop sent while the supervisor waits to attach again ends
// the session and the agent with every process of its group, even one that ignores the polite signals, and
// no second client or agent starts.
TEST(TmuxStop, StopBetweenRunsIsHonoured) {
  const char* ignoresHangUp = "trap '' HUP; echo $$ > agent.pid; echo $$ >> starts; echo ready > ready; "
                              "while :; do sleep 0.05; done";
  const struct {
    const char* action;
    const char* script;
  } cases[] = {{"terminate", ignoresHangUp}, {"kill", ignoresHangUp}, {"terminate", kStubbornAgent}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + (c.script == kStubbornAgent ? " (ignores TERM)" : ""));
    TmuxAgent t(c.script);
    int agent = t.agent();
    ASSERT_GT(agent, 0);
    const int group = groupAndState(agent).first;  // the pane's group, which the agent shares
    ASSERT_GT(group, 0);
    int client = t.s.status()["pid"];
    ::kill(client, SIGKILL);
    ASSERT_TRUE(t.s.waitFor([&] { return t.s.status().value("state", "") == "starting"; })) << t.s.status();
    t.ctl->send({{"action", c.action}});
    EXPECT_EQ(t.s.wait(), 0);
    json st = t.s.status();
    EXPECT_EQ(st["state"], "stopped") << st;
    EXPECT_EQ(t.summaries().back(), "Agent stopped");
    EXPECT_EQ(slurp(t.s.file("starts")), std::to_string(agent) + "\n");
    // SIGKILL is delivered before "stopped" is written; only the kernel's tear-down may still be under way.
    EXPECT_TRUE(t.s.waitFor([&] { return groupSurvivors(group).empty() && !processAlive(agent); }, std::chrono::milliseconds(1000)))
        << groupSurvivors(group).size() << " processes of the session survived, the agent among them: "
        << processAlive(agent);
    EXPECT_NE(t.s.tmuxCmd({"has-session", "-t", "=mavo-" + t.s.sessionId().substr(8, 8)}).exitCode, 0);
  }
}

// A stop while the agent runs attached: tmux's own hang-up and SIGTERM are not the end of an agent that
// ignores them, and no process of the session may outlive the session reported stopped.
TEST(TmuxStop, StopWhileAttachedLeavesNoProcessOfTheSession) {
  for (const char* action : {"terminate", "kill"}) {
    SCOPED_TRACE(action);
    TmuxAgent t(kStubbornAgent);
    int agent = t.agent();
    ASSERT_GT(agent, 0);
    const int group = groupAndState(agent).first;
    ASSERT_GT(group, 0);
    t.ctl->send({{"action", action}});
    EXPECT_EQ(t.s.wait(), 0);
    EXPECT_EQ(t.s.status()["state"], "stopped") << t.s.status();
    EXPECT_TRUE(t.s.waitFor([&] { return groupSurvivors(group).empty() && !processAlive(agent); }, std::chrono::milliseconds(1000)))
        << groupSurvivors(group).size() << " processes of the session survived, the agent among them: "
        << processAlive(agent);
  }
}

// The event log breaks while the client is away: the session ends failed instead of starting again.
TEST(TmuxStop, StorageFailureBetweenRunsEndsTheSession) {
  TmuxAgent t("echo $$ > agent.pid; echo $$ >> starts; echo ready > ready; while :; do sleep 0.05; done");
  int agent = t.agent();
  std::filesystem::remove(t.s.file("events.jsonl"));
  std::filesystem::create_symlink("missing-dir/events.jsonl", t.s.file("events.jsonl"));
  ::kill(t.s.status()["pid"].get<int>(), SIGKILL);
  EXPECT_EQ(t.s.wait(), 0);
  json st = t.s.status();
  EXPECT_EQ(st["state"], "failed") << st;
  EXPECT_TRUE(st.value("error", "").starts_with("Session log persistence failed: ")) << st;
  EXPECT_EQ(slurp(t.s.file("starts")), std::to_string(agent) + "\n") << "a new agent was started";
  EXPECT_TRUE(t.s.waitFor([&] { return !processAlive(agent); }, std::chrono::milliseconds(3000)));
}

TEST(ReattachPolicy, BacksOffThenGivesUpAndASteadyRunResets) {
  using namespace std::chrono_literals;
  ReattachPolicy p;
  const struct {
    std::chrono::milliseconds ranFor;
    std::optional<std::chrono::milliseconds> want;
  } steps[] = {
      {10ms, 1000ms}, {10ms, 2000ms}, {40000ms, 1000ms}, {10ms, 2000ms}, {10ms, 4000ms},
      {10ms, 8000ms}, {10ms, 16000ms}, {10ms, std::nullopt}, {10ms, std::nullopt},
  };
  int i = 0;
  for (const auto& step : steps) EXPECT_EQ(p.next(step.ranFor), step.want) << "step " << i++;
}

// The agent's last output reaches raw.log before the session is reported ended, every time.
TEST(TmuxOutput, LastWordsAreKept) {
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    Session s;
    s.writeSpec({{"command", "sh"}, {"args", {"-c", "seq 1 2000; echo LAST-WORDS"}}, {"tmux", true}});
    s.run();
    EXPECT_EQ(s.status()["state"], "completed");
    EXPECT_NE(s.raw().find("LAST-WORDS"), std::string::npos) << s.raw().substr(s.raw().size() > 300 ? s.raw().size() - 300 : 0);
  }
}

}  // namespace
