// The splash page in the real desktop layer: built asset table, page bridge
// and permission table, as the setup hook opens it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "config/app_context.h"
#include "config/assets.h"
#include "platform/app.h"
#include "platform/gtk_app.h"
#include "platform/gtk_app_testing.h"
#include "shell/lifecycle.h"
#include "shell/startup/startup_window.h"

namespace {

using namespace myrelbrook;
using namespace std::chrono_literals;
using nlohmann::json;
namespace pt = myrelbrook::platform::testing;

// Each wait in the fixture and its tests gives up after this long, so a page that never reaches
// the expected state fails the test rather than hanging it.
constexpr auto kWait = 30s;

// Screenshots go into a test-artifacts folder under the build directory, and the folder is created
// on first use.
std::filesystem::path artifact(const std::string& name) {
  auto dir = std::filesystem::path(MYRELBROOK_BINARY_DIR) / "test-artifacts";
  std::filesystem::create_directories(dir);
  return dir / name;
}

// Output of a shell command (test tooling only: screenshots, window titles).
std::string command_output(const std::string& command) {
  // The output is read in 512-byte pieces until end of stream; if popen fails, the result is an
  // empty string and no error is reported.
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

// Each test gets a real GTK app whose startup window has finished its first load and already
// answers progress events.
class SplashGui : public ::testing::Test {
 protected:
  // The app is built from the embedded asset table with a setup step that does nothing, and its
  // exit hook is replaced by one that ignores the code.
  void SetUp() override {
    auto context = config::build_app_context(config::embedded_asset_table());
    platform::AppBuilder builder;
    builder.setup = [](platform::App&) { return Status{}; };
    auto built = platform::build_gtk_app(std::move(builder), context.platform());
    ASSERT_TRUE(built.ok()) << built.error();
    app = *built;
    pt::set_exit_hook(*app, [](int) {});

    // The same lifecycle state is passed to startup_window_config, so the failure test can record
    // a failure that the window's own hooks can see.
    lifecycle = shell::LifecycleState::create(nullptr);
    platform::WindowConfig config = shell::startup_window_config(lifecycle);
    auto hook = config.on_page_load;
    // The window's own page-load hook still runs first; the wrapper only adds a count of Finished
    // loads, which the reload check compares against.
    config.on_page_load = [hook, this](platform::Window& w, const platform::PageLoadEvent& e) {
      hook(w, e);
      if (e.kind == platform::PageLoadEvent::Kind::Finished) ++loads;
    };
    auto created = app->create_window(config);
    ASSERT_TRUE(created.ok()) << created.error();
    window = *created;
    ASSERT_TRUE(pt::run_until([&] { return loads.load() > 0; }, kWait)) << "splash did not load";
    // The subscription is set up asynchronously; wait until the page answers events.
    ASSERT_TRUE(pt::run_until(
        [&] {
          // The probe event is emitted again on every poll, because an event sent before the page
          // subscribes is lost; the 20 ms run gives the page time to render it before the message
          // is read.
          app->emit_all("launcher-ui-progress", json{{"phase", "checking"}, {"message", "probe"}});
          pt::run_for(20ms);
          return script("return document.getElementById('message').textContent;") == "probe";
        },
        kWait))
        << "the splash never rendered a progress event";
  }

  // The window is released before the app, after a short event-loop run that lets cleanup work
  // finish.
  void TearDown() override {
    if (app) app->cleanup_before_exit();
    pt::run_for(50ms);
    window.reset();
    app.reset();
  }

  // A failed script still records a non-fatal failure and returns null JSON, so the caller's
  // comparison fails instead of dereferencing an error.
  json script(const std::string& body) {
    auto result = pt::run_page_script(*window, body, kWait);
    EXPECT_TRUE(result.ok()) << result.error();
    return result.ok() ? *result : json();
  }

  // Emits and waits until the heading shows what is expected.
  void emit_and_wait(const json& payload, const std::string& heading) {
    // A single emit is enough here, because SetUp has already proven the page is subscribed.
    app->emit_all("launcher-ui-progress", payload);
    EXPECT_TRUE(pt::run_until(
        [&] { return script("return document.getElementById('heading').textContent;") == heading; }, kWait))
        << "heading never became " << heading;
  }

  std::shared_ptr<platform::App> app;
  std::shared_ptr<shell::LifecycleState> lifecycle;
  std::shared_ptr<platform::Window> window;
  std::atomic<int> loads{0};
};

// The bar position 13107200 / 83886080 = 0.15625 becomes 156.25 after multiplying by 1000, rounds
// to 156 and divides to 15.6. The text is in units of 1048576 bytes, which gives 12.5 of 80.0.
TEST_F(SplashGui, DownloadProgressFillsTheBarAndText) {
  emit_and_wait({{"phase", "downloading"}, {"downloaded", 13107200}, {"total", 83886080}, {"message", "Скачиваем"}},
                "Скачиваем интерфейс…");
  json shown = script(R"JS(
    const bar = document.getElementById('uiProgress');
    return {
      percent: Math.round(bar.position * 1000) / 10,
      text: document.getElementById('uiProgressText').textContent,
      bar: getComputedStyle(bar).display,
      activity: getComputedStyle(document.getElementById('startupActivity')).display,
      desktop: document.documentElement.classList.contains('desktop-window'),
      toolbar: getComputedStyle(document.getElementById('windowControls')).display,
    };)JS");
  EXPECT_EQ(shown, (json{{"percent", 15.6},
                         {"text", "12.5 из 80.0 МБ"},
                         {"bar", "block"},
                         {"activity", "none"},
                         {"desktop", true},
                         {"toolbar", "flex"}}));
  // The pause lets rendering settle before the root-window screenshot; the command's output is
  // ignored.
  pt::run_for(300ms);
  command_output("import -window root '" + artifact("splash-gui-download.png").string() + "' 2>&1");
}

TEST_F(SplashGui, RollbackNoticeAndMarkupLookingMessages) {
  emit_and_wait({{"message", "Открываем предыдущий рабочий интерфейс."}, {"phase", "rollback"}},
                "Восстанавливаем рабочий интерфейс…");
  EXPECT_EQ(script("return document.getElementById('message').textContent;"),
            "Открываем предыдущий рабочий интерфейс.");

  // The <b> count staying at 0 and the unchanged title show that the message was set as text and
  // not parsed as markup.
  const std::string markup = "<img src=x onerror=\"document.title='x'\"><b>Привет</b>";
  emit_and_wait({{"phase", "ready"}, {"message", markup}}, "Открываем лаунчер…");
  json shown = script(R"JS(
    return {
      message: document.getElementById('message').textContent,
      images: document.images.length,
      bold: document.getElementsByTagName('b').length,
      title: document.title,
    };)JS");
  EXPECT_EQ(shown, (json{{"message", markup}, {"images", 1}, {"bold", 0}, {"title", "Myrelbrook Launcher"}}));
}

// The failure text mixes quotes, backslashes, CRLF, closing script tags, markup and a line
// separator; it must come back byte for byte in the details box.
TEST_F(SplashGui, StartupFailureIsShownExactlyAndAgainAfterReload) {
  const std::string failure =
      "Не удалось запустить сервер: \"quoted\" and 'single' \\ back\\slash\n"
      "Лог: C:\\Users\\Игрок\\AppData\\Roaming\\logs\\native-startup.log\r\n"
      "</script><script>document.title='x'</script> <b>x</b> \xE2\x80\xA8 after a line separator";
  // The element count taken before the failure is shown must equal the count after it, so showing
  // the failure adds no elements.
  const json before = script("return document.getElementsByTagName('*').length;");
  lifecycle->record_startup_failure(failure);
  shell::show_startup_failure(*window, failure);
  // aria-busy turning "false" is the signal that the failure view has been applied.
  ASSERT_TRUE(pt::run_until(
      [&] { return script("return document.querySelector('main').getAttribute('aria-busy');") == "false"; },
      kWait));

  const std::string read_back = R"JS(
    const style = (id) => getComputedStyle(document.getElementById(id)).display;
    return {
      details: document.getElementById('details').textContent,
      heading: document.getElementById('heading').textContent,
      message: document.getElementById('message').textContent,
      busy: document.querySelector('main').getAttribute('aria-busy'),
      elements: document.getElementsByTagName('*').length,
      activity: style('startupActivity'),
      bar: style('uiProgress'),
      text: style('uiProgressText'),
      box: style('details'),
      title: document.title,
    };)JS";
  const json expected = {
      {"details", failure},
      {"heading", "Не удалось запустить лаунчер"},
      {"message", "Закройте окно и попробуйте снова. Если ошибка повторяется, передайте лог поддержке."},
      {"busy", "false"},
      {"elements", before},
      {"activity", "none"},
      {"bar", "none"},
      {"text", "none"},
      {"box", "block"},
      {"title", "Myrelbrook Launcher"},
  };
  EXPECT_EQ(script(read_back), expected);
  pt::run_for(300ms);
  command_output("import -window root '" + artifact("splash-gui-failure.png").string() + "' 2>&1");

  // The load count is taken before the reload so the wait below needs a new Finished load rather
  // than the original one.
  const int loaded = loads.load();
  script("location.reload(); return null;");
  ASSERT_TRUE(pt::run_until([&] { return loads.load() > loaded; }, kWait));
  ASSERT_TRUE(pt::run_until(
      [&] { return script("return document.querySelector('main').getAttribute('aria-busy');") == "false"; },
      kWait));
  // After the reload, show_startup_failure is not called again, so this equality depends on the
  // recorded failure being shown as the page loads.
  EXPECT_EQ(script(read_back), expected);

  EXPECT_TRUE(pt::run_until(
      [&] {
        // The window title is checked through the window manager's list, and that list is printed
        // if the title never appears.
        return command_output("wmctrl -l").find("Myrelbrook Launcher — ошибка запуска") != std::string::npos;
      },
      kWait))
      << command_output("wmctrl -l");
}

}  // namespace
