// The event log, atomic files and path rules of the runner's store.
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "store/store.hpp"
#include "testutil.hpp"

using namespace mavo;
using mavo::testing::TempDir;
using mavo::testing::slurp;
using mavo::testing::spit;
using model::AgentEvent;

namespace {

AgentEvent event(const std::string& type = "agent.started") {
  AgentEvent e;
  e.timestamp = model::Timestamp();
  e.type = type;
  e.source = "adapter";
  e.summary = "s";
  e.data = nlohmann::json{{"b", 1}, {"a", 2}};
  return e;
}

std::string line(std::uint64_t seq) {
  AgentEvent e = event();
  e.sequence = seq;
  e.timestamp = "2025-03-04T05:06:07.25Z";
  e.sessionId = "session_x";
  e.id = "id";
  return model::encodeEvent(e) + "\n";
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

}  // namespace

TEST(EventLog, AppendNumbersFromTheFileAndStampsTheWriterSession) {
  TempDir dir;
  auto path = dir / "events.jsonl";
  mode_t old = umask(0);
  auto w = store::NewEventWriter(path, "session_a");
  ASSERT_TRUE(w);
  auto first = (*w)->Append(event());
  umask(old);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sequence, 1u);
  EXPECT_EQ(first->id.size(), 32u);
  EXPECT_EQ(modeOf(path), 0600u);

  // Highest number wins even when a later line holds a lower one.
  spit(path, line(7) + line(3));
  auto w2 = store::NewEventWriter(path, "session_a");
  AgentEvent other = event();
  other.sessionId = "session_other";
  auto stored = (*w2)->Append(other);
  EXPECT_EQ(stored->sequence, 8u);
  EXPECT_EQ(stored->sessionId, "session_a");
  EXPECT_NE(slurp(path).find(R"("data":{"a":2,"b":1})"), std::string::npos) << "data keys sorted";
  EXPECT_EQ(slurp(path).rfind(R"({"id":")", 0), 0u) << "key order starts with id";
}

TEST(EventLog, LastSequenceLineLimit) {
  TempDir dir;
  auto path = dir / "events.jsonl";
  EXPECT_EQ(*store::LastSequence(path), 0u);
  spit(path, line(2) + std::string(store::MaxEventLine + 10, 'x') + "\n" + line(9));
  std::uint64_t seen = 0;
  auto r = store::LastSequence(path, &seen);
  EXPECT_FALSE(r);
  EXPECT_EQ(seen, 2u);
  EXPECT_FALSE(store::NewEventWriter(path, "s"));
}

TEST(EventLog, ReadEventsFromOffsets) {
  TempDir dir;
  auto path = dir / "events.jsonl";
  std::string five = line(1) + line(2) + line(3) + line(4) + line(5);
  spit(path, five);
  const auto l = static_cast<std::int64_t>(line(1).size());
  const struct {
    const char* name;
    std::int64_t offset;
    std::uint64_t after;
    int limit;
    std::size_t wantCount;
    std::int64_t wantOffset;
  } cases[] = {
      {"limit 2 of five", 0, 0, 2, 2, 2 * l},
      {"no limit", 0, 0, 0, 5, 5 * l},
      {"after the last sequence", 0, 5, 100, 0, 5 * l},
      {"resume mid-file", 3 * l, 0, 100, 2, 5 * l},
      {"skip acknowledged", 0, 3, 100, 2, 5 * l},
  };
  for (const auto& c : cases) {
    auto r = store::ReadEventsFrom(path, c.offset, c.after, c.limit);
    EXPECT_FALSE(r.error) << c.name;
    EXPECT_EQ(r.events.size(), c.wantCount) << c.name;
    EXPECT_EQ(r.offset, c.wantOffset) << c.name;
  }
  auto missing = store::ReadEventsFrom(dir / "none.jsonl", 42, 0, 10);
  EXPECT_FALSE(missing.error);
  EXPECT_EQ(missing.offset, 42);
}

TEST(EventLog, TornLastLineIsReadWholeOnceComplete) {
  TempDir dir;
  auto path = dir / "events.jsonl";
  std::string l2 = line(2);
  spit(path, line(1) + l2.substr(0, 20));
  auto r = store::ReadEventsFrom(path, 0, 0, 100);
  ASSERT_EQ(r.events.size(), 1u);
  const auto atTorn = r.offset;
  EXPECT_EQ(atTorn, static_cast<std::int64_t>(line(1).size()));
  spit(path, line(1) + l2);
  auto again = store::ReadEventsFrom(path, atTorn, 1, 100);
  ASSERT_EQ(again.events.size(), 1u);
  EXPECT_EQ(again.events[0].sequence, 2u);
  // A line that never decodes is stepped over.
  spit(path, line(1) + "garbage\n" + line(3));
  auto skipped = store::ReadEventsFrom(path, 0, 0, 100);
  EXPECT_EQ(skipped.events.size(), 2u);
}

namespace {
int shortWrites = 0;
ssize_t tornWrite(int fd, const void* buf, size_t len) {
  if (shortWrites > 0) {
    --shortWrites;
    return ::write(fd, buf, len / 2);  // the disk filled halfway through the line
  }
  return ::write(fd, buf, len);
}
// The disk filled exactly at the line feed: what reached the file is a whole event without its line end.
ssize_t allButLineFeed(int fd, const void* buf, size_t len) {
  if (shortWrites > 0) {
    --shortWrites;
    return ::write(fd, buf, len - 1);
  }
  return ::write(fd, buf, len);
}
ssize_t fullDisk(int, const void*, size_t) {
  errno = ENOSPC;
  return -1;
}
}  // namespace

TEST(EventLog, FailedAppendsKeepNumbersGapFreeAndNeverGlueLines) {
  TempDir dir;
  auto path = dir / "events.jsonl";
  auto w = store::NewEventWriter(path, "session_a");
  ASSERT_TRUE((*w)->Append(event()));

  store::testing::setWriteHook(fullDisk);
  auto nospace = (*w)->Append(event());
  store::testing::setWriteHook(nullptr);
  ASSERT_FALSE(nospace);
  EXPECT_NE(nospace.error().text.find("no space left on device"), std::string::npos) << nospace.error().text;

  shortWrites = 1;
  store::testing::setWriteHook(tornWrite);
  EXPECT_FALSE((*w)->Append(event()));
  auto after = (*w)->Append(event("agent.completed"));
  store::testing::setWriteHook(nullptr);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->sequence, 2u);

  auto all = store::ReadEventsFrom(path, 0, 0, 0);
  ASSERT_EQ(all.events.size(), 2u) << slurp(path);
  EXPECT_EQ(all.events[1].type, "agent.completed");
  EXPECT_EQ(all.events[1].sequence, 2u);
  EXPECT_EQ(*store::LastSequence(path), 2u);
}

TEST(EventLog, AnAppendCutShortAtItsLineFeedIsNotReadAsAnEventBesideTheNext) {
  TempDir dir;
  auto path = dir / "events.jsonl";
  auto w = store::NewEventWriter(path, "session_a");
  ASSERT_TRUE((*w)->Append(event()));
  shortWrites = 1;
  store::testing::setWriteHook(allButLineFeed);
  auto cut = (*w)->Append(event("agent.status_changed"));
  auto next = (*w)->Append(event("agent.completed"));
  store::testing::setWriteHook(nullptr);
  ASSERT_FALSE(cut);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->sequence, 2u);
  // The daemon sends only numbers above the last it sent, so a second event under 2 would never arrive.
  auto all = store::ReadEventsFrom(path, 0, 0, 0);
  ASSERT_EQ(all.events.size(), 2u) << slurp(path);
  EXPECT_EQ(all.events[0].sequence, 1u);
  EXPECT_EQ(all.events[1].sequence, 2u);
  EXPECT_EQ(all.events[1].type, "agent.completed");
}

namespace {
int failingSync(int) {
  errno = EIO;
  return -1;
}
}  // namespace

TEST(EventLog, NumberOfALineWhoseFlushFailedIsNeverReused) {
  TempDir dir;
  auto path = dir / "events.jsonl";
  auto w = store::NewEventWriter(path, "session_a");
  ASSERT_TRUE((*w)->Append(event()));
  store::testing::setSyncHook(failingSync);
  auto unsynced = (*w)->Append(event());
  store::testing::setSyncHook(nullptr);
  ASSERT_FALSE(unsynced);
  // The line is in the file all the same, so a reader will forward it as sequence 2.
  ASSERT_EQ(*store::LastSequence(path), 2u);
  auto stopped = (*w)->Append(event("agent.status_changed"));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->sequence, 3u);
  auto all = store::ReadEventsFrom(path, 0, 0, 0).events;
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].type, "agent.status_changed");
}

TEST(Sequence, NegativeOrFractionalIsRefusedNotConverted) {
  const struct {
    const char* value;
    bool ok;
    std::uint64_t want;
  } cases[] = {
      {"7", true, 7}, {"0", true, 0}, {"null", true, 0}, {"-1", false, 0}, {"1.5", false, 0},
      {"\"3\"", false, 0}, {"18446744073709551615", false, 0}, {"-0.5", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto env = model::decodeEnvelope(std::string(R"({"protocolVersion":"1.0","type":"x","sequence":)") + c.value + "}");
    auto ev = model::decodeEvent(std::string(R"({"id":"a","type":"x","sequence":)") + c.value + "}");
    EXPECT_EQ(env.has_value(), c.ok);
    EXPECT_EQ(ev.has_value(), c.ok);
    if (c.ok && env && ev) {
      EXPECT_EQ(env->sequence, c.want);
      EXPECT_EQ(ev->sequence, c.want);
    }
  }
}

TEST(SessionId, OnlyNamesThatStayInsideSessions) {
  const struct {
    std::string id;
    bool ok;
  } cases[] = {
      {"session_ab12cd34", true},
      {"session_", true},
      {"session_x/../../../escaped", false},
      {"session_..", false},
      {"session_a/b", false},
      {"session_a\\b", false},
      {std::string("session_a\0b", 11), false},
      {"session_a\nb", false},
      {"abc", false},
      {"", false},
      {"../session_a", false},
      {"session_" + std::string(120, 'a'), true},
      {"session_" + std::string(121, 'a'), false},
      // tmux stores "." and ":" in a session name as "_": a target made from the id would miss the session.
      {"session_ab.cd", false},
      {"session_ab:cd", false},
      {"session_a b", false},
      {"session_a=b", false},
      {"session_\xc3\xa9", false},
      {"session_Az-09_x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto id = model::SessionId::parse(c.id);
    EXPECT_EQ(id.has_value(), c.ok);
    if (id) EXPECT_EQ(store::SessionDirectory("/d", *id), "/d/sessions/" + c.id);
    else EXPECT_EQ(id.error().text, "invalid session ID");
  }
}

TEST(Envelope, KeySetsFollowOmissionRules) {
  auto bare = model::NewEnvelope("r1", "runner.heartbeat");
  auto j = nlohmann::ordered_json::parse(model::encodeEnvelope(bare));
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"protocolVersion", "id", "type", "timestamp", "runnerId"}));
  EXPECT_EQ(j["protocolVersion"], "1.0");

  auto full = model::NewEnvelope("r1", "event", "session_a", nlohmann::json{{"z", 1}, {"a", 2}});
  full.sequence = 4;
  auto text = model::encodeEnvelope(full);
  EXPECT_NE(text.find(R"("runnerId":"r1","sessionId":"session_a","sequence":4,"payload":{"a":2,"z":1}})"),
            std::string::npos)
      << text;
  auto back = model::decodeEnvelope(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sequence, 4u);
  EXPECT_EQ((*back->payload)["z"], 1);
  EXPECT_FALSE(model::decodeEnvelope("[1]"));
}

TEST(Envelope, PayloadTextAndEventDataKeepTheirEncoding) {
  // Text made away from the event loop goes in as it stands, in the payload's place.
  auto pre = model::NewEnvelope("r1", "terminal.data", "session_a");
  pre.payloadJson = R"({"data":"aGk=","offset":7})";
  auto text = model::encodeEnvelope(pre);
  EXPECT_NE(text.find(R"("sessionId":"session_a","payload":{"data":"aGk=","offset":7}})"), std::string::npos) << text;
  auto back = model::decodeEnvelope(text);
  ASSERT_TRUE(back && back->payload);
  EXPECT_EQ((*back->payload)["offset"], 7);

  // Event data of every JSON kind keeps sorted keys and its values, nested, as a document round trip would.
  model::AgentEvent ev;
  ev.id = "e1";
  ev.sessionId = "session_a";
  ev.sequence = 2;
  ev.type = "tool.finished";
  ev.data = nlohmann::json::parse(
      R"({"z":[1,-2,3.5,true,null,"\u00e9"],"a":{"y":{"k":18446744073709551615},"b":""},"m":false})");
  auto line = model::encodeEvent(ev);
  EXPECT_NE(line.find(R"("data":{"a":{"b":"","y":{"k":18446744073709551615}},"m":false,"z":[1,-2,3.5,true,null,"é"]})"),
            std::string::npos)
      << line;
}

TEST(Files, AtomicJsonRotationAndListing) {
  TempDir dir;
  auto path = dir / "state.json";
  mode_t old = umask(0077);
  ASSERT_TRUE(store::WriteJSONAtomic(path, nlohmann::json{{"b", 1}, {"a", 2}}, 0600));
  umask(old);
  EXPECT_EQ(slurp(path), "{\"a\":2,\"b\":1}\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ((*store::ReadJSON(path))["a"], 2);
  spit(dir / "bad.json", "{");
  EXPECT_FALSE(store::ReadJSON(dir / "bad.json"));
  EXPECT_FALSE(store::ReadJSON(dir / "missing.json"));

  spit(dir / "big.log", std::string(5'242'880, 'x'));
  spit(dir / "small.log", std::string(5'242'879, 'x'));
  store::RotateIfLarge(dir / "big.log", store::LogRotateBytes);
  store::RotateIfLarge(dir / "small.log", store::LogRotateBytes);
  EXPECT_TRUE(std::filesystem::exists(dir / "big.log.old"));
  EXPECT_FALSE(std::filesystem::exists(dir / "big.log"));
  EXPECT_TRUE(std::filesystem::exists(dir / "small.log"));
  EXPECT_FALSE(std::filesystem::exists(dir / "small.log.old"));

  EXPECT_TRUE(store::SessionDirectories(dir / "nothing")->empty());
  std::filesystem::create_directories(dir / "sessions/session_b");
  std::filesystem::create_directories(dir / "sessions/session_a");
  std::filesystem::create_directories(dir / "sessions/other");
  spit(dir / "sessions/session_file", "");
  auto dirs = store::SessionDirectories(dir.str());
  ASSERT_TRUE(dirs);
  EXPECT_EQ(*dirs, (std::vector<std::string>{dir / "sessions/session_a", dir / "sessions/session_b"}));
}

TEST(Files, ControlSocketPathBoundary) {
  setenv("TMPDIR", "/var/tmp/x", 1);
  std::string base = "/";
  std::string keeps = base + std::string(81, 'a');  // 82 bytes: socket path is 95 bytes
  std::string moves = base + std::string(82, 'a');  // 83 bytes: 96 bytes
  EXPECT_EQ(store::ControlSocketPath(keeps), keeps + "/control.sock");
  auto moved = store::ControlSocketPath(moves);
  EXPECT_EQ(moved.rfind("/var/tmp/x/mavo-" + std::to_string(getuid()) + "-", 0), 0u) << moved;
  EXPECT_EQ(moved.size(), std::string("/var/tmp/x/mavo-").size() + std::to_string(getuid()).size() + 1 + 20 + 5);
  unsetenv("TMPDIR");
  EXPECT_EQ(store::ControlSocketPath(moves).rfind("/tmp/mavo-", 0), 0u);
}
