// Validation of session ids taken from the wire, the launch spec or a directory listing.
#include "model/session_id.hpp"

namespace mavo::model {

Result<SessionId> SessionId::parse(std::string_view text) {
  auto invalid = [] { return fail("invalid session ID"); };
  if (!text.starts_with("session_") || text.size() > MaxLength) return invalid();
  // Letters, digits, "_" and "-" only: the id names a directory, a socket and a tmux session, and tmux
  // stores "." and ":" in a name as "_", so a target built from such an id would miss its own session.
  for (unsigned char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return invalid();
  return SessionId(std::string(text));
}

}  // namespace mavo::model
