// Running child processes: bounded capture for short commands, detached starts for long-lived ones.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>
#include <sys/types.h>

#include "mavo/common/error.hpp"

namespace mavo {

struct RunOptions {
  std::optional<std::vector<std::string>> env;  // whole environment; nullopt inherits
  std::string cwd;                              // empty keeps the caller's
  std::optional<std::string> stdinData;         // nullopt: the null device
  std::chrono::milliseconds timeout{0};         // 0: no limit; on expiry the process group is killed
  std::size_t outputCap = 16 * 1024 * 1024;     // bytes kept of stdout and of stderr each
  bool mergeStderr = false;                     // stderr into the stdout capture
  std::stop_token stop;                         // a stop request ends the run as a time-out does
};

struct RunResult {
  int exitCode = -1;       // exit status, or -1 when killed by a signal
  int signal = 0;          // terminating signal, 0 when it exited
  bool timedOut = false;
  bool truncated = false;  // some output beyond outputCap was dropped
  std::string out;
  std::string err;
};

// Starts argv[0] (looked up on PATH) in its own process group and collects its output.
// A program that cannot be started is an error ("exec: \"name\": executable file not found in $PATH").
Result<RunResult> runCommand(const std::vector<std::string>& argv, const RunOptions& opts = {});

struct SpawnOptions {
  std::optional<std::vector<std::string>> env;
  std::string cwd;
  int stdinFd = -1;   // -1: the null device
  int stdoutFd = -1;  // -1: the null device
  int stderrFd = -1;  // -1: the null device
  bool newSession = false;
  // The child is killed when the thread that started it ends (the parent-death signal follows the forking
  // thread, not the process): for test servers that must not outlive a test that aborted.
  bool dieWithParentThread = false;
};

// Starts a child that is not waited for here; returns its pid. Exec failures are reported, not hidden.
Result<pid_t> spawnProcess(const std::vector<std::string>& argv, const SpawnOptions& opts = {});

// Async-signal-safe, for a child between fork and exec: every descriptor from `lowest` up is marked
// close-on-exec, so nothing the parent opened (sockets of libraries, for one) lives on in the program.
void markCloseOnExecFrom(int lowest) noexcept;
// The fallback of markCloseOnExecFrom for kernels without close_range, one descriptor at a time.
void markCloseOnExecOneByOne(int lowest) noexcept;

// The one liveness check: signal 0 succeeds, or fails only for lack of permission (the process exists under
// another user). A pid of 0 or below names no single process and is never alive.
bool processExists(pid_t pid);

// Absolute path of the running executable; when that file was replaced on disk, the path of its replacement
// (an error when nothing executable is there any more).
Result<std::string> executablePath();

}  // namespace mavo
