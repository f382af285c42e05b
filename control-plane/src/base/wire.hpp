// Decoding what arrives on the runner socket: envelopes and the events they carry, every field type-checked.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "mavo/common/error.hpp"
#include "model/model.hpp"

namespace mavo::cp {

// A bounded parse (nesting, types) of one runner frame; any field of the wrong type refuses the frame.
Result<model::Envelope> decodeRunnerEnvelope(std::string_view text);

// The event record an "event" envelope carries, checked field by field, with the envelope's session and
// sequence written in. A refusal names the field; it costs only this event, never its batch.
Result<nlohmann::json> eventRecord(const model::Envelope& env);

bool validSessionId(std::string_view id);

}  // namespace mavo::cp
