// Host inspection with the machine's real tools: bounded runs, a real git working tree, process probes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "daemon/inspect.hpp"
#include "mavo/common/fs.hpp"
#include "mavo/common/process.hpp"
#include "testutil.hpp"

using namespace mavo;
using mavo::testing::spit;
using mavo::testing::TempDir;
using nlohmann::json;

namespace {

// Git must not see the developer's configuration; each test runs in its own process under ctest.
class Inspect : public ::testing::Test {
 protected:
  // git children of inspect inherit this environment, so HOME points at an empty temporary
  // directory and neither system nor global git configuration is read.
  void SetUp() override {
    setenv("HOME", home.str().c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  }
  void git(const std::string& dir, std::vector<std::string> args) {
    // Author identity goes on the command line so commits work without any configuration; stderr
    // is merged so a failure shows git's own message.
    args.insert(args.begin(), {"git", "-c", "user.name=Tester", "-c", "user.email=tester@example.com"});
    RunOptions opts;
    opts.cwd = dir;
    opts.mergeStderr = true;
    auto r = runCommand(args, opts);
    ASSERT_TRUE(r && r->exitCode == 0) << (r ? r->out : r.error().text);
  }
  // Creates sessions/<id>; status.json is written only for a non-null status and spec.json only
  // for a non-empty cwd, so tests can leave either out.
  std::string session(const std::string& id, const json& status, const std::string& cwd) {
    std::string dir = joinPath(joinPath(data.str(), "sessions"), id);
    std::filesystem::create_directories(dir);
    if (!status.is_null()) spit(joinPath(dir, "status.json"), status.dump());
    if (!cwd.empty()) spit(joinPath(dir, "spec.json"), json{{"sessionId", id}, {"cwd", cwd}}.dump());
    return dir;
  }
  TempDir home;
  TempDir data;
};

// runBounded returns output (stdout and stderr together), truncated, and error only on failure:
// output is cut at 2 MiB, a run past the time limit keeps what it printed and reports "signal:
// killed", invalid UTF-8 becomes U+FFFD, arguments bypass any shell, and the directory is entered
// first.
TEST_F(Inspect, RunBoundedLimitsTimeAndOutput) {
  TempDir dir;
  const struct {
    const char* name;
    std::string dir;
    std::string program;
    std::vector<std::string> args;
    std::string wantOutput;
    bool wantTruncated;
    std::optional<std::string> wantError;
  } cases[] = {
      {"3 MiB kept to 2 MiB", "", "sh", {"-c", "head -c 3145728 /dev/zero | tr '\\0' a"},
       std::string(2 * 1024 * 1024, 'a'), true, std::nullopt},
      {"past the time limit", "", "sh", {"-c", "echo started; exec sleep 30"}, "started\n", false, "signal: killed"},
      {"missing program", "", "mavo-no-such-tool", {}, "", false,
       "exec: \"mavo-no-such-tool\": executable file not found in $PATH"},
      {"both streams and the exit status", "", "sh", {"-c", "echo out; echo err >&2; exit 3"}, "out\nerr\n", false,
       "exit status 3"},
      {"invalid UTF-8 replaced", "", "printf", {"a\\377b"}, "a\xEF\xBF\xBD" "b", false, std::nullopt},
      {"arguments reach the program as they are", "", "printf", {"%s|", "$HOME", "a b", ";"}, "$HOME|a b|;|", false,
       std::nullopt},
      {"directory gone", dir / "gone", "pwd", {}, "", false, "chdir " + (dir / "gone") + ": no such file or directory"},
      {"in the given directory", dir.str(), "pwd", {}, std::filesystem::canonical(dir.str()).string() + "\n", false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    json r = daemon::runBounded(c.dir, c.program, c.args);
    // Sizes are compared first so a mismatch in the 2 MiB case reports briefly; the full
    // comparison prints only the first 200 characters.
    EXPECT_EQ(r["output"].get<std::string>().size(), c.wantOutput.size()) << c.name;
    EXPECT_TRUE(r["output"] == c.wantOutput) << c.name << ": " << r["output"].get<std::string>().substr(0, 200);
    EXPECT_EQ(r["truncated"], c.wantTruncated) << c.name;
    EXPECT_EQ(r.value("error", "<none>"), c.wantError.value_or("<none>")) << c.name;
    // nlohmann's dump throws on invalid UTF-8, so this shows the output is valid UTF-8.
    EXPECT_NO_THROW((void)r.dump()) << c.name;
  }
}

// One commit, then an unstaged change and a staged new file: status shows both, diff only the
// unstaged change, diffStaged only the new file, and commits reads hash, author and subject
// separated by tabs; the process tree begins with the session pid and names this test binary.
TEST_F(Inspect, RecordsARealGitWorkingTreeAndTheSessionProcess) {
  TempDir repo;
  git(repo.str(), {"init", "-q", "-b", "main"});
  spit(repo / "notes.txt", "first\n");
  git(repo.str(), {"add", "notes.txt"});
  git(repo.str(), {"commit", "-q", "-m", "first commit"});
  spit(repo / "notes.txt", "first\nsecond\n");
  spit(repo / "staged.txt", "staged\n");
  git(repo.str(), {"add", "staged.txt"});

  json status = {{"sessionId", "session_git"}, {"state", "running"}, {"pid", getpid()}};
  session("session_git", status, repo.str());
  json record = daemon::inspect(data.str(), "session_git");

  EXPECT_EQ(record["status"], status);
  const json& g = record["git"];
  EXPECT_EQ(g["status"]["output"], "## main\n M notes.txt\nA  staged.txt\n");
  EXPECT_NE(g["diff"]["output"].get<std::string>().find("+second"), std::string::npos) << g["diff"];
  EXPECT_EQ(g["diff"]["output"].get<std::string>().find("staged.txt"), std::string::npos) << g["diff"];
  EXPECT_NE(g["diffStaged"]["output"].get<std::string>().find("+staged"), std::string::npos) << g["diffStaged"];
  std::string commits = g["commits"]["output"];
  // A tab at index 7 means a seven-character short hash.
  ASSERT_EQ(commits.find('\t'), 7u) << commits;  // short hash
  EXPECT_EQ(commits.substr(7), "\tTester\tfirst commit");
  for (const char* key : {"status", "diff", "diffStaged", "commits"}) {
    EXPECT_EQ(g[key]["truncated"], false) << key;
    EXPECT_FALSE(g[key].contains("error")) << key << ": " << g[key];
  }

  ASSERT_TRUE(record.contains("process"));
  std::string tree = record["process"]["tree"]["output"];
  EXPECT_EQ(std::stoi(tree), getpid()) << tree;
  EXPECT_NE(tree.find("daemon_tools_tests"), std::string::npos) << tree;
  EXPECT_TRUE(record["process"].contains("openPorts"));

  // Only without nvidia-smi is the exact gpu error known.
  if (lookPath("nvidia-smi").empty()) {
    EXPECT_EQ(record["gpu"]["output"], "");
    EXPECT_EQ(record["gpu"]["error"], "exec: \"nvidia-smi\": executable file not found in $PATH");
  }

  git(repo.str(), {"add", "-A"});
  git(repo.str(), {"commit", "-q", "-m", "second commit"});
  // Once everything is committed, the diff is empty and carries no error key.
  json clean = daemon::inspect(data.str(), "session_git")["git"]["diff"];
  EXPECT_EQ(clean, (json{{"output", ""}, {"truncated", false}})) << "a clean tree";
}

// Process probes run only for a numeric pid above zero, a fractional one included; git commits and
// gpu are recorded in every case.
TEST_F(Inspect, ProcessProbesOnlyForAPositiveNumericPid) {
  const struct {
    const char* name;
    json status;  // null: no status.json
    bool wantProcess;
  } cases[] = {
      {"no status", nullptr, false},
      {"no pid", {{"state", "starting"}}, false},
      {"pid zero", {{"state", "running"}, {"pid", 0}}, false},
      {"negative pid", {{"state", "running"}, {"pid", -7}}, false},
      {"pid as text", {{"state", "running"}, {"pid", "4242"}}, false},
      {"pid with a fraction", {{"state", "running"}, {"pid", getpid() + 0.7}}, true},
  };
  for (const auto& c : cases) {
    // The case's index in the array, so ids run session_0 to session_5.
    std::string id = "session_" + std::to_string(&c - cases);
    session(id, c.status, "");
    json record = daemon::inspect(data.str(), id);
    EXPECT_EQ(record["status"], c.status) << c.name;
    EXPECT_EQ(record.contains("process"), c.wantProcess) << c.name;
    if (c.wantProcess) {
      EXPECT_EQ(std::stoi(record["process"]["tree"]["output"].get<std::string>()), getpid()) << c.name;
    }
    EXPECT_TRUE(record["git"].contains("commits")) << c.name;
    EXPECT_TRUE(record.contains("gpu")) << c.name;
  }
}

// A missing, empty or path-like id must give a null status and no process, while git still has its
// four entries; status.json files with a running pid sit in data/outside and in sessions/ itself,
// so any escape would show up as a status.
TEST_F(Inspect, MissingOrEscapingSessionsInspectNothingOfTheirs) {
  // A directory beside sessions/ that an id with a path in it would otherwise reach.
  std::string outside = joinPath(data.str(), "outside");
  std::filesystem::create_directories(outside);
  spit(joinPath(outside, "status.json"), R"({"state":"running","pid":1})");
  std::filesystem::create_directories(data / "sessions");
  spit(joinPath(data / "sessions", "status.json"), R"({"state":"running","pid":1})");
  for (const char* id : {"session_missing", "../outside", "..", "", "x/../../outside"}) {
    json record = daemon::inspect(data.str(), id);
    EXPECT_TRUE(record["status"].is_null()) << id;
    EXPECT_FALSE(record.contains("process")) << id;
    EXPECT_EQ(record["git"].size(), 4u) << id;
  }
}

// The envelope is a command.result with the runner and session ids, sequence 0, and a payload
// pairing the request id with the record.
TEST_F(Inspect, CommandResultCarriesTheRequestId) {
  json record = {{"status", nullptr}};
  auto e = daemon::commandResultEnvelope("runner1", "session_a", "req-7", record);
  EXPECT_EQ(e.type, "command.result");
  EXPECT_EQ(e.runnerId, "runner1");
  EXPECT_EQ(e.sessionId, "session_a");
  EXPECT_EQ(e.sequence, 0u);
  EXPECT_EQ(e.payload, (json{{"requestId", "req-7"}, {"result", record}}));
}

}  // namespace
