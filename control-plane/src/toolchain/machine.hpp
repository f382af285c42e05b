// Where toolchain work runs: this computer, or a machine over ssh. Both take a fixed shell command of ours and
// data on standard input, so secrets never reach a command line on either side.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "mavo/common/error.hpp"
#include "mavo/common/process.hpp"
#include "ssh/ssh.hpp"

namespace mavo::cp::toolchain {

class Machine {
 public:
  virtual ~Machine() = default;
  // Runs `command` with the login user's POSIX shell semantics; failures to reach the machine are errors.
  virtual Result<RunResult> shell(const std::string& command, const std::string& input,
                                  std::chrono::milliseconds timeout) = 0;
  // Reads a home-relative file; nullopt when it does not exist.
  Result<std::optional<std::string>> readHomeFile(const std::string& relPath);
  // Writes a home-relative file with mode 0600 (directories 0700), replacing it in one rename.
  Result<void> writeHomeFile(const std::string& relPath, const std::string& content);
};

// Home-relative catalogue path for the shell: "$HOME"/'rel'.
std::string homeShellPath(const std::string& relPath);

std::unique_ptr<Machine> localMachine();
std::unique_ptr<Machine> sshMachine(ssh::Settings settings, ssh::Target target);

}  // namespace mavo::cp::toolchain
