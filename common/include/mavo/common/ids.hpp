// Identifiers and random bytes from the kernel's secure source.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace mavo {

// Fills the buffer from getrandom(2); aborts the process when the source fails, since nothing safe can follow.
void secureRandom(void* buf, std::size_t len);

// 32 lower-case hexadecimal characters from 16 random bytes.
std::string newId();

// A version-4 UUID in its canonical 36-character form.
std::string newUuid();

}  // namespace mavo
