// File helpers shared by every component: durable atomic replace, whole-file reads, modes.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "mavo/common/error.hpp"

namespace mavo {

// Writes bytes to "<path>.tmp-<id>" with the exact mode, fsyncs it, renames it onto path and fsyncs the
// directory, so a reader (or a machine after power loss) sees the old file or the complete new one.
Result<> writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode);

Result<std::string> readFile(const std::string& path);

// mkdir -p with the given mode for every directory it creates.
Result<> makeDirs(const std::string& path, mode_t mode);

// Writes all bytes, retrying short writes and EINTR.
Result<> writeAll(int fd, std::string_view bytes);

std::string joinPath(std::string_view a, std::string_view b);

// The home directory from the user database, falling back to $HOME.
std::string userHome();

// Searches PATH (the given value, or the process's) for an executable; empty when not found.
std::string lookPath(std::string_view name, const char* pathValue = nullptr);

}  // namespace mavo
