// The local server's start, output and stop against the real stand-in, with
// a fake application and small timings. No duration is asserted.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/system.h"
#include "shell/lifecycle.h"
#include "shell/local_server/local_client.h"
#include "shell/local_server/local_server.h"
#include "shell/startup/startup_log.h"
#include "support/eventually.h"
#include "support/fake_app.h"
#include "support/sample_context.h"
#include "support/shared_list.h"
#include "support/standin.h"

using namespace myrelbrook;
using namespace myrelbrook::shell;
using test_support::eventually;
using test_support::FakeApp;
using test_support::Shared;
using test_support::StandinFolder;
using json = nlohmann::json;

namespace {

// Short waits keep the tests fast; ready_deadline stays at 20 s so a slow machine can still start
// the server.
LocalServerTiming small_timing() {
  LocalServerTiming t;
  t.ready_deadline = std::chrono::seconds(20);
  t.message_wait = std::chrono::milliseconds(50);
  t.exit_wait = std::chrono::seconds(5);
  t.port_wait = std::chrono::seconds(5);
  t.connect_limit = std::chrono::milliseconds(100);
  t.port_retry = std::chrono::milliseconds(50);
  return t;
}

config::NativeContext context_for(const std::filesystem::path& folder) {
  // The same folder is used for both directories, which is why MYRELBROOK_DATA_DIR and
  // MYRELBROOK_RESOURCE_DIR carry the same value in the last test.
  return test_support::sample_context(folder, folder, true);
}

// One server run: the stand-in folder, a fake application, the lifecycle and
// everything the start writes. Everything the reader thread may still touch
// after the test is shared.
struct ServerRun {
  explicit ServerRun(const json& scenario = json::object()) : folder(scenario) {
    app.set_process(std::make_shared<platform::ProcessFacility>());
    app.state().manage(std::make_shared<config::NativeContext>(context_for(folder.dir())));
    // The stop reporter is tied to app, so a later server death shows up as an exit request on the
    // FakeApp.
    lifecycle = LifecycleState::create(make_server_stopped_reporter(app));
  }

  ~ServerRun() {
    // Stops the server; afterwards the reader touches only shared state.
    lifecycle->force_close_all();
  }

  // Each callback captures its own copy of a shared_ptr rather than this, so output arriving after
  // the ServerRun is gone still has somewhere to go.
  LocalServerOptions options() {
    LocalServerOptions o;
    o.program_dir = folder.dir();
    o.timing = timing;
    auto e = errors;
    o.error_output = [e](const std::string& text) { e->add(text); };
    auto s = stdout_lines;
    o.write_stdout = [s](const std::string& text) { s->add(text); };
    return o;
  }

  Result<StartedServer> start() {
    auto l = log;
    return start_local_server(app, [l](const std::string& line) { l->add(line); }, lifecycle, options());
  }

  std::string log_text() const {
    std::string all;
    for (const auto& l : log->items()) all += l + "\n";
    return all;
  }

  // Only the op names of the "main" window, in the order FakeApp recorded them.
  std::vector<std::string> main_ops() const {
    std::vector<std::string> ops;
    for (const auto& op : app.window_ops("main")) ops.push_back(op.op);
    return ops;
  }

  StandinFolder folder;
  FakeApp app;
  std::shared_ptr<LifecycleState> lifecycle;
  LocalServerTiming timing = small_timing();
  std::shared_ptr<Shared<std::string>> log = std::make_shared<Shared<std::string>>();
  std::shared_ptr<Shared<std::string>> errors = std::make_shared<Shared<std::string>>();
  std::shared_ptr<Shared<std::string>> stdout_lines = std::make_shared<Shared<std::string>>();
};

// Desktop tokens and instance ids are 32 lowercase hex characters.
const std::regex kHex32("^[0-9a-f]{32}$");

}  // namespace

TEST(LocalServerStart, BecomesReadyRegistersAndGrants) {
  // Startup succeeds whether the health reply says ready true or false: readiness comes from the
  // output line and a matching probe, not from that flag.
  for (bool ready_flag : {true, false}) {
    ServerRun run(json{{"health", {{"ready", ready_flag}}}});
    auto started = run.start();
    ASSERT_TRUE(started.ok()) << started.error();
    const auto port = started->port;
    EXPECT_TRUE(std::regex_match(started->desktop_token, kHex32));
    EXPECT_TRUE(std::regex_match(started->instance_id, kHex32));
    EXPECT_NE(started->desktop_token, started->instance_id);

    auto listening = run.folder.events("listening");
    ASSERT_EQ(listening.size(), 1u);
    EXPECT_EQ(listening[0]["port"], port);

    auto connection = run.app.state().try_get<ServerConnection>();
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->desktop_token, started->desktop_token);
    EXPECT_EQ(connection->port, port);
    EXPECT_NE(run.log_text().find("Launcher server ready on 127.0.0.1:" + std::to_string(port) + "\n"),
              std::string::npos);
    // Exactly one line reaches stdout, carrying the port the server actually bound.
    EXPECT_EQ(run.stdout_lines->items(), std::vector<std::string>{"MYRELBROOK_READY " + std::to_string(port) + "\n"});

    auto sets = run.app.permission_sets();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].identifier, "desktop-instance");
    EXPECT_EQ(sets[0].windows, std::vector<std::string>{"main"});
    EXPECT_FALSE(sets[0].local);
    // The permission set covers only the main window and only pages served from this exact port.
    EXPECT_EQ(sets[0].remote_urls, std::vector<std::string>{"http://127.0.0.1:" + std::to_string(port) + "/*"});
    EXPECT_EQ(sets[0].permissions,
              (std::vector<std::string>{"core:default", "core:window:allow-minimize", "core:window:allow-close",
                                        "core:window:allow-start-dragging", "allow-install-launcher-update",
                                        "allow-open-microsoft-login"}));

    // The environment as the server saw it.
    auto start = run.folder.events("start");
    ASSERT_EQ(start.size(), 1u);
    const auto& env = start[0]["env"];
    EXPECT_EQ(env["MYRELBROOK_DESKTOP_TOKEN"], started->desktop_token);
    EXPECT_EQ(env["MYRELBROOK_DESKTOP_INSTANCE_ID"], started->instance_id);
    // PORT 0 lets the server pick a free port and report it back.
    EXPECT_EQ(env["PORT"], "0");
    EXPECT_EQ(env["MYRELBROOK_PROFILE_ID"], "");
    EXPECT_EQ(env["MYRELBROOK_DATA_DIR"], run.folder.dir().string());
    // pgid equals pid, so the server leads its own process group.
    EXPECT_EQ(start[0]["pgid"], start[0]["pid"]);
    EXPECT_EQ(run.folder.events("mismatch").size(), 0u);
    // The probe carried the version header and the token as its cookie.
    auto requests = run.folder.events("request");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0]["path"], "/api/health");
    EXPECT_EQ(requests[0]["headers"]["cookie"], "myrelbrook_desktop=" + started->desktop_token);
    EXPECT_EQ(requests[0]["headers"]["x-myrelbrook-api-version"], "1");
  }
}

TEST(LocalServerStart, AHealthReplyForAnotherInstanceRunsIntoTheDeadline) {
  // The health reply names another instance, so every probe is refused until the deadline.
  ServerRun run(json{{"health", {{"instanceId", "ffffffffffffffffffffffffffffffff"}}}});
  // Long enough for a slow machine to start the server and probe it: the
  // deadline has to pass after the foreign replies, not before the server runs.
  run.timing.ready_deadline = std::chrono::seconds(15);
  auto started = run.start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "Launcher server did not become ready within 120 seconds");
  EXPECT_TRUE(eventually([&] {
    auto requests = run.folder.events("request");
    return !requests.empty() && requests[0]["path"] == "/api/health";
  })) << "the server was never probed";
  // A failed start registers no connection and grants no permissions.
  EXPECT_EQ(run.app.state().try_get<ServerConnection>(), nullptr);
  EXPECT_TRUE(run.app.permission_sets().empty());
}

TEST(LocalServerStart, TheLatestReadinessLineWins) {
  ServerRun run(json{{"ready", {{"lines", {"MYRELBROOK_READY {unusedPort}", "MYRELBROOK_READY {port}"}}, {"gapMs", 300}}}});
  auto started = run.start();
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(run.folder.events("listening").at(0)["port"], started->port);
  auto connection = run.app.state().try_get<ServerConnection>();
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->port, started->port);
}

TEST(LocalServerStart, ReadinessAfterAnOverLongLine) {
  // A 150000-character line ends in the token; readiness is still found after it and the token
  // never reaches the log.
  ServerRun run(json{{"output", {{"longLine", {{"before", 150000}, {"text", "{token}"}, {"after", 10}}}}}});
  auto started = run.start();
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(run.log_text().find(started->desktop_token), std::string::npos);
}

TEST(LocalServerStart, FailuresBeforeReadiness) {
  struct Case {
    json scenario;
    std::string error;
  };
  // The start error names the exit code or the signal (9 for SIGKILL). The same text is kept as
  // the lifecycle's stored failure and written to the log.
  const Case cases[] = {
      {json{{"ready", {{"exitBefore", 3}}}}, "Launcher server exited: code=Some(3), signal=None"},
      {json{{"ready", {{"delayMs", 20000}}}, {"selfExit", {{"afterMs", 200}, {"signal", "SIGKILL"}}}},
       "Launcher server exited: code=None, signal=Some(9)"},
  };
  for (const auto& c : cases) {
    ServerRun run(c.scenario);
    auto started = run.start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), c.error);
    EXPECT_EQ(run.lifecycle->stored_failure(), std::optional<std::string>(c.error));
    EXPECT_NE(run.log_text().find(c.error), std::string::npos);
  }
}

TEST(LocalServerStart, AMissingProgramFailsWithThePath) {
  ServerRun run;
  auto empty = run.folder.dir() / "empty";
  std::filesystem::create_directories(empty);
  auto options = run.options();
  options.program_dir = empty;
  auto started = start_local_server(run.app, [](const std::string&) {}, run.lifecycle, options);
  ASSERT_FALSE(started.ok());
  // The error names the full program path together with the operating system's error text.
  EXPECT_NE(started.error().find((empty / "myrelbrook-server").string()), std::string::npos) << started.error();
  EXPECT_NE(started.error().find("No such file or directory"), std::string::npos) << started.error();
  // close_all still succeeds after a start that never spawned anything.
  EXPECT_TRUE(run.lifecycle->close_all());
}

TEST(LocalServerStart, ACloseDuringTheWaitCancels) {
  ServerRun run(json{{"ready", {{"delayMs", 20000}}}});
  // Closes only once the server is listening, so the close lands during the readiness wait, which
  // the 20 s delay keeps open.
  std::thread closer([&] {
    run.folder.wait_for_event("listening");
    run.lifecycle->close_all();
  });
  auto started = run.start();
  closer.join();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "Запуск лаунчера отменён");
  auto stdin_events = run.folder.events("stdin");
  ASSERT_EQ(stdin_events.size(), 1u);
  // The cancelled start still sends one shutdown line on the server's stdin.
  EXPECT_EQ(json::parse(std::string(stdin_events[0]["line"]))["type"], "shutdown");
}

TEST(LocalServerStop, FastPathSendsTheExactShutdownLine) {
  ServerRun run;
  auto started = run.start();
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(run.lifecycle->close_all());
  auto stdin_events = run.folder.events("stdin");
  ASSERT_EQ(stdin_events.size(), 1u);
  // Compact JSON with keys in sorted order, ending in a newline. It is compared as hex so that
  // every byte, the newline included, must match.
  const std::string expected = "{\"instanceId\":\"" + started->instance_id + "\",\"type\":\"shutdown\"}\n";
  std::string hex;
  // High nibble first: e.g. '{' (0x7b) becomes "7b".
  for (unsigned char c : expected) {
    static const char* digits = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  EXPECT_EQ(stdin_events[0]["hex"], hex);
  ASSERT_TRUE(eventually([&] { return !run.folder.events("exit").empty(); }));
  EXPECT_EQ(run.folder.events("exit")[0]["code"], 0);
  EXPECT_FALSE(platform::loopback_port_accepts(started->port, 100));
}

TEST(LocalServerStop, AServerIgnoringShutdownIsKilled) {
  ServerRun run(json{{"shutdown", {{"mode", "ignore"}}}});
  // After 300 ms without an exit the stop kills the server; the missing exit event shows it never
  // exited on its own.
  run.timing.exit_wait = std::chrono::milliseconds(300);
  auto started = run.start();
  ASSERT_TRUE(started.ok()) << started.error();
  const int pid = run.folder.events("start").at(0)["pid"];
  ASSERT_TRUE(run.lifecycle->close_all());
  EXPECT_EQ(run.folder.events("stdin").size(), 1u);
  EXPECT_TRUE(run.folder.events("exit").empty());
  // kill(pid, 0) fails only once the process has been killed and reaped.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));  // killed and reaped
}

TEST(LocalServerStop, APortHolderIsWaitedForOnlyUpToTheLimit) {
  // On shutdown the server hands its port to another process that keeps it for 4 s, longer than
  // the 300 ms port_wait.
  ServerRun run(json{{"shutdown", {{"mode", "handoff"}, {"holdMs", 4000}}}});
  run.timing.port_wait = std::chrono::milliseconds(300);
  auto started = run.start();
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(run.lifecycle->close_all());
  // The stop has returned while the holder still keeps the port.
  EXPECT_TRUE(platform::loopback_port_accepts(started->port, 500));
  ASSERT_EQ(run.folder.events("handoff").size(), 1u);
  // The holder outlives the stop, so the test kills it itself.
  const int holder = run.folder.events("handoff")[0]["pid"];
  ::kill(holder, SIGKILL);
}

TEST(LocalServerStop, TheStopActionRunTwiceStopsOnce) {
  // Assembles by hand what start_local_server would: environment, spawn, ServerProcess, and output
  // handler.
  StandinFolder folder;
  platform::ProcessFacility facility;
  const std::string token = platform::uuid_v4_simple();
  const std::string instance = platform::uuid_v4_simple();
  auto env = build_server_environment(context_for(folder.dir()), token, instance, platform::captured_environment());
  ASSERT_TRUE(env.ok());
  auto spawned = facility.spawn(platform::SpawnRequest{folder.dir() / "myrelbrook-server", {}, *env});
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  auto exit_signal = std::make_shared<ExitSignal>();
  auto process = std::make_shared<ServerProcess>(
      ServerProcessFields{instance, exit_signal, spawned->child, std::nullopt, small_timing()});
  // Drops the test's own child handle after passing it to ServerProcess.
  spawned->child.reset();
  auto channel = std::make_shared<StartupChannel>();
  spawned->events->start(server_output_sink(std::make_unique<ServerOutputHandler>(
      channel, token, instance, nullptr, exit_signal, [](const std::string&) {}, nullptr)));
  ASSERT_TRUE(folder.wait_for_event("listening"));
  StopAction action = server_stop_action(std::move(process));
  // Running the action a second time must not send another shutdown line or wait for a second
  // exit.
  action.run();
  action.run();
  EXPECT_TRUE(exit_signal->exited());
  EXPECT_EQ(folder.events("stdin").size(), 1u);
  EXPECT_EQ(folder.events("exit").size(), 1u);
}

TEST(LocalServerRun, ADeathAfterStartUpStopsEverythingOnceAndExitsWithOne) {
  ServerRun run;
  auto started = run.start();
  ASSERT_TRUE(started.ok()) << started.error();
  int main_stops = 0;
  run.lifecycle->register_stop_action("main", StopAction([&] { ++main_stops; }));
  // Only after finish_startup does a server death count as a crash of the running app.
  ASSERT_TRUE(run.lifecycle->finish_startup().ok());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(test_support::standin_control(started->port, "/__test/exit", {{"code", 7}}).ok());
  const bool exited = eventually([&] { return !run.app.exit_requests().empty(); });
  // Gives a wrong second report time to show up in stderr and in the exit requests.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a wrong second report
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(exited);
  // One exit request with code 1, whatever code the server exited with (7 here).
  EXPECT_EQ(run.app.exit_requests(), std::vector<int>{1});
  EXPECT_EQ(main_stops, 1);
  EXPECT_EQ(err, "Launcher server stopped: Launcher server exited: code=Some(7), signal=None\n");
  EXPECT_EQ(run.lifecycle->phase(), LifecyclePhase::Closing);
}

TEST(LocalServerRun, GameMarkersMinimiseAndRestoreMain) {
  ServerRun run;
  platform::WindowConfig config;
  config.label = "main";
  ASSERT_TRUE(run.app.create_window(config).ok());
  auto started = run.start();
  ASSERT_TRUE(started.ok()) << started.error();
  // A start marker minimises main; the exit marker below, with surrounding spaces, must still be
  // recognised and leads to unminimize and focus.
  ASSERT_TRUE(test_support::standin_control(started->port, "/__test/stdout", {{"line", "MYRELBROOK_GAME_START"}}).ok());
  ASSERT_TRUE(eventually([&] { return run.main_ops().size() >= 2; }));
  ASSERT_TRUE(test_support::standin_control(started->port, "/__test/stdout", {{"line", " MYRELBROOK_GAME_EXIT "}}).ok());
  ASSERT_TRUE(eventually([&] { return run.main_ops().size() >= 4; }));
  EXPECT_EQ(run.main_ops(), (std::vector<std::string>{"create", "minimize", "unminimize", "focus"}));
  EXPECT_TRUE(run.errors->items().empty());
}

TEST(LocalServerRun, NeitherSecretReachesTheLog) {
  // The token and instance id are replaced by [redacted] at every occurrence, on stdout and
  // stderr, including output sent after startup.
  ServerRun run(json{{"output",
                      {{"stdout", {"token {token}", "id {instanceId} twice {instanceId}"}},
                       {"stderr", {"both {token}{instanceId}"}}}}});
  auto started = run.start();
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(test_support::standin_control(started->port, "/__test/stderr", {{"line", "late {token}"}}).ok());
  ASSERT_TRUE(eventually([&] { return run.log_text().find("late [redacted]") != std::string::npos; }));
  const std::string all = run.log_text();
  EXPECT_NE(all.find("token [redacted]\n"), std::string::npos);
  EXPECT_NE(all.find("id [redacted] twice [redacted]\n"), std::string::npos);
  EXPECT_NE(all.find("both [redacted][redacted]\n"), std::string::npos);
  EXPECT_EQ(all.find(started->desktop_token), std::string::npos);
  EXPECT_EQ(all.find(started->instance_id), std::string::npos);
}

TEST(LocalServerRun, AChattyServerKeepsItsMarkersWorking) {
  // 15000 lines of 100 bytes, about 1.5 MB, are far more than the startup log keeps.
  ServerRun run(json{{"output", {{"chatty", {{"lines", 15000}, {"bytes", 100}}}}}});
  platform::WindowConfig config;
  config.label = "main";
  ASSERT_TRUE(run.app.create_window(config).ok());
  // A real startup log in the folder, so its size on disk can be checked against the cap.
  auto log = open_startup_log(run.folder.dir(), "");
  ASSERT_TRUE(log.ok()) << log.error();
  auto started = start_local_server(run.app, *log, run.lifecycle, run.options());
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(run.folder.wait_for_event("chatty-done", 60000));
  ASSERT_TRUE(test_support::standin_control(started->port, "/__test/stdout", {{"line", "MYRELBROOK_GAME_START"}}).ok());
  // The game marker must still be handled after the flood of output.
  ASSERT_TRUE(eventually([&] { return run.main_ops().size() >= 2; }, 60000));
  EXPECT_EQ(run.main_ops().back(), "minimize");
  // The log stopped growing just past its cap.
  const auto size = std::filesystem::file_size(startup_log_path(run.folder.dir()));
  EXPECT_GT(size, kStartupLogLimit);
  // At most one more line of 100 bytes plus its newline is written past kStartupLogLimit.
  EXPECT_LE(size, kStartupLogLimit + 101);
}

TEST(LocalServerStart, FolderNamesThatAreNotUtf8ReachTheServerByteExact) {
  ServerRun run;
  // The bytes 0xFF 0xFE are not valid UTF-8 in a folder name.
  const std::filesystem::path odd = run.folder.dir() / std::string("data-\xFF\xFE-folder");
  std::filesystem::create_directories(odd);
  auto context = std::make_shared<config::NativeContext>(context_for(odd));
  FakeApp app;
  app.set_process(std::make_shared<platform::ProcessFacility>());
  app.state().manage(context);
  // This run has its own FakeApp and lifecycle, so it has to close them itself at the end.
  auto lifecycle = LifecycleState::create([](const std::string&) {});
  auto started = start_local_server(app, [](const std::string&) {}, lifecycle, run.options());
  ASSERT_TRUE(started.ok()) << started.error();
  const auto env = run.folder.events("start").at(0)["env"];
  std::string hex;
  for (unsigned char c : odd.native()) {
    static const char* digits = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  // Both variables must arrive with the exact bytes of the path, recorded here as a hex object, on
  // the same high-nibble-first scheme as the shutdown test.
  EXPECT_EQ(env["MYRELBROOK_DATA_DIR"], json({{"hex", hex}}));
  EXPECT_EQ(env["MYRELBROOK_RESOURCE_DIR"], json({{"hex", hex}}));
  lifecycle->force_close_all();
}
