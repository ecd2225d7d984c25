#include "shell/startup/run_events.h"

#include "shell/lifecycle.h"
#include "shell/startup/startup_log.h"

namespace myrelbrook::shell {

std::string stop_signal_log_line(const std::string& signal_name) {
  return "Получен сигнал " + signal_name + ", завершаем работу";
}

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
    case platform::RunEvent::Kind::StopSignal:
      // During the stop (or while an update installs, when exits are
      // refused) a signal changes nothing; otherwise it is said in the log,
      // and the exit request that follows stops everything in order.
      if (lifecycle->phase() != LifecyclePhase::Running) {
        event.prevent();
        break;
      }
      if (auto log = app.state().try_get<StartupLogSlot>()) {
        log->write_line(stop_signal_log_line(event.signal_name()));
      }
      break;
    case platform::RunEvent::Kind::WindowCloseRequested:
      if (event.label() != "startup" && event.label() != "main") break;
      if (lifecycle->close_all()) app.request_exit(0);
      else event.prevent();
      break;
  }
}

}  // namespace myrelbrook::shell
