#pragma once
// Turns the desktop layer's exit, close and stop-signal events into an
// orderly shutdown.
#include <string>

#include "platform/app.h"

namespace myrelbrook::shell {

// The start-up log's line for a stop signal, e.g. "Получен сигнал SIGINT, завершаем работу".
std::string stop_signal_log_line(const std::string& signal_name);

// Main thread only. Ignores every event until the lifecycle state is
// registered (a stop signal then ends the run at once: nothing runs yet).
void handle_run_event(platform::App& app, platform::RunEvent& event);

}  // namespace myrelbrook::shell
