#include "shell/startup/run_app.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "config/app_context.h"
#include "config/assets.h"
#include "platform/bench_marks.h"
#include "platform/gtk_app.h"
#include "platform/http.h"
#include "platform/opener.h"
#include "platform/process.h"
#include "platform/stop_signals.h"
#include "platform/system.h"
#include "platform/updater_facility.h"
#include "shell/commands/commands.h"
#include "shell/lifecycle.h"
#include "shell/startup/context_thread.h"
#include "shell/startup/environment_overrides.h"
#include "shell/startup/run_events.h"
#include "shell/startup/setup.h"
#include "shell/startup/startup.h"

namespace myrelbrook::shell {
namespace {

int cancelled_before_start() {
  platform::write_stderr_raw(std::string("Myrelbrook Launcher startup failed: ") + kStartupCancelled + "\n");
  return 0;
}

}  // namespace

int run_app() {
  // The TLS set-up before any thread or HTTP client exists.
  platform::http::init_once();
  const EnvironmentOverrides overrides = read_environment_overrides(platform::captured_env);

  platform::AppBuilder builder;
  builder.opener = platform::make_system_opener();
  builder.process = std::make_shared<platform::ProcessFacility>();
  builder.updater = std::make_shared<platform::UpdaterFacility>();
  builder.invoke_handler = handle_invoke;
  builder.setup = [input = SetupInput{"", overrides.updates_url, overrides.package_manager}](platform::App& app) {
    return setup_app(app, input, [](platform::App& a, std::string line, std::shared_ptr<LifecycleState> lifecycle) {
      startup_task(a, std::move(line), std::move(lifecycle));
    });
  };

  std::optional<config::AppContext> context;
  run_context_builder([&] { context.emplace(config::build_app_context(config::embedded_asset_table())); });
  platform::bench_mark("context built");
  // A stop signal before anything runs: the orderly exit is to stop here.
  if (platform::pending_stop_signal()) return cancelled_before_start();

  auto app = platform::build_gtk_app(std::move(builder), context->platform());
  platform::bench_mark("desktop layer built");
  // The setup hook refuses to start anything once a stop signal waits; the
  // same signal makes any other failure here a cancellation.
  if (!app.ok() && platform::pending_stop_signal()) return cancelled_before_start();
  if (!app.ok()) {
    // No window ever appeared: a failure, whatever the loop would have said.
    std::string line = "Myrelbrook Launcher startup failed: " + app.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
  platform::run_gtk_app(std::move(*app), handle_run_event);
}

}  // namespace myrelbrook::shell
