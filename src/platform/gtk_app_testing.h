#pragma once
// Hooks for driving a GTK app from tests without handing the thread over for
// good. Not for product code.
#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/app.h"

namespace myrelbrook::platform::testing {

// The run-event callback that run_gtk_app would install.
void set_run_event_handler(App& app, std::function<void(App&, RunEvent&)> handler);
// Called with the exit code instead of ending the process.
void set_exit_hook(App& app, std::function<void(int code)> hook);

// Iterates the main loop until `done` holds or the timeout passes; true when done.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
void run_for(std::chrono::milliseconds duration);

// Runs `body` as an async function in the window's page and returns the JSON
// of what it resolves to (or the error text).
Result<nlohmann::json> run_page_script(Window& window, const std::string& body,
                                       std::chrono::milliseconds timeout);

// Whether the web view is a drop target at all.
bool accepts_drops(Window& window);

// Asks the window to close the way a window manager does (delete event).
void close_like_window_manager(Window& window);

// Ends the process through GLib's fatal-error path: g_error, or first a
// critical made fatal.
[[noreturn]] void fail_through_glib(bool critical_made_fatal);

// What prepare_window readied for the label and no window took yet: "none",
// "warming up" (its blank load still under way) or "warm".
std::string readied_view_state(App& app, const std::string& label);

}  // namespace myrelbrook::platform::testing
