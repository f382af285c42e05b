// Two windows on one terminal: its pseudo-terminal has one size, so the window typing into it sets it, and
// the window that stays gets its own back when the other goes. A full-screen program drawn for the size of a
// window no one is looking at comes out shifted or cut off in the one in use.
#include "helpers.hpp"

namespace mavo::cptest {
namespace {

TEST(TerminalSizeTest, TheWindowInUseSizesTheSharedTerminal) {
  ControlPlane cp(kBinary);
  cp.start();
  auto id = registerRunner(cp, "size");
  auto runner = connectRunner(cp, id);
  ASSERT_TRUE(runner);
  const std::string sid = "session_" + newId();
  runner->send(envelope(id.runnerId, "event", sid, 1, agentEvent(sid, 1, "agent.started")));
  ASSERT_FALSE(nextOfType(*runner, "event.ack").is_null());

  auto small = connectClient(cp), large = connectClient(cp);
  ASSERT_TRUE(small && large);
  small->send(json{{"type", "terminal.attach"}, {"sessionId", sid}}.dump());
  ASSERT_FALSE(nextOfType(*runner, "terminal.attach").is_null());
  large->send(json{{"type", "terminal.attach"}, {"sessionId", sid}}.dump());
  ASSERT_FALSE(nextOfType(*runner, "terminal.refresh").is_null());

  // The next size or input frame the runner gets, in a word.
  auto next = [&]() -> std::string {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto f = runner->receive(1s);
      if (!f) continue;
      json j = json::parse(*f, nullptr, false);
      const std::string type = j.is_object() ? j.value("type", "") : "";
      if (j.value("sessionId", "") != sid) continue;
      if (type == "terminal.resize")
        return std::to_string(j["payload"]["cols"].get<int>()) + "x" + std::to_string(j["payload"]["rows"].get<int>());
      if (type == "terminal.input") return "input " + base64Decode(j["payload"]["data"].get<std::string>()).value_or("?");
    }
    return "nothing";
  };
  auto resize = [&](WsClient& w, int cols, int rows) {
    w.send(json{{"type", "terminal.resize"}, {"sessionId", sid}, {"cols", cols}, {"rows", rows}}.dump());
  };
  auto type = [&](WsClient& w, const std::string& text) {
    w.send(json{{"type", "terminal.input"}, {"sessionId", sid}, {"data", base64Encode(text)}}.dump());
  };

  resize(*small, 100, 30);
  EXPECT_EQ(next(), "100x30");
  resize(*large, 120, 40);
  EXPECT_EQ(next(), "120x40");
  type(*small, "a");
  EXPECT_EQ(next(), "100x30");
  EXPECT_EQ(next(), "input a");
  type(*small, "b");
  EXPECT_EQ(next(), "input b") << "a size already applied is not sent again";
  type(*large, "c");
  EXPECT_EQ(next(), "120x40");
  EXPECT_EQ(next(), "input c");
  large->close();
  EXPECT_EQ(next(), "100x30") << "the window left keeps its size";
  type(*small, "d");
  EXPECT_EQ(next(), "input d");
}

}  // namespace
}  // namespace mavo::cptest
