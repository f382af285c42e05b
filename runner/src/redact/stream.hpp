// Redaction of a terminal output stream: the text rules applied to bytes as they arrive, with the matching
// state carried from one piece to the next, so a secret is caught however slowly or in how many pieces it
// comes, and whatever terminal escape sequences surround it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavo::redact {

// How long output must have stopped before a held head that may still be an ordinary word (a prompt ending
// in "Password: ", the start of a key's opening line, a line that may begin a key body) is written.
inline constexpr auto QuietTime = std::chrono::milliseconds(75);
// The most of a run of key body lines held while waiting for its end marker; a key body is a few KiB.
inline constexpr std::size_t MaxKeyRunBytes = 16 * 1024;
// The most of one unconfirmed value held (a token that may yet become a web token, say).
inline constexpr std::size_t MaxValueBytes = 4 * 1024;
// The most of the output any one unconfirmed candidate holds back, escape sequences and blank lines included.
inline constexpr std::size_t MaxHeldBytes = 64 * 1024;

// One output stream's redaction. Owned by one thread (the output writer of a run).
//
// A byte is held only while it may be part of a secret's value, or of a head recognised as such (a name
// and its "=", "Bearer" and its blank, "sk-", "AKIA", "eyJ", the start of a key's opening line, lines that
// may be a key body): ordinary text, even a letter that begins a rule's name, is answered at once. A value is
// never released by time: only more bytes (or the end of the stream) decide it. Escape sequences are not
// matched and are kept in the output, also inside a replaced secret.
class Stream {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes the next piece of output; answers the redacted text that may be written now.
  std::string push(std::string_view piece, Clock::time_point now);
  // Output has been quiet since deadline(): answers the held heads that are no values.
  std::string quiet();
  // The stream has ended: decides everything held as the end of the text would, and answers it.
  std::string finish();
  // When quiet() should be called; nullopt while nothing is held that time may release.
  std::optional<Clock::time_point> deadline() const;

 private:
  enum Kind { OpenAi, Aws, Jwt, Bearer, Assign, KeyBlock, KeyRun, KindCount };
  enum class Step { Keep, Drop };  // whether the current byte is part of a confirmed secret

  struct Candidate {
    bool active = false;
    bool confirmed = false;    // its marker is written; bytes that continue the secret are dropped
    bool releasable = false;   // what it holds is a head, which quiet time may release
    std::uint64_t start = 0;   // first input byte the replacement covers
    std::uint64_t hold = 0;    // first input byte held back
    std::size_t n = 0, m = 0;  // per-rule counters
    int phase = 0;
  };

  void escapeByte(unsigned char b, std::uint64_t at);
  void visible(unsigned char c, std::uint64_t at);
  Step step(Kind k, unsigned char c, std::uint64_t at);
  void detectHeads(unsigned char c, std::uint64_t at);
  void begin(Kind k, std::uint64_t start, bool releasable);
  void confirm(Kind k, std::string_view prefix, std::string_view marker);
  void lineBreak(std::uint64_t next);
  std::uint64_t heldFrom(bool releasableToo) const;
  std::string releaseUpTo(std::uint64_t at);

  // The recent visible bytes (escape sequences left out) and their input offsets, newest last.
  static constexpr std::size_t Recent = 64;
  unsigned char back(std::size_t i) const { return recent_[(seen_ - 1 - i) % Recent]; }
  std::uint64_t backAt(std::size_t i) const { return recentAt_[(seen_ - 1 - i) % Recent]; }
  bool endsWith(std::string_view s, bool anyCase = false, std::size_t skip = 0) const;
  bool boundaryBefore(std::size_t i) const;  // a word boundary before back(i)

  std::array<unsigned char, Recent> recent_{};
  std::array<std::uint64_t, Recent> recentAt_{};
  std::uint64_t seen_ = 0;  // visible bytes so far

  // Terminal escape sequence being read.
  enum class Esc { None, Start, Csi, String, StringEsc, Intermediate } esc_ = Esc::None;
  std::size_t escLen_ = 0;

  // The current line, for the key rules (a cursor-positioning sequence ends a line too).
  std::uint64_t lineStart_ = 0;
  std::size_t lineLen_ = 0;
  bool lineBase64_ = true;
  std::string linePrefix_;  // its first visible bytes

  std::array<Candidate, KindCount> c_{};
  bool anyActive_ = false;  // false only when no candidate is active (it may be true with none)

  // Output not yet answered: bytes, whether each is part of an escape sequence, and the input offset each
  // came from (a marker carries the offset of what it replaced). Offsets never decrease.
  std::string buf_;
  std::string escFlag_;
  std::vector<std::uint64_t> from_;
  std::uint64_t in_ = 0;         // input bytes so far
  std::uint64_t pieceStart_ = 0;  // input offset of the current piece
  std::uint64_t released_ = 0;   // input before this offset has been answered
  std::optional<Clock::time_point> lastPiece_;
};

}  // namespace mavo::redact
