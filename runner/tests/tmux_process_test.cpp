// How agents are started: their environment under a shared tmux server, and where their command is found.
#include <dirent.h>

#include <sys/stat.h>

#include "store/store.hpp"
#include "supervisor_harness.hpp"

using namespace mavo;
using namespace mavo::testing;
using nlohmann::json;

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

}  // namespace
