// Moving work onto the GTK main thread, which owns every widget and the web view.
#pragma once

#include <glib.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <memory>

namespace mavo::desktop {

// Runs fn on the main thread's loop; an exception from fn ends there, printed, never crossing into GLib.
void onMainThread(std::function<void()> fn);

// Runs body, and reports any exception it throws instead of letting it cross into GLib or WebKit.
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
