#pragma once
// The start-up steps up to a ready local server: data directory, start-up
// log, local server. The full start-up sequence (interface release, main
// window) builds on this.
#include <memory>
#include <string>

#include "platform/app.h"
#include "shell/lifecycle.h"
#include "shell/local_server.h"

namespace myrelbrook::shell {

inline constexpr const char* kStartupFailedPrefix = "Myrelbrook Launcher startup failed: ";

// Failures after the log opened are recorded, logged and end with the log's path.
Result<StartedServer> start_up_to_local_server(platform::App& app, const std::string& first_log_line,
                                               std::shared_ptr<LifecycleState> lifecycle,
                                               LocalServerOptions options = {});

// A start-up task: the steps above, then it stops with the splash open. A
// failure goes to standard error and, unless closing, is recorded and shown.
void local_server_startup_task(platform::App& app, std::string first_log_line,
                               std::shared_ptr<LifecycleState> lifecycle);

}  // namespace myrelbrook::shell
