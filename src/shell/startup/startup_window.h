#pragma once
// The splash window: how it is built, how it is destroyed, and how it shows a
// start-up failure.
#include <memory>
#include <string>

#include "platform/app.h"
#include "shell/lifecycle.h"

namespace myrelbrook::shell {

inline constexpr const char* kStartupLabel = "startup";
inline constexpr const char* kStartupTitle = "Myrelbrook Launcher";
inline constexpr const char* kStartupFailureTitle = "Myrelbrook Launcher — ошибка запуска";

// The page script that fills the failure texts; its argument is the failure
// as a JSON string literal.
std::string startup_failure_script(const std::string& failure);

// Sets the failure title and runs the script; errors are ignored.
void show_startup_failure(platform::Window& window, const std::string& failure);

// Shows the stored failure once a load has finished (so a reload shows it again).
void on_startup_page_load(platform::Window& window, const platform::PageLoadEvent& event,
                          const LifecycleState& lifecycle);

// The splash window's settings; the page-load hook reads this lifecycle state.
platform::WindowConfig startup_window_config(std::shared_ptr<LifecycleState> lifecycle);

// A stop action that posts the destruction of the labelled window to the main
// thread (no close request is raised); an error is ignored.
StopAction destroy_window_action(platform::App& app, std::string label);

}  // namespace myrelbrook::shell
