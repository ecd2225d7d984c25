#pragma once
// The launcher-update commands as the dispatcher starts them: each on a
// worker thread of its own, answering on the main thread.
#include "platform/app.h"

namespace myrelbrook::shell {

inline constexpr const char* kPrepareLauncherUpdateCommand = "prepare_launcher_update";
inline constexpr const char* kInstallLauncherUpdateCommand = "install_launcher_update";
inline constexpr const char* kCancelLauncherUpdateCommand = "cancel_launcher_update";

// Starts the command when `request` names one of the three; false otherwise.
// Arguments from the page are ignored.
bool invoke_update_command(platform::App& app, const platform::InvokeRequest& request,
                           const platform::Responder& respond);

}  // namespace myrelbrook::shell
