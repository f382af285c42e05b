// The output pipeline of one run: terminal -> streaming redaction -> raw.log, kept bounded.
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
inline constexpr std::int64_t CompactAboveBytes = 16 * 1024 * 1024;
inline constexpr std::int64_t CompactKeepBytes = 4 * 1024 * 1024;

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
