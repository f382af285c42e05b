// A strict, allocation-free scan of terminal envelopes. It accepts a narrow grammar and hands everything else
// to the general path, so it can never accept what the full parse would refuse.
#include "base/terminal_frame.hpp"

#include <charconv>
#include <cstring>

namespace mavo::cp {

namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool eat(char c) {
    skipSpace();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool peek(char c) {
    skipSpace();
    return i_ < s_.size() && s_[i_] == c;
  }
  bool atEnd() {
    skipSpace();
    return i_ == s_.size();
  }
  // A string with no escapes and no control characters; its contents are the JSON text itself.
  std::optional<std::string_view> plainString() {
    if (!eat('"')) return std::nullopt;
    const char* begin = s_.data() + i_;
    const void* q = std::memchr(begin, '"', s_.size() - i_);
    if (!q) return std::nullopt;
    const std::size_t n = static_cast<std::size_t>(static_cast<const char*>(q) - begin);
    // Escapes and control characters are rare in envelopes: such a frame goes the general way.
    unsigned char bad = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const auto c = static_cast<unsigned char>(begin[k]);
      bad |= static_cast<unsigned char>((c < 0x20) | (c == '\\'));
    }
    if (bad) return std::nullopt;
    i_ += n + 1;
    return std::string_view(begin, n);
  }
  // A JSON integer without fraction or exponent that fits 64 bits.
  std::optional<std::int64_t> integer() {
    skipSpace();
    std::size_t j = i_;
    if (j < s_.size() && s_[j] == '-') ++j;
    const std::size_t digits = j;
    while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') ++j;
    if (j == digits || (s_[digits] == '0' && j - digits > 1)) return std::nullopt;
    if (j < s_.size() && (s_[j] == '.' || s_[j] == 'e' || s_[j] == 'E')) return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s_.data() + i_, s_.data() + j, v);
    if (ec != std::errc() || end != s_.data() + j) return std::nullopt;
    i_ = j;
    return v;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// Scans the payload object into the view; false sends the frame the general way.
bool scanPayload(Scanner& sc, TerminalFrameView& v) {
  if (!sc.eat('{')) return false;
  if (sc.eat('}')) return true;
  do {
    auto key = sc.plainString();
    if (!key || !sc.eat(':')) return false;
    if (*key == "offset" && !v.offset) {
      v.offset = sc.integer();
      if (!v.offset) return false;
    } else if (*key == "data" && !v.data) {
      v.data = sc.plainString();
      if (!v.data) return false;
    } else {
      return false;
    }
  } while (sc.eat(','));
  return sc.eat('}');
}

}  // namespace

std::optional<TerminalFrameView> scanTerminalFrame(std::string_view text) {
  Scanner sc(text);
  TerminalFrameView v;
  unsigned seen = 0;
  bool payload = false;
  if (!sc.eat('{')) return std::nullopt;
  do {
    auto key = sc.plainString();
    if (!key || !sc.eat(':')) return std::nullopt;
    static constexpr std::string_view kTexts[] = {"protocolVersion", "id", "type", "timestamp", "runnerId", "sessionId"};
    std::size_t slot = 0;
    while (slot < std::size(kTexts) && kTexts[slot] != *key) ++slot;
    if (slot < std::size(kTexts)) {
      if (seen & (1u << slot)) return std::nullopt;
      seen |= 1u << slot;
      auto value = sc.plainString();
      if (!value) return std::nullopt;
      if (slot == 0) v.protocolVersion = *value;
      if (slot == 2) v.type = *value;
      if (slot == 5) v.sessionId = *value;
    } else if (*key == "sequence" && !(seen & (1u << 6))) {
      seen |= 1u << 6;
      auto seq = sc.integer();
      if (!seq || *seq < 0) return std::nullopt;
    } else if (*key == "payload" && !payload) {
      payload = true;
      if (!scanPayload(sc, v)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  } while (sc.eat(','));
  if (!sc.eat('}') || !sc.atEnd()) return std::nullopt;
  if (v.type != "terminal.data" && v.type != "terminal.live") return std::nullopt;
  // The general path ignores a terminal frame without its payload; only complete ones take this lane.
  if (!payload || (v.type == "terminal.data" && !v.data)) return std::nullopt;
  return v;
}

std::string clientTerminalFrame(std::string_view type, std::string_view sessionId, std::optional<std::int64_t> offset,
                                std::optional<std::string_view> data) {
  std::string out;
  out.reserve((data ? data->size() : 0) + sessionId.size() + 80);
  out += '{';
  if (data) {
    out += R"("data":")";
    out += *data;
    out += "\",";
  }
  if (offset) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *offset);
    (void)ec;  // 24 characters hold any 64-bit integer
    out += R"("offset":)";
    out.append(digits, end);
    out += ',';
  }
  out += R"("sessionId":")";
  out += sessionId;
  out += R"(","type":")";
  out += type;
  out += "\"}";
  return out;
}

}  // namespace mavo::cp
