// The output pipeline of one run: terminal -> redaction with a held-back tail -> raw.log, kept bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "mavo/common/error.hpp"

namespace mavo::supervisor {

inline constexpr std::size_t ReadPieceBytes = 64 * 1024;
inline constexpr auto QuietTime = std::chrono::milliseconds(75);
inline constexpr std::int64_t CompactAboveBytes = 16 * 1024 * 1024;
inline constexpr std::int64_t CompactKeepBytes = 4 * 1024 * 1024;
// A tail longer than this is released at once rather than held for its full QuietTime.
inline constexpr std::size_t MaxHeldBytes = 64 * 1024;

// The hold-back pattern's source text (for measurements that compare variants of it).
const char* holdBackPatternText();

// Start offset of the tail of unredacted text that may be (the beginning of) a secret; text.size() when
// nothing is held.
std::size_t holdBackStart(std::string_view text);

// The redaction of one run's output stream: a tail that may be the start of a secret is held until more
// output decides it or QuietTime has passed since it began to be held. Owned by the pipeline's writer thread.
class HoldBack {
 public:
  using Clock = std::chrono::steady_clock;
  // Takes the next piece; answers the redacted text that may be written now.
  std::string push(std::string_view piece, Clock::time_point now);
  // Answers the held tail redacted as it stands and holds nothing more.
  std::string release();
  // When the held tail must be released; nullopt while nothing is held.
  std::optional<Clock::time_point> deadline() const;

 private:
  // Drops the key body lines at the front of held_; ends the block at its end marker or at the first line
  // that cannot belong to a key. partialToo: an unfinished body line is dropped too.
  void discardKeyBody(bool partialToo);

  std::string held_;  // not yet redacted
  std::optional<Clock::time_point> heldSince_;
  bool inKeyBlock_ = false;  // a key's opening line was written as its marker; its body is being discarded
};

// Keeps the newest CompactKeepBytes of the file at path, whose append handle is fd; returns the new size.
Result<std::int64_t> compactRawLog(const std::string& path, int fd);

// Runs the reader and writer threads of one run. Owned by the run's main thread.
class OutputPipeline {
 public:
  using StorageFailure = std::function<void(const Error&)>;

  OutputPipeline(int terminal, int raw, std::string rawPath, StorageFailure onFailure);
  ~OutputPipeline();
  OutputPipeline(const OutputPipeline&) = delete;
  OutputPipeline& operator=(const OutputPipeline&) = delete;

  void start();
  // True once the writer has finished, waiting at most timeout.
  bool waitFinished(std::chrono::milliseconds timeout);
  // Ends the reader as closing the terminal would, then waits for both threads.
  void stopAndJoin();

 private:
  void readLoop();
  void writeLoop();
  bool writeText(std::string_view text);

  int terminal_;
  int raw_;
  std::string rawPath_;
  StorageFailure onFailure_;
  int stopFd_ = -1;  // eventfd: wakes the reader when the terminal is being closed

  // The unbuffered hand-off between reader and writer, guarded by mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> slot_;
  bool closed_ = false;     // reader ended
  bool abandoned_ = false;  // writer ended; the reader stops handing on
  bool finished_ = false;   // writer ended

  // Writer state, touched only by the writer thread.
  std::int64_t size_ = 0;
  std::chrono::steady_clock::time_point lastFlush_;

  std::thread reader_, writer_;
};

}  // namespace mavo::supervisor
