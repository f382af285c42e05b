// Pure parts of the supervisor: tool environment, tmux command lines, control message decoding.
#include <gtest/gtest.h>

#include "supervisor/control.hpp"
#include "supervisor/output.hpp"
#include "supervisor/session.hpp"
#include "supervisor/tmux.hpp"
#include "supervisor/toolenv.hpp"
#include "testutil.hpp"

using namespace mavo;
using namespace mavo::supervisor;
using mavo::testing::TempDir;
using mavo::testing::spit;

namespace {

std::string pathOf(const Env& env) {
  std::string v;
  return lookupEnv(env, "PATH", &v) ? v : "<none>";
}

TEST(ToolEnv, UserInstallPaths) {
  const std::string five =
      "/home/u/.local/bin:/home/u/.npm-global/bin:/home/u/.opencode/bin:/home/u/.claude/local:/home/u/.kimi-code/bin";
  // Five directories under the last HOME go to the front in a fixed order. A directory already in
  // PATH stays where it is and is not added again. An absent or empty PATH gives just the five,
  // with no stray colon. An absent or empty HOME leaves PATH unchanged.
  const struct {
    const char* name;
    Env in;
    std::string want;
  } cases[] = {
      {"prepends all five", {"HOME=/home/u", "PATH=/usr/bin"}, five + ":/usr/bin"},
      {"keeps one already there in place",
       {"HOME=/home/u", "PATH=/usr/bin:/home/u/.local/bin"},
       "/home/u/.npm-global/bin:/home/u/.opencode/bin:/home/u/.claude/local:/home/u/.kimi-code/bin:/usr/bin:/home/u/.local/bin"},
      {"no PATH entry", {"HOME=/home/u"}, five},
      {"empty PATH", {"HOME=/home/u", "PATH="}, five},
      {"last HOME and PATH count", {"HOME=/x", "PATH=/a", "HOME=/home/u", "PATH=/usr/bin"}, five + ":/usr/bin"},
      {"no HOME", {"PATH=/usr/bin"}, "/usr/bin"},
      {"empty HOME", {"HOME=", "PATH=/usr/bin"}, "/usr/bin"},
  };
  for (const auto& c : cases) {
    Env copy = c.in;
    Env out = withUserInstallPaths(c.in);
    EXPECT_EQ(pathOf(out), c.want) << c.name;
    // The input Env must come back unmodified.
    EXPECT_EQ(c.in, copy) << c.name;
  }
  // Only the last PATH entry is replaced; earlier ones stay for dedup to drop.
  Env two = withUserInstallPaths({"PATH=/a", "HOME=/home/u", "PATH=/b"});
  EXPECT_EQ(two[0], "PATH=/a");
  // Index 2 shows the rewritten last PATH keeps its place instead of being moved to the end.
  EXPECT_EQ(two[2], "PATH=" + five + ":/b");
}

TEST(ToolEnv, ParseEnvFile) {
  // Lines become "NAME=value" with the value verbatim, quotes and inner or leading blanks
  // included. The line's outer blanks and CR are trimmed. Comments, export lines, "NAME = v",
  // lines without '=', and names that are empty, start with a digit or hold '-' are dropped.
  const struct {
    const char* name;
    std::string text;
    Env want;
  } cases[] = {
      {"mixed lines",
       "# comment\nKEY=a=b\nexport FOO=1\nNAME = v\nZ=\n  \n", {"KEY=a=b", "Z="}},
      {"crlf", "# comment\r\nKEY=a=b\r\nexport FOO=1\r\nZ=\r\n", {"KEY=a=b", "Z="}},
      {"value verbatim", "A=\"quoted\"\nB=$HOME/x\nC= lead inner  blanks\n", {"A=\"quoted\"", "B=$HOME/x", "C= lead inner  blanks"}},
      {"outer blanks trimmed", "  D=1  \n\tE=2", {"D=1", "E=2"}},
      {"bad names", "1A=x\nA-B=y\n=z\nnoequals\n_ok9=1", {"_ok9=1"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseEnvFile(c.text), c.want) << c.name;
}

TEST(ToolEnv, ToolEnvEntries) {
  TempDir home;
  std::filesystem::create_directories(home / ".mavo/env.d");
  spit(home / ".mavo/env.d/claude.env", "ANTHROPIC_API_KEY=abc\n");
  spit(home / ".mavo/env.d/Claude.env", "X=1\n");
  // Only $HOME/.mavo/env.d/<adapter>.env under the last HOME is read. Claude.env exists, yet the
  // "Claude" adapter yields nothing, just like names with '/', "..", an empty name, a missing file
  // or no HOME.
  const struct {
    const char* adapter;
    Env env;
    Env want;
  } cases[] = {
      {"claude", {"HOME=" + home.str()}, {"ANTHROPIC_API_KEY=abc"}},
      {"claude", {"HOME=/nowhere", "HOME=" + home.str()}, {"ANTHROPIC_API_KEY=abc"}},
      {"Claude", {"HOME=" + home.str()}, {}},
      {"../claude", {"HOME=" + home.str()}, {}},
      {"env.d/claude", {"HOME=" + home.str()}, {}},
      {"", {"HOME=" + home.str()}, {}},
      {"codex", {"HOME=" + home.str()}, {}},
      {"claude", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(toolEnvEntries(c.env, c.adapter), c.want) << c.adapter;
}

TEST(ToolEnv, ColorSupportAndDedup) {
  // Existing COLORTERM or FORCE_COLOR values, even empty ones, are kept. Missing ones get
  // truecolor and 3.
  EXPECT_EQ(withColorSupport({"COLORTERM=24bit"}), (Env{"COLORTERM=24bit", "FORCE_COLOR=3"}));
  EXPECT_EQ(withColorSupport({}), (Env{"COLORTERM=truecolor", "FORCE_COLOR=3"}));
  EXPECT_EQ(withColorSupport({"FORCE_COLOR=0", "COLORTERM="}), (Env{"FORCE_COLOR=0", "COLORTERM="}));
  // The last value of each name wins and sits where that last occurrence was. So A=3 comes before
  // C=4 and B=5.
  EXPECT_EQ(dedupEnv({"A=1", "B=2", "A=3", "C=4", "B=5"}), (Env{"A=3", "C=4", "B=5"}));
}

TEST(Tmux, NamesAndConfig) {
  // After a "session_" prefix, at most 8 characters are kept. An id without the prefix is used
  // whole.
  EXPECT_EQ(tmuxSessionName("session_0123456789abcdef"), "mavo-01234567");
  // The leading '=' makes tmux match the session name exactly, not as a prefix.
  EXPECT_EQ(tmuxTarget("session_0123456789abcdef"), "=mavo-01234567");
  EXPECT_EQ(tmuxSessionName("session_ab"), "mavo-ab");
  EXPECT_EQ(tmuxSessionName("session_ab12cd34ef"), "mavo-ab12cd34");
  EXPECT_EQ(tmuxSessionName("abc"), "mavo-abc");
  std::string conf = tmuxConfigText();
  EXPECT_TRUE(conf.starts_with("set-option -g default-terminal \"tmux-256color\"\n")) << conf;
  EXPECT_NE(conf.find("set-option -s escape-time \"10\"\n"), std::string::npos);
  EXPECT_TRUE(conf.ends_with("bind-key -T copy-mode-vi WheelDownPane send-keys -X scroll-down\n")) << conf;
  // The config is expected to be exactly 12 lines.
  EXPECT_EQ(std::count(conf.begin(), conf.end(), '\n'), 12);
}

TEST(Tmux, PaneCommand) {
  const struct {
    const char* name;
    PaneSpec spec;
    std::string want;
  } cases[] = {
      {"plain", {"claude", {"--resume"}, "/w", "/opt/mavo-runner", "/d/agent.env"},
       "exec '/opt/mavo-runner' exec-env '/d/agent.env' 'claude' '--resume'"},
      {"single quotes", {"say", {"it's"}, "/w", "/o p/runner", "/d/agent.env"},
       "exec '/o p/runner' exec-env '/d/agent.env' 'say' 'it'\\''s'"},
  };
  for (const auto& c : cases) EXPECT_EQ(tmuxPaneCommand(c.spec), c.want) << c.name;

  PaneSpec s{"claude", {}, "/work dir", "/r", "/e"};
  // new-session -A attaches to a same-named session if it already exists.
  EXPECT_EQ(tmuxClientArgs("session_ab", "/d/tmux.conf", s),
            (std::vector<std::string>{"-L", "mavo", "-f", "/d/tmux.conf", "new-session", "-A", "-s", "mavo-ab", "-c",
                                      "/work dir", tmuxPaneCommand(s)}));
  // With an empty config path, "-f" and its argument are left out, so new-session moves up to
  // index 2.
  EXPECT_EQ(tmuxClientArgs("session_ab", "", s)[2], "new-session");
}

TEST(ControlMessage, Decode) {
  const struct {
    const char* line;
    bool ok;
    const char* action;
    std::uint16_t cols, rows;
  } cases[] = {
      {R"({"action":"input","text":"ls"})", true, "input", 0, 0},
      {R"({"action":"resize","cols":120,"rows":40})", true, "resize", 120, 40},
      {R"({"action":"resize","cols":65535,"rows":1})", true, "resize", 65535, 1},
      {R"({"action":"resize","cols":65536,"rows":1})", false, "", 0, 0},
      {R"({"action":"resize","cols":-1,"rows":1})", false, "", 0, 0},
      {R"({"action":"resize","cols":1.5,"rows":1})", false, "", 0, 0},
      {R"({"action":5})", false, "", 0, 0},
      {R"({"action":"x","extra":[1]})", true, "x", 0, 0},
      {R"(not json)", false, "", 0, 0},
      {R"([1,2])", false, "", 0, 0},
  };
  for (const auto& c : cases) {
    auto m = decodeControlMessage(c.line);
    ASSERT_EQ(m.has_value(), c.ok) << c.line;
    if (!m) continue;
    EXPECT_EQ(m->action, c.action) << c.line;
    EXPECT_EQ(m->cols, c.cols) << c.line;
    EXPECT_EQ(m->rows, c.rows) << c.line;
  }
}

TEST(LaunchSpec, Decode) {
  // A null args becomes empty and unknown fields are ignored. A non-string command or env value
  // makes decoding fail.
  auto s = decodeLaunchSpec(nlohmann::json::parse(
      R"({"sessionId":"session_1","adapter":"mock","command":"sh","args":null,"cwd":"/","env":{"A":"1"},"tmux":true,"other":1})"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->command, "sh");
  EXPECT_TRUE(s->args.empty());
  EXPECT_EQ(s->env.at("A"), "1");
  EXPECT_TRUE(s->tmux);
  EXPECT_FALSE(decodeLaunchSpec(nlohmann::json::parse(R"({"command":5})")).has_value());
  EXPECT_FALSE(decodeLaunchSpec(nlohmann::json::parse(R"({"env":{"A":1}})")).has_value());
}

}  // namespace
