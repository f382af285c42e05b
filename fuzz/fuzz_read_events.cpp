// ReadEventsFrom over an events.jsonl of any content: torn last lines, lines far longer than one read, a start
// offset anywhere. The result must match a plain line-by-line reading of the same bytes, stop only after a line
// feed, and paging with a limit must give the same events and end offset as one unlimited read.
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "store/store.hpp"

namespace {

const std::string& scratchPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string templ = std::string(dir && *dir ? dir : "/tmp") + "/mavo-fuzz-events-XXXXXX";
    int fd = ::mkstemp(templ.data());
    if (fd < 0) std::abort();
    ::close(fd);
    return templ;
  }();
  return path;
}

struct Removal {
  ~Removal() { ::unlink(scratchPath().c_str()); }
} removal;

void writeFile(const std::string& content) {
  int fd = ::open(scratchPath().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto afterSequence = in.ConsumeIntegralInRange<std::uint64_t>(0, 8);
  const int limit = in.ConsumeIntegralInRange<int>(0, 4);
  const auto offsetPick = in.ConsumeIntegral<std::uint32_t>();
  // A run of filler bytes makes a line longer than the reader's 64 KiB chunk without a large input.
  const auto stretch = in.ConsumeIntegralInRange<std::uint32_t>(0, 3) == 3 ? in.ConsumeIntegralInRange<std::size_t>(1, 140000) : 0;
  const auto stretchAt = in.ConsumeIntegral<std::uint32_t>();
  std::string content = in.ConsumeRemainingBytesAsString();
  if (stretch) content.insert(content.empty() ? 0 : stretchAt % (content.size() + 1), stretch, 'x');
  writeFile(content);
  const std::size_t start = offsetPick % (content.size() + 1);

  // What a plain reading of complete lines gives.
  std::vector<std::uint64_t> want;
  std::size_t wantEnd = start;
  for (std::size_t pos = start;;) {
    auto nl = content.find('\n', pos);
    if (nl == std::string::npos) break;
    auto ev = mavo::model::decodeEvent(std::string_view(content).substr(pos, nl - pos));
    if (ev && ev->sequence > afterSequence) want.push_back(ev->sequence);
    pos = wantEnd = nl + 1;
  }

  auto all = mavo::store::ReadEventsFrom(scratchPath(), static_cast<std::int64_t>(start), afterSequence, 0);
  if (all.error || all.offset != static_cast<std::int64_t>(wantEnd) || all.events.size() != want.size()) std::abort();
  for (std::size_t i = 0; i < want.size(); ++i)
    if (all.events[i].sequence != want[i]) std::abort();

  if (limit >= 1) {
    std::vector<std::uint64_t> paged;
    std::int64_t at = static_cast<std::int64_t>(start);
    for (;;) {
      auto page = mavo::store::ReadEventsFrom(scratchPath(), at, afterSequence, limit);
      if (page.error || page.offset < at || static_cast<int>(page.events.size()) > limit) std::abort();
      if (page.offset > at && content[static_cast<std::size_t>(page.offset) - 1] != '\n') std::abort();
      for (const auto& ev : page.events) paged.push_back(ev.sequence);
      if (page.offset == at) break;
      at = page.offset;
    }
    if (paged != want || at != all.offset) std::abort();
  }
  return 0;
}
