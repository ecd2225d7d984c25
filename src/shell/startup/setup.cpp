/*
 * Builds the run's native context from fixed build values and the run's inputs. The setup hook
 * then registers the shared state that start-up reads through the application: native context,
 * lifecycle, log slot, update state and update command environment. Next it opens the splash
 * window and ties the splash's destruction to the lifecycle's stop. Finally it starts the start-up
 * task on a detached thread. Everything is registered before that thread starts, because the task
 * looks this state up on the application.
 */
#include "shell/startup/setup.h"

#include <utility>

#include "config/app_config.h"
#include "platform/bench_marks.h"
#include "platform/stop_signals.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "shell/local_server/local_client.h"
#include "shell/startup/startup_log.h"
#include "shell/startup/startup_window.h"
#include "update/commands.h"
#include "update/launcher_update_state.h"

namespace myrelbrook::shell {

config::NativeContext build_native_context(const SetupInput& input, Result<std::filesystem::path> resource_dir,
                                   DataRoot root) {
  config::NativeContext c;
  c.api_url = std::string("https://") + MYRELBROOK_API_HOST;
  c.profile_id = "";
  c.profile_channel = "stable";
  c.game_server_host = MYRELBROOK_GAME_SERVER_HOST;
  c.game_server_port = "25565";
  c.manifest_public_key_file = "";
  c.binary_channel = "stable";
  c.release_id = "launcher-v0.6.2:44603157386-1:windows-x86_64";
  c.updater_public_key = std::string(config::kUpdaterPublicKey);
  c.updates_url = input.updates_url;
  c.package_manager = input.package_manager;
  c.current_version = std::string(config::kVersion);
  c.target = "linux-x86_64";
  c.update_mode = 0;
  // The data and cache directories are Results. A failure to decide them travels inside the
  // context, and whoever reads them reports it.
  c.data_dir = std::move(root.data_dir);
  c.cache_dir = std::move(root.cache_dir);
  c.resource_dir = std::move(resource_dir);
  c.portable = root.portable;
  return c;
}

DataRoot current_data_root() {
  return decide_data_root(platform::executable_path(), MYRELBROOK_PACKAGING_KIND, platform::captured_env,
                          platform::roaming_data_dir(), config::kIdentifier);
}

Status setup_app(platform::App& app, SetupInput input, StartupTask startup_task) {
  // A stop signal came before there was anything to stop: nothing starts.
  if (platform::pending_stop_signal()) return make_error(kStartupCancelled);
  auto lifecycle = LifecycleState::create(make_server_stopped_reporter(app));
  Result<std::filesystem::path> resource_dir = app.resource_dir();
  DataRoot root = current_data_root();

  app.state().manage(std::make_shared<config::NativeContext>(build_native_context(input, std::move(resource_dir), root)));
  app.state().manage(lifecycle);
  app.state().manage(std::make_shared<StartupLogSlot>());
  // The update state holds the same lifecycle object that was registered just above.
  app.state().manage(std::make_shared<update::LauncherUpdateState>(lifecycle));
  // The update commands claim through this run's local-server client.
  update::UpdateCommandEnv update_env;
  // The update commands reach the local server through post_local_json with this run's
  // application.
  update_env.post_local = [](platform::App& a, const config::LocalRoute& route, const nlohmann::json& body) {
    return post_local_json(a, route, body);
  };
  app.state().manage(std::make_shared<update::UpdateCommandEnv>(std::move(update_env)));
  platform::bench_mark("native context built");

  auto window = app.create_window(startup_window_config(lifecycle));
  if (!window.ok()) return make_error(window.error());
  platform::bench_mark("splash window created");

  // This is registered only once the window exists. On stop, the lifecycle destroys the splash
  // under kStartupLabel, and the main-window handshake later removes it under the same label.
  lifecycle->register_stop_action(kStartupLabel, destroy_window_action(app, kStartupLabel));

  // The task gets its own copy of the first log line and the lifecycle. An empty task leaves a
  // thread that ends at once; the status returned is that of the thread start.
  return platform::start_detached([&app, task = std::move(startup_task), line = input.first_log_line,
                                   lifecycle]() mutable {
    if (task) task(app, std::move(line), std::move(lifecycle));
  });
}

}  // namespace myrelbrook::shell
