// Listing, reading and writing files on a machine through one fixed POSIX sh script. Paths and contents travel
// only on the script's standard input, framed by byte counts, so no name or text can become a shell word;
// what comes back is parsed here. Nothing in this file knows about ssh: callers hand in how to run the script.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mavo/common/error.hpp"
#include "mavo/common/process.hpp"
#include "toolchain/service.hpp"

namespace mavo::cp::files {

using toolchain::Failure;
using toolchain::Outcome;

// A listing stops after this many entries and says it was cut short.
inline constexpr std::size_t kMaxEntries = 2000;
// Files larger than this are neither read nor written.
inline constexpr std::size_t kMaxFileBytes = 2 * 1024 * 1024;

// Runs the remote script with `input` on its standard input. A failure to reach the machine at all is the
// error; an answer of the script (any exit status) is the result.
using ScriptRunner = std::function<Outcome<RunResult>(const std::string& script, const std::string& input,
                                                      std::chrono::milliseconds timeout, std::size_t outputCap)>;

// The script itself: fixed text, the same for every call.
const std::string& script();

// A checked absolute path on the machine: no NUL byte, trailing slashes dropped ("/" stays "/").
Result<std::string> machinePath(const std::string& raw);

struct Entry {
  std::string name;  // raw bytes as the machine has them
  std::string path;
  std::string kind;  // "dir", "file", "symlink" (dangling) or "other" (FIFO, device, socket)
};
struct Listing {
  std::vector<Entry> entries;  // folders first, then files, each by name
  bool truncated = false;
};
struct FileRead {
  std::string content;
  std::string sha256;
};
struct FileWritten {
  std::string sha256;
  std::size_t size = 0;
};

// `expectedSha256`: the digest the caller read, or nullopt for a file it believes does not exist yet.
Outcome<Listing> listDirectory(const ScriptRunner& run, const std::string& path);
Outcome<FileRead> readFile(const ScriptRunner& run, const std::string& path);
Outcome<FileWritten> writeFile(const ScriptRunner& run, const std::string& path, const std::string& content,
                               const std::optional<std::string>& expectedSha256);

// For the wire: whether a byte string is valid UTF-8 (JSON texts must be).
bool validUtf8(const std::string& s);

}  // namespace mavo::cp::files
