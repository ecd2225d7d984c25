#pragma once
// The application's own commands as pages call them (after the command gate).
#include "platform/app.h"

namespace myrelbrook::shell {

inline constexpr const char* kOpenLoginCommand = "open_microsoft_login";
inline constexpr const char* kUseInstalledUiCommand = "use_installed_ui";

// Selects the command by its exact name and runs it; false (and no answer)
// for a name it does not know.
bool invoke_handler(platform::App& app, const platform::InvokeRequest& request, const platform::Responder& respond);

// The handler given to the desktop layer: unknown names get the "not found" answer.
void handle_invoke(platform::App& app, platform::InvokeRequest request, platform::Responder respond);

}  // namespace myrelbrook::shell
