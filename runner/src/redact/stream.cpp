// The text rules as a byte-at-a-time matcher. Each rule is one candidate at a time: its head is recognised
// on the recent visible bytes when the head's last byte arrives, and from then on the rule's own counters
// follow the value until it is confirmed (its marker replaces it, and bytes continuing it are dropped as they
// come) or it fails (what it held is written as it was). Matching does not depend on how the text was cut
// into pieces or on time; only what is held back, and for how long, does.
#include "redact/stream.hpp"

#include <algorithm>
#include <array>

namespace mavo::redact {
namespace {

// Byte classes, looked up once per byte.
enum : std::uint8_t { Word = 1, Token = 2, Base64 = 4, Space = 8, Trigger = 16, BearerValue = 32, Body = 64 };

constexpr std::array<std::uint8_t, 256> kClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    bool base64 = alnum || c == '+' || c == '/' || c == '=';
    std::uint8_t k = 0;
    if (alnum || c == '_') k |= Word;
    if (alnum || c == '_' || c == '-') k |= Token;  // the vendor keys' and web tokens' alphabet
    if (base64) k |= Base64;
    if (space) k |= Space;
    if (space || c == '-' || c == 'A' || c == 'J' || c == '=' || c == ':') k |= Trigger;  // ends some head
    if (alnum || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=' || c == '-') k |= BearerValue;
    // What a PEM body holds: base64 lines, "Name: value" headers, blank lines.
    if (base64 || space || c == ':' || c == ',' || c == '-' || c == '.') k |= Body;
    t[static_cast<std::size_t>(c)] = k;
  }
  return t;
}();

bool is(unsigned char c, std::uint8_t cls) { return (kClass[c] & cls) != 0; }
bool wordChar(unsigned char c) { return is(c, Word); }
bool tokenChar(unsigned char c) { return is(c, Token); }
bool space(unsigned char c) { return is(c, Space); }
bool upperOrDigit(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool bearerChar(unsigned char c) { return is(c, BearerValue); }
bool valueChar(unsigned char c) { return !space(c) && c != ',' && c != '\'' && c != '"'; }
bool base64(unsigned char c) { return is(c, Base64); }
bool bodyChar(unsigned char c) { return is(c, Body); }
unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

constexpr std::string_view kEndLine = "-----END ";

}  // namespace

bool Stream::endsWith(std::string_view s, bool anyCase, std::size_t skip) const {
  if (skip + s.size() > std::min<std::uint64_t>(seen_, Recent)) return false;
  for (std::size_t j = 0; j < s.size(); ++j) {
    auto want = static_cast<unsigned char>(s[s.size() - 1 - j]);
    auto got = back(skip + j);
    if (anyCase ? lower(got) != want : got != want) return false;
  }
  return true;
}

bool Stream::boundaryBefore(std::size_t i) const { return seen_ <= i + 1 || i + 1 >= Recent || !wordChar(back(i + 1)); }

std::string Stream::push(std::string_view piece, Clock::time_point now) {
  lastPiece_ = now;
  pieceStart_ = in_;
  buf_.reserve(buf_.size() + piece.size());
  escFlag_.reserve(escFlag_.size() + piece.size());
  from_.reserve(from_.size() + piece.size());
  for (char ch : piece) {
    auto b = static_cast<unsigned char>(ch);
    std::uint64_t at = in_++;
    if (esc_ != Esc::None || b == 0x1b) escapeByte(b, at);
    else visible(b, at);
  }
  // Escape sequences and blank lines count toward no rule's limit; what any one candidate holds is bounded.
  for (auto& c : c_)
    if (c.active && !c.confirmed && in_ - c.hold > MaxHeldBytes) c.active = false;
  return releaseUpTo(heldFrom(true));
}

std::string Stream::quiet() {
  for (auto& s : c_)
    if (s.active && !s.confirmed && s.releasable) s.hold = in_;
  pieceStart_ = in_;  // a line begun before is no longer held for being new
  return releaseUpTo(heldFrom(false));
}

std::string Stream::finish() {
  auto& key = c_[OpenAi];
  if (key.active && !key.confirmed && key.n >= 16) confirm(OpenAi, "", "[REDACTED OPENAI KEY]");
  if (c_[Aws].active && !c_[Aws].confirmed && c_[Aws].n == 16) confirm(Aws, "", "[REDACTED AWS ACCESS KEY]");
  for (auto& s : c_) s.active = false;
  std::string out = releaseUpTo(in_);
  *this = Stream();
  return out;
}

std::optional<Stream::Clock::time_point> Stream::deadline() const {
  if (!lastPiece_ || heldFrom(false) <= heldFrom(true)) return std::nullopt;
  return *lastPiece_ + QuietTime;
}

// Escape sequences pass through unmatched: CSI, the string sequences (OSC, DCS, ...) up to BEL or ST, and
// ESC with intermediates and a final byte. A control byte inside a CSI acts as it would on a terminal.
void Stream::escapeByte(unsigned char b, std::uint64_t at) {
  auto keep = [&] {
    buf_ += static_cast<char>(b);
    escFlag_ += '\1';
    from_.push_back(at);
  };
  switch (esc_) {
    case Esc::None:
      esc_ = Esc::Start;
      escLen_ = 1;
      return keep();
    case Esc::Start:
      if (b == '[') esc_ = Esc::Csi;
      else if (b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_') esc_ = Esc::String;
      else if (b >= 0x20 && b <= 0x2f) esc_ = Esc::Intermediate;
      else if (b != 0x1b) esc_ = Esc::None;
      return keep();
    case Esc::Csi:
      if (b == 0x1b) {
        esc_ = Esc::Start;
        return keep();
      }
      if (b < 0x20) return visible(b, at);
      if (b >= 0x40 && b <= 0x7e) {
        esc_ = Esc::None;
        keep();
        // A cursor position ends a line as a line feed would: tmux redraws a screen row by row this way.
        if (b == 'H' || b == 'f' || b == 'd') lineBreak(at + 1);
        return;
      }
      if (++escLen_ > 64) esc_ = Esc::None;
      return keep();
    case Esc::String:
      if (b == 0x07) esc_ = Esc::None;
      else if (b == 0x1b) esc_ = Esc::StringEsc;
      else if (++escLen_ > 4096) esc_ = Esc::None;
      return keep();
    case Esc::StringEsc:
      if (b == '\\') {
        esc_ = Esc::None;
        return keep();
      }
      esc_ = Esc::Start;  // the ESC ended the string and begins the next sequence
      return escapeByte(b, at);
    case Esc::Intermediate:
      if (b < 0x20 || b > 0x2f) esc_ = Esc::None;
      return keep();
  }
}

void Stream::visible(unsigned char c, std::uint64_t at) {
  recent_[seen_ % Recent] = c;
  recentAt_[seen_ % Recent] = at;
  ++seen_;
  if (c != '\n' && c != '\r') {
    ++lineLen_;
    if (!base64(c)) lineBase64_ = false;
    if (linePrefix_.size() < kEndLine.size()) linePrefix_ += static_cast<char>(c);
  }
  bool drop = false;
  if (anyActive_) {
    anyActive_ = false;
    for (int k = 0; k < KindCount; ++k) {
      if (c_[k].active && step(static_cast<Kind>(k), c, at) == Step::Drop) drop = true;
      anyActive_ = anyActive_ || c_[k].active;
    }
  }
  if (!drop) {
    buf_ += static_cast<char>(c);
    escFlag_ += '\0';
    from_.push_back(at);
  }
  if (is(c, Trigger)) detectHeads(c, at);
  if (c == '\n') lineBreak(at + 1);
}

void Stream::detectHeads(unsigned char c, std::uint64_t at) {
  switch (c) {
    case '-':
      if (!c_[OpenAi].active && endsWith("sk-") && boundaryBefore(2)) begin(OpenAi, backAt(2), false);
      return;
    case 'A':
      if (!c_[Aws].active && endsWith("AKIA") && boundaryBefore(3)) begin(Aws, backAt(3), false);
      return;
    case 'J':
      if (!c_[Jwt].active && endsWith("eyJ") && boundaryBefore(2)) begin(Jwt, backAt(2), false);
      return;
    case '=':
    case ':': {
      if (c_[Assign].active) return;
      // name, an optional closing quote (the JSON form), white space, then this separator
      std::size_t i = 1, avail = std::min<std::uint64_t>(seen_, Recent);
      while (i < avail && space(back(i))) ++i;
      if (i < avail && (back(i) == '"' || back(i) == '\'')) ++i;
      auto joined = [&](std::string_view first, std::string_view second) {
        if (!endsWith(second, true, i)) return false;
        std::size_t j = i + second.size();
        if (endsWith(first, true, j)) return true;
        return j < avail && (back(j) == '_' || back(j) == '-') && endsWith(first, true, j + 1);
      };
      if (endsWith("password", true, i) || endsWith("secret", true, i) || joined("api", "key") ||
          joined("access", "token"))
        begin(Assign, backAt(i - 1), true);
      return;
    }
    case ' ':
      if (!c_[KeyBlock].active && endsWith("-----BEGIN ")) begin(KeyBlock, backAt(10), true);
      break;
    default:
      break;
  }
  if (space(c) && !c_[Bearer].active && endsWith("bearer", true, 1) && boundaryBefore(6)) begin(Bearer, at, true);
}

void Stream::begin(Kind k, std::uint64_t start, bool releasable) {
  c_[k] = Candidate{};
  c_[k].active = true;
  anyActive_ = true;
  c_[k].releasable = releasable;
  c_[k].start = c_[k].hold = start;
}

Stream::Step Stream::step(Kind k, unsigned char c, std::uint64_t) {
  Candidate& s = c_[k];
  auto stop = [&] {
    s.active = false;
    return Step::Keep;
  };
  switch (k) {
    case OpenAi: {
      if (!tokenChar(c)) {
        if (!s.confirmed && s.n >= 16) confirm(k, "", "[REDACTED OPENAI KEY]");
        return stop();
      }
      if (s.confirmed) return Step::Drop;
      ++s.m;
      if (c != '-') s.n = s.m;  // a trailing hyphen does not end a key at a word boundary
      if (s.m <= 4 && c != "ant-"[s.m - 1]) s.phase = 1;  // phase 1: not the Anthropic prefix
      if (s.phase == 0 && s.m >= 4 && s.n >= 20) confirm(k, "", "[REDACTED ANTHROPIC KEY]");
      else if (s.phase == 1 && s.n >= 16) confirm(k, "", "[REDACTED OPENAI KEY]");
      return s.confirmed ? Step::Drop : Step::Keep;
    }
    case Aws:
      if (upperOrDigit(c) && s.n < 16) {
        ++s.n;
        return Step::Keep;
      }
      if (s.n == 16 && !wordChar(c)) confirm(k, "", "[REDACTED AWS ACCESS KEY]");
      return stop();
    case Jwt:
      if (s.confirmed) return tokenChar(c) ? Step::Drop : stop();
      if (++s.m > MaxValueBytes) return stop();
      if (tokenChar(c)) {
        ++s.n;
        if (s.phase == 2 && s.n >= 6) {
          confirm(k, "", "[REDACTED JWT]");
          return Step::Drop;
        }
        return Step::Keep;
      }
      if (c == '.' && ((s.phase == 0 && s.n >= 10) || (s.phase == 1 && s.n >= 6))) {
        ++s.phase;
        s.n = 0;
        return Step::Keep;
      }
      return stop();
    case Bearer:
      if (s.confirmed) return bearerChar(c) ? Step::Drop : stop();
      if (s.phase == 0 && space(c)) return ++s.m > 256 ? stop() : Step::Keep;
      if (!bearerChar(c)) return stop();
      s.phase = 1;
      s.releasable = false;
      if (++s.n < 12) return Step::Keep;
      confirm(k, " ", "[REDACTED]");
      return Step::Drop;
    case Assign:
      if (s.confirmed) return valueChar(c) ? Step::Drop : stop();
      if (s.phase == 0) {
        if (space(c) && s.m == 0) return ++s.n > 256 ? stop() : Step::Keep;
        if ((c == '"' || c == '\'') && s.m == 0) {
          s.m = 1;  // the optional opening quote
          return Step::Keep;
        }
        s.phase = 1;
        s.releasable = false;
        s.n = 0;
      }
      if (!valueChar(c)) return stop();
      if (++s.n < 8) return Step::Keep;
      confirm(k, "=", "[REDACTED]");
      return Step::Drop;
    case KeyBlock:
      if (!s.confirmed) {
        if (c == '-' && endsWith("PRIVATE KEY-----")) {
          confirm(k, "", "[REDACTED PRIVATE KEY]");
          return Step::Drop;
        }
        if ((c >= 'A' && c <= 'Z') || c == ' ' || c == '-') return ++s.n > 128 ? stop() : Step::Keep;
        return stop();
      }
      // The body is dropped up to and with the end marker; a byte no key body holds ends it (the rest of
      // the output is not held behind an opening line that never ends).
      if (c == '-' && linePrefix_ == kEndLine && endsWith("PRIVATE KEY-----")) {
        s.active = false;
        return Step::Drop;
      }
      return bodyChar(c) ? Step::Drop : stop();
    case KeyRun:
      if (c == '\n' || c == '\r' || lineBase64_) return Step::Keep;
      // A line that is not base64 keeps the run only as long as it may be the end marker.
      if (linePrefix_.size() < kEndLine.size() ? kEndLine.starts_with(linePrefix_)
                                               : linePrefix_ == kEndLine && lineLen_ < 128 &&
                                                     ((c >= 'A' && c <= 'Z') || c == ' ' || c == '-')) {
        if (c == '-' && linePrefix_ == kEndLine && endsWith("PRIVATE KEY-----")) {
          confirm(k, "", "[REDACTED PRIVATE KEY]");
          s.active = false;
          return Step::Drop;
        }
        return Step::Keep;
      }
      return stop();
    case KindCount:
      break;
  }
  return Step::Keep;
}

// A run of key body lines begins with a complete base64 line as wide as a key's (its opening line may have
// scrolled away, as when tmux redraws a screen); it holds its lines until an end marker confirms it or a
// line no body holds breaks it. Blank lines neither break nor extend it.
void Stream::lineBreak(std::uint64_t next) {
  Candidate& run = c_[KeyRun];
  bool inBlock = c_[KeyBlock].active && c_[KeyBlock].confirmed;
  if (run.active && lineLen_ > 0) {
    run.n += lineLen_;
    if (!lineBase64_ || run.n > MaxKeyRunBytes) run.active = false;
  } else if (!run.active && !inBlock && lineBase64_ && lineLen_ >= 40 && lineLen_ <= 100) {
    begin(KeyRun, lineStart_, false);
    run.n = lineLen_;
  }
  lineStart_ = next;
  lineLen_ = 0;
  lineBase64_ = true;
  linePrefix_.clear();
}

void Stream::confirm(Kind k, std::string_view prefix, std::string_view marker) {
  Candidate& s = c_[k];
  s.confirmed = true;
  for (int o = 0; o < KindCount; ++o)
    if (o != k && c_[o].active && c_[o].confirmed && c_[o].start <= s.start) return;  // already being replaced
  // What was answered already stays; a head written before (a name, "sk") keeps its place before the marker.
  std::uint64_t from = std::max(s.start, released_);
  auto at = static_cast<std::size_t>(std::lower_bound(from_.begin(), from_.end(), from) - from_.begin());
  // Escape sequences in the replaced bytes are kept, those before its first visible byte ahead of the marker
  // (the bytes may begin inside a sequence whose start was written already), the rest after it.
  std::string before, after;
  std::vector<std::uint64_t> beforeFrom, afterFrom;
  bool seenVisible = false;
  // A key body redrawn row by row keeps its line ends, so the rows after it stay where the screen had them.
  const bool keepLines = k == KeyRun;
  for (std::size_t i = at; i < buf_.size(); ++i) {
    if (!escFlag_[i] && !(keepLines && seenVisible && (buf_[i] == '\r' || buf_[i] == '\n'))) {
      seenVisible = true;
      continue;
    }
    (seenVisible ? after : before) += buf_[i];
    (seenVisible ? afterFrom : beforeFrom).push_back(from_[i]);
  }
  buf_.resize(at);
  escFlag_.resize(at);
  from_.resize(at);
  auto append = [&](std::string_view text, char flag, const std::vector<std::uint64_t>* offsets) {
    buf_ += text;
    escFlag_.append(text.size(), flag);
    if (offsets) from_.insert(from_.end(), offsets->begin(), offsets->end());
    else from_.insert(from_.end(), text.size(), from_.empty() ? from : std::max(from, from_.back()));
  };
  append(before, '\1', &beforeFrom);
  append(s.start < released_ ? std::string(marker) : std::string(prefix) + std::string(marker), '\0', nullptr);
  append(after, '\1', &afterFrom);
}

std::uint64_t Stream::heldFrom(bool releasableToo) const {
  std::uint64_t h = in_;
  for (const auto& s : c_)
    if (s.active && !s.confirmed && (releasableToo || !s.releasable)) h = std::min(h, s.hold);
  // A base64 line begun in this piece may be the first line of a key body whose opening line is off screen:
  // held until the next piece or quiet time shows whether it is. Typed text never begins a line this way.
  if (releasableToo && !c_[KeyRun].active && lineBase64_ && lineLen_ >= 2 && lineStart_ >= pieceStart_)
    h = std::min(h, lineStart_);
  return std::max(h, released_);
}

std::string Stream::releaseUpTo(std::uint64_t at) {
  released_ = std::max(released_, at);
  if (from_.empty() || from_.back() < at) {  // all of it, as when nothing is held
    std::string out = std::move(buf_);
    buf_.clear();
    escFlag_.clear();
    from_.clear();
    return out;
  }
  auto n = static_cast<std::size_t>(std::lower_bound(from_.begin(), from_.end(), at) - from_.begin());
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  escFlag_.erase(0, n);
  from_.erase(from_.begin(), from_.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

}  // namespace mavo::redact
