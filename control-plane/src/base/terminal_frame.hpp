// The terminal output relay's fast lane: a strict scan of a runner's "terminal.data"/"terminal.live" envelope
// that leaves the bulk "data" text where it lies, and the client frame built around it in one pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mavo::cp {

// Views into the scanned text; valid only while that text lives.
struct TerminalFrameView {
  std::string_view protocolVersion;
  std::string_view type;
  std::string_view sessionId;
  std::optional<std::int64_t> offset;
  std::optional<std::string_view> data;  // raw JSON string contents, known to need no unescaping
};

// Answers a view only for the plain shape runners send: one object whose fields are the envelope's own, each
// of its type and at most once, strings free of escapes and control characters, a "payload" object with an
// integer "offset" and a string "data". Anything else answers nullopt, which means "take the general path"
// (full parse and typed checks), never "refused": the general path decides what to refuse.
std::optional<TerminalFrameView> scanTerminalFrame(std::string_view text);

// The client frame {"data":…,"offset":…,"sessionId":…,"type":…} (keys sorted, as jsonf::dump writes them);
// `data` and `sessionId` must be JSON string contents that need no escaping (as scanTerminalFrame answers them).
std::string clientTerminalFrame(std::string_view type, std::string_view sessionId, std::optional<std::int64_t> offset,
                                std::optional<std::string_view> data);

}  // namespace mavo::cp
