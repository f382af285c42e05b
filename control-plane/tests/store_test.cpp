// Storage rules that need no server: event-to-status mapping, schema reopening, file modes, idempotent events.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "../../runner/tests/testutil.hpp"
#include "store/store.hpp"

namespace mavo::cp {
namespace {

using nlohmann::json;

// Each row pairs an event type and its data with the status statusFromEvent must give, or nullopt
// when the event sets none: started, completed and failed map whatever their data holds, while
// status_changed yields its status only when that is a string other than "terminated", and a
// status field on any other type, here agent.output, is ignored.
TEST(StatusFromEvent, FollowsTheInterfaceMapping) {
  const struct {
    const char* type;
    json data;
    std::optional<std::string> want;
  } cases[] = {
      {"agent.started", json(), "running"},
      {"agent.completed", json::object(), "completed"},
      {"agent.failed", json{{"error", "x"}}, "failed"},
      {"agent.status_changed", json{{"status", "waiting_input"}}, "waiting_input"},
      {"agent.status_changed", json{{"status", "terminated"}}, std::nullopt},
      {"agent.status_changed", json{{"status", 3}}, std::nullopt},
      {"agent.status_changed", json(), std::nullopt},
      {"agent.output", json{{"status", "running"}}, std::nullopt},
  };
  // Streaming the type and the dumped data names the failing row, since several rows share a type.
  for (const auto& c : cases) EXPECT_EQ(statusFromEvent(c.type, c.data), c.want) << c.type << " " << c.data.dump();
}

// Writes a host, a runner and an event in one Store, lets it close at the end of the inner block,
// checks the file modes, then reopens the same directory to see that everything survived.
TEST(Store, ReopensKeepsDataAndModes) {
  testing::TempDir dir;
  const std::string data = dir / "cp";
  {
    auto s = Store::open(data);
    ASSERT_TRUE(s) << s.error().text;
    Host h;
    h.id = "h1";
    h.alias = "box";
    h.hostname = "box.example";
    h.createdAt = "2026-01-01T00:00:00Z";
    ASSERT_TRUE((*s)->insertHost(h));
    Runner r;
    r.id = "r1";
    r.hostId = "h1";
    r.name = "box";
    r.credentialHash = "x";
    r.createdAt = h.createdAt;
    ASSERT_TRUE((*s)->insertRunner(r));
    // Runner r1, session session_abc, sequence 1, carrying an agent.started body whose timestamp
    // later becomes the session's start time.
    IncomingEvent ev{"r1", "session_abc", 1,
                     json{{"id", "e1"}, {"sessionId", "session_abc"}, {"sequence", 1}, {"type", "agent.started"},
                          {"timestamp", "2026-01-01T00:00:01Z"}}};
    // The same event twice in one batch: outcomes come back per input in order, so the first is
    // Stored and the second Duplicate rather than an error for the whole batch.
    auto first = (*s)->storeEvents({ev, ev});
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ((*first)[0], EventOutcome::Stored);
    EXPECT_EQ((*first)[1], EventOutcome::Duplicate);
    // The same event claimed by r2, a runner never inserted, with a new sequence 2, so neither a
    // duplicate nor a stored event is the expected outcome.
    IncomingEvent foreign = ev;
    foreign.runnerId = "r2";
    foreign.sequence = 2;
    EXPECT_EQ((*(*s)->storeEvents({foreign}))[0], EventOutcome::Refused);
  }
  // Masking with 0777 drops the file-type bits: the data directory must be 0700 and the database
  // file 0600.
  struct stat st{};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((data + "/control-plane.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // After reopening, the one session is derived from the stored agent.started: status running,
  // host h1 reached through runner r1, and startedAt taken from the event's timestamp; the
  // duplicate left only one event.
  auto s = Store::open(data);
  ASSERT_TRUE(s) << s.error().text;
  auto sessions = (*s)->sessions();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].status, "running");
  EXPECT_EQ((*sessions)[0].hostId, "h1");
  EXPECT_EQ((*sessions)[0].startedAt, "2026-01-01T00:00:01Z");
  EXPECT_EQ((*s)->events("session_abc")->size(), 1u);
}

// Three runners on one host get their presence reported in a single updateRunnersSeen call.
TEST(Store, PresenceOfManyRunnersIsWrittenTogether) {
  testing::TempDir dir;
  auto s = Store::open(dir / "cp");
  ASSERT_TRUE(s) << s.error().text;
  Host h;
  h.id = "h1";
  h.alias = "box";
  h.createdAt = "2026-01-01T00:00:00Z";
  ASSERT_TRUE((*s)->insertHost(h));
  for (const char* id : {"r1", "r2", "r3"}) {
    Runner r;
    r.id = id;
    r.hostId = "h1";
    r.name = id;
    r.credentialHash = "x";
    r.createdAt = h.createdAt;
    ASSERT_TRUE((*s)->insertRunner(r));
  }
  // r2 is seen twice in one batch: the later report wins; a runner that no longer exists changes nothing.
  ASSERT_TRUE((*s)->updateRunnersSeen({{"r1", std::vector<int>{22, 8080}, "2026-01-01T00:00:10Z"},
                                       {"r2", std::nullopt, "2026-01-01T00:00:11Z"},
                                       {"gone", std::vector<int>{1}, "2026-01-01T00:00:12Z"},
                                       {"r2", std::vector<int>{3000}, "2026-01-01T00:00:13Z"}}));
  // All three runners remain, so the unknown id "gone" added no row.
  auto runners = (*s)->runners();
  ASSERT_TRUE(runners);
  ASSERT_EQ(runners->size(), 3u);
  std::map<std::string, Runner> byId;
  for (auto& r : *runners) byId[r.id] = r;
  EXPECT_EQ(byId["r1"].lastSeenAt, "2026-01-01T00:00:10Z");
  EXPECT_EQ(byId["r1"].listening, (std::vector<int>{22, 8080}));
  EXPECT_EQ(byId["r2"].lastSeenAt, "2026-01-01T00:00:13Z");
  EXPECT_EQ(byId["r2"].listening, (std::vector<int>{3000}));
  // r3 was not in the batch, so it keeps an empty lastSeenAt and no listening list.
  EXPECT_EQ(byId["r3"].lastSeenAt, "");
  EXPECT_FALSE(byId["r3"].listening);
  // An empty batch is still a success.
  EXPECT_TRUE((*s)->updateRunnersSeen({}));
}

// Token "live" expires at 00:10 and "old" at 00:00, so at 00:05 only "live" is valid, and only
// once: its second use, the expired one and an unknown one all give nullopt.
TEST(Store, RegistrationTokenIsSingleUseAndExpires) {
  testing::TempDir dir;
  auto s = Store::open(dir / "cp");
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->insertRegistrationToken("live", "h1", "2026-01-01T00:10:00Z"));
  ASSERT_TRUE((*s)->insertRegistrationToken("old", "h1", "2026-01-01T00:00:00Z"));
  const std::string now = "2026-01-01T00:05:00Z";
  // The outer dereference takes the value of a successful call; the inner optional holds the host
  // id the token was issued for.
  EXPECT_EQ(*(*s)->consumeRegistrationToken("live", now), std::optional<std::string>("h1"));
  EXPECT_EQ(*(*s)->consumeRegistrationToken("live", now), std::nullopt);
  EXPECT_EQ(*(*s)->consumeRegistrationToken("old", now), std::nullopt);
  EXPECT_EQ(*(*s)->consumeRegistrationToken("unknown", now), std::nullopt);
}

}  // namespace
}  // namespace mavo::cp
