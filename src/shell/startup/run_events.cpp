#include "shell/startup/run_events.h"

#include "shell/lifecycle.h"

namespace myrelbrook::shell {

void handle_run_event(platform::App& app, platform::RunEvent& event) {
  auto lifecycle = app.state().try_get<LifecycleState>();
  if (!lifecycle) return;
  switch (event.kind()) {
    case platform::RunEvent::Kind::Exiting:
      static_cast<void>(lifecycle->close_all());
      break;
    case platform::RunEvent::Kind::ExitRequested:
      // Refused while an update installs.
      if (!lifecycle->close_all()) event.prevent();
      break;
    case platform::RunEvent::Kind::WindowCloseRequested:
      if (event.label() != "startup" && event.label() != "main") break;
      if (lifecycle->close_all()) app.request_exit(0);
      else event.prevent();
      break;
  }
}

}  // namespace myrelbrook::shell
