#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/system.h"
#include "shell/lifecycle.h"
#include "shell/local_server/local_server.h"
#include "support/fake_app.h"
#include "support/sample_context.h"
#include "support/standin.h"

using namespace myrelbrook;
using namespace myrelbrook::shell;
using platform::ProcessEvent;
using test_support::FakeApp;
using test_support::StandinFolder;
using json = nlohmann::json;

namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::string kInstance = "fedcba9876543210fedcba9876543210";

// A log sink that keeps the lines (thread-safe).
class LogLines {
 public:
  LogSink sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string joined() const {
    std::string all;
    for (const auto& l : lines()) all += l + "\n";
    return all;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct HandlerFixture {
  std::shared_ptr<StartupChannel> channel = std::make_shared<StartupChannel>();
  std::shared_ptr<LifecycleState> lifecycle = LifecycleState::create([](const std::string&) {});
  std::shared_ptr<ExitSignal> exit_signal = std::make_shared<ExitSignal>();
  LogLines log;
  std::vector<std::string> marker_lines;

  std::unique_ptr<ServerOutputHandler> handler() {
    return std::make_unique<ServerOutputHandler>(channel, kToken, kInstance, lifecycle, exit_signal, log.sink(),
                                                 [this](std::string_view l) { marker_lines.emplace_back(l); });
  }

  void run(std::vector<ProcessEvent> events) {
    std::deque<ProcessEvent> queue(events.begin(), events.end());
    read_server_output(
        [&]() -> std::optional<ProcessEvent> {
          if (queue.empty()) return std::nullopt;
          auto e = std::move(queue.front());
          queue.pop_front();
          return e;
        },
        handler());
  }

  std::vector<StartupMessage> messages() {
    std::vector<StartupMessage> out;
    while (auto m = channel->try_recv()) out.push_back(std::move(*m));
    return out;
  }
};

config::NativeContext sample_context(std::filesystem::path data, std::filesystem::path resources) {
  return test_support::sample_context(data, resources, true);
}

}  // namespace

// --- output handler with a fake event stream ----------------------------------------------

TEST(ServerOutput, EndOfStreamIsAFailureThatIsNotLogged) {
  HandlerFixture f;
  f.run({ProcessEvent::stdout_line("hello")});
  EXPECT_EQ(f.log.lines(), std::vector<std::string>{"hello"});
  auto m = f.messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].kind, StartupMessage::Kind::Failed);
  EXPECT_EQ(m[0].text, "Launcher server output closed");
  EXPECT_EQ(f.lifecycle->stored_failure(), std::optional<std::string>("Launcher server output closed"));
  EXPECT_TRUE(f.channel->closed());  // the handler is gone
}

TEST(ServerOutput, ErrorEventLogsItsTextThenFails) {
  HandlerFixture f;
  f.run({ProcessEvent::error("read failed: " + kToken), ProcessEvent::stdout_line("never seen")});
  EXPECT_EQ(f.log.lines(), std::vector<std::string>{"read failed: [redacted]"});
  auto m = f.messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].text, "Cannot read the launcher server process");
  EXPECT_EQ(f.lifecycle->stored_failure(), std::optional<std::string>("Cannot read the launcher server process"));
}

TEST(ServerOutput, TerminationSetsExitSignalLogsAndReports) {
  HandlerFixture f;
  f.run({ProcessEvent::stdout_line("MYRELBROOK_READY 4000"), ProcessEvent::stdout_line("MYRELBROOK_READY 4001"),
         ProcessEvent::stdout_line("MYRELBROOK_READY 0"), ProcessEvent::terminated(std::nullopt, 9)});
  EXPECT_TRUE(f.exit_signal->exited());
  auto m = f.messages();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].port, 4000);
  EXPECT_EQ(m[1].port, 4001);
  EXPECT_EQ(m[2].text, "Launcher server exited: code=None, signal=Some(9)");
  EXPECT_EQ(f.log.lines().back(), "Launcher server exited: code=None, signal=Some(9)");
  EXPECT_EQ(f.log.lines().size(), 4u);  // readiness lines are logged too
}

TEST(ServerOutput, ReadinessAfterTheReceiverIsGoneIsNotKept) {
  HandlerFixture f;
  auto receiver = std::make_unique<StartupReceiver>(f.channel);
  auto handler = f.handler();
  ASSERT_TRUE(handler->handle_server_event(ProcessEvent::stdout_line("MYRELBROOK_READY 4000")));
  EXPECT_EQ(f.channel->queued(), 1u);
  receiver.reset();  // the start-up is over
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(handler->handle_server_event(ProcessEvent::stdout_line("MYRELBROOK_READY 4001")));
  }
  EXPECT_EQ(f.channel->queued(), 0u);
  EXPECT_EQ(f.log.lines().size(), 20001u);  // still logged
  handler.reset();
  EXPECT_TRUE(f.channel->closed());
}

TEST(ServerOutput, MasksBothSecretsAndConvertsBytes) {
  HandlerFixture f;
  f.run({ProcessEvent::stdout_line("t=" + kToken + " i=" + kInstance + " again " + kToken),
         ProcessEvent::stderr_line(kToken + kInstance), ProcessEvent::stderr_line("bad \xFF byte")});
  auto lines = f.log.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "t=[redacted] i=[redacted] again [redacted]");
  EXPECT_EQ(lines[1], "[redacted][redacted]");
  EXPECT_EQ(lines[2], "bad \xEF\xBF\xBD byte");
}

TEST(ServerOutput, MarkersAreIgnoredWhileClosingButStillLogged) {
  HandlerFixture f;
  auto handler = f.handler();
  handler->handle_server_event(ProcessEvent::stdout_line("MYRELBROOK_GAME_START"));
  ASSERT_TRUE(f.lifecycle->close_all());
  handler->handle_server_event(ProcessEvent::stdout_line("MYRELBROOK_GAME_EXIT"));
  handler->handle_server_event(ProcessEvent::stderr_line("MYRELBROOK_GAME_START"));  // not stdout: no marker
  EXPECT_EQ(f.marker_lines, std::vector<std::string>{"MYRELBROOK_GAME_START"});
  EXPECT_EQ(f.log.lines().size(), 3u);
}

TEST(ServerOutput, CutPiecesAreLoggedOnlyAndSecretsAcrossTheCutStayMasked) {
  // The token is cut after each possible position: no half of it may reach the log.
  for (std::size_t split = 1; split < kToken.size(); ++split) {
    HandlerFixture f;
    f.run({ProcessEvent::stdout_line(std::string(100, 'x') + kToken.substr(0, split), true, true),
           ProcessEvent::stdout_line(kToken.substr(split) + "yyy MYRELBROOK_READY 80", true, false),
           ProcessEvent::stdout_line("MYRELBROOK_READY 81"), ProcessEvent::terminated(0, std::nullopt)});
    const std::string all = f.log.joined();
    EXPECT_EQ(all.find(kToken.substr(0, std::max<std::size_t>(split, 4))), std::string::npos) << split;
    EXPECT_EQ(all.find(kToken.substr(std::min<std::size_t>(split, kToken.size() - 4))), std::string::npos) << split;
    EXPECT_NE(all.find("[redacted]"), std::string::npos);
    // Only the whole line after the cut one counts as readiness.
    auto m = f.messages();
    ASSERT_GE(m.size(), 1u);
    EXPECT_EQ(m[0].kind, StartupMessage::Kind::Ready);
    EXPECT_EQ(m[0].port, 81);
    EXPECT_TRUE(f.marker_lines == std::vector<std::string>{"MYRELBROOK_READY 81"});
  }
}

TEST(ServerOutput, HeldTextIsFlushedByAnyOtherEvent) {
  HandlerFixture f;
  f.run({ProcessEvent::stdout_line(std::string(40, 'a'), true, true), ProcessEvent::stderr_line("other"),
         ProcessEvent::terminated(1, std::nullopt)});
  auto lines = f.log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0] + lines[1], std::string(40, 'a'));
  EXPECT_EQ(lines[2], "other");
}

TEST(ServerOutput, GameMarkersDriveTheMainWindow) {
  FakeApp app;
  std::vector<std::string> errors;
  GameEventState state{&app, false, [&](const std::string& e) { errors.push_back(e); }};
  // Before `main` exists: the flag changes, nothing else.
  handle_game_event_line(state, "MYRELBROOK_GAME_START");
  EXPECT_TRUE(state.in_game);
  EXPECT_TRUE(app.window_ops().empty());
  platform::WindowConfig config;
  config.label = "main";
  ASSERT_TRUE(app.create_window(config).ok());
  handle_game_event_line(state, "MYRELBROOK_GAME_EXIT");  // restores though never minimised
  handle_game_event_line(state, "MYRELBROOK_GAME_START");
  handle_game_event_line(state, "MYRELBROOK_GAME_START");
  std::vector<std::string> ops;
  for (const auto& op : app.window_ops("main")) ops.push_back(op.op);
  EXPECT_EQ(ops, (std::vector<std::string>{"create", "unminimize", "focus", "minimize"}));
  EXPECT_TRUE(errors.empty());

  app.fail_window_ops("main", "window gone");
  handle_game_event_line(state, "MYRELBROOK_GAME_EXIT");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Cannot update launcher window after game event: window gone\n");
  ops.clear();
  for (const auto& op : app.window_ops("main")) ops.push_back(op.op);
  EXPECT_EQ(ops.back(), "unminimize");  // no focus after a failed restore
}

// --- environment --------------------------------------------------------------------------

TEST(ServerEnvironment, FifteenEntriesOverInheritedOnes) {
  const std::filesystem::path odd = std::string("/tmp/odd-\xFF-folder");
  auto env = build_server_environment(sample_context(odd / "data", odd), kToken, kInstance,
                                      {{"HOME", "/home/u"}, {"PORT", "8080"}, {"MYRELBROOK_PROFILE_ID", "x"},
                                       {"LANG", ""}});
  ASSERT_TRUE(env.ok()) << env.error();
  std::map<std::string, std::string> values;
  std::map<std::string, int> counts;
  for (const auto& [k, v] : *env) {
    values[k] = v;
    counts[k]++;
  }
  for (const auto& [k, n] : counts) EXPECT_EQ(n, 1) << k;
  EXPECT_EQ(env->size(), 15u + 2u);  // HOME and LANG stay
  EXPECT_EQ(values["PORT"], "0");
  EXPECT_EQ(values["MYRELBROOK_PROFILE_ID"], "");
  EXPECT_EQ(values["MYRELBROOK_MANIFEST_PUBLIC_KEY_FILE"], "");
  EXPECT_EQ(values["LANG"], "");
  EXPECT_EQ(values["MYRELBROOK_RESOURCE_DIR"], std::string("/tmp/odd-\xFF-folder"));
  EXPECT_EQ(values["MYRELBROOK_DATA_DIR"], std::string("/tmp/odd-\xFF-folder/data"));
  EXPECT_EQ(values["MYRELBROOK_INSTALL_LOCAL_GAME"], "1");
  EXPECT_EQ(values["MYRELBROOK_DESKTOP_TOKEN"], kToken);
  EXPECT_EQ(values["MYRELBROOK_DESKTOP_INSTANCE_ID"], kInstance);
  EXPECT_EQ(values["MYRELBROOK_DESKTOP_PARENT"], "1");
  EXPECT_EQ(values["MYRELBROOK_RELEASE_ID"], "release-1");
  EXPECT_EQ(values["MYRELBROOK_GAME_SERVER_PORT"], "25565");

  auto installed = sample_context("/d", "/r");
  installed.portable = false;
  auto e2 = build_server_environment(installed, kToken, kInstance, {});
  ASSERT_TRUE(e2.ok());
  EXPECT_EQ(e2->size(), 15u);
  EXPECT_EQ((*e2)[2], (std::pair<std::string, std::string>{"MYRELBROOK_INSTALL_LOCAL_GAME", "0"}));

  auto broken = sample_context("/d", "/r");
  broken.data_dir = Error{"no data folder"};
  EXPECT_EQ(build_server_environment(broken, kToken, kInstance, {}).error(), "no data folder");
  broken = sample_context("/d", "/r");
  broken.resource_dir = Error{"no resource folder"};
  EXPECT_EQ(build_server_environment(broken, kToken, kInstance, {}).error(), "no resource folder");
}
