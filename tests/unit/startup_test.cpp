// The start-up sequence and the main-window handshake against the real
// stand-in, with a fake application and small timings. No duration is asserted.
#include "shell/startup/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <atomic>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "shell/data/data_dir.h"
#include "shell/local_server/local_client.h"
#include "shell/startup/startup_window.h"
#include "support/fake_app.h"
#include "support/sample_context.h"
#include "support/shared_list.h"
#include "support/standin.h"
#include "support/temp_tree.h"

using namespace myrelbrook;
using namespace myrelbrook::shell;
using namespace std::chrono_literals;
using test_support::FakeApp;
using test_support::Shared;
using test_support::StandinFolder;
using json = nlohmann::json;

namespace {

const std::regex kHex32("^[0-9a-f]{32}$");
// The URL of main: the loopback port, then desktop_token and ui_session, each 32 lowercase hex
// digits; groups 1, 2 and 3 capture them.
const std::regex kMainUrl(R"(^http://127\.0\.0\.1:(\d+)/\?desktop_token=([0-9a-f]{32})&ui_session=([0-9a-f]{32})$)");

config::NativeContext context_for(const std::filesystem::path& data_dir) {
  return test_support::sample_context(data_dir, data_dir, false);
}

// One start-up: the stand-in folder, a fake application with its splash, the
// lifecycle, and what the sequence writes to standard error.
struct StartupRun {
  // Prepares what startup_task needs on entry: a process facility and a NativeContext in the app
  // state, a splash window that already exists, and a lifecycle whose stop action destroys that
  // splash. The timings are short so retries and polls finish quickly.
  explicit StartupRun(const json& scenario = json::object()) : folder(scenario) {
    data_dir = folder.dir() / "data";
    app.set_process(std::make_shared<platform::ProcessFacility>());
    app.state().manage(std::make_shared<config::NativeContext>(context_for(data_dir)));
    lifecycle = LifecycleState::create([](const std::string&) {});
    platform::WindowConfig splash;
    splash.label = kStartupLabel;
    splash.url = platform::asset_url("startup.html");
    splash.title = kStartupTitle;
    EXPECT_TRUE(app.create_window(splash).ok());
    lifecycle->register_stop_action(kStartupLabel, destroy_window_action(app, kStartupLabel));

    options.timing.poll_interval = 10ms;
    options.timing.attempt_deadline = 300ms;
    // The sleep hook captures the shared list rather than this. It records each requested duration
    // but pauses only 2ms, so tests can count polls and check intervals without waiting the real
    // time.
    auto s = sleeps;
    options.timing.sleep = [s](std::chrono::milliseconds d) {
      s->add(d);
      std::this_thread::sleep_for(2ms);
    };
    // By default SSE4.2 is reported present and the roaming folder lookup returns an error; tests
    // replace either when they need another path.
    options.has_sse42 = [] { return true; };
    options.roaming_dir = []() -> Result<std::filesystem::path> { return make_error("no roaming folder"); };
    // The server program comes from the scenario folder. Its readiness, exit and port waits are
    // long, while attempt_deadline sets how long each main-window attempt waits.
    options.server.program_dir = folder.dir();
    options.server.timing.ready_deadline = 20s;
    options.server.timing.exit_wait = 5s;
    options.server.timing.port_wait = 5s;
    // The server's and the sequence's standard-error output both go to one list, so stderr_text
    // shows them in the order they were written; the server's standard output is discarded.
    auto e = errors;
    options.server.error_output = [e](const std::string& text) { e->add(text); };
    options.server.write_stdout = [](const std::string&) {};
    options.error_output = [e](const std::string& text) { e->add(text); };
    // on_secrets records the token first and then the id, so secrets[0] is the token that the main
    // URL must carry.
    auto secrets = this->secrets;
    options.server.on_secrets = [secrets](const std::string& token, const std::string& id) {
      secrets->add(token);
      secrets->add(id);
    };
  }

  // force_close_all runs the registered stop actions, so a run that ended early or failed leaves
  // no window behind.
  ~StartupRun() { lifecycle->force_close_all(); }

  // Runs the task on a thread of its own, as the setup hook does; a run that
  // does not end in time is cancelled so the test cannot hang.
  void run() {
    // If the run hangs, force_close_all is called before the blocking wait, so that startup_task
    // can return; without it done.wait, and the future's destructor, would block forever.
    auto done = std::async(std::launch::async, [this] { startup_task(app, "", lifecycle, options); });
    if (done.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "start-up did not end";
      lifecycle->force_close_all();
      done.wait();
    }
  }

  std::string stderr_text() const {
    std::string all;
    for (const auto& e : errors->items()) all += e;
    return all;
  }
  // Reads the whole current log. A missing file yields an empty string.
  std::string log_text() const {
    std::ifstream in(data_dir / "logs" / "native-startup.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The suffix that failures raised after the log is open end with. Failures raised before that
  // point, such as a data folder error, have no suffix.
  std::string log_suffix() const { return "\n\nЛог: " + data_dir.string() + "/logs/native-startup.log"; }

  // Payloads of the progress events the sequence emitted, in emission order.
  std::vector<json> progress() const {
    std::vector<json> out;
    for (const auto& e : app.events()) {
      if (e.name == kProgressEvent) out.push_back(e.payload);
    }
    return out;
  }
  // Arguments of one kind of operation on one window, such as the URL of each create or the script
  // of each eval.
  std::vector<std::string> ops(const std::string& label, const std::string& op) const {
    std::vector<std::string> out;
    for (const auto& o : app.window_ops(label)) {
      if (o.op == op) out.push_back(o.arg);
    }
    return out;
  }
  // Bodies the stand-in received on this path, in order.
  std::vector<json> request_bodies(const std::string& path) const {
    std::vector<json> out;
    for (const auto& e : folder.events("request")) {
      if (e.value("path", "") != path) continue;
      const auto& body = e["body"];
      out.push_back(body.is_string() && !body.get<std::string>().empty() ? json::parse(body.get<std::string>())
                                                                           : json());
    }
    return out;
  }
  // Reply bodies of the stand-in for this path, in order.
  std::vector<json> reply_bodies(const std::string& path) const {
    // Replies are paired with requests by id, so the result follows request order whatever order
    // the reply events were recorded in.
    std::vector<std::int64_t> ids;
    for (const auto& e : folder.events("request")) {
      if (e.value("path", "") == path) ids.push_back(e["id"].get<std::int64_t>());
    }
    std::vector<json> out;
    for (auto id : ids) {
      for (const auto& e : folder.events("reply")) {
        if (e["id"].get<std::int64_t>() == id) out.push_back(json::parse(e["body"].get<std::string>()));
      }
    }
    return out;
  }

  StandinFolder folder;
  std::filesystem::path data_dir;
  FakeApp app;
  std::shared_ptr<LifecycleState> lifecycle;
  StartupOptions options;
  // The lists are held by shared pointer so callbacks stored in options can keep them alive and
  // fill them from other threads.
  std::shared_ptr<Shared<std::chrono::milliseconds>> sleeps = std::make_shared<Shared<std::chrono::milliseconds>>();
  std::shared_ptr<Shared<std::string>> errors = std::make_shared<Shared<std::string>>();
  std::shared_ptr<Shared<std::string>> secrets = std::make_shared<Shared<std::string>>();
};

json scenario(const char* text) { return json::parse(text); }

}  // namespace

// With a single ready reply that is already acknowledged, main is created hidden at 1180 by 780,
// then shown and focused once. Only the splash is destroyed, and nothing goes to standard error.
TEST(Startup, SucceedsShowsMainAndDestroysTheSplash) {
  StartupRun run(scenario(R"({"startupStatus": {"replies": [{"body": {"phase": "ready", "ready": true, "releaseId": "r-1", "acknowledged": true}}]}})"));
  run.run();

  EXPECT_EQ(run.stderr_text(), "");
  EXPECT_TRUE(run.lifecycle->startup_finished());
  EXPECT_EQ(run.ops("main", "create").size(), 1u);
  EXPECT_EQ(run.ops("main", "show").size(), 1u);
  EXPECT_EQ(run.ops("main", "focus").size(), 1u);
  EXPECT_EQ(run.ops(kStartupLabel, "destroy").size(), 1u);
  EXPECT_TRUE(run.ops("main", "destroy").empty());

  const auto created = run.app.created_windows();
  // Index 0 is the splash created in the constructor, and index 1 is main.
  ASSERT_EQ(created.size(), 2u);
  const auto& main = created[1];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Myrelbrook Launcher");
  EXPECT_FALSE(main.visible);
  EXPECT_EQ(main.width, 1180);
  EXPECT_EQ(main.height, 780);
  EXPECT_TRUE(main.no_proxy);
  EXPECT_EQ(main.data_directory, run.data_dir / "webview");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(main.url, m, kMainUrl)) << main.url;
  const auto secrets = run.secrets->items();
  ASSERT_EQ(secrets.size(), 2u);
  // The token in the URL must be the one the server reported through on_secrets.
  EXPECT_EQ(m[2].str(), secrets[0]);

  const std::string log = run.log_text();
  EXPECT_EQ(log.substr(0, 1), "\n");
  // The log starts with the empty opening line and records readiness on the same port that the URL
  // names.
  EXPECT_NE(log.find("Launcher server ready on 127.0.0.1:" + m[1].str()), std::string::npos);
}

// Neither a string "true" nor false counts as ready, so replies 1 to 3 run no probe. The five
// polls give five progress events, one per reply, and four 10ms sleeps between them.
TEST(Startup, ReleasePhaseForwardsEveryReplyUntilReadyAndHealthy) {
  // The fourth reply is ready while the health probe is not.
  StartupRun run(scenario(R"({"startupStatus": {"replies": [
      {"body": {"phase": "downloading", "downloaded": 1, "total": 4}},
      {"body": {"phase": "x", "ready": "true"}},
      {"body": {"phase": "y", "ready": false}},
      {"body": {"phase": "ready", "ready": true, "releaseId": "r-1"}},
      {"body": {"phase": "ready", "ready": true, "releaseId": "r-1", "acknowledged": true}}]}})"));
  // First probe: the server start; the second says not ready; then ready.
  auto probes = std::make_shared<std::atomic<int>>(0);
  // Returning false rather than an error makes the sequence poll again instead of failing.
  run.options.server.probe = [probes](std::uint16_t port, const std::string& token, const std::string& id) -> Result<bool> {
    if (++*probes == 2) return false;
    return probe_local_health_blocking(port, token, id);
  };
  run.run();

  EXPECT_EQ(run.stderr_text(), "");
  EXPECT_TRUE(run.lifecycle->startup_finished());
  const auto emitted = run.progress();
  const auto replies = run.reply_bodies("/api/ui/startup-status");
  ASSERT_EQ(emitted.size(), 5u);
  ASSERT_GE(replies.size(), 5u);
  // Each progress payload is the reply body passed through unchanged.
  for (std::size_t i = 0; i < emitted.size(); ++i) EXPECT_EQ(emitted[i], replies[i]) << i;
  EXPECT_EQ(*probes, 3);
  const auto sleeps = run.sleeps->items();
  ASSERT_EQ(sleeps.size(), 4u);
  for (auto d : sleeps) EXPECT_EQ(d, 10ms);
}

struct EndCase {
  const char* name;
  json reply;
  std::string text;
};

// A reply body that is not an object, or an error status, ends the sequence. The reply's error
// field, or a fixed text for a malformed body, plus the log suffix is written to standard error
// with a prefix, stored on the lifecycle, shown in the splash through one retitle and one eval,
// and logged. No main window is created.
TEST(Startup, ReleasePhaseEndsOnABadReply) {
  const std::vector<EndCase> cases = {
      {"array", json{{"body", {1, 2}}}, "Лаунчер вернул некорректный ответ. Повторите попытку."},
      {"error 500", json{{"status", 500}, {"body", {{"error", "X"}}}}, "X"},
  };
  for (const auto& c : cases) {
    json s = json::object();
    s["startupStatus"]["replies"] = json::array({c.reply});
    StartupRun run(s);
    run.run();
    const std::string full = c.text + run.log_suffix();
    EXPECT_EQ(run.stderr_text(), "Myrelbrook Launcher startup failed: " + full + "\n") << c.name;
    EXPECT_EQ(run.lifecycle->stored_failure(), full) << c.name;
    EXPECT_EQ(run.ops(kStartupLabel, "set_title"), std::vector<std::string>{kStartupFailureTitle}) << c.name;
    EXPECT_EQ(run.ops(kStartupLabel, "eval"), std::vector<std::string>{startup_failure_script(full)}) << c.name;
    EXPECT_NE(run.log_text().find("\n" + c.text + "\n"), std::string::npos) << c.name;
    EXPECT_TRUE(run.app.created_windows().size() == 1u) << c.name;
  }
}

// No attempt is ever acknowledged. Each attempt creates main with the same token but a new ui
// session, times out, destroys it, sends fail-startup and reject for the release in use, and emits
// a rollback event. After four attempts the run fails with kMainWindowFailed, and main is never
// shown.
TEST(Startup, NeverAcknowledgedRollsBackFourTimesThenFails) {
  StartupRun run(scenario(R"({"startupStatus": {"replies": [{"body": {"phase": "ready", "ready": true, "releaseId": "r-1"}}], "acknowledge": "never"}})"));
  run.run();

  const std::string full = std::string(kMainWindowFailed) + run.log_suffix();
  EXPECT_EQ(run.stderr_text(), "Myrelbrook Launcher startup failed: " + full + "\n");
  EXPECT_EQ(run.lifecycle->stored_failure(), full);

  const auto urls = run.ops("main", "create");
  ASSERT_EQ(urls.size(), 4u);
  std::set<std::string> sessions;
  for (const auto& url : urls) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(url, m, kMainUrl)) << url;
    EXPECT_EQ(m[2].str(), run.secrets->items()[0]);
    sessions.insert(m[3].str());
  }
  EXPECT_EQ(sessions.size(), 4u);
  EXPECT_EQ(run.ops("main", "destroy").size(), 4u);
  EXPECT_TRUE(run.ops("main", "show").empty());

  // Both endpoints receive the same four release ids, r-1 followed by the three ids that come
  // after it in chain.
  const std::vector<json> chain = {{{"releaseId", "r-1"}},
                                   {{"releaseId", "standin-previous-1"}},
                                   {{"releaseId", "standin-previous-2"}},
                                   {{"releaseId", "standin-previous-3"}}};
  EXPECT_EQ(run.request_bodies("/api/ui/fail-startup"), chain);
  EXPECT_EQ(run.request_bodies("/api/ui/reject"), chain);

  std::size_t rollbacks = 0;
  for (const auto& p : run.progress()) {
    if (p == json{{"message", "Открываем предыдущий рабочий интерфейс."}, {"phase", "rollback"}}) ++rollbacks;
  }
  EXPECT_EQ(rollbacks, 4u);
}

// Without releaseId in the ready reply, both fail-startup and reject carry an explicit null in all
// four attempts; the 50ms deadline shortens each attempt.
TEST(Startup, MissingReleaseIdIsSentAsNull) {
  StartupRun run(scenario(R"({"startupStatus": {"replies": [{"body": {"ready": true}}], "acknowledge": "never"},
                              "reject": {"replies": [{"body": {"ready": true}}]}})"));
  run.options.timing.attempt_deadline = 50ms;
  run.run();
  const std::vector<json> nulls(4, json{{"releaseId", nullptr}});
  EXPECT_EQ(run.request_bodies("/api/ui/fail-startup"), nulls);
  EXPECT_EQ(run.request_bodies("/api/ui/reject"), nulls);
}

// In this scenario one fail-startup request is followed by success: no reject is sent and main is
// shown.
TEST(Startup, AcknowledgedFailStartupShowsMain) {
  StartupRun run(scenario(R"({"startupStatus": {"replies": [{"body": {"phase": "ready", "ready": true, "releaseId": "r-1"}}], "acknowledge": "failStartup"}})"));
  run.run();
  EXPECT_EQ(run.stderr_text(), "");
  EXPECT_EQ(run.request_bodies("/api/ui/fail-startup").size(), 1u);
  EXPECT_TRUE(run.request_bodies("/api/ui/reject").empty());
  EXPECT_EQ(run.ops("main", "show").size(), 1u);
  EXPECT_TRUE(run.lifecycle->startup_finished());
}

// The failure is set up from on_secrets, once the token exists, so that creating main fails with a
// message holding the real token. Standard error, the stored failure and the log must all show
// [redacted] in its place.
TEST(Startup, WindowBuildErrorHidesTheToken) {
  StartupRun run(scenario(R"({"startupStatus": {"replies": [{"body": {"phase": "ready", "ready": true, "releaseId": "r-1", "acknowledged": true}}]}})"));
  auto* app = &run.app;
  auto earlier = run.options.server.on_secrets;
  run.options.server.on_secrets = [app, earlier](const std::string& token, const std::string& id) {
    earlier(token, id);
    app->fail_window_creation("main", "cannot load ?desktop_token=" + token + " now");
  };
  run.run();
  const std::string token = run.secrets->items()[0];
  const std::string full = "cannot load ?desktop_token=[redacted] now" + run.log_suffix();
  EXPECT_EQ(run.stderr_text(), "Myrelbrook Launcher startup failed: " + full + "\n");
  EXPECT_EQ(run.lifecycle->stored_failure(), full);
  EXPECT_EQ(run.log_text().find(token), std::string::npos);
}

// The server's error text names both secrets; every place the failure reaches, including the
// splash script and the log, shows [redacted] instead.
TEST(Startup, SecretsInAFailureTextAreMaskedEverywhere) {
  StartupRun run(scenario(R"({"startupStatus": {"replies": [{"status": 500, "body": {"error": "bad {token} for {instanceId}"}}]}})"));
  run.run();
  const auto secrets = run.secrets->items();
  ASSERT_EQ(secrets.size(), 2u);
  const std::string full = "bad [redacted] for [redacted]" + run.log_suffix();
  EXPECT_EQ(run.stderr_text(), "Myrelbrook Launcher startup failed: " + full + "\n");
  EXPECT_EQ(run.lifecycle->stored_failure(), full);
  EXPECT_EQ(run.ops(kStartupLabel, "eval"), std::vector<std::string>{startup_failure_script(full)});
  const std::string log = run.log_text();
  EXPECT_NE(log.find("bad [redacted] for [redacted]"), std::string::npos);
  for (const auto& s : secrets) EXPECT_EQ(log.find(s), std::string::npos);
}

TEST(Startup, ClosingWhileMainIsHiddenEndsQuietly) {
  // The 20s deadline keeps the unacknowledged main waiting long enough for the closer thread to
  // act.
  StartupRun run(scenario(R"({"startupStatus": {"replies": [{"body": {"phase": "ready", "ready": true, "releaseId": "r-1"}}], "acknowledge": "never"}})"));
  run.options.timing.attempt_deadline = 20s;
  auto lifecycle = run.lifecycle;
  auto* app = &run.app;
  std::thread closer([app, lifecycle] {
    // The closer acts as soon as main exists. If main never appears within 20s, wait_until gives
    // false and no close is requested.
    if (app->wait_until([&] { return app->fake_window("main") != nullptr; }, 20s)) lifecycle->close_all();
  });
  run.run();
  closer.join();
  // The close stops the server too: a status request under way fails, and
  // what is reported is the cancellation; nothing is stored or shown.
  EXPECT_EQ(run.stderr_text(), std::string("Myrelbrook Launcher startup failed: ") + kStartupCancelled +
                                   run.log_suffix() + "\n");
  EXPECT_EQ(run.lifecycle->stored_failure(), std::nullopt);
  EXPECT_EQ(run.ops("main", "destroy").size(), 1u);
  EXPECT_TRUE(run.ops("main", "show").empty());
  EXPECT_TRUE(run.ops(kStartupLabel, "set_title").empty());
  EXPECT_TRUE(run.ops(kStartupLabel, "eval").empty());
}

// An exit asked for while the sequence waits in a status request: the close
// stops the server, the request fails with a network error, and the run
// reports the cancellation instead, on standard error and in the log.
TEST(Startup, AStepFailingAfterTheExitRequestReportsTheCancellation) {
  // hold keeps the status request unanswered, and the closer waits until that request is recorded
  // before it closes everything.
  StartupRun run(scenario(R"({"scripts": [{"route": "GET /api/ui/startup-status", "hold": true}]})"));
  auto lifecycle = run.lifecycle;
  auto* folder = &run.folder;
  std::thread closer([folder, lifecycle, app = &run.app] {
    const bool held = app->wait_until(
        [&] {
          for (const auto& e : folder->events("request")) {
            if (e.value("path", "") == "/api/ui/startup-status") return true;
          }
          return false;
        },
        20s);
    if (held) lifecycle->close_all();
  });
  run.run();
  closer.join();
  EXPECT_EQ(run.stderr_text(), std::string("Myrelbrook Launcher startup failed: ") + kStartupCancelled +
                                   run.log_suffix() + "\n");
  const std::string log = run.log_text();
  // After readiness the log holds the cancellation and, before or after it,
  // the server's own exit report; no request failure.
  const auto ready = log.find("\nLauncher server ready on 127.0.0.1:");
  ASSERT_NE(ready, std::string::npos) << log;
  std::vector<std::string> after;
  // Reading starts after the end of the readiness line, and lines that begin with the server's
  // exit report are skipped, whatever their position.
  std::istringstream lines(log.substr(log.find('\n', ready + 1) + 1));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Launcher server exited: ", 0) != 0) after.push_back(line);
  }
  EXPECT_EQ(after, std::vector<std::string>{kStartupCancelled}) << log;
  EXPECT_EQ(run.lifecycle->stored_failure(), std::nullopt);
  EXPECT_TRUE(run.ops(kStartupLabel, "eval").empty());
}

// The failure rows before and after the log: the text, whether it is stored
// and shown, and whether it points at the log.
TEST(Startup, EachFailureIsStoredShownAndPointsAtTheLogAsItsRowSays) {
  // logged marks failures raised once the log is open, which get the log suffix and appear in the
  // log. shown marks failures that are stored and put in the splash.
  struct Row {
    const char* name;
    std::function<void(StartupRun&)> arrange;
    std::string text;
    bool logged;
    bool shown;
  };
  // Quotes, a backslash and a newline check that the text reaches standard error and the splash
  // script unchanged.
  const std::string odd = "bad \"dir\" \\ here\nsecond line";
  const std::vector<Row> rows = {
      {"data dir error",
       [&](StartupRun& r) {
         auto c = r.app.state().try_get<config::NativeContext>();
         // The data folder error comes before the log exists, so its text carries no suffix.
         c->data_dir = Error{odd};
       },
       odd, false, true},
      {"no sse4.2", [](StartupRun& r) { r.options.has_sse42 = [] { return false; }; }, kNoSse42Text, true, true},
      {"server exits before ready", [](StartupRun&) {}, "Launcher server exited: code=Some(3), signal=None", true,
       true},
      {"cancelled", [](StartupRun& r) { r.lifecycle->close_all(); }, kStartupCancelled, true, false},
  };
  for (const auto& row : rows) {
    json s = json::object();
    // Only this row needs the server to exit with code 3 before it is ready; the other rows use an
    // empty scenario.
    if (std::string(row.name) == "server exits before ready") s = json::parse(R"({"ready": {"exitBefore": 3}})");
    StartupRun run(s);
    row.arrange(run);
    run.run();
    const std::string full = row.text + (row.logged ? run.log_suffix() : "");
    EXPECT_EQ(run.stderr_text(), "Myrelbrook Launcher startup failed: " + full + "\n") << row.name;
    if (row.shown) {
      EXPECT_EQ(run.lifecycle->stored_failure(), full) << row.name;
      EXPECT_EQ(run.ops(kStartupLabel, "set_title"), std::vector<std::string>{kStartupFailureTitle}) << row.name;
      EXPECT_EQ(run.ops(kStartupLabel, "eval"), std::vector<std::string>{startup_failure_script(full)}) << row.name;
    } else {
      EXPECT_EQ(run.lifecycle->stored_failure(), std::nullopt) << row.name;
      EXPECT_TRUE(run.ops(kStartupLabel, "eval").empty()) << row.name;
    }
    if (row.logged) {
      EXPECT_NE(run.log_text().find(row.text), std::string::npos) << row.name;
    }
  }
}

// The portable data folder's preparation inside the sequence: a failed sync
// stops it with the preparation's text; a leftover that cannot be removed is
// logged and the start-up goes on.
TEST(Startup, DataFolderPreparation) {
  // sync_tree fails with EIO when asked to, and removing any entry whose name starts with
  // kTempPrefix always fails, so the earlier leftover stays in place in both runs.
  class FailingFs : public platform::PosixFileSystem {
   public:
    bool fail_sync = false;
    Status sync_tree(const std::filesystem::path& dir) override {
      if (fail_sync) return make_error(platform::system_error_text(EIO));
      return PosixFileSystem::sync_tree(dir);
    }
    Status remove_all(const std::filesystem::path& p) override {
      if (p.filename().string().starts_with(kTempPrefix)) return make_error("Injected failure");
      return PosixFileSystem::remove_all(p);
    }
  };
  // When the sync fails, world.dat is not copied into data, and the run stops with the preparation
  // text, with no log suffix. When the sync works, world.dat is copied, the failed removal of the
  // leftover becomes the log's first line after the opening one, and start-up finishes.
  for (bool fail_sync : {true, false}) {
    StartupRun run(scenario(
        R"({"startupStatus": {"replies": [{"body": {"phase": "ready", "ready": true, "releaseId": "r-1", "acknowledged": true}}]}})"));
    // A portable context plus a roaming folder that holds kOldIdentifier is what makes the
    // sequence copy world.dat.
    run.app.state().try_get<config::NativeContext>()->portable = true;
    const std::filesystem::path roaming = run.folder.dir() / "roaming";
    const std::filesystem::path legacy = roaming / kOldIdentifier;
    test::write_file(legacy / "world.dat", "world");
    run.options.roaming_dir = [roaming]() -> Result<std::filesystem::path> { return roaming; };
    const std::filesystem::path leftover = run.data_dir / (std::string(kTempPrefix) + "a1B2c3");
    test::write_file(leftover / "copy.dat", "copy");
    FailingFs failing;
    failing.fail_sync = fail_sync;
    run.options.file_system = &failing;
    run.run();
    if (fail_sync) {
      const std::string text =
          "Не удалось подготовить каталог данных " + run.data_dir.string() + ": " + platform::system_error_text(EIO);
      EXPECT_EQ(run.stderr_text(), "Myrelbrook Launcher startup failed: " + text + "\n");
      EXPECT_EQ(run.lifecycle->stored_failure(), text);
      EXPECT_EQ(test::read_file(legacy / "world.dat"), "world");
      EXPECT_FALSE(std::filesystem::exists(run.data_dir / "world.dat"));
    } else {
      EXPECT_EQ(run.stderr_text(), "");
      EXPECT_TRUE(run.lifecycle->startup_finished());
      EXPECT_EQ(test::read_file(run.data_dir / "world.dat"), "world");
      EXPECT_TRUE(run.log_text().starts_with(
          "\nCannot remove the leftover of an earlier migration " + leftover.string() + ": Injected failure\n"))
          << run.log_text();
    }
    EXPECT_EQ(test::read_file(leftover / "copy.dat"), "copy");
  }
}

// `main`'s view (its web data in the data folder) is readied once the server
// runs, whatever comes next, and dropped when the sequence ends.
TEST(Startup, MainViewIsReadiedOnceTheServerRunsAndDroppedAtTheEnd) {
  struct FailingSync : platform::PosixFileSystem {
    // Every sync fails with EIO, so a legacy copy can never be made durable.
    Status sync_tree(const std::filesystem::path&) override { return make_error(platform::system_error_text(EIO)); }
  } failing_sync;
  struct Row {
    const char* name;
    const char* scenario;
    std::function<void(StartupRun&)> arrange;
    bool readied;
  };
  // Only the shown row and the server that exits before ready get as far as a running server, so
  // only they prepare the view. Failures on SSE4.2, the data folder, the log, the program or the
  // preparation come earlier.
  const std::vector<Row> rows = {
      {"shown", R"({"startupStatus": {"replies": [{"body": {"ready": true, "acknowledged": true}}]}})",
       [](StartupRun&) {}, true},
      {"no sse4.2", "{}", [](StartupRun& r) { r.options.has_sse42 = [] { return false; }; }, false},
      {"server exits before ready", R"({"ready": {"exitBefore": 3}})", [](StartupRun&) {}, true},
      {"data dir error", "{}",
       [](StartupRun& r) { r.app.state().try_get<config::NativeContext>()->data_dir = Error{"no data dir"}; }, false},
      {"log not creatable", "{}", [](StartupRun& r) { test::write_file(r.data_dir / "logs", "a file"); }, false},
      {"no server program", "{}", [](StartupRun& r) { r.options.server.program_dir = r.folder.dir() / "none"; },
       false},
      {"data folder preparation fails", "{}",
       [&](StartupRun& r) {
         // A legacy folder to copy, whose copy cannot be synced.
         r.app.state().try_get<config::NativeContext>()->portable = true;
         const std::filesystem::path roaming = r.folder.dir() / "roaming";
         test::write_file(roaming / kOldIdentifier / "world.dat", "world");
         r.options.roaming_dir = [roaming]() -> Result<std::filesystem::path> { return roaming; };
         r.options.file_system = &failing_sync;
       },
       false},
  };
  for (const auto& row : rows) {
    StartupRun run(json::parse(row.scenario));
    row.arrange(run);
    run.run();
    const std::vector<std::string> views = run.app.readied_views();
    if (row.readied) {
      // The view is prepared with the webview path under the data folder, then dropped, in that
      // order.
      EXPECT_EQ(views, (std::vector<std::string>{"prepare main " + (run.data_dir / "webview").string(), "drop main"}))
          << row.name;
    } else {
      EXPECT_TRUE(std::none_of(views.begin(), views.end(), [](const std::string& v) { return v.starts_with("prepare"); }))
          << row.name;
    }
    // Only the shown row ends with startup_finished set, even the server-exit row that readied the
    // view.
    EXPECT_EQ(run.lifecycle->startup_finished(), std::string(row.name) == "shown") << row.name;
  }
}

// check_startup_events reads the lifecycle before the channel. A queued ready passes, a failed
// message queued after a ready still returns its text, a closed channel gives a fixed text, and
// close_all or a recorded failure wins over anything queued.
TEST(StartupEvents, ChecksLifecycleThenChannel) {
  FakeApp app;
  auto make = [&] {
    StartedServer s;
    s.channel = StartupReceiver(std::make_shared<StartupChannel>());
    s.lifecycle = LifecycleState::create([](const std::string&) {});
    s.app = &app;
    return s;
  };
  {
    StartedServer s = make();
    s.channel->send(StartupMessage::ready(5));
    EXPECT_TRUE(check_startup_events(s).ok());
    s.channel->send(StartupMessage::ready(5));
    s.channel->send(StartupMessage::failed("gone"));
    auto r = check_startup_events(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "gone");
  }
  {
    StartedServer s = make();
    s.channel->close();
    auto r = check_startup_events(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Сервер лаунчера остановился при загрузке окна");
  }
  {
    StartedServer s = make();
    s.lifecycle->close_all();
    auto r = check_startup_events(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Запуск лаунчера отменён");
  }
  {
    StartedServer s = make();
    // The stored failure is returned even though a failed message is already waiting on the
    // channel.
    s.lifecycle->record_startup_failure("stored");
    s.channel->send(StartupMessage::failed("later"));
    auto r = check_startup_events(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "stored");
  }
}
