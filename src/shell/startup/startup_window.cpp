/*
 * Builds the splash window's settings and shows a start-up failure in it. Each finished page load
 * reads the failure stored in the lifecycle state. When there is one, it sets the failure title
 * and runs a script that fills the page's texts with the failure embedded as a JSON string
 * literal. A separate stop action destroys a window by label on the main thread.
 */
#include "shell/startup/startup_window.h"

#include <nlohmann/json.hpp>

namespace myrelbrook::shell {

namespace {
// The script changes the page only when an element with id 'details' exists, so on any other page
// it does nothing. The failure literal is placed between head and tail.
constexpr const char* kScriptHead =
    "if (document.getElementById('details')) { document.querySelector('main').setAttribute('aria-busy', 'false'); document.getElementById('heading').textContent = 'Не удалось запустить лаунчер'; document.getElementById('message').textContent = 'Закройте окно и попробуйте снова. Если ошибка повторяется, передайте лог поддержке.'; document.getElementById('details').textContent = ";
constexpr const char* kScriptTail = "; }";
}  // namespace

// The replace handler turns bytes that are not valid UTF-8 into U+FFFD instead of throwing. With
// ensure_ascii off, all other non-ASCII text stays as raw UTF-8 bytes.
std::string startup_failure_script(const std::string& failure) {
  // Quote, backslash and control characters escaped; other characters unchanged,
  // except the two line separators that older engines refuse inside a literal.
  const std::string json =
      nlohmann::json(failure).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string literal;
  literal.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json.compare(i, 3, "\xE2\x80\xA8") == 0 || json.compare(i, 3, "\xE2\x80\xA9") == 0) {
      literal += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      literal += json[i];
    }
  }
  return kScriptHead + literal + kScriptTail;
}

void show_startup_failure(platform::Window& window, const std::string& failure) {
  static_cast<void>(window.set_title(kStartupFailureTitle));
  static_cast<void>(window.eval(startup_failure_script(failure)));
}

void on_startup_page_load(platform::Window& window, const platform::PageLoadEvent& event,
                          const LifecycleState& lifecycle) {
  std::optional<std::string> failure = lifecycle.stored_failure();
  // The failure is read on every load, so a failure stored after the window opened appears on the
  // next finished load. Loads still in progress are ignored.
  if (event.kind != platform::PageLoadEvent::Kind::Finished || !failure) return;
  show_startup_failure(window, *failure);
}

platform::WindowConfig startup_window_config(std::shared_ptr<LifecycleState> lifecycle) {
  platform::WindowConfig config;
  config.label = kStartupLabel;
  config.url = platform::asset_url("startup.html");
  config.title = kStartupTitle;
  config.width = 1180;
  config.height = 780;
  config.visible = true;
  // The hook owns a share of the lifecycle state, keeping it alive for as long as the config or
  // window holds the hook.
  config.on_page_load = [lifecycle = std::move(lifecycle)](platform::Window& window,
                                                           const platform::PageLoadEvent& event) {
    on_startup_page_load(window, event, *lifecycle);
  };
  return config;
}

StopAction destroy_window_action(platform::App& app, std::string label) {
  // Only a raw pointer to the app is kept, so the app must outlive the returned action. The window
  // is looked up by label when the posted task runs, and a window that is already gone is skipped.
  platform::App* target = &app;
  return StopAction([target, label = std::move(label)] {
    target->run_on_main_thread([target, label] {
      if (auto window = target->get_window(label)) static_cast<void>(window->destroy());
    });
  });
}

}  // namespace myrelbrook::shell
