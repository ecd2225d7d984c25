/*
 * Runs the start-up steps up to a ready local server and reports their failure.
 * start_up_to_local_server reads the registered native context, prepares the data directory, opens
 * the start-up log and hands it to start_local_server. local_server_startup_task runs those steps
 * and turns a failure into a standard-error line, a recorded failure and the splash's failure
 * view. Failures before the log opens come back bare, with no log line and no log path.
 */
#include "shell/server_startup.h"

#include <cstdio>

#include "config/app_config.h"
#include "shell/data_dir.h"
#include "shell/startup_log.h"
#include "shell/startup_window.h"

namespace myrelbrook::shell {

Result<StartedServer> start_up_to_local_server(platform::App& app, const std::string& first_log_line,
                                               std::shared_ptr<LifecycleState> lifecycle,
                                               LocalServerOptions options) {
  // The context and its data directory must both be present before any folder is touched.
  auto context = app.state().try_get<NativeContext>();
  if (!context) return make_error("native context is not registered");
  if (!context->data_dir.ok()) return make_error(context->data_dir.error());
  const path data_dir = *context->data_dir;

  // The fourth argument is left empty here, whereas run_startup passes a legacy folder when it
  // finds one.
  if (auto prepared = prepare_data_dir(data_dir, context->portable, std::string(config::kIdentifier), std::nullopt);
      !prepared.ok()) {
    return make_error("Не удалось подготовить каталог данных " + display_path(data_dir) + ": " + prepared.error());
  }
  auto log = open_startup_log(data_dir, first_log_line);
  if (!log.ok()) return make_error(log.error());

  auto started = start_local_server(app, *log, lifecycle, std::move(options));
  if (started.ok()) return started;

  // From here on a failure is recorded, logged and points at the log.
  std::string failure = started.error();
  // The failure is recorded in the lifecycle, then appended to the log. The returned text adds the
  // log's path, built as data_dir/kLogsFolder/kStartupLogName.
  lifecycle->record_startup_failure(failure);
  write_startup_log_line(*log, failure);
  return make_error(failure + "\n\nЛог: " + display_path(data_dir) + "/" + kLogsFolder + "/" + kStartupLogName);
}

void local_server_startup_task(platform::App& app, std::string first_log_line,
                               std::shared_ptr<LifecycleState> lifecycle) {
  auto started = start_up_to_local_server(app, first_log_line, lifecycle);
  if (started.ok()) return;
  const std::string text = started.error();
  const std::string line = kStartupFailedPrefix + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // While closing, the failure goes only to standard error: nothing is recorded and the splash is
  // left alone.
  if (lifecycle->is_closing()) return;
  lifecycle->record_startup_failure(text);
  // The splash may already be gone; in that case the failure is only recorded.
  if (auto window = app.get_window(kStartupLabel)) show_startup_failure(*window, text);
}

}  // namespace myrelbrook::shell
