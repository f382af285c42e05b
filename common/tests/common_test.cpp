// Tests of the shared helpers whose exact output other components rely on.
#include <gtest/gtest.h>

#include <filesystem>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mavo/common/crypto.hpp"
#include "mavo/common/fs.hpp"
#include "mavo/common/ids.hpp"
#include "mavo/common/json_field.hpp"
#include "mavo/common/process.hpp"
#include "mavo/common/timefmt.hpp"

using namespace mavo;
using namespace std::chrono;

// Each case formats a fixed instant with a given fraction and then parses the text back, so
// formatting and parsing must agree to the nanosecond.
TEST(Timestamp, TrimsFractionAndEndsInZ) {
  const struct {
    long long nanos;
    const char* want;
  } cases[] = {
      {0, "2025-03-04T05:06:07Z"},
      {250'000'000, "2025-03-04T05:06:07.25Z"},
      {1, "2025-03-04T05:06:07.000000001Z"},
      {123'456'789, "2025-03-04T05:06:07.123456789Z"},
  };
  auto base = sys_days{year{2025} / 3 / 4} + hours{5} + minutes{6} + seconds{7};
  for (const auto& c : cases) {
    SystemTime t{duration_cast<nanoseconds>(base.time_since_epoch()) + nanoseconds{c.nanos}};
    EXPECT_EQ(formatTimestamp(t), c.want) << c.nanos;
    auto back = parseTimestamp(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(*back, t) << c.want;
  }
  // Month 13 fails the range check after the digits parse.
  EXPECT_FALSE(parseTimestamp("2025-13-04T05:06:07Z"));
  EXPECT_FALSE(parseTimestamp("yesterday"));
  // Beyond what nanoseconds since 1970 can hold, and signed fields: refused rather than wrapped or read as
  // negative numbers.
  for (const char* bad : {"5026-12-16T18:00:01.000Z", "1600-01-01T00:00:00Z", "2262-04-12T00:00:00Z",
                          "-999-01-01T00:00:00Z", "2025-01-01T-1:00:00Z", "2025-01-01T00:-1:00Z",
                          "2025-01-01T00:00:00+-1:00", "2025-+1-01T00:00:00Z"})
    EXPECT_FALSE(parseTimestamp(bad)) << bad;
  // The last instants inside the nanosecond range are still accepted at both ends.
  EXPECT_TRUE(parseTimestamp("2262-04-10T00:00:00Z"));
  EXPECT_TRUE(parseTimestamp("1678-01-01T00:00:00Z"));
}

// newId gives 32 lowercase hex characters. u[14] is the first character of the third group, the
// version digit that newUuid sets to 4.
TEST(Ids, ShapeAndUniqueness) {
  auto a = newId(), b = newId();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto u = newUuid();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[14], '4');
}

// The round trips cover every input length modulo 3 and bytes outside ASCII, including a zero
// byte.
TEST(Base64, RoundTripAndRejects) {
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    auto enc = base64Encode(s);
    auto dec = base64Decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, s);
  }
  EXPECT_EQ(base64Encode("hello"), "aGVsbG8=");
  // The rejected inputs include an unpadded length, padding before the end, and characters outside
  // the alphabet.
  for (const char* bad : {"abc", "a=bc", "!!!!", "ab=c"}) EXPECT_FALSE(base64Decode(bad)) << bad;
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
}

// Writes once under umask 0 and once under 0077, which would strip the group and other bits of
// 0644, and checks that both files keep exactly the requested modes. The entry count shows that
// both temporary files were renamed away.
TEST(Fs, AtomicWriteKeepsExactModeWhateverTheUmask) {
  auto dir = std::filesystem::temp_directory_path() / ("mavo-common-" + newId());
  ASSERT_TRUE(makeDirs(dir.string() + "/a/b", 0700));
  auto path = dir.string() + "/a/b/f.json";
  mode_t old = umask(0);
  ASSERT_TRUE(writeFileAtomic(path, "{}\n", 0600));
  umask(0077);
  ASSERT_TRUE(writeFileAtomic(path + "2", "x", 0644));
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((path + "2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(*readFile(path), "{}\n");
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir / "a/b")) (void)e, ++entries;
  EXPECT_EQ(entries, 2) << "no temporary file left behind";
  std::filesystem::remove_all(dir);
}

TEST(Process, CapturesStatusOutputAndFailures) {
  // Separate pipes keep stdout and stderr apart.
  auto r = runCommand({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");

  // The message comes from resolve, before any fork.
  auto missing = runCommand({"mavo-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "exec: \"mavo-no-such-program\": executable file not found in $PATH");

  RunOptions in;
  // stdinData goes through the non-blocking stdin pipe, and cat echoes it back.
  in.stdinData = "piped";
  EXPECT_EQ(runCommand({"cat"}, in)->out, "piped");

  RunOptions slow;
  slow.timeout = milliseconds(200);
  auto t0 = steady_clock::now();
  // The background sleep is a grandchild that also holds the output pipes open, so reading could
  // not end until it died. Finishing well under five seconds shows the kill reached the whole
  // process group.
  auto killed = runCommand({"sh", "-c", "sleep 5 & sleep 5"}, slow);
  ASSERT_TRUE(killed);
  EXPECT_TRUE(killed->timedOut);
  EXPECT_EQ(killed->exitCode, -1);
  EXPECT_LT(steady_clock::now() - t0, seconds(4)) << "the whole group, grandchild included, is killed";

  RunOptions capped;
  capped.outputCap = 10;
  // Sends 1000 bytes against a cap of 10: only 10 are kept and truncated is set.
  auto big = runCommand({"sh", "-c", "head -c 1000 /dev/zero"}, capped);
  EXPECT_EQ(big->out.size(), 10u);
  EXPECT_TRUE(big->truncated);
}

TEST(JsonField, ReadersAnswerValueOrError) {
  // The object holds a value of each JSON kind, plus an integer beyond the int64 range.
  auto doc = jsonf::parseObject(R"({"s":"x","n":null,"i":5,"f":2.5,"neg":-3,"b":true,"o":{},"a":[],"big":18446744073709551615})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(*jsonf::string(*doc, "s"), "x");
  EXPECT_FALSE(jsonf::string(*doc, "n"));  // null counts as missing for a required field
  EXPECT_FALSE(jsonf::string(*doc, "i"));  // a number is not a string
  EXPECT_FALSE(jsonf::optString(*doc, "i"));
  // optString on an absent field succeeds with an empty optional, while on a number it fails.
  EXPECT_FALSE(jsonf::optString(*doc, "absent")->has_value());
  EXPECT_EQ(*jsonf::integer(*doc, "i"), 5);
  EXPECT_EQ(*jsonf::integer(*doc, "neg"), -3);
  EXPECT_FALSE(jsonf::integer(*doc, "f"));    // fractions are refused, not truncated
  EXPECT_FALSE(jsonf::integer(*doc, "big"));  // beyond int64
  EXPECT_FALSE(jsonf::integer(*doc, "s"));
  EXPECT_TRUE(*jsonf::boolean(*doc, "b"));
  EXPECT_FALSE(jsonf::boolean(*doc, "i"));
  EXPECT_TRUE(jsonf::object(*doc, "o"));
  EXPECT_FALSE(jsonf::object(*doc, "a"));
  EXPECT_TRUE(jsonf::array(*doc, "a"));
  EXPECT_EQ(jsonf::string(*doc, "i").error().text, "field \"i\" must be a string");
  // Reading from something that is not an object finds nothing rather than throwing.
  nlohmann::json notObject = 3;
  EXPECT_FALSE(jsonf::string(notObject, "s"));
}

TEST(JsonField, ParseIsBoundedAndNeverThrows) {
  // 10000 nested arrays must be refused with an error mentioning "deeper", while 63 levels still
  // parse. Both outcomes arrive as values, not exceptions.
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  auto r = jsonf::parse(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("deeper"), std::string::npos);
  EXPECT_TRUE(jsonf::parse(std::string(63, '[') + std::string(63, ']')));
  EXPECT_FALSE(jsonf::parse("{\"a\":"));
  // parse refuses an invalid byte inside a string, while dump writes a replacement sequence for it
  // instead of throwing.
  EXPECT_FALSE(jsonf::parse("\"\xff\""));
  EXPECT_FALSE(jsonf::parseObject("[1]"));
  nlohmann::json bad = std::string("a\xff");
  EXPECT_EQ(jsonf::dump(bad), "\"a\xef\xbf\xbd\"");
}

// The time limit holds for a program that closes its output and keeps running.
TEST(Process, TimeLimitHoldsAfterThePipesClose) {
  RunOptions opts;
  opts.timeout = milliseconds(300);
  auto start = steady_clock::now();
  // The shell sends its output to /dev/null, so both pipes close at once and the read loop ends.
  // Only the timed waitpid loop can stop the 30-second sleep, and SIGKILL as the reported signal
  // shows that it did.
  auto r = runCommand({"sh", "-c", "exec >/dev/null 2>&1; sleep 30"}, opts);
  auto took = steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_LT(took, seconds(5));
}

// The fallback for kernels without close_range marks every stray descriptor, so a child never inherits one.
TEST(Process, OneByOneFallbackKeepsStrayDescriptorsFromTheProgram) {
  int stray = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC: as a library might leave one
  ASSERT_GE(stray, 3);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    // The child runs the fallback directly and then lists its own descriptors from inside the
    // program; the stray number must not appear.
    markCloseOnExecOneByOne(3);
    ::execl("/bin/sh", "sh", "-c", "ls /proc/self/fd", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string listing;
  char buf[4096];
  // Reads until the child's copy of the write end closes at its exit.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) listing.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(stray);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The newlines around the number keep, for example, 3 from matching 13.
  EXPECT_EQ(("\n" + listing).find("\n" + std::to_string(stray) + "\n"), std::string::npos) << listing;
}
