#include "shell/update_command_dispatch.h"

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "update/update_commands.h"

namespace myrelbrook::shell {
namespace {

using Body = void (*)(platform::App&, platform::Responder);

void start(platform::App& app, const platform::Responder& respond, Body body) {
  // The main thread only receives the answer; the work may wait for minutes.
  platform::Responder on_main = [&app, respond](Result<nlohmann::json> reply) {
    app.run_on_main_thread([respond, reply = std::move(reply)]() mutable { respond(std::move(reply)); });
  };
  try {
    std::thread([&app, on_main, body] { body(app, on_main); }).detach();
  } catch (const std::system_error& e) {
    respond(make_error(e.what()));
  }
}

}  // namespace

bool invoke_update_command(platform::App& app, const platform::InvokeRequest& request,
                           const platform::Responder& respond) {
  if (request.command == kPrepareLauncherUpdateCommand) {
    start(app, respond, update::run_prepare_launcher_update);
  } else if (request.command == kInstallLauncherUpdateCommand) {
    start(app, respond, update::run_install_launcher_update);
  } else if (request.command == kCancelLauncherUpdateCommand) {
    start(app, respond, update::run_cancel_launcher_update);
  } else {
    return false;
  }
  return true;
}

}  // namespace myrelbrook::shell
