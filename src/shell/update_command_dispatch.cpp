/*
 * Matches a request's command name against the three update commands and starts the matching
 * update-module run function through platform::answer_off_main with the request's responder. An
 * unknown name starts nothing and returns false.
 */
#include "shell/update_command_dispatch.h"

#include "platform/thread.h"
#include "update/update_commands.h"

namespace myrelbrook::shell {
namespace {

using Body = void (*)(platform::App&, platform::Responder);

void start(platform::App& app, const platform::Responder& respond, Body body) {
  // The task captures app by reference, so the app must outlive it. The body receives the
  // responder that answer_off_main hands it, not the one passed in.
  platform::answer_off_main(app, respond, [&app, body](platform::Responder on_main) { body(app, on_main); });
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
