// A session id that is safe to use as a directory name under sessions/: it can only be built valid.
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "mavo/common/error.hpp"

namespace mavo::model {

class SessionId {
 public:
  // Longer ids are refused: they only ever come from a peer that means harm, and paths must stay short
  // enough for the control socket beside them.
  static constexpr std::size_t MaxLength = 128;

  // "invalid session ID" unless the text begins with "session_", holds only ASCII letters, digits, "_" and
  // "-", and is at most MaxLength bytes.
  static Result<SessionId> parse(std::string_view text);

  const std::string& str() const { return value_; }
  auto operator<=>(const SessionId&) const = default;

 private:
  explicit SessionId(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

}  // namespace mavo::model
