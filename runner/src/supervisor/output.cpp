// Terminal output to raw.log. Redaction works on whole matches, so a tail that may be the start of a secret
// is held until the next piece arrives or the terminal has been quiet for QuietTime.
#include "supervisor/output.hpp"

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <re2/re2.h>

#include "mavo/common/fs.hpp"
#include "redact/redact.hpp"

namespace mavo::supervisor {
namespace {

// Each alternative is the beginning of what one text rule replaces, cut off anywhere, or the whole of it when
// it reaches the end of the text so far (the rest of the secret may still be coming). The pattern runs on
// the text before redaction. The assignment names carry no leading word boundary because the assignment rule
// also matches them inside longer words (DB_PASSWORD=...); with a boundary, such a value split across two
// reads would be stored in the clear. The first alternatives are a private key's opening line cut off
// anywhere; a whole opening line without its end marker is found by privateKeyStart.
//
// The assignment rule allows white space, line feeds too, between the name and its "=": a name followed only by
// white space is held as well.
//
// A piece may also end inside a rule's head ("bea", "s", "DB_PASS"), so every prefix of a head is held too:
// at the start of a word, and for the assignment names anywhere, as the rule finds them anywhere ("DBPASSW"
// then "ORD=..." in the next read).
std::string nested(const std::vector<std::string_view>& atoms, std::size_t i = 0) {
  if (i + 1 == atoms.size()) return std::string(atoms[i]);
  return std::string(atoms[i]) + "(?:" + nested(atoms, i + 1) + ")?";
}

std::vector<std::string_view> letters(std::string_view word) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < word.size(); ++i) out.push_back(word.substr(i, 1));
  return out;
}

const std::string& holdBackText() {
  static const std::string text = [] {
    std::string t = R"((?is)(?:-----begin [a-z ]*-{0,4}|-----)" + nested(letters("begin")) + "|-{1,5}";
    t += R"(|\bbearer\s+[a-z0-9._~+/=\-]*|\b)" + nested(letters("bearer"));
    t += R"(|(?:api[_\-]?key|access[_\-]?token|secret|password)\s*(?:[=:]\s*["']?[^\s,'"]*)?)";
    t += R"(|(?:)" + nested({"a", "p", "i", R"([_\-]?)", "k", "e", "y"});
    t += "|" + nested({"a", "c", "c", "e", "s", "s", R"([_\-]?)", "t", "o", "k", "e", "n"});
    t += "|" + nested(letters("secret")) + "|" + nested(letters("password")) + ")";
    t += R"(|\bsk-[a-z0-9_\-]*|\b)" + nested(letters("sk"));
    t += R"(|\beyj[a-z0-9._\-]*|\b)" + nested(letters("ey"));
    t += R"(|\bakia[a-z0-9]*|\b)" + nested(letters("aki"));
    return t + ")$";
  }();
  return text;
}

RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const RE2& holdBackPattern() {
  static const RE2 re(holdBackText(), latin1());
  return re;
}

// The markers exactly as the private key rule matches them.
const RE2& keyBeginPattern() {
  static const RE2 re(R"(-----BEGIN [A-Z ]*PRIVATE KEY-----)", latin1());
  return re;
}
const RE2& keyEndPattern() {
  static const RE2 re(R"(-----END [A-Z ]*PRIVATE KEY-----)", latin1());
  return re;
}

// Start of an opening key line that no end marker follows; text.size() when there is none. Found as the key
// rule pairs them: each opening line with the first end marker after it, the next search starting after that
// marker. (An end marker not paired with an opening line consumes nothing: "KEY--------BEGIN" opens a key.)
std::size_t privateKeyStart(std::string_view text) {
  std::size_t from = 0;
  re2::StringPiece m;
  for (;;) {
    re2::StringPiece rest(text.data() + from, text.size() - from);
    if (!keyBeginPattern().Match(rest, 0, rest.size(), RE2::UNANCHORED, &m, 1)) return text.size();
    auto begin = static_cast<std::size_t>(m.data() - text.data());
    auto afterBegin = begin + m.size();
    re2::StringPiece tail(text.data() + afterBegin, text.size() - afterBegin);
    if (!keyEndPattern().Match(tail, 0, tail.size(), RE2::UNANCHORED, &m, 1)) return begin;
    from = static_cast<std::size_t>(m.data() + m.size() - text.data());
  }
}

constexpr std::string_view kKeyMarker = "[REDACTED PRIVATE KEY]";

// The characters of the key rules' tokens.
bool keyChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

}  // namespace

const char* holdBackPatternText() { return holdBackText().c_str(); }

std::size_t holdBackStart(std::string_view text) {
  std::size_t cut = privateKeyStart(text);
  re2::StringPiece match;
  if (holdBackPattern().Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, &match,
                              1))
    cut = std::min(cut, static_cast<std::size_t>(match.data() - text.data()));
  // A cut inside a whole key block (its end marker's hyphens look like the start of another) would split the
  // block from its end marker: hold the whole block instead.
  static const RE2 block(R"(-----BEGIN [A-Z ]*PRIVATE KEY-----(?s:.*?)-----END [A-Z ]*PRIVATE KEY-----)", latin1());
  re2::StringPiece rest(text.data(), text.size());
  while (block.Match(rest, 0, rest.size(), RE2::UNANCHORED, &match, 1)) {
    auto start = static_cast<std::size_t>(match.data() - text.data());
    if (start >= cut) break;
    if (start + match.size() > cut) return start;
    auto end = start + match.size();
    rest = re2::StringPiece(text.data() + end, text.size() - end);
  }
  return cut;
}

namespace {
// A line of a PEM body: base64 text, or a header such as "Proc-Type: 4,ENCRYPTED", or empty.
bool keyBodyLine(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  static const RE2 body(R"([A-Za-z0-9+/=]*|[A-Za-z][A-Za-z0-9-]*: .*)", latin1());
  return RE2::FullMatch(re2::StringPiece(line.data(), line.size()), body);
}
}  // namespace

void HoldBack::discardKeyBody(bool partialToo) {
  while (inKeyBlock_ && !held_.empty()) {
    std::size_t nl = held_.find('\n');
    std::string_view line = std::string_view(held_).substr(0, nl == std::string::npos ? held_.size() : nl);
    re2::StringPiece m;
    if (keyEndPattern().Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED, &m, 1)) {
      held_.erase(0, static_cast<std::size_t>(m.data() + m.size() - held_.data()));
      inKeyBlock_ = false;
      return;
    }
    if (!keyBodyLine(line)) {
      inKeyBlock_ = false;  // not a key after all: the rest flows as ordinary output
      return;
    }
    if (nl == std::string::npos) {
      if (partialToo) held_.clear();
      return;  // else the line may still turn into the end marker
    }
    held_.erase(0, nl + 1);
  }
}

std::string HoldBack::push(std::string_view piece, Clock::time_point now) {
  std::size_t before = held_.size();
  held_ += piece;
  discardKeyBody(false);
  if (inKeyBlock_) {
    if (held_.empty()) heldSince_.reset();
    else if (!heldSince_) heldSince_ = now;
    return {};
  }
  std::size_t cut = holdBackStart(held_);
  // A rule's match may begin before the held tail, in the same run of key characters ("sk-ant-x_DBPASSWORD=...")
  // or as a head written before it ("Bearer " then that run): such a run and head are held with the tail, so
  // the tail is never redacted apart from the start of its match.
  while (cut < held_.size()) {
    while (cut > 0 && keyChar(held_[cut - 1])) --cut;
    std::size_t head = holdBackStart(std::string_view(held_).substr(0, cut));
    if (head >= cut) break;
    cut = head;
  }
  if (held_.size() - cut > MaxHeldBytes) return release();
  std::string out = redact::String(std::string_view(held_).substr(0, cut));
  held_.erase(0, cut);
  if (held_.empty()) heldSince_.reset();
  else if (!heldSince_ || cut >= before) heldSince_ = now;  // a tail that began in this piece
  return out;
}

std::string HoldBack::release() {
  heldSince_.reset();
  discardKeyBody(true);
  std::string out;
  if (std::size_t key = privateKeyStart(held_); key < held_.size()) {
    // An opening line whose block has not ended in time: it and what follows become the marker, and the
    // body lines that follow are discarded as they arrive, so no part of the key reaches the log.
    out = redact::String(std::string_view(held_).substr(0, key)) + std::string(kKeyMarker);
    std::size_t nl = held_.find('\n', key);
    held_ = nl == std::string::npos ? std::string() : held_.substr(nl + 1);
    inKeyBlock_ = true;
    discardKeyBody(true);
  }
  out += redact::String(held_);
  held_.clear();
  return out;
}

std::optional<HoldBack::Clock::time_point> HoldBack::deadline() const {
  if (!heldSince_) return std::nullopt;
  return *heldSince_ + QuietTime;
}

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
  off_t from = st.st_size - CompactKeepBytes;
  while (got < keep.size()) {
    ssize_t n = ::pread(rd, keep.data() + got, keep.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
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
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

OutputPipeline::~OutputPipeline() {
  stopAndJoin();
  if (stopFd_ >= 0) ::close(stopFd_);
}

void OutputPipeline::start() {
  struct stat st {};
  size_ = ::fstat(raw_, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
  lastFlush_ = std::chrono::steady_clock::now();
  reader_ = std::thread([this] { readLoop(); });
  writer_ = std::thread([this] { writeLoop(); });
}

bool OutputPipeline::waitFinished(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return finished_; });
}

void OutputPipeline::stopAndJoin() {
  if (stopFd_ >= 0) {
    std::uint64_t one = 1;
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
    if (r < 0 || (fds[1].revents & POLLIN)) break;
    ssize_t n = ::read(terminal_, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // EIO once the process side is gone
    std::unique_lock lock(mu_);
    slot_.emplace(buf.data(), static_cast<std::size_t>(n));
    cv_.notify_all();
    cv_.wait(lock, [&] { return !slot_ || abandoned_; });
    if (abandoned_) break;
  }
  std::lock_guard lock(mu_);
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
  if (now - lastFlush_ >= std::chrono::seconds(1)) {
    if (::fdatasync(raw_) != 0) {
      onFailure_(failErrno("sync", rawPath_, errno).error());
      return false;
    }
    lastFlush_ = now;
  }
  size_ += static_cast<std::int64_t>(text.size());
  if (size_ > CompactAboveBytes) {
    if (auto size = compactRawLog(rawPath_, raw_)) size_ = *size;
  }
  return true;
}

void OutputPipeline::writeLoop() {
  HoldBack hold;
  bool ok = true;
  for (;;) {
    std::optional<std::string> piece;
    bool closed = false;
    {
      std::unique_lock lock(mu_);
      auto ready = [&] { return slot_.has_value() || closed_; };
      // A tail is held at most QuietTime from when it began to be held, however steadily output flows.
      if (auto due = hold.deadline()) cv_.wait_until(lock, *due, ready);
      else cv_.wait(lock, ready);
      if (slot_) {
        piece = std::move(slot_);
        slot_.reset();
        cv_.notify_all();
      } else if (closed_) {
        closed = true;
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (piece) {
      ok = writeText(hold.push(*piece, now));
      if (ok && hold.deadline() && *hold.deadline() <= now) ok = writeText(hold.release());
    } else if (closed) {
      if (writeText(hold.release())) ::fdatasync(raw_);  // a failure of this last flush is ignored
      break;
    } else if (hold.deadline() && *hold.deadline() <= now) {
      ok = writeText(hold.release());
    }
    if (!ok) break;
  }
  std::lock_guard lock(mu_);
  abandoned_ = true;
  finished_ = true;
  cv_.notify_all();
}

}  // namespace mavo::supervisor
