/*
 * Hands fn to GLib's default main context, which runs it at once when the caller already owns that
 * context and otherwise on a later pass of its loop; the callable is boxed on the heap so it can
 * cross as a gpointer.
 */
#include "main_thread.hpp"

namespace mavo::desktop {

void onMainThread(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        // Takes ownership of the box back first, so it is freed once the task returns, even when
        // fn throws.
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
        guarded("main thread task", [&] { (*f)(); });
        return G_SOURCE_REMOVE;
      },
      boxed);
}

}  // namespace mavo::desktop
