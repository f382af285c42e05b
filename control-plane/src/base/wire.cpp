// Runner frame and event validation.
#include "base/wire.hpp"

#include "mavo/common/json_field.hpp"
#include "mavo/common/timefmt.hpp"

namespace mavo::cp {

using nlohmann::json;

namespace {

// The cap applies to each of the five text fields of an event payload separately.
constexpr std::size_t kMaxEventText = 64 * 1024;

// An optional text field copied into out; a wrong type is an error.
Result<> optText(const json& j, const char* key, std::string& out) {
  // An absent field leaves out untouched, keeping the Envelope's default; only a present field of
  // another type fails.
  auto v = jsonf::optString(j, key);
  if (!v) return std::unexpected(v.error());
  if (*v) out = std::move(**v);
  return {};
}

Result<std::uint64_t> optSequence(const json& j, const char* key) {
  auto v = jsonf::optInt(j, key);
  if (!v) return std::unexpected(v.error());
  // An absent sequence reads as 0, which eventRecord takes to mean no sequence at all.
  if (!*v) return std::uint64_t{0};
  if (**v < 0) return fail(std::string("field \"") + key + "\" must not be negative");
  return static_cast<std::uint64_t>(**v);
}

}  // namespace

bool validSessionId(std::string_view id) {
  // The prefix "session_" alone (8 characters) is refused; at least one more character is needed,
  // and at most 128 in all.
  return id.size() >= 9 && id.size() <= 128 && id.substr(0, 8) == "session_";
}

Result<model::Envelope> decodeRunnerEnvelope(std::string_view text) {
  auto doc = jsonf::parseObject(text);
  if (!doc) return std::unexpected(doc.error());
  model::Envelope e;
  for (auto [key, out] : {std::pair{"protocolVersion", &e.protocolVersion}, std::pair{"id", &e.id},
                          std::pair{"type", &e.type}, std::pair{"timestamp", &e.timestamp},
                          std::pair{"runnerId", &e.runnerId}, std::pair{"sessionId", &e.sessionId}})
    if (auto r = optText(*doc, key, *out); !r) return std::unexpected(r.error());
  auto seq = optSequence(*doc, "sequence");
  if (!seq) return std::unexpected(seq.error());
  e.sequence = *seq;
  // The payload is moved out whatever its JSON type; eventRecord is where it must be an object.
  if (auto it = doc->find("payload"); it != doc->end()) e.payload = std::move(*it);
  return e;
}

Result<json> eventRecord(const model::Envelope& env) {
  if (!validSessionId(env.sessionId)) return fail("event without a valid session id");
  if (env.sequence == 0) return fail("event without a sequence");
  if (!env.payload || !env.payload->is_object()) return fail("event payload is not an object");
  const json& p = *env.payload;
  for (const char* key : {"id", "timestamp", "type", "source", "summary"}) {
    auto v = jsonf::string(p, key);
    if (!v) return std::unexpected(v.error());
    if (v->size() > kMaxEventText) return fail(std::string("field \"") + key + "\" is too long");
  }
  // These lookups dereference without checking because the loop above already proved each of the
  // five keys readable as text.
  if (jsonf::string(p, "id")->empty() || jsonf::string(p, "type")->empty()) return fail("event without id or type");
  if (!parseTimestamp(*jsonf::string(p, "timestamp"))) return fail("field \"timestamp\" is not a timestamp");
  auto data = jsonf::optObject(p, "data");
  if (!data) return std::unexpected(data.error());
  auto seq = optSequence(p, "sequence");
  if (!seq) return std::unexpected(seq.error());
  // A payload sequence of 0 (absent) is accepted; any other value must equal the envelope's.
  if (*seq != 0 && *seq != env.sequence) return fail("event sequence differs from its envelope");
  auto sid = jsonf::optString(p, "sessionId");
  if (!sid) return std::unexpected(sid.error());
  // An absent or empty payload session id is accepted and is then filled from the envelope below.
  if (*sid && !(*sid)->empty() && **sid != env.sessionId) return fail("event session differs from its envelope");
  // The record keeps every payload field, then the envelope's session and sequence overwrite
  // whatever the payload held for them.
  json record = p;
  record["sessionId"] = env.sessionId;
  record["sequence"] = env.sequence;
  return record;
}

}  // namespace mavo::cp
