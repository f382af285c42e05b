// The runner's on-disk store: the event log, atomic JSON files, rotation, session directories.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "mavo/common/error.hpp"
#include "model/model.hpp"
#include "model/session_id.hpp"

namespace mavo::store {

inline constexpr std::size_t MaxEventLine = 4 * 1024 * 1024;
inline constexpr std::int64_t LogRotateBytes = 5 * 1024 * 1024;

// Appends events to one session's events.jsonl. Shared by the threads of one process; guarded by mu.
class EventWriter {
 public:
  EventWriter(std::string path, std::string sessionId, std::uint64_t last)
      : path_(std::move(path)), sessionId_(std::move(sessionId)), last_(last) {}

  // Returns the event as stored. A failure before the whole line reached the file leaves its sequence number
  // free for the next append; a failed flush after that does not.
  Result<model::AgentEvent> Append(model::AgentEvent event);

  const std::string& path() const { return path_; }

 private:
  std::mutex mu_;
  std::string path_;
  std::string sessionId_;
  std::uint64_t last_;  // guarded by mu_
};

Result<std::unique_ptr<EventWriter>> NewEventWriter(const std::string& path, const std::string& sessionId);

// Highest sequence in the log, 0 for a missing file. On error, `largest` holds the highest seen so far.
Result<std::uint64_t> LastSequence(const std::string& path, std::uint64_t* largest = nullptr);

struct ReadEventsResult {
  std::vector<model::AgentEvent> events;
  std::int64_t offset = 0;
  std::optional<Error> error;
};
ReadEventsResult ReadEventsFrom(const std::string& path, std::int64_t offset, std::uint64_t afterSequence, int limit);

Result<> WriteJSONAtomic(const std::string& path, const nlohmann::json& value, mode_t mode);
Result<> WriteJSONAtomic(const std::string& path, const nlohmann::ordered_json& value, mode_t mode);
Result<nlohmann::json> ReadJSON(const std::string& path);

// The one place a session's directory is named: <dataDir>/sessions/<id>.
std::string SessionDirectory(const std::string& dataDir, const model::SessionId& id);
// The session directories whose names are valid session ids, full paths in byte order.
Result<std::vector<std::string>> SessionDirectories(const std::string& dataDir);
std::map<std::string, std::uint64_t> ParseSequenceMap(const std::map<std::string, std::uint64_t>* in);
void RotateIfLarge(const std::string& path, std::int64_t limit);
std::string ControlSocketPath(const std::string& sessionDir);

// Replaceable write(2) and fsync(2) so tests can inject short writes and ENOSPC into the event log.
namespace testing {
using WriteFn = ssize_t (*)(int, const void*, size_t);
void setWriteHook(WriteFn fn);  // nullptr restores the real write
using SyncFn = int (*)(int);
void setSyncHook(SyncFn fn);  // nullptr restores the real fsync
}  // namespace testing

}  // namespace mavo::store
