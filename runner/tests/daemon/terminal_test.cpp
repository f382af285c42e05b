// Terminal streaming offsets: replay window, chunking, the live marker, truncation and back-pressure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <thread>

#include "daemon/daemon.hpp"
#include "mavo/common/crypto.hpp"
#include "testutil.hpp"

namespace mavo::daemon {
namespace {

using namespace std::chrono_literals;
using mavo::testing::TempDir;

// One message as read back from the wire: its type, the payload's offset, and the decoded data
// size (0 for messages other than terminal.data).
struct Sent {
  std::string type;
  std::int64_t offset;
  std::size_t bytes;
};

// Runs one stream and drains its queue the way the event loop does.
struct Stream {
  // tailTerminal fills box.outgoing and take drains it. Both use box.mu and box.cv.
  Mailbox box;
  std::stop_source stop;
  std::thread thread;
  // The stream starts at once. From -1 means replay from near the end, as the cases below show.
  Stream(const std::string& path, std::int64_t from) {
    thread = std::thread([this, path, from] { tailTerminal("r1", "session_t", path, from, box, stop.get_token()); });
  }
  // Requests stop, then joins. This only returns if tailTerminal notices the token even while
  // blocked, which the last test checks.
  ~Stream() {
    stop.request_stop();
    thread.join();
  }
  // Takes messages until `n` have arrived (or 5 s pass).
  std::vector<Sent> take(std::size_t n) {
    std::vector<Sent> out;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    std::unique_lock lock(box.mu);
    // wait_until returns false at the deadline when nothing is queued. That ends the loop with
    // fewer than n messages, which callers catch by checking the size.
    while (out.size() < n && box.cv.wait_until(lock, deadline, [&] { return !box.outgoing.empty(); })) {
      auto env = std::move(box.outgoing.front());
      box.outgoing.pop_front();
      // Popping makes room, and notify_all wakes a producer waiting for space below
      // OutgoingCapacity.
      box.cv.notify_all();
      EXPECT_EQ(env.sessionId, "session_t");
      std::size_t bytes = 0;
      // What goes on the wire: the envelope as encoded, read back.
      auto wire = model::decodeEnvelope(model::encodeEnvelope(env));
      EXPECT_TRUE(wire && wire->payload) << model::encodeEnvelope(env).substr(0, 200);
      if (!wire || !wire->payload) continue;
      const auto& payload = *wire->payload;
      if (env.type == "terminal.data") bytes = base64Decode(payload.at("data").get<std::string>())->size();
      out.push_back({env.type, payload.at("offset").get<std::int64_t>(), bytes});
    }
    return out;
  }
};

// Appends, and creates the file if it is missing, so repeated calls grow one file.
void appendBytes(const std::string& path, std::size_t n, char c = 'x') {
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f << std::string(n, c);
}

TEST(TailTerminal, ReplayOffsets) {
  // Worked numbers: 1 MiB minus 256 KiB is 786432, and four 65536-byte chunks reach 1048576. For
  // 300 KiB (307200 bytes), a start at 400 KiB lies past the end, so the stream restarts at 307200
  // − 262144 = 45056. The live marker carries the end offset.
  const struct {
    const char* name;
    std::size_t fileSize;
    std::int64_t from;
    std::vector<Sent> want;
  } cases[] = {
      {"1 MiB replays its last 256 KiB in four chunks",
       1 << 20,
       -1,
       {{"terminal.data", 786432, 65536},
        {"terminal.data", 851968, 65536},
        {"terminal.data", 917504, 65536},
        {"terminal.data", 983040, 65536},
        {"terminal.live", 1048576, 0}}},
      {"from 0 of a 100-byte file", 100, 0, {{"terminal.data", 0, 100}, {"terminal.live", 100, 0}}},
      {"empty file", 0, -1, {{"terminal.live", 0, 0}}},
      {"past the end of 300 KiB restarts 256 KiB back",
       300 * 1024,
       400 * 1024,
       {{"terminal.data", 45056, 65536},
        {"terminal.data", 110592, 65536},
        {"terminal.data", 176128, 65536},
        {"terminal.data", 241664, 65536},
        {"terminal.live", 307200, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string path = tmp / "raw.log";
    appendBytes(path, c.fileSize);
    Stream s(path, c.from);
    auto got = s.take(c.want.size());
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].type, c.want[i].type) << i;
      EXPECT_EQ(got[i].offset, c.want[i].offset) << i;
      EXPECT_EQ(got[i].bytes, c.want[i].bytes) << i;
    }
  }
}

TEST(TailTerminal, WaitsForTheFileThenFollowsAppends) {
  TempDir tmp;
  std::string path = tmp / "raw.log";
  Stream s(path, -1);
  // The file does not exist yet. The stream must wait quietly rather than fail or send anything.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(s.box.mu);
    EXPECT_TRUE(s.box.outgoing.empty());
  }
  appendBytes(path, 10);
  auto got = s.take(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, "terminal.data");
  EXPECT_EQ(got[0].offset, 0);
  EXPECT_EQ(got[1].type, "terminal.live");
  // After the live marker, each append comes as plain data starting at the previous end, with no
  // second live marker.
  appendBytes(path, 5);
  got = s.take(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].offset, 10);
  EXPECT_EQ(got[0].bytes, 5u);
}

TEST(TailTerminal, ShrunkFileRestartsNearItsNewEnd) {
  TempDir tmp;
  std::string path = tmp / "raw.log";
  appendBytes(path, 17 << 20);
  // Starting at the 17 MiB end leaves nothing to replay, so only the live marker arrives.
  Stream s(path, 17 << 20);
  auto got = s.take(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "terminal.live");
  ::truncate(path.c_str(), 4 << 20);
  got = s.take(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "terminal.data");
  EXPECT_EQ(got[0].offset, 3932160);
}

TEST(TailTerminal, CompactionBehindALaggingStreamRestartsIt) {
  // The stream has read 4 MiB of a 17 MiB file when the file is compacted to 8 MiB of other bytes: its offset
  // still lies inside the file, but what is there no longer follows what it sent. The usual restart point (256
  // KiB before the end) lies ahead of it, so the stream starts the new file over from its beginning instead.
  TempDir tmp;
  std::string path = tmp / "raw.log";
  appendBytes(path, 17 << 20, 'x');
  Stream s(path, 0);
  // Waits up to 3 s for back-pressure to fill the queue, so the reader is stalled well behind the
  // end of the file.
  for (int i = 0; i < 300; ++i) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(s.box.mu);
    if (s.box.outgoing.size() == Mailbox::OutgoingCapacity) break;
  }
  {
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Truncating in place keeps the same file, and its new 'y' bytes replace the old content.
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ::close(fd);
    appendBytes(path, 8 << 20, 'y');
  }
  std::int64_t end = 0;
  bool restarted = false;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!restarted && std::chrono::steady_clock::now() < deadline) {
    std::unique_lock lock(s.box.mu);
    if (!s.box.cv.wait_until(lock, deadline, [&] { return !s.box.outgoing.empty(); })) break;
    auto env = std::move(s.box.outgoing.front());
    s.box.outgoing.pop_front();
    s.box.cv.notify_all();
    if (env.type != "terminal.data") continue;
    auto wire = model::decodeEnvelope(model::encodeEnvelope(env));
    ASSERT_TRUE(wire && wire->payload);
    auto offset = wire->payload->at("offset").get<std::int64_t>();
    auto data = *base64Decode(wire->payload->at("data").get<std::string>());
    // A smaller offset than the last end marks the restart. It must be 0, because 8 MiB minus 256
    // KiB (8126464) lies ahead of the stream.
    if (offset < end) {
      restarted = true;
      EXPECT_EQ(offset, 0);
      break;
    }
    // Before the restart, every chunk must still be old 'x' data.
    ASSERT_EQ(data.find('y'), std::string::npos) << "compacted bytes continue the old stream at offset " << offset;
    end = offset + static_cast<std::int64_t>(data.size());
  }
  EXPECT_TRUE(restarted);
}

TEST(TailTerminal, StopWhileQueueIsFullEndsTheStream) {
  TempDir tmp;
  std::string path = tmp / "raw.log";
  // 70 chunks of 64 KiB are enough for the producer to fill the queue and then block waiting for
  // room.
  appendBytes(path, 70 * 65536);
  auto s = std::make_unique<Stream>(path, 0);
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(s->box.mu);
    if (s->box.outgoing.size() == Mailbox::OutgoingCapacity) break;
  }
  {
    std::lock_guard lock(s->box.mu);
    EXPECT_EQ(s->box.outgoing.size(), Mailbox::OutgoingCapacity);
  }
  s.reset();  // stops and joins: the blocked send gives up instead of waiting for room
}

}  // namespace
}  // namespace mavo::daemon
