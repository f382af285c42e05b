// One busy terminal and a client that does not keep up: only that terminal's backlog is dropped, the socket
// and the other terminal go on, and the busy terminal resumes from its newest output with a reset first.
#include "helpers.hpp"
#include "raw_ws.hpp"

namespace mavo::cptest {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
// Eight times the per-terminal bound; the relay of a debug build moves a few MB/s, so not the full 100 MiB.
constexpr std::size_t kTotal = 32 * 1024 * 1024;

json frameOf(const std::string& text) { return json::parse(text, nullptr, false); }

TEST(TerminalLagTest, ABusyTerminalDropsOnlyItsOwnBacklog) {
  ControlPlane cp(kBinary);
  cp.start();
  auto id = registerRunner(cp, "lag");
  auto runner = connectRunner(cp, id);
  ASSERT_TRUE(runner);
  const std::string busy = "session_" + newId(), quiet = "session_" + newId(), marks = "session_" + newId();
  for (const auto& sid : {busy, quiet}) {
    runner->send(envelope(id.runnerId, "event", sid, 1, agentEvent(sid, 1, "agent.started")));
    ASSERT_FALSE(nextOfType(*runner, "event.ack").is_null());
  }

  // A client that stops reading once attached.
  RawWs slow(cp.port(), "/v1/ws/client", 256 * 1024);
  ASSERT_TRUE(slow.ok());
  slow.sendFrame(json{{"type", "authenticate"}, {"token", cp.token()}}.dump());
  auto authed = slow.receive(3s);
  ASSERT_TRUE(authed);
  ASSERT_EQ(frameOf(*authed)["type"], "authenticated");
  for (const auto& sid : {busy, quiet}) {
    slow.sendFrame(json{{"type", "terminal.attach"}, {"sessionId", sid}}.dump());
    ASSERT_FALSE(nextOfType(*runner, "terminal.attach").is_null());
  }

  const Memory before = memoryOf(cp.pid());
  long peak = before.rssKiB;
  const std::string chunk = base64Encode(std::string(kChunk, 'x'));
  std::uint64_t quietOffset = 0;
  int quietFrames = 0;
  for (std::size_t off = 0, n = 0; off < kTotal; off += kChunk, ++n) {
    runner->send(envelope(id.runnerId, "terminal.data", busy, 0, json{{"offset", off}, {"data", chunk}}));
    if (n % 64 == 0) {
      const std::string line = "quiet " + std::to_string(quietFrames++) + "\r\n";
      runner->send(envelope(id.runnerId, "terminal.data", quiet, 0, json{{"offset", quietOffset}, {"data", base64Encode(line)}}));
      quietOffset += line.size();
      // Frames are handled in order: once this event is acknowledged, everything before it has been relayed.
      // That keeps the load on the control plane rather than in this test's own send queue.
      runner->send(envelope(id.runnerId, "event", marks, n / 64 + 1, agentEvent(marks, n / 64 + 1, "agent.output")));
      ASSERT_FALSE(nextOfType(*runner, "event.ack", 30s).is_null());
      peak = std::max(peak, memoryOf(cp.pid()).rssKiB);
    }
  }
  runner->send(envelope(id.runnerId, "event", marks, 100000, agentEvent(marks, 100000, "agent.output")));
  ASSERT_FALSE(nextOfType(*runner, "event.ack", 30s).is_null());
  ASSERT_TRUE(alive(cp));
  peak = std::max(peak, memoryOf(cp.pid()).rssKiB);
  EXPECT_FALSE(slow.closed());
  // Bounded per terminal: the 100 MiB did not pile up for the slow client. Under AddressSanitizer freed
  // memory sits in its quarantine, so resident size says nothing there.
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(peak - before.rssKiB, 48 * 1024) << "resident memory grew from " << before.rssKiB << " KiB to " << peak;
#endif

  // Now the client reads: every quiet line arrives in order, and the busy terminal restarts from offset 0
  // (the client's cue to clear its screen) and then carries its newest output.
  std::uint64_t nextQuiet = 0;
  int quietSeen = 0;
  bool reset = false;
  std::uint64_t busyEnd = 0;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until && !(reset && quietSeen == quietFrames && busyEnd == kTotal)) {
    auto text = slow.receive(3s);
    if (!text) break;
    json f = frameOf(*text);
    if (f["type"] != "terminal.data") continue;
    const std::uint64_t off = f["offset"].get<std::uint64_t>();
    const std::size_t bytes = base64Decode(f["data"].get<std::string>())->size();
    if (f["sessionId"] == quiet) {
      EXPECT_EQ(off, nextQuiet) << "a line of the quiet terminal was lost";
      nextQuiet = off + bytes;
      ++quietSeen;
    } else if (off == 0 && bytes == 0) {
      reset = true;
    } else if (reset) {
      busyEnd = off + bytes;
    }
  }
  EXPECT_FALSE(slow.closed()) << "the whole socket was dropped";
  EXPECT_EQ(quietSeen, quietFrames);
  EXPECT_TRUE(reset) << "the busy terminal was not reset for the slow client";
  EXPECT_EQ(busyEnd, kTotal) << "the resumed terminal does not end with the newest output";
  EXPECT_FALSE(nextOfType(*runner, "terminal.refresh").is_null()) << "no repaint was asked for";
}

}  // namespace
}  // namespace mavo::cptest
