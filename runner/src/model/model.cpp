// Encoding and decoding of envelopes and agent events with their fixed key orders.
#include "model/model.hpp"

#include "mavo/common/ids.hpp"
#include "mavo/common/json_field.hpp"
#include "mavo/common/timefmt.hpp"

namespace mavo::model {

using nlohmann::json;
using nlohmann::ordered_json;

std::string NewID() { return newId(); }
std::string Timestamp() { return nowTimestamp(); }

// Indent -1 gives no whitespace, ensure_ascii false keeps UTF-8 as is, and the replace handler
// substitutes invalid UTF-8 instead of throwing.
std::string dumpCompact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string dumpCompact(const ordered_json& j) {
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Envelope NewEnvelope(const std::string& runnerId, const std::string& type, const std::string& sessionId,
                     std::optional<json> payload) {
  // Sequence 0 and an empty payloadJson mean the encoder omits the sequence and serialises
  // `payload` itself.
  return Envelope{ProtocolVersion, NewID(), type, Timestamp(), runnerId, sessionId, 0, std::move(payload), {}};
}

// Pre-serialised payloadJson wins over `payload`; an empty optional gives no payload key, while a
// payload holding JSON null encodes as "payload":null.
std::string encodeEnvelope(const Envelope& e) {
  if (!e.payloadJson.empty()) return encodeEnvelopeWith(e, e.payloadJson);
  if (!e.payload) return encodeEnvelopeWith(e, {});
  return encodeEnvelopeWith(e, dumpCompact(*e.payload));
}

std::string encodeEnvelopeWith(const Envelope& e, std::string_view payloadJson) {
  ordered_json j;
  j["protocolVersion"] = e.protocolVersion;
  j["id"] = e.id;
  j["type"] = e.type;
  j["timestamp"] = e.timestamp;
  j["runnerId"] = e.runnerId;
  // An empty sessionId and a zero sequence are omitted, and decoding a missing key leaves those
  // same defaults.
  if (!e.sessionId.empty()) j["sessionId"] = e.sessionId;
  if (e.sequence != 0) j["sequence"] = e.sequence;
  std::string out = dumpCompact(j);
  if (payloadJson.empty()) return out;
  // The payload is the last key: its text goes in as it stands instead of being rebuilt as a document.
  out.pop_back();
  out.reserve(out.size() + payloadJson.size() + 12);
  out += R"(,"payload":)";
  out += payloadJson;
  out += '}';
  return out;
}

namespace {
template <typename T>
bool take(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  try {
    out = it->get<T>();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}
// Sequence numbers are whole and not negative; anything else is refused rather than converted.
bool takeSequence(const json& j, std::uint64_t& out) {
  auto v = jsonf::optInt(j, "sequence");
  // An empty outer result is refused, an absent value leaves `out` at its default, and a present
  // negative value such as -1 is refused.
  if (!v || (*v && **v < 0)) return false;
  if (*v) out = static_cast<std::uint64_t>(**v);
  return true;
}
}  // namespace

Result<Envelope> decodeEnvelope(std::string_view text) {
  auto parsed = jsonf::parseObject(text);
  if (!parsed) return fail("decode envelope: invalid json");
  const json& j = *parsed;
  Envelope e;
  if (!take(j, "protocolVersion", e.protocolVersion) || !take(j, "id", e.id) || !take(j, "type", e.type) ||
      !take(j, "timestamp", e.timestamp) || !take(j, "runnerId", e.runnerId) || !take(j, "sessionId", e.sessionId) ||
      !takeSequence(j, e.sequence))
    return fail("decode envelope: wrong field type");
  // The payload is kept as any JSON value, null included, with no type check.
  if (auto it = j.find("payload"); it != j.end()) e.payload = *it;
  return e;
}

ordered_json eventToJson(const AgentEvent& e) {
  ordered_json j;
  j["id"] = e.id;
  j["sessionId"] = e.sessionId;
  // Unlike the envelope, every event key is written even when empty or zero, so the key set is
  // fixed.
  j["sequence"] = e.sequence;
  j["timestamp"] = e.timestamp;
  j["type"] = e.type;
  j["source"] = e.source;
  j["summary"] = e.summary;
  // json keeps object keys sorted, so the copy into ordered_json keeps ascending byte order.
  j["data"] = e.data.is_null() ? ordered_json(nullptr) : toOrdered(e.data);
  return j;
}

std::string encodeEvent(const AgentEvent& e) { return dumpCompact(eventToJson(e)); }

// Recursive copy into ordered_json that keeps signed, unsigned and float numbers apart, so large
// unsigned values stay unsigned; discarded values become null.
ordered_json toOrdered(const json& j) {
  switch (j.type()) {
    case json::value_t::object: {
      ordered_json o = ordered_json::object();
      for (const auto& [k, v] : j.items()) o[k] = toOrdered(v);
      return o;
    }
    case json::value_t::array: {
      ordered_json a = ordered_json::array();
      for (const auto& v : j) a.push_back(toOrdered(v));
      return a;
    }
    case json::value_t::string: return j.get_ref<const std::string&>();
    case json::value_t::boolean: return j.get<bool>();
    case json::value_t::number_integer: return j.get<std::int64_t>();
    case json::value_t::number_unsigned: return j.get<std::uint64_t>();
    case json::value_t::number_float: return j.get<double>();
    case json::value_t::binary: return ordered_json::binary(j.get_binary());
    case json::value_t::null:
    case json::value_t::discarded: return nullptr;
  }
  return nullptr;
}

Result<AgentEvent> eventFromJson(const json& j) {
  if (!j.is_object()) return fail("decode event: not an object");
  AgentEvent e;
  if (!take(j, "id", e.id) || !take(j, "sessionId", e.sessionId) || !takeSequence(j, e.sequence) ||
      !take(j, "timestamp", e.timestamp) || !take(j, "type", e.type) || !take(j, "source", e.source) ||
      !take(j, "summary", e.summary))
    return fail("decode event: wrong field type");
  if (auto it = j.find("data"); it != j.end()) {
    // Data must be an object or null; an array or string is refused, and a missing key leaves the
    // default.
    if (!it->is_object() && !it->is_null()) return fail("decode event: data is not an object");
    e.data = *it;
  }
  return e;
}

Result<AgentEvent> decodeEvent(std::string_view line) {
  // Non-object input that parses is refused by eventFromJson.
  auto j = jsonf::parse(line);
  if (!j) return fail("decode event: invalid json");
  return eventFromJson(*j);
}

}  // namespace mavo::model
