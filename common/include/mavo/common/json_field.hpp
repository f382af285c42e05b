// The one way to read JSON from outside: a bounded parse that never throws, and typed field readers that
// answer a value or an error instead of throwing on a wrong type.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mavo/common/error.hpp"

namespace mavo::jsonf {

// Deeper documents are refused before they are built: nesting is what makes a small body expensive.
inline constexpr int kDefaultMaxDepth = 64;

// Parses text into J (json or ordered_json); invalid JSON, too deep a document or anything the parser throws
// come back as an error. Invalid UTF-8 inside strings is refused by the parser.
template <typename J = nlohmann::json>
Result<J> parse(std::string_view text, int maxDepth = kDefaultMaxDepth) {
  bool tooDeep = false;
  auto guard = [&](int depth, typename J::parse_event_t event, J&) {
    if ((event == J::parse_event_t::object_start || event == J::parse_event_t::array_start) &&
        depth >= maxDepth) {
      tooDeep = true;
      throw std::runtime_error("too deep");
    }
    return true;
  };
  try {
    return J::parse(text.begin(), text.end(), guard);
  } catch (const std::exception& e) {
    if (tooDeep) return fail(fmt::format("json nested deeper than {} levels", maxDepth));
    return fail(fmt::format("invalid json: {}", e.what()));
  }
}

// Parses and requires an object at the top.
template <typename J = nlohmann::json>
Result<J> parseObject(std::string_view text, int maxDepth = kDefaultMaxDepth) {
  auto doc = parse<J>(text, maxDepth);
  if (!doc) return doc;
  if (!doc->is_object()) return fail("json document is not an object");
  return doc;
}

namespace detail {
template <typename J>
const J* find(const J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  return &*it;
}
inline std::unexpected<Error> wrongType(std::string_view key, std::string_view want) {
  return fail(fmt::format("field \"{}\" must be {}", key, want));
}
inline std::unexpected<Error> missing(std::string_view key) {
  return fail(fmt::format("field \"{}\" is required", key));
}
}  // namespace detail

// Optional readers: a missing field or null gives nullopt; any other wrong type is an error.
template <typename J>
Result<std::optional<std::string>> optString(const J& obj, std::string_view key) {
  const J* v = detail::find(obj, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return detail::wrongType(key, "a string");
  return std::optional<std::string>{v->template get<std::string>()};
}

template <typename J>
Result<std::optional<bool>> optBool(const J& obj, std::string_view key) {
  const J* v = detail::find(obj, key);
  if (!v || v->is_null()) return std::optional<bool>{};
  if (!v->is_boolean()) return detail::wrongType(key, "a boolean");
  return std::optional<bool>{v->template get<bool>()};
}

// Integers only: a fraction, a value out of int64 range or a numeric string is refused, never converted.
template <typename J>
Result<std::optional<std::int64_t>> optInt(const J& obj, std::string_view key) {
  const J* v = detail::find(obj, key);
  if (!v || v->is_null()) return std::optional<std::int64_t>{};
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() &&
        v->template get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return detail::wrongType(key, "an integer in range");
    return std::optional<std::int64_t>{v->template get<std::int64_t>()};
  }
  if (v->is_number_float()) {
    double d = v->template get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e15)
      return std::optional<std::int64_t>{static_cast<std::int64_t>(d)};
  }
  return detail::wrongType(key, "an integer");
}

template <typename J>
Result<std::optional<double>> optNumber(const J& obj, std::string_view key) {
  const J* v = detail::find(obj, key);
  if (!v || v->is_null()) return std::optional<double>{};
  if (!v->is_number()) return detail::wrongType(key, "a number");
  return std::optional<double>{v->template get<double>()};
}

// Returns the object (or nullptr when missing or null); another type is an error.
template <typename J>
Result<const J*> optObject(const J& obj, std::string_view key) {
  const J* v = detail::find(obj, key);
  if (!v || v->is_null()) return static_cast<const J*>(nullptr);
  if (!v->is_object()) return detail::wrongType(key, "an object");
  return v;
}

template <typename J>
Result<const J*> optArray(const J& obj, std::string_view key) {
  const J* v = detail::find(obj, key);
  if (!v || v->is_null()) return static_cast<const J*>(nullptr);
  if (!v->is_array()) return detail::wrongType(key, "an array");
  return v;
}

// Required readers: missing or null is an error too.
template <typename J>
Result<std::string> string(const J& obj, std::string_view key) {
  auto v = optString(obj, key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return detail::missing(key);
  return std::move(**v);
}

template <typename J>
Result<bool> boolean(const J& obj, std::string_view key) {
  auto v = optBool(obj, key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return detail::missing(key);
  return **v;
}

template <typename J>
Result<std::int64_t> integer(const J& obj, std::string_view key) {
  auto v = optInt(obj, key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return detail::missing(key);
  return **v;
}

template <typename J>
Result<const J*> object(const J& obj, std::string_view key) {
  auto v = optObject(obj, key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return detail::missing(key);
  return *v;
}

template <typename J>
Result<const J*> array(const J& obj, std::string_view key) {
  auto v = optArray(obj, key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return detail::missing(key);
  return *v;
}

// Serialises without throwing: invalid UTF-8 in strings becomes U+FFFD instead of an exception.
template <typename J>
std::string dump(const J& doc, int indent = -1) {
  return doc.dump(indent, ' ', false, J::error_handler_t::replace);
}

}  // namespace mavo::jsonf
