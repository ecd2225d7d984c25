// Hooks that let tests drive the GTK application without handing it the thread.
#include "platform/gtk_app_impl.h"
#include "platform/gtk_app_testing.h"

namespace myrelbrook::platform::testing {
namespace {

using nlohmann::json;

// The async callback and the caller's wait loop share this record; done is set only after result
// has been filled.
struct ScriptCall {
  bool done = false;
  std::optional<Result<json>> result;
};

void script_finished(GObject* source, GAsyncResult* async, gpointer data) {
  // The heap-held shared_ptr made in run_page_script is freed here exactly once. It keeps the
  // ScriptCall alive even when the caller timed out and returned long before.
  std::unique_ptr<std::shared_ptr<ScriptCall>> call(static_cast<std::shared_ptr<ScriptCall>*>(data));
  glib::ErrorSlot error;
  auto value = glib::adopt(
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), async, error.out()));
  if (!value) {
    (*call)->result = Result<json>(make_error(error.message("script failed")));
  } else {
    glib::String text(jsc_value_to_json(value.get(), 0));
    // A value with no JSON form gives no text and becomes null; text that fails to parse becomes
    // discarded.
    json parsed = text ? json::parse(text.get(), nullptr, false) : json(nullptr);
    (*call)->result = Result<json>(std::move(parsed));
  }
  (*call)->done = true;
}

}  // namespace

void set_run_event_handler(App& app, std::function<void(App&, RunEvent&)> handler) {
  gtk::impl_of(app).set_run_event_handler(std::move(handler));
}

void set_exit_hook(App& app, std::function<void(int)> hook) { gtk::impl_of(app).set_exit_hook(std::move(hook)); }

bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Each iteration is non-blocking. When nothing was pending, a 1 ms sleep keeps the loop from
    // spinning, and the deadline is checked before each pass, so a zero timeout with done false
    // returns false at once.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

void run_for(std::chrono::milliseconds duration) {
  auto deadline = std::chrono::steady_clock::now() + duration;
  // The outer timeout runs one second past the duration, so the wait ends through the predicate
  // rather than the timeout.
  run_until([&] { return std::chrono::steady_clock::now() >= deadline; }, duration + std::chrono::seconds(1));
}

Result<json> run_page_script(Window& window, const std::string& body, std::chrono::milliseconds timeout) {
  auto& impl = gtk::impl_of(window);
  if (!impl.alive()) return make_error("window is gone");
  auto call = std::make_shared<ScriptCall>();
  // The body runs as the body of an async function, with no arguments, default world and no
  // cancellable.
  webkit_web_view_call_async_javascript_function(impl.web_view(), body.c_str(), static_cast<gssize>(body.size()),
                                                 nullptr, nullptr, nullptr, nullptr, script_finished,
                                                 new std::shared_ptr<ScriptCall>(call));
  // After a timeout the callback can still fire later; it writes only to the shared ScriptCall.
  if (!run_until([&] { return call->done; }, timeout)) return make_error("page script timed out");
  return std::move(*call->result);
}

void close_like_window_manager(Window& window) {
  auto& impl = gtk::impl_of(window);
  if (impl.alive()) gtk_window_close(GTK_WINDOW(impl.gtk_window()));
}

bool accepts_drops(Window& window) {
  auto& impl = gtk::impl_of(window);
  if (!impl.alive()) return false;
  // The view counts as a drop target when it has a target list or tracks drag motion.
  return gtk_drag_dest_get_target_list(GTK_WIDGET(impl.web_view())) != nullptr ||
         gtk_drag_dest_get_track_motion(GTK_WIDGET(impl.web_view()));
}

std::string readied_view_state(App& app, const std::string& label) {
  const gtk::PreparedView* view = gtk::impl_of(app).prepared_view(label);
  if (view == nullptr) return "none";
  return view->warmed_up() ? "warm" : "warming up";
}

}  // namespace myrelbrook::platform::testing

namespace myrelbrook::platform::testing {

void fail_through_glib(bool critical_made_fatal) {
  if (critical_made_fatal) {
    // Adding criticals to the always-fatal set makes g_critical end the process before g_error is
    // reached.
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
    g_critical("a critical made fatal, for a test");
  }
  g_error("a fatal error, for a test");
}

}  // namespace myrelbrook::platform::testing
