// The real `mavo-runner supervise` on real session directories: outcomes, environment, output pipeline,
// storage failure.
#include "supervisor_harness.hpp"
#include "test_pattern.hpp"

using namespace mavo;
using namespace mavo::testing;
using nlohmann::json;

namespace {

TEST(Supervise, RunOutcomes) {
  const struct {
    const char* name;
    const char* script;
    const char* state;
    int exitCode;
    const char* type;
    const char* summary;
  } cases[] = {
      {"exit 3", "exit 3", "failed", 3, "agent.failed", "Agent failed"},
      {"killed by a signal", "kill -KILL $$", "failed", -1, "agent.failed", "Agent failed"},
      {"exit 0", "echo done; exit 0", "completed", 0, "agent.completed", "Agent completed"},
  };
  for (const auto& c : cases) {
    Session s;
    s.writeSpec({{"command", "sh"}, {"args", {"-c", c.script}}});
    auto r = s.run();
    EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
    json st = s.status();
    EXPECT_EQ(st["state"], c.state) << c.name;
    EXPECT_EQ(st["exitCode"], c.exitCode) << c.name;
    EXPECT_EQ(st["command"], "sh") << c.name;
    EXPECT_EQ(st["sessionId"], s.sessionId()) << c.name;
    EXPECT_TRUE(st.contains("startedAt") && st.contains("endedAt")) << c.name;
    EXPECT_FALSE(st.contains("pid") || st.contains("error")) << c.name << ": " << st;
    auto ev = s.events();
    ASSERT_EQ(ev.size(), 2u) << c.name;
    EXPECT_EQ(ev[0]["type"], "agent.started") << c.name;
    EXPECT_EQ(ev[0]["summary"], "Agent process started") << c.name;
    EXPECT_EQ(ev[0]["data"]["command"], "sh") << c.name;
    EXPECT_GT(ev[0]["data"]["pid"].get<int>(), 0) << c.name;
    EXPECT_EQ(ev[0]["source"], "adapter") << c.name;
    EXPECT_EQ(ev[1]["type"], c.type) << c.name;
    EXPECT_EQ(ev[1]["summary"], c.summary) << c.name;
    EXPECT_EQ(ev[1]["data"], json({{"exitCode", c.exitCode}})) << c.name;
    EXPECT_EQ(ev[1]["sequence"], 2) << c.name;
    EXPECT_TRUE(s.raw().starts_with(startNotice("sh"))) << c.name;
  }
}

TEST(Supervise, StartFailure) {
  Session s;
  s.writeSpec({{"command", "no-such-agent-xyz"}});
  auto r = s.run();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  json st = s.status();
  EXPECT_EQ(st["state"], "failed");
  EXPECT_EQ(st["error"], "exec: \"no-such-agent-xyz\": executable file not found in $PATH");
  EXPECT_TRUE(st.contains("endedAt"));
  EXPECT_FALSE(st.contains("exitCode") || st.contains("startedAt"));
  auto ev = s.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["type"], "agent.failed");
  EXPECT_EQ(ev[0]["summary"], "Agent could not start");
  EXPECT_EQ(ev[0]["data"]["error"], st["error"]);
}

TEST(Supervise, SetupFailureExitsWithStatusOne) {
  Session s;  // no spec.json
  auto r = s.run();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("mavo-runner: read launch spec: ")) << r.err;
  EXPECT_FALSE(std::filesystem::exists(s.file("status.json")));
}

TEST(Supervise, Environment) {
  const struct {
    const char* name;
    std::vector<std::string> ownEnv;
    json specEnv;
    std::string wantTerm;
  } cases[] = {
      {"default TERM", {}, json::object(), "xterm-256color"},
      {"launch spec TERM wins", {"TERM=dumb"}, {{"TERM", "vt100"}}, "vt100"},
      {"own TERM kept", {"TERM=screen"}, json::object(), "screen"},
  };
  for (const auto& c : cases) {
    Session s;
    std::filesystem::create_directories(s.home() + "/.mavo/env.d");
    spit(s.home() + "/.mavo/env.d/claude.env", "SHARED=file\r\nFROMFILE=f v\r\n# note\n");
    json env = c.specEnv;
    env["SHARED"] = "spec";
    env["QUOTED"] = "it's";
    s.writeSpec({{"adapter", "claude"}, {"command", "sh"}, {"args", {"-c", "env > env.out"}}, {"env", env}});
    auto own = c.ownEnv;
    own.push_back("SHARED=own");
    s.run(own);
    std::string out = slurp(s.file("env.out"));
    auto has = [&](const std::string& line) { return out.find("\n" + line + "\n") != std::string::npos || out.starts_with(line + "\n"); };
    EXPECT_TRUE(has("TERM=" + c.wantTerm)) << c.name << "\n" << out;
    EXPECT_TRUE(has("SHARED=spec")) << c.name;
    EXPECT_TRUE(has("FROMFILE=f v")) << c.name;
    EXPECT_TRUE(has("QUOTED=it's")) << c.name;
    EXPECT_TRUE(has("COLORTERM=truecolor")) << c.name;
    EXPECT_TRUE(has("FORCE_COLOR=3")) << c.name;
    EXPECT_TRUE(has("PATH=" + s.home() + "/.local/bin:" + s.home() + "/.npm-global/bin:" + s.home() +
                    "/.opencode/bin:" + s.home() + "/.claude/local:" + s.home() +
                    "/.kimi-code/bin:/usr/local/bin:/usr/bin:/bin"))
        << c.name;
    std::size_t shared = 0;
    for (std::size_t at = out.find("SHARED="); at != std::string::npos; at = out.find("SHARED=", at + 1)) ++shared;
    EXPECT_EQ(shared, 1u) << c.name;
  }
}

TEST(Supervise, MockPromptIsTyped) {
  Session s;
  s.writeSpec({{"adapter", "mock"}, {"prompt", "hello there"}, {"command", "sh"},
               {"args", {"-c", "read line; echo \"got:$line\""}}});
  s.run();
  EXPECT_NE(s.raw().find("got:hello there"), std::string::npos) << s.raw();
  EXPECT_EQ(s.status()["state"], "completed");
}

// Pieces arrive 20 ms apart, well inside the quiet time, so the value is held until the rest arrives.
TEST(Supervise, SecretSplitAcrossReadsIsRedacted) {
  const struct {
    const char* first;
    const char* second;
    const char* secret;
    const char* want;
  } cases[] = {
      {"login password=", "hunter2hunter2\n", "hunter2", "login password=[REDACTED]\r\n"},
      {"DB_PASSWORD=hunt", "er2hunter2\n", "hunt", "DB_PASSWORD=[REDACTED]\r\n"},
      {"key sk-ant-abc", "defghijklmnopqrstuvwxyz\n", "abc", "key [REDACTED ANTHROPIC KEY]\r\n"},
      {"Authorization: Bearer ", "abcdefghijklmnop.qrs\n", "abcdef", "Authorization: Bearer [REDACTED]\r\n"},
      // Split after the rule's minimum length: the whole token is held, not only its first part redacted.
      {"key sk-ant-abcdefghijklmnopq", "RESTOFKEY\n", "RESTOFKEY", "key [REDACTED ANTHROPIC KEY]\r\n"},
      {"Bearer abcdefghijklmnopq", "RESTOFTOKEN\n", "RESTOFTOKEN", "Bearer [REDACTED]\r\n"},
      {"-----BEG", "IN RSA PRIVATE KEY-----\nKEYBODY\n-----END RSA PRIVATE KEY-----\n", "KEYBODY",
       "[REDACTED PRIVATE KEY]\r\n"},
  };
  for (const auto& c : cases) {
    Session s;
    s.writeSpec({{"command", kAgent}, {"args", {"pieces", "20", c.first, c.second}}});
    s.run();
    std::string raw = s.raw();
    EXPECT_EQ(raw.find(c.secret), std::string::npos) << c.first << "\n" << raw;
    EXPECT_TRUE(raw.ends_with(c.want)) << c.first << "\n" << raw;
  }
}

TEST(Supervise, HeldTailIsWrittenOnceOutputStops) {
  Session s;
  s.writeSpec({{"command", kAgent}, {"args", {"pieces", "30000", "Password: ", "never"}}});
  s.start();
  bool seen = s.waitFor([&] { return s.raw().ends_with("Password: "); }, std::chrono::milliseconds(10000));
  EXPECT_TRUE(seen) << s.raw();
  EXPECT_EQ(s.status()["state"], "running") << "the tail must not wait for the agent to end";
  ::kill(s.status()["pid"].get<int>(), SIGKILL);
  EXPECT_EQ(s.wait(), 0);
  EXPECT_EQ(s.status()["exitCode"], -1);
}

// tmux redraws the whole screen when a client is refreshed (as on every attach); a key whose opening line has
// scrolled off is drawn without it. Neither the first drawing nor the redraw reaches raw.log in the clear.
TEST(Supervise, KeyRedrawnByTmuxIsRedacted) {
  Session s;
  std::vector<std::string> lines;
  std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (int i = 0; i < 40; ++i) {
    std::string line = "Ln" + std::to_string(100 + i) + "Q";
    while (line.size() < 64) line += static_cast<char>('A' + (line.size() * 11 + static_cast<std::size_t>(i)) % 26);
    lines.push_back(line);
    key += line + "\n";
  }
  spit(s.file("id"), key + "-----END OPENSSH PRIVATE KEY-----\n");
  s.writeSpec({{"command", "sh"}, {"args", {"-c", "cat id; echo KEY-SHOWN; sleep 60"}}, {"tmux", true}});
  s.start();
  auto shown = [&] {
    std::string raw = s.raw();
    std::size_t n = 0;
    for (auto at = raw.find("KEY-SHOWN"); at != std::string::npos; at = raw.find("KEY-SHOWN", at + 1))
      if (raw.compare(at + 9, 1, ";") != 0) ++n;  // not the command line in the start notice
    return n;
  };
  ASSERT_TRUE(s.waitFor([&] { return shown() >= 1; })) << s.raw();
  std::size_t before = shown();
  std::string tty = s.tmuxCmd({"list-clients", "-F", "#{client_tty}"}).out;
  ASSERT_FALSE(tty.empty());
  tty.erase(tty.find('\n'));
  s.tmuxCmd({"refresh-client", "-t", tty});
  ASSERT_TRUE(s.waitFor([&] { return shown() > before; })) << s.raw();
  std::string raw = s.raw();
  for (const auto& line : lines) EXPECT_EQ(raw.find(line.substr(0, 16)), std::string::npos) << line << "\n" << raw;
  EXPECT_EQ(raw.find("-----END"), std::string::npos) << raw;
  EXPECT_NE(raw.find("[REDACTED PRIVATE KEY]"), std::string::npos) << raw;
}

TEST(Supervise, CompactsRawLogToNewestFourMiB) {
  Session s;
  const std::size_t total = 17 * 1024 * 1024;
  s.writeSpec({{"command", kAgent}, {"args", {"stream", std::to_string(total), "END-OF-STREAM"}}});
  s.run();
  std::string raw = s.raw();
  std::string full = startNotice(kAgent) + pattern(0, total) + "END-OF-STREAM";
  EXPECT_GE(raw.size(), 4u * 1024 * 1024);
  EXPECT_LT(raw.size(), 6u * 1024 * 1024);
  EXPECT_TRUE(full.ends_with(raw)) << "raw.log must be the newest part of the output, size " << raw.size();
  EXPECT_EQ(s.status()["state"], "completed");
}

TEST(Supervise, StorageFailureStopsTheAgent) {
  Session s;
  // Readable as an empty log at start, but every append fails.
  std::filesystem::create_symlink("missing-dir/events.jsonl", s.file("events.jsonl"));
  s.writeSpec({{"command", "sh"}, {"args", {"-c", "trap 'sleep 0.5; exit 0' TERM; while :; do sleep 0.05; done"}}});
  s.start();
  json failed;
  bool sawFailed = s.waitFor([&] {
    json st = s.status();
    if (st.value("state", "") == "failed") failed = st;
    return !failed.is_null();
  });
  ASSERT_TRUE(sawFailed) << s.status();
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("Session log persistence failed: open ")) << failed;
  EXPECT_EQ(s.wait(), 0);
  json st = s.status();
  EXPECT_EQ(st["state"], "stopped") << st;
  EXPECT_EQ(st["exitCode"], 0);
}

TEST(Supervise, MissingTmuxRunsDirectlyAfterNotice) {
  Session s;
  s.writeSpec({{"command", "/bin/sh"}, {"args", {"-c", "echo direct"}}, {"tmux", true},
               {"env", {{"PATH", s.dir()}}}});
  s.run();
  std::string raw = s.raw();
  const std::string notice =
      "[mavo] tmux is not installed on this machine \xE2\x80\x94 running without it; the session still persists "
      "through the Mavo helper.\r\n";
  EXPECT_TRUE(raw.starts_with(notice + startNotice("/bin/sh") + "direct\r\n")) << raw;
  EXPECT_EQ(s.status()["state"], "completed");
}

}  // namespace
