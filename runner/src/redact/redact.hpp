// Secret redaction: the ordered text rules and the key rule for JSON-shaped values.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mavo::redact {

// Applies every text rule, in order, to the whole text.
std::string String(std::string_view text);

// Structured values: secret keys become "[REDACTED]", strings pass through String, recursively.
nlohmann::json Value(const nlohmann::json& value);

// Whether an object key names a secret.
bool isSecretKey(std::string_view key);

}  // namespace mavo::redact
