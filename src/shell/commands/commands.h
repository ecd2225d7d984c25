#pragma once
// The application's own page commands, one table row each: the name the page
// calls, the permission that grants it, where it runs and its handler. The
// desktop layer hands every call that passed the command gate to handle_invoke.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/app.h"

namespace myrelbrook::shell {

inline constexpr const char* kOpenLoginCommand = "open_microsoft_login";
inline constexpr const char* kUseInstalledUiCommand = "use_installed_ui";
inline constexpr const char* kPrepareLauncherUpdateCommand = "prepare_launcher_update";
inline constexpr const char* kInstallLauncherUpdateCommand = "install_launcher_update";
inline constexpr const char* kCancelLauncherUpdateCommand = "cancel_launcher_update";

// A command's arguments as the page sent them, read with the texts pages see.
class CommandArgs {
 public:
  CommandArgs(std::string command, nlohmann::json args) : command_(std::move(command)), args_(std::move(args)) {}

  // The named string; else "invalid args `<key>` for command `<command>`: expected a string".
  Result<std::string> string(const char* key) const;

 private:
  std::string command_;
  nlohmann::json args_;
};

enum class RunsOn {
  MainThread,  // answers before the call returns, or arranges its own answer
  Worker,      // a thread of its own; the answer goes out on the main thread
};

using CommandHandler = void (*)(platform::App& app, const CommandArgs& args, const platform::Responder& respond);

struct CommandRow {
  const char* name;
  const char* permission;  // the application's permission that allows it
  RunsOn runs_on;
  CommandHandler handler;
};

const std::vector<CommandRow>& command_table();

// Runs the row named exactly `request.command`; false (and no answer) for a
// name without a row.
bool invoke_handler(platform::App& app, const platform::InvokeRequest& request, const platform::Responder& respond);

// The handler given to the desktop layer: unknown names get the "not found" answer.
void handle_invoke(platform::App& app, platform::InvokeRequest request, platform::Responder respond);

}  // namespace myrelbrook::shell
