// Moving work onto the GTK main thread, which owns every widget and the web view.
#pragma once

#include <glib.h>

#include <functional>
#include <memory>

namespace mavo::desktop {

// Runs fn on the main thread's loop; an exception from fn ends there, printed, never crossing into GLib.
void onMainThread(std::function<void()> fn);

// Runs body, and reports any exception it throws instead of letting it cross into GLib or WebKit.
template <typename F>
void guarded(const char* where, F&& body) noexcept;

}  // namespace mavo::desktop

#include "main_thread_impl.hpp"
