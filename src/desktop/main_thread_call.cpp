#include "desktop/main_thread_call.hpp"

#include <glib.h>

namespace tessary::desktop {

bool on_gtk_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

void post_to_gtk_main_thread(std::function<void()> step) {
  auto* held = new std::function<void()>(std::move(step));
  // Always queued: g_main_context_invoke would run the step on the calling
  // thread whenever no loop holds the context at that moment.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace tessary::desktop
