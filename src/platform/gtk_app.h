#pragma once
// The desktop layer on GTK 3 + WebKitGTK.
#include <functional>
#include <memory>

#include "platform/app.h"

namespace myrelbrook::platform {

// Initialises GTK on the calling thread (which becomes the main thread),
// then runs the builder's setup hook. Either failing is a build error.
Result<std::shared_ptr<App>> build_gtk_app(AppBuilder builder, PlatformContext context);

// Hands the main thread to the GTK loop for good. The loop never ends by
// itself: the process ends only through an exit request that goes through.
[[noreturn]] void run_gtk_app(std::shared_ptr<App> app, std::function<void(App&, RunEvent&)> on_event);

}  // namespace myrelbrook::platform
