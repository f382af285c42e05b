// The records the runner stores and sends: envelopes and agent events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "mavo/common/error.hpp"

namespace mavo::model {

inline constexpr const char* ProtocolVersion = "1.0";
inline constexpr const char* RunnerVersion = "0.1.0";

std::string NewID();
std::string Timestamp();

// One message on the runner socket, both directions. Keys are encoded in the fixed order.
struct Envelope {
  std::string protocolVersion;
  std::string id;
  std::string type;
  std::string timestamp;
  std::string runnerId;
  std::string sessionId;                 // omitted when empty
  std::uint64_t sequence = 0;            // omitted when 0
  std::optional<nlohmann::json> payload; // omitted when absent
  // The payload already as JSON text, for what is made in bulk away from the event loop (terminal output);
  // when not empty it is written instead of `payload`, as it stands.
  std::string payloadJson;
};

Envelope NewEnvelope(const std::string& runnerId, const std::string& type, const std::string& sessionId = {},
                     std::optional<nlohmann::json> payload = std::nullopt);
std::string encodeEnvelope(const Envelope& e);
// The same with the payload given as JSON text already encoded (e.payload and e.payloadJson are not read);
// empty: no payload.
std::string encodeEnvelopeWith(const Envelope& e, std::string_view payloadJson);
Result<Envelope> decodeEnvelope(std::string_view text);

// One line of events.jsonl.
struct AgentEvent {
  std::string id;
  std::string sessionId;
  std::uint64_t sequence = 0;
  std::string timestamp;
  std::string type;
  std::string source;
  std::string summary;
  nlohmann::json data;  // object (keys sorted on encoding) or null
};

std::string encodeEvent(const AgentEvent& e);
nlohmann::ordered_json eventToJson(const AgentEvent& e);
// A copy that keeps the (sorted) key order of its source, without a round trip through text.
nlohmann::ordered_json toOrdered(const nlohmann::json& j);
Result<AgentEvent> decodeEvent(std::string_view line);
Result<AgentEvent> eventFromJson(const nlohmann::json& j);

// Compact JSON that never throws on bad UTF-8 (invalid bytes become U+FFFD).
std::string dumpCompact(const nlohmann::json& j);
std::string dumpCompact(const nlohmann::ordered_json& j);

}  // namespace mavo::model
