/*
 * Exercises the GTK desktop layer end to end: assets and their policy header, the bridge global's
 * shape, commands through the permission table, refused navigation, events, window lifecycle,
 * close and exit flows, signals, readied views, setup-hook windows, reload hooks, the system
 * opener and the real exit path. Most tests build the app with GuiTest::build_app, open a window
 * with open(), drive its page with script() or call(), and turn the loop with run_until until a
 * condition holds. Grants go to the "startup" label on the asset origin, so other labels get only
 * what a test adds.
 */
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "gui/gui_support.h"
#include "platform/opener.h"

using namespace guitest;

namespace {

// Full asset URL of the probe page. The gate sees it as the caller's URL.
const std::string kProbeUrl = asset_url("probe.html");

// The prefix is the asset origin plus '/', so any asset page in a startup window qualifies.
void grant_startup(TableGate& gate, const std::vector<std::string>& keys) {
  for (const auto& key : keys) gate.allow(key, "startup", asset_origin() + "/");
}

}  // namespace

TEST_F(GuiTest, AssetPageHasItsPolicyHeaderRunsModulesAndBlocksInlineScript) {
  // An inline script, which the header must block, and a module served as a same-origin asset,
  // which it must allow.
  assets["csp.html"] =
      html(page("csp", "<script>window.inlineRan = true;</script><script type=\"module\" src=\"probe.js\"></script>"));
  assets["probe.js"] = AssetResponse{200, "text/javascript", {}, "window.moduleRan = true;"};
  build_app();
  auto w = open("startup", asset_url("csp.html"));
  ASSERT_TRUE(w);

  // The page has no policy of its own: blocking its inline script is the header's work.
  auto served = call(*w, "fetch('csp.html').then(r => [r.status, r.headers.get('content-security-policy')])");
  EXPECT_EQ(served["value"], (json{200, "default-src 'self'; script-src 'self'"}));

  // The module runs asynchronously, so this polls until its flag is set before checking the inline
  // one.
  ASSERT_TRUE(pt::run_until([&] { return script(*w, "return window.moduleRan === true;") == true; }, kWait));
  EXPECT_EQ(script(*w, "return window.inlineRan === true;"), false);
  EXPECT_EQ(script(*w, "return typeof MyrelbrookShell;"), "object");
  EXPECT_EQ(w->url(), asset_url("csp.html"));
}

// The browser tests' fake bridge (tests/e2e/fake-shell.mjs) is checked
// against the same file, so the two cannot drift apart.
TEST_F(GuiTest, BridgeGlobalHasTheMemberTreeTheBrowserFakeCopies) {
  build_app();
  auto w = open("startup", kProbeUrl);
  ASSERT_TRUE(w);
  auto tree = script(*w, R"JS(
    const describe = (value) => {
      if (typeof value === 'function') return 'function';
      if (value === null || typeof value !== 'object') return typeof value;
      const members = {};
      for (const key of Object.keys(value).sort()) members[key] = describe(value[key]);
      return { frozen: Object.isFrozen(value), members };
    };
    const d = Object.getOwnPropertyDescriptor(window, 'MyrelbrookShell');
    return d ? { writable: d.writable, configurable: d.configurable, enumerable: d.enumerable, value: describe(d.value) } : null;
  )JS");
  // The fixture records the property flags and, for each nested object, whether it is frozen and
  // what kind each member is. Any added, removed or changed member fails the test.
  std::ifstream in(std::string(MYRELBROOK_SOURCE_DIR) + "/tests/fixtures/shell-members.json");
  ASSERT_TRUE(in.good());
  EXPECT_EQ(tree, json::parse(in));
}

TEST_F(GuiTest, UnknownAssetAnswersWithTheHandlersStatus) {
  build_app();
  auto w = open("startup", kProbeUrl);
  ASSERT_TRUE(w);
  auto result = call(*w, "fetch('missing.txt').then(r => r.status)");
  EXPECT_EQ(result["value"], 404);
}

TEST_F(GuiTest, AllowedCommandResolvesWithJson) {
  // Both commands are granted, so both reach the handler, which explains the expected count of
  // two.
  grant_startup(*gate, {"use_installed_ui", "answer_later"});
  std::vector<InvokeRequest> requests;
  build_app([&](App&, InvokeRequest request, Responder respond) {
    requests.push_back(request);
    if (request.command == "answer_later") {
      // Answered from another thread, as the command dispatcher does.
      std::thread([respond, args = request.args] { respond(json{{"echo", args}}); }).detach();
      return;
    }
    // The non-ASCII text checks that the answer crosses the bridge with its UTF-8 intact.
    respond(json{{"installed", true}, {"text", "Привет"}, {"n", 42}});
  });
  auto w = open("startup", kProbeUrl);
  ASSERT_TRUE(w);

  auto first = call(*w, "MyrelbrookShell.invoke('use_installed_ui', { a: 1 })");
  EXPECT_EQ(first["value"], (json{{"installed", true}, {"text", "Привет"}, {"n", 42}}));
  auto second = call(*w, "MyrelbrookShell.invoke('answer_later', { list: [1, 'two'] })");
  EXPECT_EQ(second["value"], (json{{"echo", {{"list", {1, "two"}}}}}));

  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].command, "use_installed_ui");
  EXPECT_EQ(requests[0].args, (json{{"a", 1}}));
  EXPECT_EQ(requests[0].window_label, "startup");
  EXPECT_EQ(requests[0].url, kProbeUrl);
}

TEST_F(GuiTest, FailedCallsRejectWithPlainStrings) {
  // The grant lets plugin:app|version past the gate, so its rejection comes from the missing
  // command rather than from the table.
  grant_startup(*gate, {"plugin:app|version", "fails", "forgets"});
  build_app([](App&, InvokeRequest request, Responder respond) {
    // Every other command, forgets included, returns without calling respond, which drops the
    // responder unanswered.
    if (request.command == "fails") respond(make_error("Не получилось"));
    // "forgets" drops its responder without answering.
  });
  auto w = open("startup", kProbeUrl);
  ASSERT_TRUE(w);

  struct Case {
    std::string expression;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"MyrelbrookShell.invoke('plugin:event|emit', { event: 'x' })", "Command plugin:event|emit not allowed by ACL"},
      {"MyrelbrookShell.invoke('no_such_command')", "Command no_such_command not allowed by ACL"},
      {"MyrelbrookShell.invoke('plugin:app|version')", "command plugin:app|version not found"},
      {"MyrelbrookShell.invoke('fails')", "Не получилось"},
      {"MyrelbrookShell.invoke('forgets')", "command forgets gave no answer"},
      {"MyrelbrookShell.currentWindow.minimize()", "Command plugin:window|minimize not allowed by ACL"},
      {"MyrelbrookShell.event.listen('x', () => {})", "Command plugin:event|listen not allowed by ACL"},
  };
  // Each rejection must be a plain string, not an Error object, so typeof is checked as well as
  // the text.
  for (const auto& c : cases) {
    auto result = call(*w, c.expression);
    EXPECT_EQ(result["type"], "string") << c.expression;
    EXPECT_EQ(result["error"], c.error) << c.expression;
  }
  // The refused and unimplemented ones never reached the invoke handler; the
  // gate saw the caller's label and page.
  for (const auto& seen : gate->checks()) {
    // Each recorded check, allowed or refused, came from the probe page in the startup window.
    EXPECT_EQ(seen.label, "startup");
    EXPECT_EQ(seen.url_prefix, kProbeUrl);
  }
}

TEST_F(GuiTest, RemotePageCallsOnlyAfterItsPermissionSetAndOnlyOnItsPort) {
  LoopbackServer server(page("remote"));
  LoopbackServer other(page("other"));
  std::vector<std::string> urls;
  build_app([&](App&, InvokeRequest request, Responder respond) {
    urls.push_back(request.url);
    respond(json("ok"));
  });
  // The query string is part of the URL the handler must see, beyond the prefix that matched.
  const std::string url = server.origin() + "/?desktop_token=abc&ui_session=1";
  auto w = open("main", url);
  ASSERT_TRUE(w);

  auto before = call(*w, "MyrelbrookShell.invoke('open_microsoft_login')");
  EXPECT_EQ(before["error"], "Command open_microsoft_login not allowed by ACL");

  PermissionSet set;
  set.identifier = "desktop-instance";
  set.windows = {"main"};
  set.remote_urls = {server.origin() + "/*"};
  set.permissions = {"open_microsoft_login"};
  // Added to the running app, and the page already loaded gains the command without reloading.
  ASSERT_TRUE(app->add_permission_set(set).ok());

  auto after = call(*w, "MyrelbrookShell.invoke('open_microsoft_login')");
  EXPECT_EQ(after["value"], "ok");
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(urls[0], url);

  ASSERT_TRUE(w->destroy().ok());
  // Reuses the "main" label on the second server, so only the port differs from the grant.
  auto elsewhere = open("main", other.origin() + "/");
  ASSERT_TRUE(elsewhere);
  auto refused = call(*elsewhere, "MyrelbrookShell.invoke('open_microsoft_login')");
  EXPECT_EQ(refused["error"], "Command open_microsoft_login not allowed by ACL");
}

TEST_F(GuiTest, NavigatingAwayAndOpeningWindowsChangeNothing) {
  LoopbackServer server(page("elsewhere"));
  build_app();
  auto w = open("startup", kProbeUrl);
  ASSERT_TRUE(w);
  script(*w, "window.marker = 'still here'; return null;");

  // window.open returns null for a foreign address and a same-origin one alike.
  EXPECT_EQ(script(*w, "return window.open('" + server.origin() + "/') === null;"), true);
  EXPECT_EQ(script(*w, "return window.open('" + kProbeUrl + "') === null;"), true);
  // Neither the foreign http page nor the file: URL may load.
  script(*w, "location.href = '" + server.origin() + "/away'; return null;");
  script(*w, "location.href = 'file:///etc/hostname'; return null;");
  // A later same-origin navigation lands only once the earlier ones were refused.
  loads.clear();
  script(*w, "location.href = 'second.html'; return null;");
  ASSERT_TRUE(pt::run_until(
      [&] { return !loads.empty() && loads.back() == "startup finished " + asset_url("second.html"); }, kWait));
  // No recorded load names the loopback server, so neither foreign navigation even started.
  for (const auto& line : loads) EXPECT_EQ(line.find("127.0.0.1"), std::string::npos) << line;
  EXPECT_EQ(w->url(), asset_url("second.html"));
  // The same Window object remains, so navigating within the origin kept the window.
  EXPECT_EQ(app->get_window("startup"), w);
  // Nothing can be dropped on the view, so a drop cannot navigate it either.
  EXPECT_FALSE(pt::accepts_drops(*w));
}

TEST_F(GuiTest, RefusedNavigationKeepsThePage) {
  LoopbackServer server(page("elsewhere"));
  build_app();
  auto w = open("startup", kProbeUrl);
  ASSERT_TRUE(w);
  script(*w, "window.marker = 'still here'; location.href = '" + server.origin() + "/'; return null;");
  // A refused navigation leaves no load event to wait for, so the test waits a fixed 300 ms before
  // checking the marker.
  pt::run_for(300ms);
  EXPECT_EQ(script(*w, "return window.marker;"), "still here");
  EXPECT_EQ(w->url(), kProbeUrl);
}

TEST_F(GuiTest, EventsReachListenersOfThatNameOnlyAndNoneAfterUnlisten) {
  grant_startup(*gate, {"plugin:event|listen", "plugin:event|unlisten"});
  build_app();
  auto w = open("startup", kProbeUrl);
  ASSERT_TRUE(w);
  auto other = open("other", asset_url("second.html"));  // listens to nothing
  ASSERT_TRUE(other);

  // Two listeners on progress and one on other-event. unA1 keeps the unlisten function of the
  // first.
  auto listened = script(*w, R"JS(
    window.got = [];
    const record = (tag) => (e) => window.got.push([tag, e.event, e.payload, Object.keys(e).sort().join(',')]);
    window.unA1 = await MyrelbrookShell.event.listen('progress', record('a1'));
    await MyrelbrookShell.event.listen('progress', record('a2'));
    await MyrelbrookShell.event.listen('other-event', record('b'));
    return typeof window.unA1;
  )JS");
  EXPECT_EQ(listened, "function");

  app->emit_all("progress", json{{"message", "Открываем"}, {"n", 1}});
  // Emitted from another thread and joined at once. Nothing listens to "unrelated", so only the
  // two progress entries arrive.
  std::thread([this] { app->emit_all("unrelated", json(1)); }).join();
  auto received = [&](std::size_t n) {
    return pt::run_until([&] { return script(*w, "return window.got.length;") == n; }, kWait);
  };
  ASSERT_TRUE(received(2));
  auto got = script(*w, "return window.got;");
  // The event object has exactly two keys, event and payload.
  EXPECT_EQ(got[0], (json{"a1", "progress", {{"message", "Открываем"}, {"n", 1}}, "event,payload"}));
  EXPECT_EQ(got[1][0], "a2");

  // Once unA1 resolves, only a2 listens on progress, so the next emit adds one entry and
  // other-event adds the fourth.
  EXPECT_EQ(script(*w, "await window.unA1(); return null;"), nullptr);
  app->emit_all("progress", json("second"));
  app->emit_all("other-event", json("sentinel"));  // arrives after the one above
  ASSERT_TRUE(received(4));
  got = script(*w, "return window.got;");
  EXPECT_EQ(got[2], (json{"a2", "progress", "second", "event,payload"}));
  EXPECT_EQ(got[3], (json{"b", "other-event", "sentinel", "event,payload"}));
}

TEST_F(GuiTest, DestroyByCodeRaisesNoCloseRequest) {
  build_app();
  auto w = open("startup", kProbeUrl);
  ASSERT_TRUE(w);
  // From another thread: posted to the loop, which keeps running here.
  std::atomic<bool> destroyed{false};
  std::thread worker([w, &destroyed] { destroyed = w->destroy().ok(); });
  ASSERT_TRUE(pt::run_until([&] { return destroyed.load(); }, kWait));
  worker.join();
  EXPECT_EQ(app->get_window("startup"), nullptr);
  pt::run_for(100ms);
  // A destroy from code raises no run event at all, unlike a window-manager close.
  EXPECT_TRUE(events.empty());
  // Operations on a destroyed window fail.
  EXPECT_FALSE(w->set_title("gone").ok());
  EXPECT_FALSE(exit_code.has_value());
}

TEST_F(GuiTest, CloseRequestLeadsThroughTheHandlerToExit) {
  grant_startup(*gate, {"plugin:window|close"});
  // Two passes, each with a fresh app: a window-manager close and the page's close command. Each
  // pass tears its app down, so the next one rebuilds it.
  for (bool from_page : {false, true}) {
    SCOPED_TRACE(from_page ? "page close command" : "window manager close");
    events.clear();
    exit_code.reset();
    if (!app) build_app();
    // Turns the startup close request into an exit with code 0. The events must then read
    // close-requested, exit-requested, exiting.
    handler = [](App& a, RunEvent& e) {
      if (e.kind() == RunEvent::Kind::WindowCloseRequested && e.label() == "startup") a.request_exit(0);
    };
    auto w = open("startup", kProbeUrl);
    ASSERT_TRUE(w);
    if (from_page) {
      // Not awaited: the window (and with it any script still waiting for its
      // result) may be gone before the page's answer gets back.
      ASSERT_TRUE(w->eval("MyrelbrookShell.currentWindow.close();").ok());
    } else {
      pt::close_like_window_manager(*w);
    }
    ASSERT_TRUE(pt::run_until([&] { return exit_code.has_value(); }, kWait));
    EXPECT_EQ(*exit_code, 0);
    EXPECT_EQ(events, (std::vector<std::string>{"close-requested:startup", "exit-requested:0", "exiting"}));
    // Same steps as TearDown, run here because the next pass builds a new app.
    app->cleanup_before_exit();
    pt::run_for(50ms);
    app.reset();
  }
}

TEST_F(GuiTest, PreventedCloseKeepsTheWindow) {
  grant_startup(*gate, {"plugin:window|close"});
  build_app();
  // Everything except Exiting is prevented: both close requests and the exit request with code 3.
  handler = [](App&, RunEvent& e) {
    if (e.kind() != RunEvent::Kind::Exiting) e.prevent();
  };
  auto w = open("startup", kProbeUrl);
  ASSERT_TRUE(w);
  pt::close_like_window_manager(*w);
  ASSERT_TRUE(pt::run_until([&] { return events.size() == 1; }, kWait));
  // The page's close call still resolves with null even though the close was prevented.
  EXPECT_EQ(call(*w, "MyrelbrookShell.currentWindow.close()")["value"], nullptr);
  ASSERT_TRUE(pt::run_until([&] { return events.size() == 2; }, kWait));
  app->request_exit(3);
  // A fixed wait, because the check is that no Exiting event and no exit code appear.
  pt::run_for(100ms);
  EXPECT_EQ(events, (std::vector<std::string>{"close-requested:startup", "close-requested:startup", "exit-requested:3"}));
  EXPECT_EQ(app->get_window("startup"), w);
  EXPECT_EQ(script(*w, "return document.title;"), "probe");
  EXPECT_FALSE(exit_code.has_value());
}

TEST_F(GuiTest, TerminationSignalBecomesAnExitRequestWithCodeZero) {
  build_app();
  // Raised before any window exists. The loop turned by run_until must still turn the signal into
  // stop-signal, exit-requested:0 and exiting.
  std::raise(SIGTERM);
  ASSERT_TRUE(pt::run_until([&] { return exit_code.has_value(); }, kWait));
  EXPECT_EQ(*exit_code, 0);
  EXPECT_EQ(events, (std::vector<std::string>{"stop-signal:SIGTERM", "exit-requested:0", "exiting"}));
}

TEST_F(GuiTest, WindowIsFixedSizeAndOperationsWorkFromOtherThreads) {
  grant_startup(*gate, {"plugin:window|minimize", "plugin:window|start_dragging"});
  build_app();
  std::shared_ptr<Window> w;
  // Creation and retitling happen on a detached thread while the main thread turns the loop.
  std::thread([&] {
    WindowConfig config;
    config.label = "startup";
    config.url = kProbeUrl;
    config.title = "Myrelbrook Launcher";
    auto created = app->create_window(config);
    ASSERT_TRUE(created.ok()) << created.error();
    w = *created;
    EXPECT_TRUE(w->set_title("Другой заголовок").ok());
  }).detach();
  // w is written by the other thread, and the main thread polls for it while turning the loop.
  ASSERT_TRUE(pt::run_until([&] { return w != nullptr; }, kWait));
  ASSERT_TRUE(pt::run_until([&] { return script(*w, "return document.readyState;") == "complete"; }, kWait));
  // The config sets no size, so 1180×780 is the size the layer itself gives every window.
  EXPECT_EQ(script(*w, "return [window.innerWidth, window.innerHeight];"), (json{1180, 780}));
  WindowConfig duplicate;
  duplicate.label = "startup";
  duplicate.url = kProbeUrl;
  // A second window with a label already in use is refused.
  EXPECT_FALSE(app->create_window(duplicate).ok());
  EXPECT_EQ(call(*w, "MyrelbrookShell.currentWindow.minimize()")["value"], nullptr);
  // No pointer press seen yet: nothing to drag from.
  EXPECT_EQ(call(*w, "MyrelbrookShell.currentWindow.startDragging()")["type"], "string");
  EXPECT_TRUE(w->unminimize().ok());
  EXPECT_TRUE(w->focus().ok());
  EXPECT_TRUE(w->eval("document.title = 'evaluated';").ok());
  EXPECT_TRUE(pt::run_until([&] { return script(*w, "return document.title;") == "evaluated"; }, kWait));
}

TEST_F(GuiTest, AnswerForAVanishedWindowIsDropped) {
  grant_startup(*gate, {"held"});
  Responder held;
  // The responder is stored instead of called, so the page's call stays pending.
  build_app([&](App&, InvokeRequest, Responder respond) { held = std::move(respond); });
  auto w = open("startup", kProbeUrl);
  ASSERT_TRUE(w);
  script(*w, "MyrelbrookShell.invoke('held'); return null;");
  ASSERT_TRUE(pt::run_until([&] { return static_cast<bool>(held); }, kWait));
  ASSERT_TRUE(w->destroy().ok());
  // Answered from another thread after the window is gone. The test expects no crash and no window
  // under that label afterwards.
  std::thread([&] { held(json("late")); }).join();
  held = nullptr;
  pt::run_for(200ms);
  EXPECT_EQ(app->get_window("startup"), nullptr);
}

// A window whose view was readied beforehand looks the same to its page and
// its hooks: only its own loads, the bridge in place, no window until created,
// also when its view's blank warm-up load is still under way.
TEST_F(GuiTest, ReadiedViewIsTakenOverByTheWindowOfItsLabel) {
  build_app();
  // Three cases by readied state: a fully warmed view, a view still in its blank warm-up load, and
  // no readied view at all.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"warm", "readied"}, {"warming up", "warming"}, {"none", "plain"}};
  for (const auto& [readied, label] : cases) {
    SCOPED_TRACE(readied);
    if (readied != "none") {
      WindowConfig config;
      config.label = label;
      app->prepare_window(config);
      ASSERT_TRUE(pt::run_until([&] { return pt::readied_view_state(*app, label) == readied; }, kWait));
      // Until create_window runs, a readied view has no Window, so get_window stays null.
      EXPECT_EQ(app->get_window(label), nullptr);
    }
    loads.clear();
    auto w = open(label, kProbeUrl);
    ASSERT_TRUE(w);
    // Taking over the view clears its readied state.
    EXPECT_EQ(pt::readied_view_state(*app, label), "none");
    // Only the page's own start and finish appear. The warm-up load never reaches on_page_load.
    EXPECT_EQ(loads, (std::vector<std::string>{label + " started " + kProbeUrl, label + " finished " + kProbeUrl}));
    EXPECT_EQ(w->url(), kProbeUrl);
    EXPECT_EQ(script(*w, "return typeof window.MyrelbrookShell.invoke"), "function");
    ASSERT_TRUE(w->destroy().ok());
    pt::run_for(50ms);
  }
  // A window gone while its view still warms up never loads its page.
  {
    WindowConfig config;
    config.label = "gone";
    app->prepare_window(config);
    // The window is created while its view still warms up and destroyed at once. Within 500 ms, no
    // load of any kind may appear.
    ASSERT_TRUE(pt::run_until([&] { return pt::readied_view_state(*app, "gone") == "warming up"; }, kWait));
    config.url = kProbeUrl;
    config.on_page_load = [this](Window& w, const PageLoadEvent&) { loads.push_back(w.label()); };
    loads.clear();
    auto w = app->create_window(config);
    ASSERT_TRUE(w.ok()) << w.error();
    ASSERT_TRUE((*w)->destroy().ok());
    pt::run_for(500ms);
    EXPECT_EQ(loads, std::vector<std::string>{});
    EXPECT_EQ(app->get_window("gone"), nullptr);
  }
  // One dropped before any window takes it leaves nothing for a later window.
  WindowConfig config;
  config.label = "dropped";
  app->prepare_window(config);
  // Dropped before any window asks for it. After a loop turn, the label has no readied view, and a
  // later window of that label loads normally.
  app->drop_prepared_window("dropped");
  pt::run_for(100ms);
  EXPECT_EQ(pt::readied_view_state(*app, "dropped"), "none");
  auto w = open("dropped", kProbeUrl);
  ASSERT_TRUE(w);
  EXPECT_EQ(script(*w, "return location.href"), kProbeUrl);
}

// The setup hook's windows are built, load and appear once the loop turns
// (or at once for an operation that needs them); one gone before that is
// never built and never loads.
TEST_F(GuiTest, WindowsBuiltByTheSetupHookLoadAndShowOnceTheLoopTurns) {
  std::map<std::string, std::shared_ptr<Window>> made;
  build_app({}, [&](App& a) {
    // Three windows: titled is retitled and gone is destroyed before the hook returns, so only
    // plain and titled may load.
    for (const std::string label : {"plain", "titled", "gone"}) {
      WindowConfig config;
      config.label = label;
      config.url = kProbeUrl;
      config.on_page_load = [this](Window& w, const PageLoadEvent& e) {
        loads.push_back(w.label() + (e.kind == PageLoadEvent::Kind::Started ? " started" : " finished"));
      };
      auto w = a.create_window(config);
      // A failed creation or retitle makes the hook return an error, which makes build_app's
      // ASSERT fail.
      if (!w.ok()) return Status(make_error(w.error()));
      made[label] = *w;
    }
    if (Status s = made["titled"]->set_title("Заголовок"); !s.ok()) return s;
    return made["gone"]->destroy();
  });
  EXPECT_EQ(app->get_window("gone"), nullptr);
  // Expects a start and a finish each for plain and titled. The extra 200 ms gives any load of
  // gone a chance to show up.
  ASSERT_TRUE(pt::run_until([&] { return loads.size() >= 4; }, kWait));
  pt::run_for(200ms);
  // Sorted because the two windows' loads may interleave.
  std::sort(loads.begin(), loads.end());
  EXPECT_EQ(loads, (std::vector<std::string>{"plain finished", "plain started", "titled finished", "titled started"}));
  for (const std::string label : {"plain", "titled"}) {
    EXPECT_EQ(app->get_window(label), made[label]);
    // The document title stays "probe" because set_title changes the window's title, not the
    // page's.
    EXPECT_EQ(script(*made[label], "return [document.visibilityState, document.title, location.href]"),
              (json{"visible", "probe", kProbeUrl}));
  }
  // A window destroyed inside the hook rejects later operations.
  EXPECT_FALSE(made["gone"]->eval("1").ok());
}

TEST_F(GuiTest, PageLoadHookSeesStartAndFinishAgainOnReload) {
  build_app();
  auto w = open("startup", kProbeUrl);
  ASSERT_TRUE(w);
  EXPECT_EQ(loads, (std::vector<std::string>{"startup started " + kProbeUrl, "startup finished " + kProbeUrl}));
  loads.clear();
  // A reload fires start and finish again with the same URL.
  script(*w, "location.reload(); return null;");
  ASSERT_TRUE(pt::run_until([&] { return loads.size() == 2; }, kWait));
  EXPECT_EQ(loads, (std::vector<std::string>{"startup started " + kProbeUrl, "startup finished " + kProbeUrl}));
}

TEST_F(GuiTest, OpenerHandsTheAddressUnchangedToTheHttpsHandler) {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  // Both variables must be set, because the desktop entry and mimeapps.list files below are
  // written under them.
  ASSERT_NE(data_home, nullptr);
  ASSERT_NE(config_home, nullptr);
  namespace fs = std::filesystem;
  fs::path apps = fs::path(data_home) / "applications";
  fs::create_directories(apps);
  fs::create_directories(config_home);
  fs::path out = fs::path(data_home) / "opened-url";
  fs::path handler_script = fs::path(data_home) / "fake-browser";
  {
    std::ofstream s(handler_script);
    // The fake browser writes its first argument under a temporary name and then renames it, so
    // the polling loop never reads a half-written file.
    s << "#!/bin/sh\nprintf '%s' \"$1\" > '" << out.string() << ".tmp' && mv '" << out.string() << ".tmp' '"
      << out.string() << "'\n";
  }
  fs::permissions(handler_script, fs::perms::owner_all);
  {
    std::ofstream d(apps / "fake-browser.desktop");
    d << "[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=" << handler_script.string()
      << " %u\nMimeType=x-scheme-handler/https;\n";
  }
  // The same default is written to both mimeapps.list locations.
  for (const fs::path& list : {fs::path(config_home) / "mimeapps.list", apps / "mimeapps.list"}) {
    std::ofstream m(list);
    m << "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n";
  }

  // The address holds quotes, $(...), backticks, ';', percent escapes and a fragment. Any shell
  // expansion or re-encoding on the way would change the bytes compared below.
  const std::string url =
      "https://login.example.test/oauth2/authorize?client_id=00000000-1111&redirect_uri=http%3A%2F%2F127.0.0.1%3A8080"
      "%2Fcb&scope=a%20b&state=x'y\"z$(id)`w`;&prompt=select_account#frag";
  auto opener = make_system_opener();
  ASSERT_TRUE(opener->open_url(url).ok());
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(out));
  std::ifstream in(out, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), url);
}

// The real exit path: the loop never returns; the process ends with the code
// of the exit request once the handler let it through.
TEST(GtkRunLoop, ExitRequestsEndTheProcessWithTheirCode) {
  // The threadsafe style re-runs the test binary for each child, so the child starts without the
  // parent's GTK state or threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](bool by_signal) {
    auto built = build_gtk_app(AppBuilder{}, PlatformContext{});
    // Exit code 90 tells a failed build apart from both expected codes.
    if (!built.ok()) std::_Exit(90);
    std::shared_ptr<App> app = *built;
    if (by_signal) {
      std::raise(SIGTERM);
    } else {
      // The exit request comes from another thread while the main thread enters the loop.
      std::thread([app] { app->request_exit(5); }).detach();
    }
    // run_gtk_app does not return here. The event lines it prints to stderr are what the
    // EXPECT_EXIT patterns match.
    run_gtk_app(app, [](App&, RunEvent& e) {
      if (e.kind() == RunEvent::Kind::ExitRequested) std::fprintf(stderr, "exit requested %d\n", e.code().value_or(-1));
      if (e.kind() == RunEvent::Kind::Exiting) std::fprintf(stderr, "exiting\n");
    });
  };
  // A signal ends the process with 0, and a request ends it with its own code, 5.
  EXPECT_EXIT(run(true), ::testing::ExitedWithCode(0), "exit requested 0\nexiting");
  EXPECT_EXIT(run(false), ::testing::ExitedWithCode(5), "exit requested 5\nexiting");
}
