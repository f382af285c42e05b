// Validation of session ids taken from the wire, the launch spec or a directory listing.
#include "model/session_id.hpp"

namespace mavo::model {

Result<SessionId> SessionId::parse(std::string_view text) {
  auto invalid = [] { return fail("invalid session ID"); };
  if (!text.starts_with("session_") || text.size() > MaxLength) return invalid();
  if (text.find("..") != std::string_view::npos) return invalid();
  for (unsigned char c : text)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return invalid();
  return SessionId(std::string(text));
}

}  // namespace mavo::model
