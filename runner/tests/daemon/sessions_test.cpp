// Reconciliation of sessions whose supervisor is gone, and pruning of old, fully acknowledged sessions.
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "daemon/daemon.hpp"
#include "mavo/common/fs.hpp"
#include "mavo/common/ids.hpp"
#include "mavo/common/process.hpp"
#include "store/store.hpp"
#include "testutil.hpp"

namespace mavo::daemon {
namespace {

using nlohmann::json;
using mavo::testing::TempDir;

// Forks a child that exits at once and reaps it, so the returned pid names a process that has
// already ended; the system may later reuse the number for another process.
int deadPid() {
  pid_t pid = ::fork();
  // The child uses _exit so it skips the exit handlers and test-framework teardown it inherited
  // from the parent.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// Each fixture has its own daemon over a temporary data directory. A session lives under
// dataDir/sessions/<id>, with its status.json and events.jsonl.
struct Sessions {
  TempDir tmp;
  std::string dataDir = tmp / "data";
  // Run is never called on this daemon, so it only acts through the methods each test calls
  // directly.
  Daemon d{Config{"http://x", "r1", "c", dataDir}};

  std::string dir(const std::string& s) { return dataDir + "/sessions/" + s; }
  // Also fills in sessionId and command. The check on command later shows that reconciliation
  // keeps the fields it does not rewrite.
  void status(const std::string& s, json st) {
    makeDirs(dir(s), 0700);
    st["sessionId"] = s;
    st["command"] = "sh";
    store::WriteJSONAtomic(dir(s) + "/status.json", st, 0600);
  }
  json readStatus(const std::string& s) { return json::parse(mavo::testing::slurp(dir(s) + "/status.json")); }
  // Reads the session's event log so a test can count and inspect what reconciliation appended.
  std::vector<model::AgentEvent> events(const std::string& s) {
    return store::ReadEventsFrom(dir(s) + "/events.jsonl", 0, 0, 0).events;
  }
};

TEST(Reconcile, MarksRunningSessionsWhoseSupervisorIsGone) {
  Sessions t;
  int dead = deadPid();
  // Running, with a reaped pid and no lock file: it must be marked failed, and its startedAt must
  // survive the rewrite.
  t.status("session_dead", {{"state", "running"}, {"pid", dead}, {"startedAt", "2025-01-01T00:00:00Z"}});
  // Running with neither pid nor lock file: nothing shows that its supervisor died, so it is left
  // alone.
  t.status("session_nopid", {{"state", "running"}});
  // The recorded pid is this test process, which is alive.
  t.status("session_alive", {{"state", "running"}, {"pid", ::getpid()}});
  // Already in a final state, so it is not rewritten even though its pid is dead.
  t.status("session_done", {{"state", "completed"}, {"pid", dead}});
  // The agent is gone but its supervisor still holds the lock: it is about to write the real ending.
  t.status("session_ending", {{"state", "running"}, {"pid", dead}});
  // Opening the file again here gives a separate open file description. While this exclusive flock
  // is held, the daemon's own flock on the same file conflicts, even within one process.
  int held = ::open((t.dir("session_ending") + "/supervisor.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // A released lock means the supervisor is gone, whether or not the recorded process lives.
  t.status("session_orphan", {{"state", "running"}, {"pid", ::getpid()}});
  // The lock file exists but nobody holds it.
  mavo::testing::spit(t.dir("session_orphan") + "/supervisor.lock", "");
  // Between two runs the status has no pid; a released lock is what tells that its supervisor died there.
  t.status("session_between", {{"state", "starting"}, {"startedAt", "2025-01-01T00:00:00Z"}});
  mavo::testing::spit(t.dir("session_between") + "/supervisor.lock", "");
  // Starting, with its lock held: this is a supervisor between two runs that is still alive.
  t.status("session_restarting", {{"state", "starting"}});
  int restarting =
      ::open((t.dir("session_restarting") + "/supervisor.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(restarting, LOCK_EX), 0);
  // Starting with no lock file at all is not enough evidence to take the session.
  t.status("session_nolock", {{"state", "starting"}});

  // Both locks are closed only after reconciliation, so they stay held for the whole pass.
  t.d.reconcileSessions();
  ::close(held);
  ::close(restarting);

  // Exactly these three sessions must be failed. The loop below checks that every other session
  // was left untouched.
  for (const char* s : {"session_dead", "session_orphan", "session_between"}) {
    SCOPED_TRACE(s);
    auto st = t.readStatus(s);
    EXPECT_EQ(st["state"], "failed");
    EXPECT_EQ(st["error"], "The agent process ended without reporting a final status");
    EXPECT_EQ(st["command"], "sh");
    // The pid is removed and endedAt is added, so the session reads as ended, not as still owned
    // by a process.
    EXPECT_FALSE(st.contains("pid"));
    EXPECT_TRUE(st.contains("endedAt"));
    auto evs = t.events(s);
    // A single event shows that each taken session is written only once per pass.
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].type, "agent.failed");
    EXPECT_EQ(evs[0].source, "runner");
    EXPECT_EQ(evs[0].summary, "Agent process ended unexpectedly");
    // The event's error text differs from the status error: the event names the supervisor, the
    // status names the agent.
    EXPECT_EQ(evs[0].data, (json{{"error", "The session's supervisor is no longer running"}}));
  }
  EXPECT_EQ(t.readStatus("session_dead")["startedAt"], "2025-01-01T00:00:00Z");
  for (const char* s :
       {"session_nopid", "session_alive", "session_done", "session_ending", "session_restarting", "session_nolock"}) {
    SCOPED_TRACE(s);
    EXPECT_NE(t.readStatus(s)["state"], "failed");
    EXPECT_TRUE(t.events(s).empty());
  }
}

TEST(Reconcile, ProcessAlive) {
  EXPECT_TRUE(processAlive(::getpid()));
  EXPECT_TRUE(processAlive(1));  // someone else's process (or ours as root) exists
  EXPECT_FALSE(processAlive(deadPid()));
}

// Many short sessions under real supervisors while reconciliation runs without pause: the daemon must never
// take a session whose agent has ended but whose supervisor is still writing the ending for a dead one.
TEST(Reconcile, NeverRacesALiveSupervisor) {
  Sessions t;
  // launchSupervisor starts this built runner binary, so every session has a real supervisor that
  // writes its own ending.
  t.d.supervisorExecutable = MAVO_RUNNER_BINARY;
  std::atomic<bool> done{false};
  // Reconciles back to back without sleeping, to make it as likely as possible to hit the moment
  // between the agent's exit and the supervisor's final write.
  std::thread reconciler([&] {
    while (!done) t.d.reconcileSessions();
  });
  const int n = 16;
  for (int i = 0; i < n; ++i) {
    // Each agent exits with 0 almost at once, so the only correct final state is completed.
    json spec = {{"sessionId", "session_race" + std::to_string(i)}, {"adapter", "shell"}, {"command", "sh"},
                 {"args", {"-c", "exit 0"}}, {"cwd", t.tmp.str()}, {"tmux", false}};
    ASSERT_TRUE(t.d.launchSupervisor(spec));
  }
  // True once every status file exists and none of them is still running or starting.
  auto finished = [&] {
    for (int i = 0; i < n; ++i) {
      auto st = store::ReadJSON(t.dir("session_race" + std::to_string(i)) + "/status.json");
      if (!st || st->value("state", "") == "running" || st->value("state", "") == "starting" ||
          !std::filesystem::exists(t.dir("session_race" + std::to_string(i)) + "/status.json"))
        return false;
    }
    return true;
  };
  // Polls up to 600 × 50 ms, which is 30 s in total.
  for (int i = 0; i < 600 && !finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Keep reconciling a little after the ends were written, when a late reconciler would strike.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  done = true;
  reconciler.join();
  for (int i = 0; i < n; ++i) {
    std::string s = "session_race" + std::to_string(i);
    SCOPED_TRACE(s);
    // Completed rather than failed shows that no reconciler overwrote the supervisor's ending.
    EXPECT_EQ(t.readStatus(s)["state"], "completed");
    auto evs = t.events(s);
    for (std::size_t k = 0; k < evs.size(); ++k) {
      // Sequences must run 1, 2, 3 and so on. A second writer appending to the same log would show
      // up as a repeated or skipped number.
      EXPECT_EQ(evs[k].sequence, k + 1) << "sequences must stay unique and gap-free";
      // Source runner marks the events reconciliation writes, so none may appear in a session
      // whose supervisor was alive.
      EXPECT_NE(evs[k].source, "runner") << evs[k].summary;
    }
  }
}

// Alive and not a zombie.
bool running(int pid) {
  // The process state comes right after the last ')' and a space, because the command name in
  // parentheses may itself hold ')' or spaces. For "42 (sh) S …", close+2 is 'S'.
  std::string stat = mavo::testing::slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A supervisor killed outright leaves an agent that ignores the terminal's hang-up: in the tmux server, or as
// the leader of its own session. Reconciliation ends it before recording the failure.
TEST(Reconcile, EndsTheAgentOfAKilledSupervisor) {
  // Runs the same scenario twice: once with the agent in a tmux server, once as a direct child of
  // the supervisor.
  for (bool tmux : {false, true}) {
    SCOPED_TRACE(tmux ? "tmux" : "direct");
    Sessions t;
    std::string home = t.tmp / "home", tmuxDir = t.tmp / "tmux";
    makeDirs(home, 0700);
    makeDirs(tmuxDir, 0700);
    // The daemon reaches the supervisor's tmux server through the same socket directory.
    ::setenv("TMUX_TMPDIR", tmuxDir.c_str(), 1);
    struct Unset {
      ~Unset() { ::unsetenv("TMUX_TMPDIR"); }
    } unset;
    // The id is "session_" (8 characters) plus 16 id characters. The tmux check below takes
    // characters 8–15, which are the first 8 of newId.
    std::string id = "session_" + newId().substr(0, 16);
    std::string dir = t.dir(id);
    makeDirs(dir, 0700);
    store::WriteJSONAtomic(dir + "/spec.json",
                           json{{"sessionId", id}, {"adapter", "shell"}, {"command", "sh"}, {"cwd", dir},
                                {"tmux", tmux},
                                {"args", {"-c", "trap '' HUP; echo $$ > agent.pid; while :; do sleep 0.05; done"}}},
                           0600);
    SpawnOptions opts;
    opts.env = std::vector<std::string>{"HOME=" + home, "MAVO_TEST_HOME=" + home, "PATH=/usr/bin:/bin",
                                        "TMUX_TMPDIR=" + tmuxDir};
    opts.newSession = true;
    // The supervisor is spawned directly, not through launchSupervisor, so the test holds its pid
    // and can SIGKILL it.
    auto sup = spawnProcess({MAVO_RUNNER_BINARY, "supervise", "--session-dir", dir}, opts);
    ASSERT_TRUE(sup) << sup.error().text;
    int agent = 0;
    // Waits up to 20 s until the agent has written its pid and the supervisor has recorded the
    // session as running.
    ASSERT_TRUE(mavo::testing::waitUntil(
        [&] {
          agent = std::atoi(mavo::testing::slurp(dir + "/agent.pid").c_str());
          auto st = store::ReadJSON(dir + "/status.json");
          return agent > 0 && st && st->value("state", "") == "running";
        },
        std::chrono::seconds(20)));
    ::kill(*sup, SIGKILL);
    ::waitpid(*sup, nullptr, 0);
    // Precondition: the agent must outlive its supervisor's death, or the test could not show that
    // reconciliation ends it.
    ASSERT_TRUE(running(agent));

    t.d.reconcileSessions();

    EXPECT_EQ(t.readStatus(id)["state"], "failed");
    // The agent may take a moment to die after reconciliation, so its end is polled for up to 5 s.
    bool ended = mavo::testing::waitUntil([&] { return !running(agent); }, std::chrono::seconds(5));
    EXPECT_TRUE(ended) << "the agent outlived the session recorded as failed";
    RunOptions ro;
    ro.env = opts.env;
    ro.timeout = std::chrono::seconds(10);
    if (tmux) {
      // -L mavo selects the socket name. The "=" prefix asks for an exact match on the session
      // name mavo-<8 id characters>.
      auto has = runCommand({"tmux", "-L", "mavo", "has-session", "-t", "=mavo-" + id.substr(8, 8)}, ro);
      // A nonzero exit means no such session remains, which includes the case where the server
      // itself is gone.
      EXPECT_TRUE(has && has->exitCode != 0) << "the tmux session outlived the failure";
      (void)runCommand({"tmux", "-L", "mavo", "kill-server"}, ro);
    }
    // Kills an agent that reconciliation failed to end, so it does not outlive the test.
    if (!ended) ::kill(agent, SIGKILL);
  }
}

// A launch interrupted between writing its spec and the supervisor's start leaves a directory that nothing
// else would ever end: once the start is long overdue, it is recorded as a failed start.
TEST(Reconcile, ALaunchWhoseSupervisorNeverStartedFails) {
  Sessions t;
  auto now = SystemTime(std::chrono::system_clock::now());
  // A spec with no status and no lock is what a launch leaves when it stops before the supervisor
  // writes anything.
  for (const char* s : {"session_orphaned", "session_held"}) {
    makeDirs(t.dir(s), 0700);
    store::WriteJSONAtomic(t.dir(s) + "/spec.json", json{{"sessionId", s}, {"command", "sh"}, {"cwd", "/"}}, 0600);
  }
  // A held lock stands for a supervisor that has started but not yet written a status.
  int held = ::open((t.dir("session_held") + "/supervisor.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const struct {
    std::chrono::seconds after;
    bool orphanFailed;
  } steps[] = {{std::chrono::seconds(5), false}, {Daemon::LaunchGrace + std::chrono::seconds(5), true}};
  for (const auto& step : steps) {
    // The clock is moved by replacing d.now, not by waiting.
    t.d.now = [now, after = step.after] { return now + after; };
    t.d.reconcileSessions();
    EXPECT_EQ(std::filesystem::exists(t.dir("session_orphaned") + "/status.json"), step.orphanFailed);
    EXPECT_FALSE(std::filesystem::exists(t.dir("session_held") + "/status.json")) << "a held session was taken";
  }
  ::close(held);
  auto st = t.readStatus("session_orphaned");
  EXPECT_EQ(st["state"], "failed");
  // A different message from the supervisor-gone case, so the two failures can be told apart.
  EXPECT_EQ(st["error"], "The session's supervisor never started");
  auto evs = t.events("session_orphaned");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].type, "agent.failed");
  EXPECT_EQ(evs[0].summary, "Agent could not start");
}

TEST(Prune, RemovesOnlyOldFullyAcknowledgedSessions) {
  Sessions t;
  auto now = SystemTime(std::chrono::system_clock::now());
  // A fixed clock makes every age below exact.
  t.d.now = [now] { return now; };
  // For example, ago(25) is the timestamp 25 hours before now. Since young (23 h) is kept and old
  // (25 h) is removed, the cutoff lies between the two.
  auto ago = [&](int hours) { return formatTimestamp(now - std::chrono::hours(hours)); };
  // Appends n events, so the session's last sequence is n.
  auto withEvents = [&](const std::string& s, int n) {
    auto w = store::NewEventWriter(t.dir(s) + "/events.jsonl", s);
    for (int i = 0; i < n; ++i) {
      model::AgentEvent ev;
      ev.type = "x";
      (void)(*w)->Append(ev);
    }
  };
  t.status("session_young", {{"state", "completed"}, {"endedAt", ago(23)}});
  // Three events with all three acknowledged, ended 25 h ago: the only session pruned.
  t.status("session_old", {{"state", "completed"}, {"endedAt", ago(25)}});
  withEvents("session_old", 3);
  // Old enough, but only 2 of its 3 events are acknowledged, so it is kept.
  t.status("session_unacked", {{"state", "stopped"}, {"endedAt", ago(25)}});
  withEvents("session_unacked", 3);
  // Without endedAt the session has no age, so it is kept.
  t.status("session_noend", {{"state", "failed"}});
  // Still running, so its old endedAt does not matter.
  t.status("session_running", {{"state", "running"}, {"endedAt", ago(48)}});
  // session_vanished has bookkeeping but no directory. Its entries must be dropped together with
  // those of pruned sessions.
  t.d.state.acknowledged = {{"session_old", 3}, {"session_unacked", 2}, {"session_vanished", 9}};
  // Both maps are passed by reference and are trimmed in place alongside the acknowledged map.
  SequenceMap sent = {{"session_old", 3}, {"session_vanished", 9}};
  OffsetMap offsets = {{"session_old", 100}, {"session_vanished", 5}};

  t.d.pruneSessions(sent, offsets);

  EXPECT_FALSE(std::filesystem::exists(t.dir("session_old")));
  for (const char* s : {"session_young", "session_unacked", "session_noend", "session_running"})
    EXPECT_TRUE(std::filesystem::exists(t.dir(s))) << s;
  EXPECT_EQ(t.d.state.acknowledged, (SequenceMap{{"session_unacked", 2}}));
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(offsets.empty());
  auto saved = json::parse(mavo::testing::slurp(t.dataDir + "/state.json"));
  // The trimmed acknowledgements are also written to state.json.
  EXPECT_EQ(saved, (json{{"acknowledged", {{"session_unacked", 2}}}}));
}

}  // namespace
}  // namespace mavo::daemon
