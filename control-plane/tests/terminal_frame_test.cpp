// The relay's fast lane must agree with the general path on every frame it takes, and leave every frame it is
// unsure of to that path.
#include <gtest/gtest.h>

#include "base/terminal_frame.hpp"
#include "base/wire.hpp"
#include "mavo/common/json_field.hpp"

namespace mavo::cp {
namespace {

using nlohmann::json;

// Shared header fields, spliced in after the opening brace or before the closing one, so each case
// differs only in type, sessionId, payload and layout.
const std::string kHead = R"("protocolVersion":"1.0","id":"e1","timestamp":"2026-01-01T00:00:00Z","runnerId":"r1")";

// Accepted shapes include swapped payload keys, a missing offset, empty data, terminal.live with
// only an offset, spaces around tokens with an extra sequence key, a negative offset and the
// payload placed before the header.
TEST(TerminalFrame, TakesThePlainShapesAndBuildsTheClientFrameTheGeneralPathWould) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"data", "{" + kHead + R"(,"type":"terminal.data","sessionId":"session_a","payload":{"offset":65536,"data":"aGVsbG8="}})"},
      {"data, payload keys swapped", "{" + kHead + R"(,"type":"terminal.data","sessionId":"session_a","payload":{"data":"aGk=","offset":0}})"},
      {"data without offset", "{" + kHead + R"(,"type":"terminal.data","sessionId":"session_a","payload":{"data":""}})"},
      {"live", "{" + kHead + R"(,"type":"terminal.live","sessionId":"session_a","payload":{"offset":1048576}})"},
      {"spaces and a sequence", "{ " + kHead + R"( , "sequence" : 3 ,"type" : "terminal.data","sessionId":"session_a","payload" : { "offset" : -1 , "data" : "QQ==" } } )"},
      {"payload first", R"({"payload":{"offset":7,"data":"QQ=="},"type":"terminal.data","sessionId":"session_b",)" + kHead + "}"},
  };
  for (const auto& c : cases) {
    // The fast scan must accept the frame, and the general decoder must accept it too, so the two
    // can be compared field by field.
    auto v = scanTerminalFrame(c.text);
    ASSERT_TRUE(v) << c.name;
    auto env = decodeRunnerEnvelope(c.text);
    ASSERT_TRUE(env) << c.name;
    EXPECT_EQ(v->protocolVersion, env->protocolVersion) << c.name;
    EXPECT_EQ(v->type, env->type) << c.name;
    EXPECT_EQ(v->sessionId, env->sessionId) << c.name;
    // The frame the general path would send: type and sessionId, offset only when the payload has
    // one, and data only for terminal.data, so "data without offset" expects no offset key and
    // terminal.live no data key.
    json expected{{"type", env->type}, {"sessionId", env->sessionId}};
    if (env->payload->contains("offset")) expected["offset"] = (*env->payload)["offset"];
    if (env->type == "terminal.data") expected["data"] = (*env->payload)["data"];
    // The comparison is on the dumped text, so the fast builder must match jsonf::dump byte for
    // byte, including key order and number formatting, for offsets such as 65536 or -1.
    EXPECT_EQ(clientTerminalFrame(v->type, v->sessionId, v->offset, v->data), jsonf::dump(expected)) << c.name;
  }
}

// Every frame here must make scanTerminalFrame give nothing, so it goes to the general decoder: a
// wrong type, missing payload or data, numbers outside the plain integer form (text, fraction,
// exponent, leading zero, beyond 64 bits), escapes or control characters in data, non-string ids,
// a negative sequence, repeated or unknown keys, and malformed or non-object text.
TEST(TerminalFrame, LeavesEverythingElseToTheGeneralPath) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"not terminal output", "{" + kHead + R"(,"type":"event","sessionId":"session_a","payload":{"offset":1,"data":"QQ=="}})"},
      {"no payload", "{" + kHead + R"(,"type":"terminal.live","sessionId":"session_a"})"},
      {"data frame without data", "{" + kHead + R"(,"type":"terminal.data","sessionId":"session_a","payload":{"offset":1}})"},
      {"offset as text", "{" + kHead + R"(,"type":"terminal.data","sessionId":"session_a","payload":{"offset":"1","data":"QQ=="}})"},
      {"offset with a fraction", "{" + kHead + R"(,"type":"terminal.data","sessionId":"session_a","payload":{"offset":1.5,"data":"QQ=="}})"},
      {"offset with an exponent", "{" + kHead + R"(,"type":"terminal.data","sessionId":"session_a","payload":{"offset":1e3,"data":"QQ=="}})"},
      {"offset with a leading zero", "{" + kHead + R"(,"type":"terminal.data","sessionId":"session_a","payload":{"offset":01,"data":"QQ=="}})"},
      {"offset beyond 64 bits", "{" + kHead + R"(,"type":"terminal.data","sessionId":"session_a","payload":{"offset":99999999999999999999,"data":"QQ=="}})"},
      {"data as a number", "{" + kHead + R"(,"type":"terminal.data","sessionId":"session_a","payload":{"offset":1,"data":5}})"},
      {"escaped data", "{" + kHead + R"(,"type":"terminal.data","sessionId":"session_a","payload":{"offset":1,"data":"Q\u0051=="}})"},
      {"control character in data", "{" + kHead + ",\"type\":\"terminal.data\",\"sessionId\":\"session_a\",\"payload\":{\"offset\":1,\"data\":\"Q\tQ==\"}}"},
      {"session id as a number", "{" + kHead + R"(,"type":"terminal.data","sessionId":5,"payload":{"offset":1,"data":"QQ=="}})"},
      {"null session id", "{" + kHead + R"(,"type":"terminal.data","sessionId":null,"payload":{"offset":1,"data":"QQ=="}})"},
      {"runner id as an object", R"({"protocolVersion":"1.0","id":"e1","timestamp":"t","runnerId":{},"type":"terminal.data","sessionId":"session_a","payload":{"data":"QQ=="}})"},
      {"negative sequence", "{" + kHead + R"(,"sequence":-1,"type":"terminal.data","sessionId":"session_a","payload":{"data":"QQ=="}})"},
      {"a key twice", "{" + kHead + R"(,"type":"terminal.data","type":"event","sessionId":"session_a","payload":{"data":"QQ=="}})"},
      {"data twice", "{" + kHead + R"(,"type":"terminal.data","sessionId":"session_a","payload":{"data":"QQ==","data":"QQ=="}})"},
      {"an unknown key", "{" + kHead + R"(,"extra":1,"type":"terminal.data","sessionId":"session_a","payload":{"data":"QQ=="}})"},
      {"an unknown payload key", "{" + kHead + R"(,"type":"terminal.data","sessionId":"session_a","payload":{"data":"QQ==","x":1}})"},
      {"trailing text", "{" + kHead + R"(,"type":"terminal.data","sessionId":"session_a","payload":{"data":"QQ=="}} x)"},
      {"unterminated", "{" + kHead + R"(,"type":"terminal.data","sessionId":"session_a","payload":{"data":"QQ==)"},
      {"missing comma", "{" + kHead + R"( "type":"terminal.data","sessionId":"session_a","payload":{"data":"QQ=="}})"},
      {"trailing comma", "{" + kHead + R"(,"type":"terminal.data","sessionId":"session_a","payload":{"data":"QQ=="},})"},
      {"an array", R"(["terminal.data"])"},
      {"empty", ""},
  };
  // Only the fallback is asserted; whether the general path then accepts or refuses these frames
  // is not checked here.
  for (const auto& c : cases) EXPECT_FALSE(scanTerminalFrame(c.text)) << c.name;
}

}  // namespace
}  // namespace mavo::cp
