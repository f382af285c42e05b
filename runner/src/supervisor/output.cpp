// Terminal output to raw.log through the streaming redactor, which holds back only what may be (the start of)
// a secret and releases a held head once the terminal has been quiet for its quiet time.
#include "supervisor/output.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mavo/common/fs.hpp"
#include "redact/stream.hpp"

namespace mavo::supervisor {

// Reads the newest CompactKeepBytes through a separate read-only handle and closes it, and only
// then truncates fd. Because of that order, an open, stat or read error leaves the file as it was.
// Since the handle appends, the write after truncation lands at offset 0. A file at or under the
// keep size is left alone, and its size is returned.
Result<std::int64_t> compactRawLog(const std::string& path, int fd) {
  int rd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (rd < 0) return failErrno("open", path, errno);
  struct stat st {};
  if (::fstat(rd, &st) != 0) {
    int e = errno;
    ::close(rd);
    return failErrno("stat", path, e);
  }
  if (st.st_size <= CompactKeepBytes) {
    ::close(rd);
    return static_cast<std::int64_t>(st.st_size);
  }
  std::string keep(static_cast<std::size_t>(CompactKeepBytes), '\0');
  std::size_t got = 0;
  // Example: a 20 MiB file, keeping 4 MiB, is read from offset 16 MiB to its end.
  off_t from = st.st_size - CompactKeepBytes;
  while (got < keep.size()) {
    ssize_t n = ::pread(rd, keep.data() + got, keep.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // A zero return before keep is full means the file ended early, and it is reported as EIO.
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(rd);
      return failErrno("read", path, e);
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(rd);
  if (::ftruncate(fd, 0) != 0) return failErrno("truncate", path, errno);
  if (auto ok = writeAll(fd, keep); !ok) return std::unexpected(ok.error());
  if (::fdatasync(fd) != 0) return failErrno("sync", path, errno);
  return CompactKeepBytes;
}

OutputPipeline::OutputPipeline(int terminal, int raw, std::string rawPath, StorageFailure onFailure)
    : terminal_(terminal), raw_(raw), rawPath_(std::move(rawPath)), onFailure_(std::move(onFailure)) {
  // If eventfd fails, stopFd_ stays -1, and poll ignores a negative descriptor.
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

OutputPipeline::~OutputPipeline() {
  stopAndJoin();
  if (stopFd_ >= 0) ::close(stopFd_);
}

void OutputPipeline::start() {
  struct stat st {};
  // size_ starts from the file's current length, so output already in raw.log counts toward
  // compaction.
  size_ = ::fstat(raw_, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
  lastFlush_ = std::chrono::steady_clock::now();
  reader_ = std::thread([this] { readLoop(); });
  writer_ = std::thread([this] { writeLoop(); });
}

bool OutputPipeline::waitFinished(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Waits under mu_ for writeLoop to set finished_, and answers false on timeout.
  return cv_.wait_for(lock, timeout, [&] { return finished_; });
}

void OutputPipeline::stopAndJoin() {
  if (stopFd_ >= 0) {
    std::uint64_t one = 1;
    // Writing to the eventfd makes it readable, and the reader leaves its poll on POLLIN from
    // fds[1]. The writer ends after it sees closed_.
    ssize_t ignored = ::write(stopFd_, &one, sizeof one);
    (void)ignored;
  }
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
}

void OutputPipeline::readLoop() {
  std::string buf(ReadPieceBytes, '\0');
  for (;;) {
    pollfd fds[2] = {{terminal_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // A stop request is checked before reading, so no terminal output is read once stopFd_ is
    // signalled.
    if (r < 0 || (fds[1].revents & POLLIN)) break;
    ssize_t n = ::read(terminal_, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // EIO once the process side is gone
    std::unique_lock lock(mu_);
    // The slot holds one piece at a time: the reader waits until the writer has taken it. A slow
    // writer therefore slows reads from the terminal.
    slot_.emplace(buf.data(), static_cast<std::size_t>(n));
    cv_.notify_all();
    cv_.wait(lock, [&] { return !slot_ || abandoned_; });
    // The writer sets abandoned_ when it ends, so the reader does not wait for a slot that will
    // never empty.
    if (abandoned_) break;
  }
  std::lock_guard lock(mu_);
  // closed_ tells the writer that no more pieces will come; the writer then writes
  // redactor.finish() and syncs.
  closed_ = true;
  cv_.notify_all();
}

bool OutputPipeline::writeText(std::string_view text) {
  if (text.empty()) return true;
  if (auto ok = writeAll(raw_, text); !ok) {
    onFailure_(Error{"write " + rawPath_ + ": " + ok.error().text});
    return false;
  }
  auto now = std::chrono::steady_clock::now();
  // Syncs raw.log at most once a second instead of after every write.
  if (now - lastFlush_ >= std::chrono::seconds(1)) {
    if (::fdatasync(raw_) != 0) {
      onFailure_(failErrno("sync", rawPath_, errno).error());
      return false;
    }
    lastFlush_ = now;
  }
  size_ += static_cast<std::int64_t>(text.size());
  // Above 16 MiB the file is cut to its newest 4 MiB. A failed compaction leaves size_ above the
  // limit, so it is tried again on the next write.
  if (size_ > CompactAboveBytes) {
    if (auto size = compactRawLog(rawPath_, raw_)) size_ = *size;
  }
  return true;
}

void OutputPipeline::writeLoop() {
  redact::Stream redactor;
  // Quiet time counts from when the writer was last ready for more too, so a slow write or flush is not
  // taken for the terminal having gone quiet.
  auto idleSince = std::chrono::steady_clock::now();
  // The later of the redactor's deadline and idleSince plus QuietTime, or nullopt when nothing is
  // held.
  auto quietAt = [&] {
    auto due = redactor.deadline();
    return due ? std::optional(std::max(*due, idleSince + redact::QuietTime)) : std::nullopt;
  };
  bool ok = true;
  for (;;) {
    std::optional<std::string> piece;
    bool closed = false;
    {
      std::unique_lock lock(mu_);
      auto ready = [&] { return slot_.has_value() || closed_; };
      // With something held, the wait also ends at the quiet time, even if no piece arrives.
      if (auto due = quietAt()) cv_.wait_until(lock, *due, ready);
      else cv_.wait(lock, ready);
      if (slot_) {
        piece = std::move(slot_);
        slot_.reset();
        // Wakes the reader, which waits for the slot to empty.
        cv_.notify_all();
      } else if (closed_) {
        closed = true;
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (piece) {
      // push may return less than it was given, holding back what could be the start of a secret.
      ok = writeText(redactor.push(*piece, now));
    } else if (closed) {
      if (writeText(redactor.finish())) ::fdatasync(raw_);  // a failure of this last flush is ignored
      break;
    } else if (auto due = quietAt(); due && *due <= now) {
      // Releases the held head once the terminal has been quiet long enough.
      ok = writeText(redactor.quiet());
    }
    if (!ok) break;
    idleSince = std::chrono::steady_clock::now();
  }
  std::lock_guard lock(mu_);
  // Set on every exit from the loop, so the reader stops waiting and finishes too.
  abandoned_ = true;
  finished_ = true;
  cv_.notify_all();
}

}  // namespace mavo::supervisor
