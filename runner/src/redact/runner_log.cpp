// runner.log: one JSON record per line, each appended with a single write so concurrent writers never
// interleave within a line.
#include "redact/runner_log.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "mavo/common/fs.hpp"
#include "model/model.hpp"
#include "redact/redact.hpp"
#include "store/store.hpp"

namespace mavo::daemon {

void writeLog(const std::string& dataDir, std::string_view level, std::string_view message,
              const nlohmann::json& context) {
  std::string path = joinPath(dataDir, "runner.log");
  store::RotateIfLarge(path, store::LogRotateBytes);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (!makeDirs(dataDir, 0700)) return;
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
  }
  nlohmann::json record = {
      {"component", "runner"},
      {"context", context},
      {"level", level},
      {"message", redact::String(message)},
      {"timestamp", model::Timestamp()},
  };
  std::string line = model::dumpCompact(record) + "\n";
  ssize_t n;
  do n = ::write(fd, line.data(), line.size());
  while (n < 0 && errno == EINTR);
  ::close(fd);
}

}  // namespace mavo::daemon
