#pragma once
// The setup hook: fills the native context, registers the shared state, opens
// the splash window and starts the start-up task.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/native_context.h"
#include "platform/app.h"
#include "shell/data/data_root.h"
#include "shell/lifecycle.h"

namespace myrelbrook::shell {

struct SetupInput {
  std::string first_log_line;  // always empty
  std::string updates_url;
  std::optional<std::string> package_manager;
};

// Runs on a detached thread of its own: application, first log line, lifecycle state.
using StartupTask = std::function<void(platform::App&, std::string, std::shared_ptr<LifecycleState>)>;

// The build's fixed values with the run's updates address, package manager,
// resource folder and data root.
config::NativeContext build_native_context(const SetupInput& input, Result<std::filesystem::path> resource_dir,
                                   DataRoot root);

// The data root of this process: its executable, packaging kind, environment
// and roaming folder.
DataRoot current_data_root();

Status setup_app(platform::App& app, SetupInput input, StartupTask startup_task);

}  // namespace myrelbrook::shell
