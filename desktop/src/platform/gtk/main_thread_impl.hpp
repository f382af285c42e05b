// Template part of main_thread.hpp.
#pragma once

#include <cstdio>
#include <exception>

namespace mavo::desktop {

// A body that throws has its failure written to stderr, and guarded returns normally; the caller
// gets no sign that body failed.
template <typename F>
void guarded(const char* where, F&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mavo desktop: %s: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "mavo desktop: %s: unknown failure\n", where);
  }
}

}  // namespace mavo::desktop
