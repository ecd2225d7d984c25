#pragma once
// Turns the desktop layer's exit and close events into an orderly shutdown.
#include "platform/app.h"

namespace myrelbrook::shell {

// Main thread only. Ignores every event until the lifecycle state is registered.
void handle_run_event(platform::App& app, platform::RunEvent& event);

}  // namespace myrelbrook::shell
