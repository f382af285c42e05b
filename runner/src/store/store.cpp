// Event log appends and reads by byte offset, plus the runner's shared file operations.
#include "store/store.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "mavo/common/crypto.hpp"
#include "mavo/common/fs.hpp"

namespace mavo::store {

namespace testing {
static WriteFn writeHook = nullptr;
static SyncFn syncHook = nullptr;
void setWriteHook(WriteFn fn) { writeHook = fn; }
void setSyncHook(SyncFn fn) { syncHook = fn; }
}  // namespace testing

static ssize_t doWrite(int fd, const void* buf, size_t len) {
  return testing::writeHook ? testing::writeHook(fd, buf, len) : ::write(fd, buf, len);
}
static int doSync(int fd) { return testing::syncHook ? testing::syncHook(fd) : ::fsync(fd); }

Result<std::unique_ptr<EventWriter>> NewEventWriter(const std::string& path, const std::string& sessionId) {
  auto last = LastSequence(path);
  if (!last) return std::unexpected(last.error());
  return std::make_unique<EventWriter>(path, sessionId, *last);
}

Result<model::AgentEvent> EventWriter::Append(model::AgentEvent event) {
  std::lock_guard lock(mu_);
  ++last_;
  event.sequence = last_;
  event.sessionId = sessionId_;
  if (event.id.empty()) event.id = model::NewID();
  std::string line;
  try {
    line = model::encodeEvent(event) + "\n";
  } catch (const std::exception& e) {
    --last_;
    return fail(std::string("encode event: ") + e.what());
  }
  int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);  // read: torn-line check
  if (fd < 0) {
    --last_;
    return failErrno("open", path_, errno);
  }
  // A failed earlier append may have left a torn line; start on a fresh one so this event is not glued to it.
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0;
  if (sized && st.st_size > 0) {
    char lastByte = '\n';
    if (::pread(fd, &lastByte, 1, st.st_size - 1) == 1 && lastByte != '\n') line.insert(line.begin(), '\n');
  }
  ssize_t n;
  do n = doWrite(fd, line.data(), line.size());
  while (n < 0 && errno == EINTR);
  if (n < 0 || static_cast<std::size_t>(n) != line.size()) {
    int e = n < 0 ? errno : EIO;
    // A line cut short just before its line feed is a whole event once the next append starts a fresh line,
    // so a cut-short line is taken back; when that fails its number stays spent, or it would be handed out twice.
    const bool nothingLeft = n <= 0 || (sized && ::ftruncate(fd, st.st_size) == 0);
    ::close(fd);
    if (nothingLeft) --last_;
    if (n >= 0) return fail("write " + path_ + ": short write");
    return failErrno("write", path_, e);
  }
  // From here the whole line is in the file and a reader may see it, so its number is spent even when the
  // flush fails: handing it out again would make the next event look like a duplicate.
  if (doSync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return failErrno("sync", path_, e);
  }
  if (::close(fd) != 0) return failErrno("close", path_, errno);
  return event;
}

namespace {
// Line reader over a file descriptor that enforces the 4 MiB line limit.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  enum class Status { Line, Eof, Partial, TooLong, Error };
  // Partial: end of file inside a line (the text so far is in `line`).
  Status next(std::string& line, int& err) {
    line.clear();
    for (;;) {
      auto nl = std::find(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.end(), '\n');
      if (nl != buf_.end()) {
        std::size_t end = static_cast<std::size_t>(nl - buf_.begin());
        line.append(buf_, pos_, end - pos_ + 1);
        pos_ = end + 1;
        if (line.size() > MaxEventLine) return Status::TooLong;
        return Status::Line;
      }
      line.append(buf_, pos_, std::string::npos);
      buf_.clear();
      pos_ = 0;
      if (line.size() > MaxEventLine) return Status::TooLong;
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        return Status::Error;
      }
      if (n == 0) return line.empty() ? Status::Eof : Status::Partial;
      buf_.assign(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
};
}  // namespace

Result<std::uint64_t> LastSequence(const std::string& path, std::uint64_t* largestOut) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    return failErrno("open", path, errno);
  }
  LineReader reader(fd);
  std::uint64_t largest = 0;
  std::string line;
  int err = 0;
  for (;;) {
    auto st = reader.next(line, err);
    if (st == LineReader::Status::TooLong || st == LineReader::Status::Error) {
      ::close(fd);
      if (largestOut) *largestOut = largest;
      if (st == LineReader::Status::TooLong) return fail("scan " + path + ": token too long");
      return failErrno("read", path, err);
    }
    if (st == LineReader::Status::Eof) break;
    if (auto ev = model::decodeEvent(line)) largest = std::max(largest, ev->sequence);
    if (st == LineReader::Status::Partial) break;
  }
  ::close(fd);
  if (largestOut) *largestOut = largest;
  return largest;
}

ReadEventsResult ReadEventsFrom(const std::string& path, std::int64_t offset, std::uint64_t afterSequence,
                                int limit) {
  ReadEventsResult out;
  out.offset = offset;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) out.error = failErrno("open", path, errno).error();
    return out;
  }
  if (::lseek(fd, offset, SEEK_SET) < 0) {
    out.error = failErrno("seek", path, errno).error();
    ::close(fd);
    return out;
  }
  // Offsets must stay exact, so lines are read without a limit here; a line is only consumed with its line feed.
  std::string pending;
  char chunk[65536];
  bool done = false;
  while (!done && (limit < 1 || static_cast<int>(out.events.size()) < limit)) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = failErrno("read", path, errno).error();
      break;
    }
    if (n == 0) break;
    pending.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      if (limit >= 1 && static_cast<int>(out.events.size()) >= limit) {
        done = true;
        break;
      }
      auto nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      std::string_view line(pending.data() + start, nl - start);
      if (auto ev = model::decodeEvent(line); ev && ev->sequence > afterSequence) out.events.push_back(std::move(*ev));
      out.offset += static_cast<std::int64_t>(nl - start + 1);
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  ::close(fd);
  return out;
}

Result<> WriteJSONAtomic(const std::string& path, const nlohmann::json& value, mode_t mode) {
  return writeFileAtomic(path, model::dumpCompact(value) + "\n", mode);
}
Result<> WriteJSONAtomic(const std::string& path, const nlohmann::ordered_json& value, mode_t mode) {
  return writeFileAtomic(path, model::dumpCompact(value) + "\n", mode);
}

Result<nlohmann::json> ReadJSON(const std::string& path) {
  auto text = readFile(path);
  if (!text) return std::unexpected(text.error());
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded()) return fail("decode " + path + ": invalid json");
  return j;
}

std::string SessionDirectory(const std::string& dataDir, const model::SessionId& id) {
  return joinPath(joinPath(dataDir, "sessions"), id.str());
}

Result<std::vector<std::string>> SessionDirectories(const std::string& dataDir) {
  std::string root = joinPath(dataDir, "sessions");
  DIR* d = ::opendir(root.c_str());
  if (!d) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return failErrno("open", root, errno);
  }
  std::vector<std::string> out;
  while (auto* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (!model::SessionId::parse(name)) continue;
    std::string full = joinPath(root, name);
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(full);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::map<std::string, std::uint64_t> ParseSequenceMap(const std::map<std::string, std::uint64_t>* in) {
  return in ? *in : std::map<std::string, std::uint64_t>{};
}

void RotateIfLarge(const std::string& path, std::int64_t limit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size < limit) return;
  ::rename(path.c_str(), (path + ".old").c_str());
}

std::string ControlSocketPath(const std::string& sessionDir) {
  std::string candidate = joinPath(sessionDir, "control.sock");
  if (candidate.size() < 96) return candidate;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  auto digest = sha256(sessionDir);
  return joinPath(dir, fmt::format("mavo-{}-{}.sock", ::getuid(), hexEncode(digest.data(), 10)));
}

}  // namespace mavo::store
