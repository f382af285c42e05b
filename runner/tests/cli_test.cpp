// The real mavo-runner binary: messages, exit status, and the service start against a fake systemctl.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <pwd.h>
#include <set>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "cli/cli.hpp"
#include "cli/flags.hpp"
#include "daemon/instance_lock.hpp"
#include "mavo/common/process.hpp"
#include "testutil.hpp"

using namespace mavo;
using mavo::testing::TempDir;
using mavo::testing::slurp;
using mavo::testing::spit;

namespace {

// Runs the built binary with a 20 s timeout. Given entries go before the inherited environment,
// and the first entry of each name is kept, so the given values override. When env is empty,
// opts.env is left unset. If the launch fails, the test fails and a default RunResult is returned.
RunResult runner(std::vector<std::string> args, std::vector<std::string> env = {}, std::string in = "") {
  args.insert(args.begin(), MAVO_RUNNER_BINARY);
  RunOptions opts;
  if (!env.empty()) {
    for (char** e = environ; *e; ++e) env.emplace_back(*e);  // earlier entries win below
    std::vector<std::string> merged;
    std::set<std::string> seen;
    for (auto& kv : env)
      if (seen.insert(kv.substr(0, kv.find('='))).second) merged.push_back(kv);
    opts.env = merged;
  }
  opts.stdinData = in;
  opts.timeout = std::chrono::seconds(20);
  auto r = runCommand(args, opts);
  EXPECT_TRUE(r) << (r ? "" : r.error().text);
  return r ? *r : RunResult{};
}

}  // namespace

// Each case fixes the exit status, stdout and stderr exactly. Errors go to stderr with the
// "mavo-runner: " prefix and status 1, and version goes to stdout with 0. Command names are
// case-sensitive, so "Version" is rejected, and "help" is not a command.
TEST(Cli, MessagesStreamsAndStatus) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err;
  } cases[] = {
      {{}, 1, "", "mavo-runner: usage: mavo-runner <register|install|daemon|supervise|version>\n"},
      {{"help"}, 1, "", "mavo-runner: unknown command \"help\"\n"},
      {{"Version"}, 1, "", "mavo-runner: unknown command \"Version\"\n"},
      {{"version"}, 0, "0.1.0\n", ""},
      {{"--version"}, 0, "0.1.0\n", ""},
      {{"supervise"}, 1, "", "mavo-runner: --session-dir is required\n"},
      {{"register", "--control-url", "http://x"}, 1, "",
       "mavo-runner: --control-url and a registration token are required\n"},
  };
  for (const auto& c : cases) {
    auto r = runner(c.args);
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.exitCode, c.status) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
  // An undefined flag prints the usage summary, including "-config string" and its help text, and
  // then ends with the error line. That is why this check uses find and ends_with instead of an
  // exact match.
  auto bad = runner({"daemon", "--nope"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.err.find("-config string"), std::string::npos) << "usage summary printed: " << bad.err;
  EXPECT_NE(bad.err.find("config path"), std::string::npos);
  EXPECT_TRUE(bad.err.ends_with("mavo-runner: flag provided but not defined: -nope\n")) << bad.err;
}

// The flag targets outlive each parse, but registering a flag writes its default, so every parse
// starts from url "". Both one and two dashes work, "=value" is accepted, and a bare bool flag
// means true.
TEST(Flags, ParsingRules) {
  std::string url, token;
  bool stdinFlag = false;
  auto parse = [&](std::vector<std::string> args) {
    cli::FlagSet fs("register");
    fs.String("control-url", &url, "", "control plane HTTP(S) URL");
    fs.String("registration-token", &token, "", "short-lived registration token");
    fs.Bool("registration-token-stdin", &stdinFlag, false, "read registration token from stdin");
    std::ostringstream usage;
    auto r = fs.Parse(args, usage);
    return std::make_pair(r.has_value(), fs.remaining());
  };
  auto [ok1, rest1] = parse({"-control-url", "http://a", "--registration-token=t", "--registration-token-stdin"});
  EXPECT_TRUE(ok1);
  EXPECT_EQ(url, "http://a");
  EXPECT_EQ(token, "t");
  EXPECT_TRUE(stdinFlag);
  // Parsing stops at the first positional word, so "-control-url ignored" stays among the three
  // remaining words and url keeps its default.
  auto [ok2, rest2] = parse({"-registration-token-stdin=false", "positional", "-control-url", "ignored"});
  EXPECT_TRUE(ok2);
  EXPECT_FALSE(stdinFlag);
  EXPECT_EQ(url, "");
  EXPECT_EQ(rest2.size(), 3u);
  // These fail: a flag with no value, a bool with a non-bool value, and -help, which is not a
  // defined flag.
  EXPECT_FALSE(parse({"-control-url"}).first);
  EXPECT_FALSE(parse({"-registration-token-stdin=maybe"}).first);
  EXPECT_FALSE(parse({"-help"}).first);
}

// The token is trimmed of surrounding whitespace, and empty input gives an empty token rather than
// an error. Of 4100 bytes of input, only the first 4096 come back.
TEST(Cli, TokenFromStandardInput) {
  TempDir dir;
  const struct {
    std::string input;
    std::string want;
  } cases[] = {
      {"tok-123\n", "tok-123"},
      {"  spaced \t\n", "spaced"},
      {"", ""},
      {std::string(4096, 'a') + "bbbb", std::string(4096, 'a')},
  };
  for (const auto& c : cases) {
    spit(dir / "in", c.input);
    int fd = ::open((dir / "in").c_str(), O_RDONLY);
    auto t = cli::readTokenFrom(fd);
    ::close(fd);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, c.want);
  }
}

// A temporary home with a bin directory of stub tools and a config.json that names runner r-1.
// Install therefore reports the runner as already registered.
class ServiceStart : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home / "bin");
    std::filesystem::create_directories(home / "data/sessions");
    spit(home / "data/config.json",
         nlohmann::json{{"controlUrl", "http://127.0.0.1:9/cp"}, {"runnerId", "r-1"}, {"credential", "c"},
                        {"dataDirectory", home / "data"}}
             .dump());
  }
  // Each stub appends "$0 $*" (its own path and arguments) to home/calls and then runs body.
  // Because $0 is a full path, the later checks search for substrings such as "systemctl --user
  // ...".
  void fakeTool(const std::string& name, const std::string& body) {
    spit(home / ("bin/" + name), "#!/bin/sh\necho \"$0 $*\" >> " + home / "calls" + "\n" + body + "\n");
    ::chmod((home / ("bin/" + name)).c_str(), 0755);
  }
  // The fake bin comes first on PATH, so the stubs are found. USER names a different account to
  // show that the account comes from the user id. MAVO_TEST_HOME points the runner's home at the
  // temporary directory.
  RunResult install() {
    return runner({"install", "--control-url", "http://127.0.0.1:9/cp//", "--data-dir", home / "data"},
                  {"MAVO_TEST_HOME=" + home.str(), "PATH=" + home / "bin" + ":/usr/bin:/bin", "USER=not-this-account"});
  }
  TempDir home;
};

// On the systemd path, the unit must equal unitFileText for the canonical binary and config path.
// The file must be 0600 and its directory 0700. The calls must include linger, daemon-reload,
// enable and restart.
TEST_F(ServiceStart, SystemdPathWritesTheUnitByteForByte) {
  fakeTool("systemctl", "exit 0");
  fakeTool("loginctl", "exit 1");
  auto r = install();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "runner r-1 is already registered\nstarted mavo-runner.service\n");
  auto unit = home / ".config/systemd/user/mavo-runner.service";
  EXPECT_EQ(slurp(unit), cli::unitFileText(std::filesystem::canonical(MAVO_RUNNER_BINARY).string(),
                                           home / "data/config.json"));
  struct stat st {};
  ::stat(unit.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat((home / ".config/systemd/user").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto calls = slurp(home / "calls");
  // Lingering is enabled for the account of our user id, whatever $USER says.
  EXPECT_NE(calls.find(std::string("loginctl enable-linger ") + ::getpwuid(::getuid())->pw_name + "\n"),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("systemctl --user daemon-reload\n"), std::string::npos);
  EXPECT_NE(calls.find("systemctl --user enable mavo-runner.service\n"), std::string::npos);
  EXPECT_NE(calls.find("systemctl --user restart mavo-runner.service\n"), std::string::npos);
}

// daemon-reload fails, so the unit stays, enable is never called, and the runner falls back to a
// background daemon whose pid is in daemon-pid.json. A daemon.log of 5,242,880 bytes (5 MiB) is
// moved to daemon.log.old, and a new 0600 log is opened.
TEST_F(ServiceStart, FailedDaemonReloadKeepsUnitAndStartsInBackground) {
  fakeTool("systemctl", "[ \"$2\" = daemon-reload ] && exit 1; exit 0");
  fakeTool("loginctl", "exit 0");
  spit(home / "data/daemon.log", std::string(5'242'880, 'o'));
  auto r = install();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(home / ".config/systemd/user/mavo-runner.service"));
  EXPECT_EQ(slurp(home / "calls").find("--user enable"), std::string::npos) << "later steps skipped after a failure";
  auto pidFile = nlohmann::json::parse(slurp(home / "data/daemon-pid.json"));
  int pid = pidFile["pid"];
  EXPECT_GT(pid, 1);
  EXPECT_EQ(r.out, "runner r-1 is already registered\nstarted background runner process " + std::to_string(pid) + "\n");
  EXPECT_EQ(std::filesystem::file_size(home / "data/daemon.log.old"), 5'242'880u) << "rotated before opening";
  struct stat st {};
  ::stat((home / "data/daemon.log").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The daemon child is ours to end, by the pid it recorded.
  for (int i = 0; i < 50 && ::kill(pid, 0) == 0; ++i) {
    if (i == 20) ::kill(pid, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// One daemon per data directory: a second one refuses to start, and installing again replaces the one that
// runs in the background instead of adding another.
TEST_F(ServiceStart, InstallAgainReplacesTheBackgroundDaemonAndASecondDaemonRefuses) {
  // systemctl always fails here, so every install takes the background-daemon path.
  fakeTool("systemctl", "exit 1");
  fakeTool("loginctl", "exit 0");
  auto pidOf = [&] { return nlohmann::json::parse(slurp(home / "data/daemon-pid.json"))["pid"].get<int>(); };
  // The state letter sits two characters after the last ')', since the command name may itself
  // contain parentheses. A zombie ('Z') counts as not running because an unreaped process still
  // has a stat file.
  auto running = [&](int pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  };
  // Tries up to 100 times at 50 ms, about 5 s, and returns the predicate's final value.
  auto waitFor = [](auto pred) {
    for (int i = 0; i < 100 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return pred();
  };
  ASSERT_EQ(install().exitCode, 0);
  int first = pidOf();
  // Waiting until the first daemon is running ensures the second start really meets a live one.
  ASSERT_TRUE(waitFor([&] { return daemon::daemonRunning(home / "data"); }));

  // A second daemon for the same config exits with status 1 and names the data directory.
  auto second = runner({"daemon", "--config", home / "data/config.json"}, {"MAVO_TEST_HOME=" + home.str()});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_NE(second.err.find("another mavo-runner daemon is running for " + home / "data"), std::string::npos)
      << second.err;

  auto again = install();
  EXPECT_EQ(again.exitCode, 0) << again.err;
  int replacement = pidOf();
  EXPECT_NE(replacement, first);
  EXPECT_TRUE(waitFor([&] { return !running(first); })) << "the first daemon still runs";
  EXPECT_TRUE(running(replacement));
  ::kill(replacement, SIGTERM);
  EXPECT_TRUE(waitFor([&] { return !running(replacement); }));
}

// An account the user database does not know and no HOME (the self-contained runner in a bare root): no
// home directory can be named, so the data directory must be given; nothing lands in the current directory.
TEST(Cli, NoHomeDirectoryIsRefusedClearly) {
  // Only root can switch to a user id with no account entry. stranger becomes the first id from
  // 54321 upward that getpwuid does not know.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run as an account without an entry";
  uid_t stranger = 54321;
  while (::getpwuid(stranger)) ++stranger;
  TempDir work;
  ::chmod(work.str().c_str(), 0777);
  const struct {
    std::vector<std::string> args;
    const char* flag;
  } cases[] = {
      {{"daemon"}, "--config"},
      {{"register", "--control-url", "http://127.0.0.1:1", "--registration-token", "t"}, "--data-dir"},
      {{"install", "--control-url", "http://127.0.0.1:1", "--registration-token", "t"}, "--data-dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    int errPipe[2];
    // O_CLOEXEC closes both ends at exec, but the dup2 copy on fd 2 does not carry the flag, so
    // only stderr survives into the runner.
    ASSERT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
    std::vector<std::string> argv = {MAVO_RUNNER_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // The environment holds only PATH, so the runner has no HOME to fall back on.
    char path[] = "PATH=/usr/bin:/bin";
    char* envp[] = {path, nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(errPipe[1], 2);
      // setgid must come before setuid, because after dropping the user id the process can no
      // longer change its group. Exit codes 99 and 98 tell setup and exec failures apart from the
      // expected 1.
      if (::chdir(work.str().c_str()) != 0 || ::setgid(stranger) != 0 || ::setuid(stranger) != 0) ::_exit(99);
      ::execve(cargv[0], cargv.data(), envp);
      ::_exit(98);
    }
    ::close(errPipe[1]);
    std::string err;
    char buf[4096];
    // EOF arrives only after every write end is closed, which is why the parent closed its own
    // copy first.
    for (ssize_t n; (n = ::read(errPipe[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
    ::close(errPipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(err, "mavo-runner: cannot find the home directory (no account entry and no HOME): pass " +
                       std::string(c.flag) + "\n");
    // The refusal must not leave a .persistent-agent directory in the current directory.
    EXPECT_FALSE(std::filesystem::exists(work / ".persistent-agent"));
  }
}
