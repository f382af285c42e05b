// Terminal streaming: replay offsets, the live marker, following, truncation, a file that appears late,
// back-pressure from a full queue, and the attach/detach registry.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <unistd.h>

#include "daemon/stream.hpp"
#include "mavo/common/crypto.hpp"
#include "mavo/common/fs.hpp"
#include "testutil.hpp"

using namespace mavo;
using namespace std::chrono_literals;
using daemon::TerminalStreams;
using mavo::testing::TempDir;

namespace {

// A bounded outgoing queue like the connection's: push blocks while full and gives up on stop.
class Queue {
 public:
  // Holds at most `capacity` envelopes; push blocks until there is room and pop blocks until there
  // is an item.
  explicit Queue(std::size_t capacity) : capacity_(capacity) {}

  bool push(model::Envelope env, std::stop_token stop) {
    std::unique_lock lock(mu_);
    // The stop_token overload of wait returns false if stop is requested while the queue is still
    // full. The envelope is then dropped and `pushed_` is not counted, which the detach test
    // relies on.
    if (!cv_.wait(lock, stop, [&] { return items_.size() < capacity_; })) return false;
    items_.push_back(std::move(env));
    ++pushed_;
    // Pushers waiting for room and poppers waiting for items share one condition variable, so
    // notify_all is needed to reach whichever side can proceed.
    cv_.notify_all();
    return true;
  }
  daemon::EnvelopeSender sender() {
    // The lambda captures `this`, so the Queue must outlive every stream that holds this sender.
    return [this](model::Envelope env, std::stop_token stop) { return push(std::move(env), stop); };
  }
  // Waits for the next envelope; nullopt after `limit`.
  std::optional<model::Envelope> pop(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !items_.empty(); })) return std::nullopt;
    auto env = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return env;
  }
  std::size_t pushed() {
    std::lock_guard lock(mu_);
    return pushed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<model::Envelope> items_;
  std::size_t capacity_;
  std::size_t pushed_ = 0;
};

struct Message {
  std::string type;
  std::int64_t offset = 0;
  std::string data;
};

Message decode(const model::Envelope& env) {
  // Every message carries an offset. For "terminal.live" it is the end position, and data stays
  // empty.
  Message m{env.type, env.payload->at("offset").get<std::int64_t>(), {}};
  if (env.type == "terminal.data") m.data = *base64Decode(env.payload->at("data").get<std::string>());
  return m;
}

// Bytes whose value names their position, so a chunk at the wrong offset shows.
std::string pattern(std::size_t from, std::size_t n) {
  std::string s(n, '\0');
  // Each byte at absolute position p is 'a' + p % 23. Since 65536 % 23 = 9, a chunk shifted by a
  // whole chunk length holds different bytes. For example, position 24 gives 'b'.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (from + i) % 23);
  return s;
}

void append(const std::string& path, const std::string& bytes) {
  // O_CREAT lets the first append create raw.log, which the late-file test depends on. A failed
  // ASSERT here leaves only this helper, not the calling test.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(writeAll(fd, bytes));
  ::close(fd);
}

// Collects messages up to and including the first "terminal.live".
std::vector<Message> replay(Queue& q) {
  std::vector<Message> out;
  // pop gives up after 5 s, so a missing live marker ends the loop and shows up as a wrong message
  // count instead of a hang.
  while (auto env = q.pop()) {
    out.push_back(decode(*env));
    EXPECT_EQ(env->sessionId, "session_t");
    EXPECT_EQ(env->runnerId, "runner1");
    // Streamed terminal messages are expected to carry sequence 0.
    EXPECT_EQ(env->sequence, 0u);
    if (env->type == "terminal.live") break;
  }
  return out;
}

struct Rig {
  TempDir data;
  // Layout is <data>/sessions/session_t/raw.log. The constructor creates only the directory, not
  // raw.log.
  std::string dir = joinPath(joinPath(data.str(), "sessions"), "session_t");
  std::string raw = joinPath(dir, "raw.log");
  // Declared before `streams` so it is destroyed after them, keeping the captured `this` valid
  // while streams stop.
  Queue queue{64};
  TerminalStreams streams{"runner1", data.str(), queue.sender()};
  Rig() { std::filesystem::create_directories(dir); }
};

TEST(TailTerminal, ReplayOffsets) {
  const struct {
    const char* name;
    std::size_t size;
    std::int64_t from;
    std::vector<std::pair<std::int64_t, std::size_t>> chunks;  // offset, length
  } cases[] = {
      {"1 MiB default replay", 1048576, -1, {{786432, 65536}, {851968, 65536}, {917504, 65536}, {983040, 65536}}},
      {"100 bytes from 0", 100, 0, {{0, 100}}},
      {"empty file", 0, -1, {}},
      {"small file default replay", 5000, -1, {{0, 5000}}},
      {"from the middle", 70000, 1000, {{1000, 65536}, {66536, 3464}}},
      {"past the end of 300 KiB", 307200, 400000, {{45056, 65536}, {110592, 65536}, {176128, 65536}, {241664, 65536}}},
  };
  // Default replay (-1) and an offset past the end both start 262144 bytes before the end, clamped
  // at 0. For 1 MiB: 1048576 - 262144 = 786432. For 300 KiB: 307200 - 262144 = 45056. For 5000
  // bytes: 0. Data goes out in chunks of up to 65536. From 1000 of 70000, that gives 65536 bytes
  // and then 70000 - 66536 = 3464.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    mavo::testing::spit(rig.raw, pattern(0, c.size));
    ASSERT_TRUE(rig.streams.attach("session_t", c.from));
    auto got = replay(rig.queue);
    // The extra message is the trailing live marker.
    ASSERT_EQ(got.size(), c.chunks.size() + 1);
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(got[i].type, "terminal.data");
      EXPECT_EQ(got[i].offset, c.chunks[i].first) << "chunk " << i;
      EXPECT_EQ(got[i].data, pattern(static_cast<std::size_t>(c.chunks[i].first), c.chunks[i].second)) << "chunk " << i;
    }
    EXPECT_EQ(got.back().type, "terminal.live");
    EXPECT_EQ(got.back().offset, static_cast<std::int64_t>(c.size));
  }
}

TEST(TailTerminal, FollowsAppendsAfterLive) {
  Rig rig;
  // raw.log exists but is empty, so the live marker comes at once with offset 0.
  mavo::testing::spit(rig.raw, "");
  ASSERT_TRUE(rig.streams.attach("session_t", -1));
  auto live = replay(rig.queue);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].offset, 0);
  append(rig.raw, "hello");
  auto m = rig.queue.pop();
  ASSERT_TRUE(m);
  EXPECT_EQ(decode(*m).offset, 0);
  EXPECT_EQ(decode(*m).data, "hello");
  append(rig.raw, " world");
  m = rig.queue.pop();
  ASSERT_TRUE(m);
  // 5 is the length of "hello" sent before.
  EXPECT_EQ(decode(*m).offset, 5);
  EXPECT_EQ(decode(*m).data, " world");
}

TEST(TailTerminal, WaitsForTheFileToAppear) {
  Rig rig;
  ASSERT_TRUE(rig.streams.attach("session_t", -1));
  // Without raw.log not even the live marker is sent.
  EXPECT_FALSE(rig.queue.pop(150ms)) << "nothing is sent before raw.log exists";
  append(rig.raw, "first output");
  auto got = replay(rig.queue);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].offset, 0);
  EXPECT_EQ(got[0].data, "first output");
  // The live marker follows the replayed data at offset 12, the length of "first output".
  EXPECT_EQ(got[1].offset, 12);
}

// The supervisor cuts raw.log back to its newest 4 MiB once it passes 16 MiB.
TEST(TailTerminal, RestartsBeforeTheEndAfterTheFileShrank) {
  Rig rig;
  {
    int fd = ::open(rig.raw.c_str(), O_WRONLY | O_CREAT, 0600);
    // Creates a zero-filled file of 17 MiB (17825792 bytes), so only offsets and sizes are
    // checked, not the content.
    ASSERT_EQ(::ftruncate(fd, 17 << 20), 0);
    ::close(fd);
  }
  ASSERT_TRUE(rig.streams.attach("session_t", -1));
  auto first = replay(rig.queue);
  // Four 65536-byte chunks plus the live marker.
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(first[0].offset, (17 << 20) - 262144);
  EXPECT_EQ(first.back().offset, 17 << 20);
  ASSERT_EQ(::truncate(rig.raw.c_str(), 4 << 20), 0);
  // After the cut to 4194304 bytes the stream starts again 262144 before the new end: 4194304 -
  // 262144 = 3932160, then steps of 65536.
  const std::int64_t want[] = {3932160, 3997696, 4063232, 4128768};
  for (auto off : want) {
    auto m = rig.queue.pop();
    ASSERT_TRUE(m);
    EXPECT_EQ(decode(*m).offset, off);
    EXPECT_EQ(decode(*m).data.size(), 65536u);
  }
  // No second live marker follows the restart.
  EXPECT_FALSE(rig.queue.pop(120ms));
}

TEST(TerminalStreams, ReattachReplacesTheStream) {
  Rig rig;
  mavo::testing::spit(rig.raw, "0123456789");
  ASSERT_TRUE(rig.streams.attach("session_t", -1));
  ASSERT_EQ(replay(rig.queue).size(), 2u);
  // Attaching again replaces the running stream and replays from offset 4.
  ASSERT_TRUE(rig.streams.attach("session_t", 4));
  auto again = replay(rig.queue);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].offset, 4);
  EXPECT_EQ(again[0].data, "456789");
  append(rig.raw, "new");
  auto m = rig.queue.pop();
  ASSERT_TRUE(m);
  EXPECT_EQ(decode(*m).data, "new");
  // Seeing "new" exactly once shows that only one stream is still following the file.
  EXPECT_FALSE(rig.queue.pop(150ms)) << "a stopped stream still delivered the appended bytes";
}

TEST(TerminalStreams, DetachWhileTheQueueIsFullDropsThePendingMessage) {
  TempDir data;
  std::string dir = joinPath(joinPath(data.str(), "sessions"), "session_t");
  std::filesystem::create_directories(dir);
  mavo::testing::spit(joinPath(dir, "raw.log"), pattern(0, 1 << 20));
  Queue queue(1);  // never drained: the second chunk waits for room
  TerminalStreams streams("runner1", data.str(), queue.sender());
  ASSERT_TRUE(streams.attach("session_t", -1));
  // Waits up to about 1 s for the first chunk, at 786432. The extra 50 ms lets the stream block
  // pushing the second chunk into the full queue.
  for (int i = 0; i < 100 && queue.pushed() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  streams.detach("session_t");  // returns only once the stream has ended
  EXPECT_FALSE(streams.streaming("session_t"));
  // The blocked second chunk was abandoned by the stop, so it was never counted.
  EXPECT_EQ(queue.pushed(), 1u);
  auto first = queue.pop(0ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(decode(*first).offset, 786432);
  EXPECT_FALSE(queue.pop(100ms));
}

TEST(TerminalStreams, RefusesBadSessionIdsAndStopsEverything) {
  Rig rig;
  // Each of these is refused with the same error text, including one that tries to climb out of
  // the sessions directory.
  const char* bad[] = {"abc", "", "sessio_x", "session_x/../../etc"};
  for (const char* id : bad) {
    auto r = rig.streams.attach(id, -1);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().text, "invalid session ID") << id;
  }
  // session_u needs its directory for attach to succeed.
  std::filesystem::create_directories(joinPath(joinPath(rig.data.str(), "sessions"), "session_u"));
  ASSERT_TRUE(rig.streams.attach("session_t", -1));
  ASSERT_TRUE(rig.streams.attach("session_u", -1));
  rig.streams.detach("session_none");  // nothing to stop
  rig.streams.stopAll();
  EXPECT_FALSE(rig.streams.streaming("session_t"));
  EXPECT_FALSE(rig.streams.streaming("session_u"));
  append(rig.raw, "late");
  // After stopAll, new bytes in raw.log produce nothing.
  EXPECT_FALSE(rig.queue.pop(150ms));
}

}  // namespace
