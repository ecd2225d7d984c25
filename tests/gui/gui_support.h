#pragma once
// Shared pieces of the desktop-layer GUI tests: pages served from memory, a
// small permission table, a recording run-event handler and a loopback server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app.h"
#include "platform/gtk_app.h"
#include "platform/gtk_app_testing.h"

namespace guitest {

using namespace myrelbrook;
using namespace myrelbrook::platform;
using namespace std::chrono_literals;
using nlohmann::json;
namespace pt = myrelbrook::platform::testing;

// Upper bound for each run_until wait. Waits end as soon as their condition holds.
inline constexpr auto kWait = 30s;

// Grants by exact key, window label and URL prefix; permission sets add
// remote grants for their command keys.
class TableGate : public CommandGate {
 public:
  // Holds both grants and recorded checks. In a recorded check, url_prefix holds the caller's full
  // URL.
  struct Grant {
    std::string key;
    std::string label;
    std::string url_prefix;
  };

  void allow(std::string key, std::string label, std::string url_prefix) {
    std::lock_guard lock(mutex_);
    grants_.push_back({std::move(key), std::move(label), std::move(url_prefix)});
  }

  // Each call is recorded first, allowed or not. A command passes when some grant matches its key
  // and label exactly and its URL starts with that grant's prefix. The refusal text is what pages
  // receive as the rejection.
  std::optional<std::string> check(const std::string& key, const std::string& window_label,
                                   const std::string& url) const override {
    std::lock_guard lock(mutex_);
    checks_.push_back({key, window_label, url});
    for (const auto& g : grants_) {
      if (g.key == key && g.label == window_label && url.rfind(g.url_prefix, 0) == 0) return std::nullopt;
    }
    return "Command " + key + " not allowed by ACL";
  }

  Status add_permission_set(const PermissionSet& set) override {
    std::lock_guard lock(mutex_);
    for (const auto& key : set.permissions) {
      for (const auto& label : set.windows) {
        for (auto pattern : set.remote_urls) {
          if (!pattern.empty() && pattern.back() == '*') pattern.pop_back();
          grants_.push_back({key, label, pattern});
        }
      }
    }
    return {};
  }

  std::vector<Grant> checks() const {
    std::lock_guard lock(mutex_);
    return checks_;
  }

 private:
  // Guards both vectors. It is mutable because the const check() still records.
  mutable std::mutex mutex_;
  std::vector<Grant> grants_;
  mutable std::vector<Grant> checks_;
};

// Every page built with this helper carries the policy header that the CSP test expects to block
// inline scripts.
inline AssetResponse html(std::string body) {
  return AssetResponse{200, "text/html", {{"Content-Security-Policy", "default-src 'self'; script-src 'self'"}},
                       std::move(body)};
}

inline std::string page(const std::string& title, const std::string& body_extra = "") {
  return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title + "</title></head><body>" +
         body_extra + "</body></html>";
}

// One test application; each test process builds its own.
class GuiTest : public ::testing::Test {
 protected:
  // probe.html and second.html exist in every test. Tests add more assets before calling
  // build_app.
  void SetUp() override {
    gate = std::make_shared<TableGate>();
    assets["probe.html"] = html(page("probe"));
    assets["second.html"] = html(page("second"));
  }

  // Runs cleanup, then a short loop turn, then the reset, in that order. The tests that rebuild
  // the app repeat this sequence themselves.
  void TearDown() override {
    if (app) app->cleanup_before_exit();
    pt::run_for(50ms);
    app.reset();
  }

  // Without a setup hook, a no-op that succeeds is used.
  void build_app(InvokeHandler invoke = {}, std::function<Status(App&)> setup = {}) {
    AppBuilder builder;
    builder.invoke_handler = std::move(invoke);
    builder.setup = setup ? std::move(setup) : [](App&) { return Status{}; };
    PlatformContext context;
    context.assets = [this](const std::string& path) {
      std::lock_guard lock(assets_mutex);
      asset_requests.push_back(path);
      auto it = assets.find(path);
      // Unknown paths answer 404 with the body "missing". Every requested path is logged under
      // assets_mutex.
      if (it == assets.end()) return AssetResponse{404, "text/plain", {}, "missing"};
      return it->second;
    };
    context.commands = gate;
    // Solid 0xFF RGBA icon, 32 × 32 × 4 = 4096 bytes.
    context.icon_rgba.assign(32 * 32 * 4, 0xFF);
    context.icon_width = 32;
    context.icon_height = 32;
    auto built = build_gtk_app(std::move(builder), std::move(context));
    ASSERT_TRUE(built.ok()) << built.error();
    app = *built;
    pt::set_run_event_handler(*app, [this](App& a, RunEvent& e) { on_event(a, e); });
    // The exit hook only stores the code, so an exit request leaves the test process running.
    pt::set_exit_hook(*app, [this](int code) { exit_code = code; });
  }

  // Only these four kinds are recorded. An ExitRequested without a code shows as -1. The test's
  // own handler runs after the recording, so a prevented event is still listed.
  void on_event(App& a, RunEvent& e) {
    switch (e.kind()) {
      case RunEvent::Kind::ExitRequested:
        events.push_back("exit-requested:" + std::to_string(e.code().value_or(-1)));
        break;
      case RunEvent::Kind::Exiting:
        events.push_back("exiting");
        break;
      case RunEvent::Kind::WindowCloseRequested:
        events.push_back("close-requested:" + e.label());
        break;
      case RunEvent::Kind::StopSignal:
        events.push_back("stop-signal:" + e.signal_name());
        break;
    }
    if (handler) handler(a, e);
  }

  // Opens a window and waits until its page has loaded.
  std::shared_ptr<Window> open(const std::string& label, const std::string& url, bool visible = true) {
    if (!app) {
      ADD_FAILURE() << "no application";
      return nullptr;
    }
    // Shared, so the load hook keeps its own reference to the counter.
    auto loaded = std::make_shared<std::atomic<int>>(0);
    WindowConfig config;
    config.label = label;
    config.url = url;
    config.title = "Test " + label;
    config.visible = visible;
    config.on_page_load = [loaded, this](Window& w, const PageLoadEvent& e) {
      loads.push_back(w.label() + (e.kind == PageLoadEvent::Kind::Started ? " started " : " finished ") + e.url);
      if (e.kind == PageLoadEvent::Kind::Finished) ++*loaded;
    };
    auto created = app->create_window(config);
    EXPECT_TRUE(created.ok()) << created.error();
    if (!created.ok()) return nullptr;
    // A failed wait is recorded, but the window is still returned.
    EXPECT_TRUE(pt::run_until([&] { return loaded->load() > 0; }, kWait)) << "page did not load: " << url;
    return *created;
  }

  json script(Window& w, const std::string& body) {
    auto result = pt::run_page_script(w, body, kWait);
    EXPECT_TRUE(result.ok()) << result.error();
    // A failed script is recorded and yields JSON null.
    return result.ok() ? *result : json();
  }

  // What a call resolves to ({"value": ...}) or rejects with ({"error": ..., "type": ...}).
  json call(Window& w, const std::string& expression) {
    // The try/await wrapper turns a rejection into data. Tests can then check the rejected value
    // and its typeof, such as {"error": "Command x not allowed by ACL", "type": "string"}.
    return script(w, "try { return { value: await (" + expression +
                         ") }; } catch (e) { return { error: e, type: typeof e }; }");
  }

  std::shared_ptr<TableGate> gate;
  std::mutex assets_mutex;
  std::map<std::string, AssetResponse> assets;
  std::vector<std::string> asset_requests;
  std::shared_ptr<App> app;
  std::function<void(App&, RunEvent&)> handler;
  std::vector<std::string> events;
  std::vector<std::string> loads;
  std::optional<int> exit_code;
};

// Answers every request with one HTML page, from a thread, on 127.0.0.1.
class LoopbackServer {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname reads back. If bind or listen
  // fails, no thread starts and port stays 0.
  explicit LoopbackServer(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      ADD_FAILURE() << "loopback server cannot listen";
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // serve() checks stop_ at least every 50 ms while idle, so the join also waits for any client
  // being served.
  ~LoopbackServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Reads until the blank line that ends the headers, giving up after 2 s of silence or on close.
  // The request is never parsed: each client gets the same 200 page with Connection: close.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd c{client, POLLIN, 0};
        if (::poll(&c, 1, 2000) <= 0) break;
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                             std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      std::size_t sent = 0;
      while (sent < response.size()) {
        // MSG_NOSIGNAL stops a peer that already hung up from raising SIGPIPE in the test process.
        ssize_t n = ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(client);
    }
  }

  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace guitest
