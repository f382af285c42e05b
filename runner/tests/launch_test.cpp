// Session launch, launch failure records, reconciliation (judged by the supervisor's life lock) and pruning.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "daemon/launch.hpp"
#include "mavo/common/fs.hpp"
#include "store/store.hpp"
#include "supervisor/lifelock.hpp"
#include "testutil.hpp"

using namespace mavo;
using namespace std::chrono_literals;
using mavo::testing::slurp;
using mavo::testing::spit;
using mavo::testing::TempDir;
using nlohmann::json;
using supervisor::SessionLock;

namespace {

const SystemTime T0 = SystemTime(std::chrono::hours(24 * 365 * 56));

std::vector<json> jsonLines(const std::string& path) {
  std::vector<json> out;
  std::istringstream in(slurp(path));
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

std::string sessionDir(const TempDir& data, const std::string& id) { return daemon::sessionDirectory(data.str(), id); }

// Everything under a directory, names and contents, to show that a refusal changed nothing.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    out[e.path().string()] = e.is_regular_file() ? slurp(e.path().string()) : "<dir>";
  return out;
}

int modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

pid_t deadPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

daemon::LaunchOptions startWith(const std::string& executable) {
  daemon::LaunchOptions options;
  options.executable = executable;
  return options;
}

json statusOf(const std::string& dir) {
  auto s = store::ReadJSON(joinPath(dir, "status.json"));
  return s && s->is_object() ? *s : json::object();
}

// A stand-in for the supervisor program that reports how it was started, for the launch mechanics only.
std::string reportingProgram(const TempDir& dir) {
  std::string path = dir / "report-start.sh";
  spit(path,
       "#!/bin/sh\n"
       "echo \"args: $*\"\n"
       "echo \"leader: $(cut -d' ' -f6 /proc/$$/stat) $$\"\n"
       "echo \"stdin: $(readlink /proc/$$/fd/0)\"\n"
       "echo \"inherited: $(ls /proc/$$/fd/$INHERIT_FD 2>/dev/null || echo none)\"\n"
       "echo \"to stderr\" >&2\n");
  ::chmod(path.c_str(), 0700);
  return path;
}

TEST(LaunchSupervisor, StartsTheSupervisorDetachedWithItsOutputInTheLog) {
  TempDir data, tools;
  std::string dir = sessionDir(data, "session_a");
  ASSERT_TRUE(makeDirs(dir, 0700));
  spit(joinPath(dir, "supervisor.log"), std::string(store::LogRotateBytes, 'x'));
  json spec = {{"sessionId", "session_a"}, {"adapter", "shell"}, {"command", "sh"}, {"cwd", data.str()},
               {"args", nullptr}, {"env", {{"A", "1"}}}, {"tmux", false}};
  int opened = ::open("/dev/null", O_RDONLY);
  int stray = ::fcntl(opened, F_DUPFD, 50);  // without O_CLOEXEC, as some libraries open their sockets
  ::close(opened);
  ASSERT_GE(stray, 50);
  ::setenv("INHERIT_FD", std::to_string(stray).c_str(), 1);
  auto launched = daemon::launchSupervisor(data.str(), spec, startWith(reportingProgram(tools)));
  ::close(stray);
  ASSERT_TRUE(launched);

  EXPECT_EQ(*store::ReadJSON(joinPath(dir, "spec.json")), spec);
  EXPECT_EQ(modeOf(joinPath(dir, "spec.json")), 0600);
  EXPECT_EQ(modeOf(dir), 0700);
  EXPECT_EQ(slurp(joinPath(dir, "supervisor.log.old")).size(), static_cast<std::size_t>(store::LogRotateBytes));
  std::string log;
  ASSERT_TRUE(eventually([&] { return (log = slurp(joinPath(dir, "supervisor.log"))).find("to stderr") != std::string::npos; }));
  EXPECT_EQ(modeOf(joinPath(dir, "supervisor.log")), 0600);
  EXPECT_NE(log.find("args: supervise --session-dir " + dir + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("stdin: /dev/null\n"), std::string::npos) << log;
  EXPECT_NE(log.find("inherited: none\n"), std::string::npos) << log;
  std::istringstream leader(log.substr(log.find("leader: ") + 8));
  pid_t sid = 0, pid = 0;
  leader >> sid >> pid;
  EXPECT_EQ(sid, pid) << "the supervisor leads its own session";
}

TEST(LaunchSupervisor, Refusals) {
  TempDir data;
  const std::string missing = data / "no-such-dir";
  const struct {
    const char* name;
    json spec;
    std::string error;
    bool record;  // status.json "failed" and one runner event
  } cases[] = {
      {"id without prefix", {{"sessionId", "abc"}, {"command", "sh"}, {"cwd", "/"}}, "invalid session ID", false},
      {"empty id", {{"command", "sh"}, {"cwd", "/"}}, "invalid session ID", false},
      {"id leaving the sessions directory", {{"sessionId", "session_x/../../escape"}, {"command", "sh"}, {"cwd", "/"}},
       "invalid session ID", false},
      {"empty cwd", {{"sessionId", "session_nocwd"}, {"command", "sh"}, {"cwd", ""}},
       "launch command and working directory are required", true},
      {"no command", {{"sessionId", "session_nocmd"}, {"cwd", "/"}}, "launch command and working directory are required", true},
      {"missing working directory", {{"sessionId", "session_nowd"}, {"command", "sh"}, {"cwd", missing}},
       "working directory is unavailable: stat " + missing + ": no such file or directory", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = daemon::launchSupervisor(data.str(), c.spec, {.executable = "/bin/true", .now = [] { return T0; }});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
    std::string id = c.spec.value("sessionId", "");
    if (!c.record) {
      EXPECT_FALSE(std::filesystem::exists(data / "sessions") && !std::filesystem::is_empty(data / "sessions"));
      EXPECT_FALSE(std::filesystem::exists(data / "escape"));
      continue;
    }
    std::string dir = sessionDir(data, id);
    std::string statusText = slurp(joinPath(dir, "status.json"));
    EXPECT_EQ(json::parse(statusText), (json{{"sessionId", id}, {"state", "failed"}, {"command", c.spec.value("command", "")},
                                             {"endedAt", formatTimestamp(T0)}, {"error", c.error}}));
    EXPECT_EQ(statusText.find("{\"sessionId\""), 0u) << statusText;
    EXPECT_EQ(modeOf(joinPath(dir, "status.json")), 0600);
    EXPECT_FALSE(std::filesystem::exists(joinPath(dir, "spec.json")));
    auto events = jsonLines(joinPath(dir, "events.jsonl"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "agent.failed");
    EXPECT_EQ(events[0]["source"], "runner");
    EXPECT_EQ(events[0]["summary"], "Agent could not start");
    EXPECT_EQ(events[0]["sequence"], 1);
    EXPECT_EQ(events[0]["sessionId"], id);
    EXPECT_EQ(events[0]["timestamp"], formatTimestamp(T0));
    EXPECT_EQ(events[0]["data"], (json{{"error", c.error}}));
  }
}

TEST(LaunchSupervisor, FailureRecordsAreRedacted) {
  TempDir data;
  const std::string key = "sk-ant-api03-" + std::string(24, 'Q');
  json spec = {{"sessionId", "session_k"}, {"command", "sh"}, {"cwd", data / key}};
  auto r = daemon::launchSupervisor(data.str(), spec, startWith("/bin/true"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find(key), std::string::npos);
  std::string dir = sessionDir(data, "session_k");
  for (const char* file : {"status.json", "events.jsonl"}) {
    std::string text = slurp(joinPath(dir, file));
    EXPECT_EQ(text.find(key), std::string::npos) << file << ": " << text;
    EXPECT_NE(text.find("working directory is unavailable: stat "), std::string::npos) << file;
  }
}

TEST(LaunchSupervisor, SecondLaunchIsRefusedAndChangesNothing) {
  TempDir data;
  json failed = {{"sessionId", "session_f"}, {"command", "sh"}, {"cwd", ""}};
  ASSERT_FALSE(daemon::launchSupervisor(data.str(), failed, startWith("/bin/true")));
  json started = {{"sessionId", "session_s"}, {"command", "sh"}, {"cwd", data.str()}};
  ASSERT_TRUE(daemon::launchSupervisor(data.str(), started, startWith("/bin/true")));
  spit(joinPath(sessionDir(data, "session_s"), "status.json"), R"({"sessionId":"session_s","state":"running"})");
  // A supervisor that holds the session but has not written a status yet.
  std::string early = sessionDir(data, "session_e");
  std::filesystem::create_directories(early);
  SessionLock held(early, SessionLock::Create::Yes);
  ASSERT_EQ(held.outcome(), SessionLock::Outcome::Taken);

  for (const char* id : {"session_f", "session_s", "session_e"}) {
    SCOPED_TRACE(id);
    auto before = snapshot(sessionDir(data, id));
    json again = {{"sessionId", id}, {"command", "sh"}, {"cwd", data.str()}};
    auto r = daemon::launchSupervisor(data.str(), again, startWith("/bin/true"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "session has already been launched");
    EXPECT_EQ(snapshot(sessionDir(data, id)), before);
  }
}

TEST(LaunchSupervisor, FailureRecordWaitsForNoSupervisor) {
  TempDir data;
  std::string dir = sessionDir(data, "session_l");
  std::filesystem::create_directories(dir);
  SessionLock held(dir, SessionLock::Create::Yes);
  daemon::reportLaunchFailure(dir, Error{"boom"}, json{{"sessionId", "session_l"}, {"command", "sh"}}, T0);
  EXPECT_FALSE(std::filesystem::exists(joinPath(dir, "status.json")));
  EXPECT_FALSE(std::filesystem::exists(joinPath(dir, "events.jsonl")));
}

TEST(ProcessAlive, Cases) {
  EXPECT_TRUE(daemon::processAlive(::getpid()));
  EXPECT_TRUE(daemon::processAlive(1)) << "a process of another user counts as alive";
  EXPECT_FALSE(daemon::processAlive(deadPid()));
  EXPECT_FALSE(daemon::processAlive(0));
  EXPECT_FALSE(daemon::processAlive(-1));
}

// Reconciliation by hand-made sessions: the lock, when present, decides; without one the recorded pid does.
TEST(ReconcileSessions, JudgesTheSupervisorNotTheRecordedPid) {
  TempDir data;
  const pid_t dead = deadPid();
  enum class Lock { None, Free, Held };
  const struct {
    const char* name;
    json status;
    Lock lock;
    bool failed;
  } cases[] = {
      {"dead pid, lock free", {{"state", "running"}, {"pid", dead}}, Lock::Free, true},
      {"live pid, lock free: the supervisor is gone", {{"state", "running"}, {"pid", ::getpid()}}, Lock::Free, true},
      {"dead pid, supervisor alive", {{"state", "running"}, {"pid", dead}}, Lock::Held, false},
      {"dead pid, no lock file", {{"state", "running"}, {"pid", dead}}, Lock::None, true},
      {"live pid, no lock file", {{"state", "running"}, {"pid", ::getpid()}}, Lock::None, false},
      {"running without pid", {{"state", "running"}}, Lock::Free, false},
      {"completed", {{"state", "completed"}, {"pid", dead}, {"exitCode", 0}}, Lock::Free, false},
      {"starting", {{"state", "starting"}, {"pid", dead}}, Lock::Free, false},
  };
  std::vector<std::unique_ptr<SessionLock>> held;
  int n = 0;
  std::vector<std::string> dirs;
  for (const auto& c : cases) {
    std::string id = "session_" + std::to_string(n++);
    std::string dir = sessionDir(data, id);
    dirs.push_back(dir);
    std::filesystem::create_directories(dir);
    json status = c.status;
    status["sessionId"] = id;
    status["command"] = "agent";
    status["startedAt"] = "2026-01-02T03:04:05.5Z";
    spit(joinPath(dir, "status.json"), status.dump());
    spit(joinPath(dir, "events.jsonl"), R"({"id":"e1","sessionId":")" + id +
                                            R"(","sequence":1,"timestamp":"t","type":"agent.started","source":"adapter","summary":"s","data":null})" "\n");
    if (c.lock == Lock::Free) spit(joinPath(dir, supervisor::SupervisorLockFile), "");
    if (c.lock == Lock::Held) held.push_back(std::make_unique<SessionLock>(dir, SessionLock::Create::Yes));
  }
  daemon::reconcileSessions(data.str(), T0);
  daemon::reconcileSessions(data.str(), T0 + 15s);  // a second pass adds nothing

  std::string log = slurp(data / "runner.log");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string id = "session_" + std::to_string(i);
    auto events = jsonLines(joinPath(dirs[i], "events.jsonl"));
    if (!c.failed) {
      json want = c.status;
      want["sessionId"] = id;
      want["command"] = "agent";
      want["startedAt"] = "2026-01-02T03:04:05.5Z";
      EXPECT_EQ(statusOf(dirs[i]), want);
      EXPECT_EQ(events.size(), 1u);
      EXPECT_EQ(log.find("\"" + id + "\""), std::string::npos);
      continue;
    }
    std::string statusText = slurp(joinPath(dirs[i], "status.json"));
    EXPECT_EQ(json::parse(statusText),
              (json{{"sessionId", id}, {"state", "failed"}, {"command", "agent"}, {"startedAt", "2026-01-02T03:04:05.5Z"},
                    {"endedAt", formatTimestamp(T0)}, {"error", "The agent process ended without reporting a final status"}}));
    EXPECT_EQ(statusText.find(R"({"sessionId":")" + id + R"(","state":"failed","command")"), 0u) << statusText;
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["sequence"], 2);
    EXPECT_EQ(events[1]["type"], "agent.failed");
    EXPECT_EQ(events[1]["source"], "runner");
    EXPECT_EQ(events[1]["summary"], "Agent process ended unexpectedly");
    EXPECT_EQ(events[1]["data"], (json{{"error", "The session's supervisor is no longer running"}}));
    EXPECT_NE(log.find("\"sessionId\":\"" + id + "\""), std::string::npos) << log;
  }
  EXPECT_NE(log.find("session supervisor died without a final status"), std::string::npos);
}

TEST(PruneSessions, RemovesOnlyOldFullyAcknowledgedFinishedSessions) {
  TempDir data;
  const struct {
    const char* name;
    const char* state;
    std::optional<std::chrono::hours> endedAgo;  // nullopt: no endedAt
    int events;
    std::optional<std::uint64_t> ack;
    bool removed;
  } cases[] = {
      {"completed 25 h ago, all acknowledged", "completed", 25h, 3, 3, true},
      {"completed 23 h ago", "completed", 23h, 3, 3, false},
      {"failed 25 h ago, one unacknowledged", "failed", 25h, 3, 2, false},
      {"stopped 48 h ago, no events, no entry", "stopped", 48h, 0, std::nullopt, true},
      {"failed without endedAt", "failed", std::nullopt, 0, 0, false},
      {"running 25 h ago", "running", 25h, 1, 1, false},
  };
  daemon::SequenceMap acknowledged{{"session_gone", 9}}, sent{{"session_gone", 9}, {"session_0", 3}};
  daemon::OffsetMap offsets{{"session_gone", 100}, {"session_0", 10}, {"session_1", 10}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    std::string id = "session_" + std::to_string(i);
    std::string dir = sessionDir(data, id);
    std::filesystem::create_directories(dir);
    json status = {{"sessionId", id}, {"state", c.state}, {"command", "agent"}};
    if (c.endedAgo) status["endedAt"] = formatTimestamp(T0 - *c.endedAgo);
    spit(joinPath(dir, "status.json"), status.dump());
    std::string log;
    for (int e = 1; e <= c.events; ++e)
      log += R"({"id":"x","sessionId":")" + id + R"(","sequence":)" + std::to_string(e) +
             R"(,"timestamp":"t","type":"t","source":"adapter","summary":"s","data":null})" "\n";
    if (c.events > 0) spit(joinPath(dir, "events.jsonl"), log);
    if (c.ack) acknowledged[id] = *c.ack;
  }
  std::vector<std::string> closed;
  bool changed = daemon::pruneSessions(data.str(), T0, acknowledged, sent, offsets,
                                       [&](const std::string& s) { closed.push_back(s); });
  EXPECT_TRUE(changed);
  std::vector<std::string> wantClosed;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string id = "session_" + std::to_string(i);
    EXPECT_EQ(std::filesystem::exists(sessionDir(data, id)), !c.removed);
    EXPECT_EQ(acknowledged.contains(id), !c.removed && c.ack.has_value());
    if (c.removed) wantClosed.push_back(id);
  }
  EXPECT_EQ(closed, wantClosed);
  EXPECT_FALSE(acknowledged.contains("session_gone"));
  EXPECT_EQ(sent, (daemon::SequenceMap{}));
  EXPECT_EQ(offsets, (daemon::OffsetMap{{"session_1", 10}}));

  EXPECT_FALSE(daemon::pruneSessions(data.str(), T0, acknowledged, sent, offsets)) << "nothing left to change";
}

// --- With the real supervisor -------------------------------------------------------------------------

struct RealRunner {
  TempDir data;
  TempDir home;
  RealRunner() { ::setenv("MAVO_TEST_HOME", home.str().c_str(), 1); }

  void launch(const std::string& id, const std::string& script) {
    json spec = {{"sessionId", id}, {"adapter", "shell"}, {"command", "sh"}, {"args", {"-c", script}},
                 {"cwd", data.str()}, {"tmux", false}};
    auto r = daemon::launchSupervisor(data.str(), spec, startWith(MAVO_RUNNER_BINARY));
    ASSERT_TRUE(r) << r.error().text;
  }
  std::string dir(const std::string& id) const { return sessionDir(data, id); }
};

pid_t parentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("PPid:")) return static_cast<pid_t>(std::stoi(line.substr(5)));
  return 0;
}

TEST(ReconcileWithSupervisor, KilledSupervisorMakesTheSessionFailed) {
  RealRunner r;
  r.launch("session_k", "sleep 30");
  json status;
  ASSERT_TRUE(eventually([&] {
    return slurp(joinPath(r.dir("session_k"), "events.jsonl")).find("agent.started") != std::string::npos;
  })) << slurp(joinPath(r.dir("session_k"), "supervisor.log"));
  status = statusOf(r.dir("session_k"));
  ASSERT_EQ(status["state"], "running");
  pid_t agent = status["pid"].get<pid_t>();
  pid_t supervisorPid = parentOf(agent);
  ASSERT_GT(supervisorPid, 1);
  daemon::reconcileSessions(r.data.str(), T0);
  EXPECT_EQ(statusOf(r.dir("session_k"))["state"], "running") << "a live supervisor is left alone";

  ASSERT_EQ(::kill(supervisorPid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    daemon::reconcileSessions(r.data.str(), T0);
    return statusOf(r.dir("session_k")).value("state", "") == "failed";
  }));
  status = statusOf(r.dir("session_k"));
  EXPECT_EQ(status["error"], "The agent process ended without reporting a final status");
  EXPECT_FALSE(status.contains("pid"));
  auto events = jsonLines(joinPath(r.dir("session_k"), "events.jsonl"));
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["type"], "agent.started");
  EXPECT_EQ(events.back()["summary"], "Agent process ended unexpectedly");
  EXPECT_EQ(events.back()["source"], "runner");
  EXPECT_EQ(events.back()["sequence"], events.size());
}

// Agents that end at once leave a window between their exit and the supervisor's final status; a daemon
// that judged by the agent's pid would write its own failure into it and duplicate sequence numbers.
TEST(ReconcileWithSupervisor, ShortLivedSessionsNeverGetASecondWriter) {
  RealRunner r;
  constexpr int Sessions = 24;
  std::vector<std::string> ids;
  for (int i = 0; i < Sessions; ++i) {
    ids.push_back("session_race" + std::to_string(i));
    // The last kind leaves a child holding the terminal, which keeps the supervisor busy after the exit.
    const char* scripts[] = {"exit 0", "echo out", "trap '' HUP; sleep 1 & exit 0"};
    r.launch(ids.back(), scripts[i % 3]);
  }
  auto allFinal = [&] {
    for (const auto& id : ids) {
      auto state = statusOf(r.dir(id)).value("state", "");
      if (state != "completed" && state != "failed") return false;
    }
    return true;
  };
  // Reconcile back to back, as often as possible, to land in every window there is.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!allFinal() && std::chrono::steady_clock::now() < deadline) daemon::reconcileSessions(r.data.str(), T0);
  ASSERT_TRUE(allFinal());
  // Once every supervisor has exited, nothing may change any more.
  for (const auto& id : ids) ASSERT_TRUE(eventually([&] { return SessionLock(r.dir(id), SessionLock::Create::No).outcome() == SessionLock::Outcome::Taken; }));
  daemon::reconcileSessions(r.data.str(), T0);
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(statusOf(r.dir(id))["state"], "completed");
    auto events = jsonLines(joinPath(r.dir(id), "events.jsonl"));
    ASSERT_FALSE(events.empty());
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i]["sequence"], i + 1);
      EXPECT_EQ(events[i]["source"], "adapter") << events[i].dump();
    }
    EXPECT_EQ(events.back()["type"], "agent.completed");
  }
}

}  // namespace
