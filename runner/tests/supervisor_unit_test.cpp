// Pure parts of the supervisor: tool environment, tmux command lines, hold-back, control message decoding.
#include <gtest/gtest.h>

#include "redact/redact.hpp"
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
    EXPECT_EQ(c.in, copy) << c.name;
  }
  // Only the last PATH entry is replaced; earlier ones stay for dedup to drop.
  Env two = withUserInstallPaths({"PATH=/a", "HOME=/home/u", "PATH=/b"});
  EXPECT_EQ(two[0], "PATH=/a");
  EXPECT_EQ(two[2], "PATH=" + five + ":/b");
}

TEST(ToolEnv, ParseEnvFile) {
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
  EXPECT_EQ(withColorSupport({"COLORTERM=24bit"}), (Env{"COLORTERM=24bit", "FORCE_COLOR=3"}));
  EXPECT_EQ(withColorSupport({}), (Env{"COLORTERM=truecolor", "FORCE_COLOR=3"}));
  EXPECT_EQ(withColorSupport({"FORCE_COLOR=0", "COLORTERM="}), (Env{"FORCE_COLOR=0", "COLORTERM="}));
  EXPECT_EQ(dedupEnv({"A=1", "B=2", "A=3", "C=4", "B=5"}), (Env{"A=3", "C=4", "B=5"}));
}

TEST(Tmux, NamesAndConfig) {
  EXPECT_EQ(tmuxSessionName("session_0123456789abcdef"), "mavo-01234567");
  EXPECT_EQ(tmuxTarget("session_0123456789abcdef"), "=mavo-01234567");
  EXPECT_EQ(tmuxSessionName("session_ab"), "mavo-ab");
  EXPECT_EQ(tmuxSessionName("session_ab12cd34ef"), "mavo-ab12cd34");
  EXPECT_EQ(tmuxSessionName("abc"), "mavo-abc");
  std::string conf = tmuxConfigText();
  EXPECT_TRUE(conf.starts_with("set-option -g default-terminal \"tmux-256color\"\n")) << conf;
  EXPECT_NE(conf.find("set-option -s escape-time \"10\"\n"), std::string::npos);
  EXPECT_TRUE(conf.ends_with("bind-key -T copy-mode-vi WheelDownPane send-keys -X scroll-down\n")) << conf;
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
  EXPECT_EQ(tmuxClientArgs("session_ab", "/d/tmux.conf", s),
            (std::vector<std::string>{"-L", "mavo", "-f", "/d/tmux.conf", "new-session", "-A", "-s", "mavo-ab", "-c",
                                      "/work dir", tmuxPaneCommand(s)}));
  EXPECT_EQ(tmuxClientArgs("session_ab", "", s)[2], "new-session");
}

TEST(HoldBack, TailsThatMayBeSecrets) {
  const struct {
    std::string text;
    std::string held;
  } cases[] = {
      {"hello world", ""},
      {"x password=abc", "password=abc"},
      {"x Password: 'ab", "Password: 'ab"},
      {"DB_PASSWORD=hun", "PASSWORD=hun"},
      {"x password", "password"},
      {"x password=abc def", ""},
      {"auth: Bearer ", "Bearer "},
      {"auth: bearer abc.def", "bearer abc.def"},
      {"auth: Bearer", "Bearer"},
      {"auth: Bea", "Bea"},
      {"sober", ""},
      {"key sk-", "sk-"},
      {"key sk-ant-abc", "sk-ant-abc"},
      {"ask-abc", ""},
      {"t=eyJhbG.ci", "eyJhbG.ci"},
      {"AKIA12", "AKIA12"},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIE\nmore", "-----BEGIN RSA PRIVATE KEY-----\nMIIE\nmore"},
      {"-----BEGIN RSA PRIV", "-----BEGIN RSA PRIV"},
      {"x -----BEG", "-----BEG"},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\nok", ""},
      {"done sk-ant-abcdefghijklmnopqrstu", "sk-ant-abcdefghijklmnopqrstu"},
      {"Bearer abcdefghijklmnopq", "Bearer abcdefghijklmnopq"},
      {"sk-a password=x", "password=x"},
      // The assignment rule finds its names inside words, so their beginnings are held there too.
      {"_BDPASSW", "PASSW"},
      {"MYSECR", "SECR"},
      {"xapi_k", "api_k"},
      {"cats", "s"},
      {"x password\n\n", "password\n\n"},
      // An opening line whose dashes begin inside an unpaired end marker still opens a key.
      {"-----END RSA PRIVATE KEY--------BEGIN RSA PRIVATE KEY-----\nMIIE",
       "-----BEGIN RSA PRIVATE KEY-----\nMIIE"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text.substr(holdBackStart(c.text)), c.held) << c.text;
}

// Every split position of every rule's sample: the secret never reaches the output, whichever piece it
// starts or ends in, and the text around it comes through whole.
TEST(HoldBack, EverySplitOfEverySampleEndsRedacted) {
  const struct {
    const char* rule;
    std::string sample;
    std::string secret;
    std::string marker;
  } samples[] = {
      {"private key",
       "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA7bodyPART\nZm9vYmFyYmF6\n-----END RSA PRIVATE KEY-----",
       "bodyPART", "[REDACTED PRIVATE KEY]"},
      {"anthropic", "sk-ant-api03-abcdefghijklmnopqrstuv", "ghijklmnop", "[REDACTED ANTHROPIC KEY]"},
      {"openai project", "sk-proj-abcdefghijklmnopqrstuv", "ghijklmnop", "[REDACTED OPENAI KEY]"},
      {"openai", "sk-abcdefghijklmnopqrstuv", "ghijklmnop", "[REDACTED OPENAI KEY]"},
      {"aws", "AKIAABCDEFGHIJKLMNOP", "EFGHIJKLMNOP", "[REDACTED AWS ACCESS KEY]"},
      {"jwt", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3.dozjgNryP4J3jVmN", "dozjgNryP4", "[REDACTED JWT]"},
      {"bearer", "Authorization: Bearer abcdefghijklmnopqrstuvwxyz", "ghijklmnop", "Bearer [REDACTED]"},
      {"assignment", "DB_PASSWORD=hunter2hunter2", "hunter2", "PASSWORD=[REDACTED]"},
      {"assignment inside a word", "_BDPASSWORD=hunter4hunte4hu", "hunter4", "PASSWORD=[REDACTED]"},
  };
  auto t0 = HoldBack::Clock::now();
  for (const auto& c : samples) {
    const std::string text = "before\r\n" + c.sample + " after\r\n";
    for (std::size_t at = 0; at <= text.size(); ++at) {
      HoldBack hold;
      std::string out = hold.push(std::string_view(text).substr(0, at), t0);
      out += hold.push(std::string_view(text).substr(at), t0 + std::chrono::milliseconds(10));
      out += hold.release();
      SCOPED_TRACE(std::string(c.rule) + " split at " + std::to_string(at));
      EXPECT_EQ(out.find(c.secret), std::string::npos) << out;
      EXPECT_NE(out.find(c.marker), std::string::npos) << out;
      EXPECT_TRUE(out.starts_with("before\r\n")) << out;
      EXPECT_TRUE(out.ends_with(" after\r\n")) << out;
    }
  }
}

// Inputs where a cut between reads once let text through that redacting the whole output removes: whatever
// the reads, the result leaves nothing the rules would still redact.
TEST(HoldBack, CutsNeverLetASecretThrough) {
  const struct {
    const char* name;
    std::string text;
    std::string secret;
  } cases[] = {
      {"name and value in different reads", "x _BDPASSWORD=hunter4hunte4hu\n", "hunter4"},
      {"line feeds between name and value", "x _BDPASSWORD\n\n\n=hunter4hunte4hu", "hunter4"},
      {"key word running into an assignment", "sk-ant-a_BDPASSWORD=hunter4hunte4hunt4hunter\n", ""},
      {"bearer token holding an assignment", "n: Bearer abcdefghiB_PASSWORD=hu\xa5nter4hunter2\n", "abcdefghi"},
      {"end marker dashes opening a key",
       "-----END RSA PRIVATE KEY--------BEGIN RSA PRIVATE KEY-----\nMIIEQEA7yPART\n-----END RSA PRIVATE KEY-----\n",
       "MIIEQEA7yPART"},
  };
  auto t0 = HoldBack::Clock::now();
  for (const auto& c : cases) {
    for (std::size_t at = 0; at <= c.text.size(); ++at) {
      SCOPED_TRACE(std::string(c.name) + " split at " + std::to_string(at));
      HoldBack hold;
      std::string out = hold.push(std::string_view(c.text).substr(0, at), t0);
      out += hold.push(std::string_view(c.text).substr(at), t0);
      out += hold.release();
      EXPECT_EQ(mavo::redact::String(out), out);
      if (!c.secret.empty()) {
        EXPECT_EQ(out.find(c.secret), std::string::npos) << out;
      }
    }
  }
}

// A tail is held at most QuietTime from when it began to be held, even while output keeps coming; an opening
// key line that never ends becomes its marker, its body lines are dropped, and ordinary lines flow again.
TEST(HoldBack, HoldIsBoundedAndLinesAfterAnUnfinishedKeyKeepFlowing) {
  using std::chrono::milliseconds;
  auto t0 = HoldBack::Clock::now();
  HoldBack hold;
  std::string out = hold.push("ok\n-----BEGIN OPENSSH PRIVATE KEY-----\n", t0);
  EXPECT_EQ(out, "ok\n");
  ASSERT_TRUE(hold.deadline());
  EXPECT_EQ(*hold.deadline(), t0 + QuietTime);
  out += hold.push("b3BlbnNzaC1rZXktdjEAAAAA\n", t0 + milliseconds(40));
  out += hold.push("QUJDREVGR0hJSktMTU5PUA==\n", t0 + milliseconds(70));
  ASSERT_TRUE(hold.deadline());
  EXPECT_EQ(*hold.deadline(), t0 + QuietTime) << "the hold must not restart with every piece";
  out += hold.release();
  EXPECT_EQ(out, "ok\n[REDACTED PRIVATE KEY]");
  out += hold.push("c2VjcmV0Ym9keWxpbmU=\n", t0 + milliseconds(90));
  out += hold.push("$ ls -l\nline 1\n", t0 + milliseconds(100));
  out += hold.push("line 2\n", t0 + milliseconds(110));
  EXPECT_EQ(out, "ok\n[REDACTED PRIVATE KEY]$ ls -l\nline 1\nline 2\n");
  EXPECT_FALSE(hold.deadline());

  // A held token is released at its deadline however quickly more output would follow.
  HoldBack token;
  EXPECT_EQ(token.push("x sk-", t0), "x ");
  EXPECT_EQ(*token.deadline(), t0 + QuietTime);
  EXPECT_EQ(token.push("ant", t0 + milliseconds(50)), "");
  EXPECT_EQ(*token.deadline(), t0 + QuietTime);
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
