/*
 * Tests parseBridgeCall and the answer encoders. Every malformed, foreign or wrongly nonced
 * message must fail with exactly kBridgeRefused. A well-formed one yields its name and arguments.
 * Answers and event payloads replace invalid UTF-8 with U+FFFD so they stay valid JSON.
 */
#include <gtest/gtest.h>

#include "bridge_message.hpp"

namespace mavo::desktop {
namespace {

// Whatever a page posts, the answer is a refusal or a call; nothing throws.
TEST(BridgeMessage, MalformedAndForeignMessagesAreRefused) {
  const std::string nonce = "abc123";
  // Two hundred nested arrays as args, which must be refused as too deep rather than parsed.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  const struct {
    const char* what;
    std::string message;
  } refused[] = {
      {"not JSON", "{nonce:"},
      {"empty", ""},
      {"an array", R"([{"nonce":"abc123","name":"x"}])"},
      {"a string", R"("abc123")"},
      {"nonce a number", R"({"nonce":5,"name":"secret_exists"})"},
      {"nonce an object", R"({"nonce":{"a":1},"name":"secret_exists"})"},
      {"nonce null", R"({"nonce":null,"name":"secret_exists"})"},
      {"no nonce", R"({"name":"secret_exists"})"},
      {"wrong nonce", R"({"nonce":"abc124","name":"secret_exists"})"},
      {"nonce prefix", R"({"nonce":"abc","name":"secret_exists"})"},
      {"name a number", R"({"nonce":"abc123","name":3})"},
      {"name missing", R"({"nonce":"abc123"})"},
      {"nested too deep", R"({"nonce":"abc123","name":"x","args":)" + deep + "}"},
      {"invalid UTF-8", "{\"nonce\":\"abc123\",\"name\":\"\xff\"}"},
  };
  for (const auto& c : refused) {
    auto call = parseBridgeCall(c.message, nonce);
    ASSERT_FALSE(call) << c.what;
    EXPECT_EQ(call.error().text, kBridgeRefused) << c.what;
  }
  // An empty expected nonce must not accept a message that also carries an empty nonce.
  EXPECT_FALSE(parseBridgeCall(R"({"nonce":"","name":"x"})", "")) << "an empty nonce never matches";

  auto call = parseBridgeCall(R"({"nonce":"abc123","name":"store_secret","args":{"reference":"r","value":"v"}})", nonce);
  ASSERT_TRUE(call) << call.error().text;
  EXPECT_EQ(call->name, "store_secret");
  EXPECT_EQ(call->args, (Json{{"reference", "r"}, {"value", "v"}}));
  auto bare = parseBridgeCall(R"({"nonce":"abc123","name":"resume_desktop"})", nonce);
  ASSERT_TRUE(bare);
  // When args is absent it comes back as JSON null, not an empty object.
  EXPECT_TRUE(bare->args.is_null());
}

// A file name or error text holding bytes that are not UTF-8 must still make a valid answer.
TEST(BridgeMessage, AnswersReplaceInvalidUtf8) {
  // Success puts the value under ok and value, failure under error and ok; in both the keys appear
  // in sorted order.
  EXPECT_EQ(bridgeAnswer(Json("ok")), R"({"ok":true,"value":"ok"})");
  EXPECT_EQ(bridgeAnswer(fail("boom")), R"({"error":"boom","ok":false})");
  std::string path = "/home/u/caf\xe9/key";
  // The lone 0xe9 byte is not valid UTF-8 and comes out as ef bf bd, the replacement character,
  // while the rest of the path is kept.
  EXPECT_EQ(bridgeAnswer(Json(path)), "{\"ok\":true,\"value\":\"/home/u/caf\xef\xbf\xbd/key\"}");
  EXPECT_EQ(bridgeAnswer(fail("open " + path + ": no such file")),
            "{\"error\":\"open /home/u/caf\xef\xbf\xbd/key: no such file\",\"ok\":false}");
  // A lead byte with no continuation is replaced the same way in event payloads.
  EXPECT_EQ(eventPayload(Json{{"code", "\xc3"}}), "{\"code\":\"\xef\xbf\xbd\"}");
}

}  // namespace
}  // namespace mavo::desktop
