#include "platform/gtk_app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "platform/bridge_script.h"
#include "platform/glib_ptr.h"
#include "platform/gtk_app_testing.h"
#include "platform/main_thread.h"
#include "platform/system.h"

#ifndef MYRELBROOK_DEVTOOLS
#define MYRELBROOK_DEVTOOLS 0
#endif

namespace myrelbrook::platform {
namespace {

using nlohmann::json;
using detail::call_on_main;
using detail::on_main_thread;
using detail::post_to_main;

constexpr const char* kWindowStyleClass = "myrelbrook-window";
constexpr GdkRGBA kBackground{13.0 / 255.0, 15.0 / 255.0, 17.0 / 255.0, 1.0};

std::string dump_json(const json& value) {
  return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// scheme://host:port with the default port filled in; nullopt when unparsable.
std::optional<std::string> origin_of(const std::string& url) {
  glib::Uri uri(g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  if (!uri) return std::nullopt;
  std::string scheme = lower(g_uri_get_scheme(uri.get()));
  const char* host = g_uri_get_host(uri.get());
  std::string host_text = lower(host != nullptr ? host : "");
  int port = g_uri_get_port(uri.get());
  if (port == -1) {
    if (scheme == "http") port = 80;
    if (scheme == "https") port = 443;
  }
  return scheme + "://" + host_text + ":" + std::to_string(port);
}

class GtkAppImpl;
class GtkWindowImpl;

// Where the answer to one page message goes. Main thread only.
struct ReplyTarget {
  glib::MessageReply reply;
  glib::Object<JSCContext> context;
  std::weak_ptr<GtkWindowImpl> window;

  ReplyTarget(WebKitScriptMessageReply* r, JSCContext* c, std::weak_ptr<GtkWindowImpl> w)
      : reply(webkit_script_message_reply_ref(r)), context(glib::add_ref(c)), window(std::move(w)) {}
  void send(const std::string& envelope);
};

// Answers a page message once; an answer never given becomes an error.
class ReplyOnce {
 public:
  ReplyOnce(std::shared_ptr<ReplyTarget> target, std::string key)
      : target_(std::move(target)), key_(std::move(key)) {}
  ReplyOnce(const ReplyOnce&) = delete;
  ReplyOnce& operator=(const ReplyOnce&) = delete;
  ~ReplyOnce() {
    if (!answered_.load()) answer(make_error("command " + key_ + " gave no answer"));
  }

  void answer(Result<json> result) {
    if (answered_.exchange(true)) return;
    json envelope = result.ok() ? json{{"ok", true}, {"value", std::move(result.value())}}
                                : json{{"ok", false}, {"error", result.error()}};
    std::string text = dump_json(envelope);
    auto target = std::move(target_);
    if (on_main_thread()) {
      target->send(text);
    } else {
      post_to_main([target = std::move(target), text = std::move(text)] { target->send(text); });
    }
  }

 private:
  std::shared_ptr<ReplyTarget> target_;
  std::string key_;
  std::atomic<bool> answered_{false};
};

class GtkWindowImpl final : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  GtkWindowImpl(std::weak_ptr<GtkAppImpl> app, WindowConfig config)
      : app_(std::move(app)), config_(std::move(config)), label_(config_.label), url_cache_(config_.url) {}

  Status build(const PlatformContext& context);

  // --- Window ---------------------------------------------------------------
  std::string label() const override { return label_; }
  std::string url() const override {
    std::lock_guard lock(url_mutex_);
    return url_cache_;
  }
  Status show() override {
    return on_main_status([this] {
      gtk_widget_show(window_);
      return Status{};
    });
  }
  Status focus() override {
    return on_main_status([this] {
      gtk_window_present(GTK_WINDOW(window_));
      return Status{};
    });
  }
  Status minimize() override {
    return on_main_status([this] {
      gtk_window_iconify(GTK_WINDOW(window_));
      return Status{};
    });
  }
  Status unminimize() override {
    return on_main_status([this] {
      gtk_window_deiconify(GTK_WINDOW(window_));
      return Status{};
    });
  }
  Status destroy() override {
    auto self = shared_from_this();
    return call_on_main<Status>(
        [self] {
          if (self->window_ != nullptr) gtk_widget_destroy(self->window_);
          return Status{};
        },
        Status{});
  }
  Status set_title(const std::string& title) override {
    return on_main_status([this, title] {
      gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
      return Status{};
    });
  }
  Status eval(const std::string& script) override {
    return on_main_status([this, script] {
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
      return Status{};
    });
  }
  Status start_dragging() override {
    return on_main_status([this] { return drag_now(); });
  }

  // --- main thread ----------------------------------------------------------
  bool alive() const { return window_ != nullptr; }
  GtkWidget* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  bool listens_to(const std::string& event) const {
    auto it = listeners_.find(event);
    return it != listeners_.end() && !it->second.empty();
  }

 private:
  template <class F>
  Status on_main_status(F fn) {
    auto self = shared_from_this();
    return call_on_main<Status>(
        [self, fn = std::move(fn)]() -> Status {
          if (!self->alive()) return make_error("window " + self->label_ + " no longer exists");
          return fn();
        },
        make_error("the main loop is gone"));
  }

  Status drag_now() {
    if (!last_press_) return make_error("no pointer press to start dragging from");
    const GdkEventButton& press = last_press_->button;
    gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press.button),
                               static_cast<gint>(press.x_root), static_cast<gint>(press.y_root), press.time);
    // The window manager holds the pointer until the button goes up, so the web
    // view never sees that release and would take the next press for a move of
    // a still-held button. Give it the release now.
    glib::Event release(gdk_event_copy(last_press_.get()));
    release->button.type = GDK_BUTTON_RELEASE;
    if (press.button >= 1 && press.button <= 5) release->button.state |= GDK_BUTTON1_MASK << (press.button - 1);
    gtk_widget_event(GTK_WIDGET(view_), release.get());
    return {};
  }

  void set_url_cache(const char* uri) {
    std::lock_guard lock(url_mutex_);
    url_cache_ = uri != nullptr ? uri : "";
  }

  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void run_plugin(const std::string& key, const json& args, const std::shared_ptr<ReplyOnce>& reply);
  void forget_widgets();

  // Signal handlers.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static void on_uri_changed(GObject*, GParamSpec*, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data);

  std::weak_ptr<GtkAppImpl> app_;
  WindowConfig config_;
  const std::string label_;
  std::string origin_;

  mutable std::mutex url_mutex_;
  std::string url_cache_;

  // Main thread only.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  glib::Object<WebKitUserContentManager> content_;
  glib::Object<WebKitWebContext> web_context_;
  glib::Event last_press_;
  std::map<std::string, std::set<std::int64_t>> listeners_;
};

class GtkAppImpl final : public App, public std::enable_shared_from_this<GtkAppImpl> {
 public:
  GtkAppImpl(AppBuilder builder, PlatformContext context)
      : builder_(std::move(builder)), context_(std::move(context)) {}
  ~GtkAppImpl() override {
    for (guint id : signal_sources_) g_source_remove(id);
    if (on_main_thread()) cleanup_before_exit();
  }

  void install();

  // --- App --------------------------------------------------------------------
  ManagedState& state() override { return state_; }

  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override {
    auto self = shared_from_this();
    return call_on_main<Result<std::shared_ptr<Window>>>([self, config] { return self->create_window_now(config); },
                                                         make_error("the main loop is gone"));
  }

  std::shared_ptr<Window> get_window(const std::string& label) override {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }

  void emit_all(const std::string& event, const nlohmann::json& payload) override {
    std::string script = std::string("(window.") + kEventDispatcher + "||function(){})(" + dump_json(event) + "," +
                         dump_json(payload) + ");";
    auto self = shared_from_this();
    auto deliver = [self, event, script] {
      for (const auto& window : self->windows_snapshot()) {
        if (!window->alive() || !window->listens_to(event)) continue;
        webkit_web_view_evaluate_javascript(window->web_view(), script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
      }
    };
    if (on_main_thread()) {
      deliver();
    } else {
      post_to_main(std::move(deliver));
    }
  }

  void request_exit(int code) override {
    if (!on_main_thread()) {
      std::weak_ptr<GtkAppImpl> weak = shared_from_this();
      post_to_main([weak, code] {
        if (auto self = weak.lock()) self->request_exit(code);
      });
      return;
    }
    RunEvent event = RunEvent::exit_requested(code);
    dispatch(event);
    if (event.prevented()) return;
    exit_now(code);
  }

  void restart() override {
    if (!on_main_thread()) {
      std::weak_ptr<GtkAppImpl> weak = shared_from_this();
      post_to_main([weak] {
        if (auto self = weak.lock()) self->restart();
      });
      return;
    }
    auto exe = executable_path();
    if (!exe) {
      std::fprintf(stderr, "restart failed: %s\n", exe.error().c_str());
      return;
    }
    std::vector<std::string> args = command_line();
    if (args.empty()) args.push_back(exe->string());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    cleanup_before_exit();
    std::fflush(nullptr);
    ::execv(exe->c_str(), argv.data());
    std::fprintf(stderr, "restart failed: unable to execute %s\n", exe->c_str());
  }

  void cleanup_before_exit() override {
    if (!on_main_thread()) {
      // From the installing thread: the windows go on the main thread, and we wait for it.
      auto self = shared_from_this();
      (void)call_on_main<bool>([self] {
        self->cleanup_before_exit();
        return true;
      }, false);
      return;
    }
    for (const auto& window : windows_snapshot()) {
      if (!window->alive()) continue;
      gtk_widget_hide(window->gtk_window());
      gtk_widget_destroy(window->gtk_window());
    }
  }

  void run_on_main_thread(std::function<void()> task) override { post_to_main(std::move(task)); }

  Status add_permission_set(const PermissionSet& set) override {
    if (!context_.commands) return make_error("no command gate to add permissions to");
    return context_.commands->add_permission_set(set);
  }

  Result<std::filesystem::path> resource_dir() override { return platform::resource_dir(); }

  std::shared_ptr<Opener> opener() override { return builder_.opener; }
  std::shared_ptr<ProcessFacility> process() override { return builder_.process; }
  std::shared_ptr<UpdaterFacility> updater() override { return builder_.updater; }

  // --- internal (main thread) -------------------------------------------------
  void set_run_event_handler(std::function<void(App&, RunEvent&)> handler) { on_event_ = std::move(handler); }
  void set_exit_hook(std::function<void(int)> hook) { exit_hook_ = std::move(hook); }

  // True when the close was prevented.
  bool raise_close_request(const std::string& label) {
    RunEvent event = RunEvent::window_close_requested(label);
    dispatch(event);
    return event.prevented();
  }

  std::optional<std::string> check(const std::string& key, const std::string& label, const std::string& url) const {
    if (!context_.commands) return "Command " + key + " not allowed by ACL";
    return context_.commands->check(key, label, url);
  }

  const InvokeHandler& invoke_handler() const { return builder_.invoke_handler; }

  void forget_window(const std::string& label, const GtkWindowImpl* window) {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    if (it != windows_.end() && it->second.get() == window) windows_.erase(it);
  }

 private:
  Result<std::shared_ptr<Window>> create_window_now(const WindowConfig& config) {
    {
      std::lock_guard lock(windows_mutex_);
      if (windows_.count(config.label) != 0) return make_error("a window labelled " + config.label + " already exists");
    }
    auto window = std::make_shared<GtkWindowImpl>(weak_from_this(), config);
    {
      std::lock_guard lock(windows_mutex_);
      windows_.emplace(config.label, window);
    }
    Status built = window->build(context_);
    if (!built) {
      forget_window(config.label, window.get());
      return make_error(built.error());
    }
    return std::shared_ptr<Window>(window);
  }

  std::vector<std::shared_ptr<GtkWindowImpl>> windows_snapshot() {
    std::lock_guard lock(windows_mutex_);
    std::vector<std::shared_ptr<GtkWindowImpl>> out;
    for (const auto& [label, window] : windows_) out.push_back(window);
    return out;
  }

  void dispatch(RunEvent& event) {
    if (!on_event_) return;
    try {
      on_event_(*this, event);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "run event handler failed: %s\n", e.what());
    }
  }

  void exit_now(int code) {
    if (exiting_) return;
    exiting_ = true;
    RunEvent event = RunEvent::exiting();
    dispatch(event);
    cleanup_before_exit();
    if (exit_hook_) {
      exit_hook_(code);
      return;
    }
    // Worker threads may still run: skip static destructors.
    std::fflush(nullptr);
    ::_exit(code);
  }

  static std::vector<std::string> command_line() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find('\0', start);
      if (end == std::string::npos) end = all.size();
      args.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return args;
  }

  static gboolean on_signal(gpointer data) {
    static_cast<GtkAppImpl*>(data)->request_exit(0);
    return G_SOURCE_CONTINUE;
  }

  AppBuilder builder_;
  PlatformContext context_;
  ManagedState state_;
  std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<GtkWindowImpl>> windows_;
  std::function<void(App&, RunEvent&)> on_event_;
  std::function<void(int)> exit_hook_;
  bool exiting_ = false;
  std::vector<guint> signal_sources_;

};

void GtkAppImpl::install() {
  static std::once_flag css_once;
  std::call_once(css_once, [] {
    auto css = glib::adopt(gtk_css_provider_new());
    gtk_css_provider_load_from_data(css.get(), "window.myrelbrook-window { background-color: #0D0F11; }", -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css.get()),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  });

  const auto& icon = context_.icon_rgba;
  if (context_.icon_width > 0 && context_.icon_height > 0 &&
      icon.size() == static_cast<std::size_t>(context_.icon_width) * static_cast<std::size_t>(context_.icon_height) * 4) {
    glib::Bytes bytes(g_bytes_new(icon.data(), icon.size()));
    auto pixbuf = glib::adopt(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, context_.icon_width,
                                                        context_.icon_height, context_.icon_width * 4));
    gtk_window_set_default_icon(pixbuf.get());
  }

  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    signal_sources_.push_back(g_unix_signal_add(sig, &GtkAppImpl::on_signal, this));
  }
}

// --- assets ----------------------------------------------------------------------

void answer_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& handler = *static_cast<AssetHandler*>(data);
  AssetResponse response;
  glib::Uri uri(g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr));
  const char* host = uri ? g_uri_get_host(uri.get()) : nullptr;
  if (!uri || host == nullptr || g_ascii_strcasecmp(host, kAssetHost) != 0) {
    response.status = 404;
    response.content_type = "text/plain";
    response.body = "not found";
  } else {
    std::string path = g_uri_get_path(uri.get());
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    try {
      response = handler ? handler(path) : AssetResponse{500, "text/plain", {}, "no assets"};
    } catch (const std::exception& e) {
      response = AssetResponse{500, "text/plain", {}, e.what()};
    }
  }

  glib::Bytes body(g_bytes_new(response.body.data(), response.body.size()));
  auto stream = glib::adopt(g_memory_input_stream_new_from_bytes(body.get()));
  auto reply = glib::adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(response.body.size())));
  webkit_uri_scheme_response_set_status(reply.get(), static_cast<guint>(response.status),
                                        soup_status_get_phrase(static_cast<guint>(response.status)));
  if (!response.content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(reply.get(), response.content_type.c_str());
  }
  // The response takes over the headers (transfer full).
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  if (!response.content_type.empty()) soup_message_headers_replace(headers, "Content-Type", response.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(reply.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

void delete_asset_handler(gpointer data) { delete static_cast<AssetHandler*>(data); }

// --- window ------------------------------------------------------------------------

void ReplyTarget::send(const std::string& envelope) {
  auto owner = window.lock();
  if (!owner || !owner->alive()) return;  // the page is gone: nobody to answer
  auto value = glib::adopt(jsc_value_new_string(context.get(), envelope.c_str()));
  webkit_script_message_reply_return_value(reply.get(), value.get());
}

// One web context per data folder for the whole run: WebKit aborts when a new
// context opens a folder whose previous context is still shutting down.
glib::Object<WebKitWebContext> new_web_context(const WindowConfig& config, const PlatformContext& context) {
  glib::Object<WebKitWebsiteDataManager> data_manager;
  if (config.data_directory) {
    std::string base = config.data_directory->string();
    std::string cache = (*config.data_directory / "cache").string();
    data_manager = glib::adopt(WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER,
                                                                        "base-data-directory", base.c_str(),
                                                                        "base-cache-directory", cache.c_str(), nullptr)));
  } else {
    data_manager = glib::adopt(webkit_website_data_manager_new_ephemeral());
  }
  if (config.no_proxy) {
    webkit_website_data_manager_set_network_proxy_settings(data_manager.get(), WEBKIT_NETWORK_PROXY_MODE_NO_PROXY,
                                                           nullptr);
  }
  auto web_context = glib::adopt(webkit_web_context_new_with_website_data_manager(data_manager.get()));
  webkit_web_context_register_uri_scheme(web_context.get(), kAssetScheme, answer_asset_request,
                                         new AssetHandler(context.assets), delete_asset_handler);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
  return web_context;
}

// Main thread only. The shared contexts live until the process ends (never
// released, so no static destructor touches WebKit after the loop is gone).
glib::Object<WebKitWebContext> shared_web_context(const WindowConfig& config, const PlatformContext& context) {
  if (!config.data_directory) return new_web_context(config, context);
  static auto* contexts = new std::map<std::string, glib::Object<WebKitWebContext>>();
  std::string key = config.data_directory->string() + (config.no_proxy ? "\n1" : "\n0");
  auto it = contexts->find(key);
  if (it == contexts->end()) it = contexts->emplace(key, new_web_context(config, context)).first;
  return glib::add_ref(it->second.get());
}

Status GtkWindowImpl::build(const PlatformContext& context) {
  auto origin = origin_of(config_.url);
  if (!origin) return make_error("invalid window address: " + config_.url);
  origin_ = *origin;

  web_context_ = shared_web_context(config_, context);
  content_ = glib::adopt(webkit_user_content_manager_new());
  glib::UserScript script(webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content_.get(), script.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), kBridgeChannel, nullptr);
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeChannel;
  g_signal_connect(content_.get(), signal.c_str(), G_CALLBACK(&GtkWindowImpl::on_script_message), this);

  auto settings = glib::adopt(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), MYRELBROOK_DEVTOOLS ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);

  // Floating reference: the window sinks it when the view is added.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(), "user-content-manager",
                                       content_.get(), "settings", settings.get(), nullptr));
  webkit_web_view_set_background_color(view_, &kBackground);
  // Dropped files or links must not navigate the view; no page takes drops.
  gtk_drag_dest_unset(GTK_WIDGET(view_));
  gtk_widget_set_size_request(GTK_WIDGET(view_), config_.width, config_.height);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_style_context_add_class(gtk_widget_get_style_context(window_), kWindowStyleClass);
  gtk_window_set_title(win, config_.title.c_str());
  // The label as X11 role, so tools can tell the windows apart.
  gtk_window_set_role(win, config_.label.c_str());
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_default_size(win, config_.width, config_.height);
  gtk_window_set_resizable(win, FALSE);
  GdkGeometry geometry{};
  geometry.min_width = geometry.max_width = config_.width;
  geometry.min_height = geometry.max_height = config_.height;
  gtk_window_set_geometry_hints(win, nullptr, &geometry, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWindowImpl::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWindowImpl::on_destroy), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkWindowImpl::on_button_press), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWindowImpl::on_load_changed), this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(&GtkWindowImpl::on_uri_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWindowImpl::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&GtkWindowImpl::on_create), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkWindowImpl::on_web_process_terminated), this);

  webkit_web_view_load_uri(view_, config_.url.c_str());
  gtk_widget_show(GTK_WIDGET(view_));
  if (config_.visible) gtk_window_present(win);
  return {};
}

void GtkWindowImpl::forget_widgets() {
  if (content_) g_signal_handlers_disconnect_by_data(content_.get(), this);
  if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
  if (window_ != nullptr) g_signal_handlers_disconnect_by_data(window_, this);
  window_ = nullptr;
  view_ = nullptr;
  listeners_.clear();
}

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto self = static_cast<GtkWindowImpl*>(data)->shared_from_this();
  auto app = self->app_.lock();
  if (!app) return FALSE;
  // Not prevented: GTK destroys the window (unless the handler already did).
  return app->raise_close_request(self->label_) ? TRUE : FALSE;
}

void GtkWindowImpl::on_destroy(GtkWidget*, gpointer data) {
  auto self = static_cast<GtkWindowImpl*>(data)->shared_from_this();
  self->forget_widgets();
  if (auto app = self->app_.lock()) app->forget_window(self->label_, self.get());
}

gboolean GtkWindowImpl::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (event->type == GDK_BUTTON_PRESS) {
    self->last_press_.reset(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
  }
  return FALSE;
}

void GtkWindowImpl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto self = static_cast<GtkWindowImpl*>(data)->shared_from_this();
  if (event == WEBKIT_LOAD_COMMITTED) {
    self->listeners_.clear();  // a new document has none of the old listeners
    return;
  }
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  if (!self->config_.on_page_load) return;
  const char* uri = webkit_web_view_get_uri(view);
  PageLoadEvent load{event == WEBKIT_LOAD_STARTED ? PageLoadEvent::Kind::Started : PageLoadEvent::Kind::Finished,
                     uri != nullptr ? uri : ""};
  try {
    self->config_.on_page_load(*self, load);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "page-load hook failed: %s\n", e.what());
  }
}

void GtkWindowImpl::on_uri_changed(GObject* object, GParamSpec*, gpointer data) {
  static_cast<GtkWindowImpl*>(data)->set_url_cache(webkit_web_view_get_uri(WEBKIT_WEB_VIEW(object)));
}

gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                         gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* target = webkit_uri_request_get_uri(request);
      auto origin = origin_of(target != nullptr ? target : "");
      // Only the window's own origin: this keeps the view's URI a trustworthy caller.
      if (!origin || *origin != self->origin_) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // Nothing the view cannot show turns into a download.
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

GtkWidget* GtkWindowImpl::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void GtkWindowImpl::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  static_cast<GtkWindowImpl*>(data)->listeners_.clear();
}

gboolean GtkWindowImpl::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                          gpointer data) {
  auto self = static_cast<GtkWindowImpl*>(data)->shared_from_this();
  self->handle_message(value, reply);
  return TRUE;
}

void GtkWindowImpl::handle_message(JSCValue* value, WebKitScriptMessageReply* raw_reply) {
  auto target = std::make_shared<ReplyTarget>(raw_reply, jsc_value_get_context(value), weak_from_this());
  json message = json::value_t::discarded;
  if (jsc_value_is_string(value)) {
    glib::String text(jsc_value_to_string(value));
    message = json::parse(text.get(), nullptr, false);
  }
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    ReplyOnce(target, "").answer(make_error("invalid command message"));
    return;
  }
  std::string key = message["cmd"].get<std::string>();
  json args = message.contains("args") ? message["args"] : json::object();
  auto reply = std::make_shared<ReplyOnce>(target, key);

  auto app = app_.lock();
  if (!app) {
    reply->answer(make_error("the application is gone"));
    return;
  }
  const char* uri = webkit_web_view_get_uri(view_);
  std::string caller_url = uri != nullptr ? uri : "";
  if (auto refusal = app->check(key, label_, caller_url)) {
    reply->answer(make_error(*refusal));
    return;
  }
  if (key.rfind("plugin:", 0) == 0) {
    run_plugin(key, args, reply);
    return;
  }
  const InvokeHandler& handler = app->invoke_handler();
  if (!handler) {
    reply->answer(make_error("command " + key + " not found"));
    return;
  }
  InvokeRequest request{key, std::move(args), label_, caller_url};
  try {
    handler(*app, std::move(request), [reply](Result<json> result) { reply->answer(std::move(result)); });
  } catch (const std::exception& e) {
    reply->answer(make_error(e.what()));
  }
}

void GtkWindowImpl::run_plugin(const std::string& key, const json& args, const std::shared_ptr<ReplyOnce>& reply) {
  auto string_arg = [&](const char* name) -> std::optional<std::string> {
    if (!args.is_object() || !args.contains(name) || !args[name].is_string()) return std::nullopt;
    return args[name].get<std::string>();
  };
  auto id_arg = [&](const char* name) -> std::optional<std::int64_t> {
    if (!args.is_object() || !args.contains(name) || !args[name].is_number_integer()) return std::nullopt;
    return args[name].get<std::int64_t>();
  };

  if (key == "plugin:event|listen") {
    auto event = string_arg("event");
    auto id = id_arg("handler");
    if (!event || event->empty() || !id) return reply->answer(make_error("invalid arguments for " + key));
    listeners_[*event].insert(*id);
    return reply->answer(json(*id));
  }
  if (key == "plugin:event|unlisten") {
    auto event = string_arg("event");
    auto id = id_arg("eventId");
    if (!event || !id) return reply->answer(make_error("invalid arguments for " + key));
    auto it = listeners_.find(*event);
    if (it != listeners_.end()) {
      it->second.erase(*id);
      if (it->second.empty()) listeners_.erase(it);
    }
    return reply->answer(json(nullptr));
  }
  if (key == "plugin:window|minimize") {
    gtk_window_iconify(GTK_WINDOW(window_));
    return reply->answer(json(nullptr));
  }
  if (key == "plugin:window|start_dragging") {
    Status status = drag_now();
    if (!status) return reply->answer(make_error(status.error()));
    return reply->answer(json(nullptr));
  }
  if (key == "plugin:window|close") {
    reply->answer(json(nullptr));
    // Raised from the loop, not from inside the web view's message dispatch.
    std::weak_ptr<GtkWindowImpl> weak = weak_from_this();
    post_to_main([weak] {
      auto self = weak.lock();
      if (!self || !self->alive()) return;
      auto app = self->app_.lock();
      if (!app || app->raise_close_request(self->label_)) return;
      if (self->alive()) gtk_widget_destroy(self->window_);
    });
    return;
  }
  reply->answer(make_error("command " + key + " not found"));
}

GtkAppImpl& impl_of(App& app) {
  auto* impl = dynamic_cast<GtkAppImpl*>(&app);
  if (impl == nullptr) {
    std::fprintf(stderr, "not a GTK application\n");
    std::abort();
  }
  return *impl;
}

GtkWindowImpl& impl_of(Window& window) {
  auto* impl = dynamic_cast<GtkWindowImpl*>(&window);
  if (impl == nullptr) {
    std::fprintf(stderr, "not a GTK window\n");
    std::abort();
  }
  return *impl;
}

}  // namespace

Result<std::shared_ptr<App>> build_gtk_app(AppBuilder builder, PlatformContext context) {
  std::signal(SIGPIPE, SIG_IGN);
  detail::mark_main_thread();
  if (!gtk_init_check(nullptr, nullptr)) return make_error("unable to initialize GTK: cannot open display");
  auto setup = builder.setup;
  auto app = std::make_shared<GtkAppImpl>(std::move(builder), std::move(context));
  app->install();
  if (setup) {
    Status status = make_error("setup failed");
    try {
      status = setup(*app);
    } catch (const std::exception& e) {
      status = make_error(e.what());
    }
    if (!status) return make_error(status.error());
  }
  return std::shared_ptr<App>(app);
}

void run_gtk_app(std::shared_ptr<App> app, std::function<void(App&, RunEvent&)> on_event) {
  impl_of(*app).set_run_event_handler(std::move(on_event));
  for (;;) g_main_context_iteration(nullptr, TRUE);
}

namespace testing {

void set_run_event_handler(App& app, std::function<void(App&, RunEvent&)> handler) {
  impl_of(app).set_run_event_handler(std::move(handler));
}

void set_exit_hook(App& app, std::function<void(int)> hook) { impl_of(app).set_exit_hook(std::move(hook)); }

bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

void run_for(std::chrono::milliseconds duration) {
  auto deadline = std::chrono::steady_clock::now() + duration;
  run_until([&] { return std::chrono::steady_clock::now() >= deadline; }, duration + std::chrono::seconds(1));
}

namespace {
struct ScriptCall {
  bool done = false;
  std::optional<Result<json>> result;
};

void script_finished(GObject* source, GAsyncResult* async, gpointer data) {
  auto* call = static_cast<std::shared_ptr<ScriptCall>*>(data);
  glib::ErrorSlot error;
  auto value = glib::adopt(
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), async, error.out()));
  if (!value) {
    (*call)->result = Result<json>(make_error(error.message("script failed")));
  } else {
    glib::String text(jsc_value_to_json(value.get(), 0));
    json parsed = text ? json::parse(text.get(), nullptr, false) : json(nullptr);
    (*call)->result = Result<json>(std::move(parsed));
  }
  (*call)->done = true;
  delete call;
}
}  // namespace

Result<json> run_page_script(Window& window, const std::string& body, std::chrono::milliseconds timeout) {
  auto& impl = impl_of(window);
  if (!impl.alive()) return make_error("window is gone");
  auto call = std::make_shared<ScriptCall>();
  webkit_web_view_call_async_javascript_function(impl.web_view(), body.c_str(), static_cast<gssize>(body.size()),
                                                 nullptr, nullptr, nullptr, nullptr, script_finished,
                                                 new std::shared_ptr<ScriptCall>(call));
  if (!run_until([&] { return call->done; }, timeout)) return make_error("page script timed out");
  return std::move(*call->result);
}

void close_like_window_manager(Window& window) {
  auto& impl = impl_of(window);
  if (impl.alive()) gtk_window_close(GTK_WINDOW(impl.gtk_window()));
}

bool accepts_drops(Window& window) {
  auto& impl = impl_of(window);
  if (!impl.alive()) return false;
  return gtk_drag_dest_get_target_list(GTK_WIDGET(impl.web_view())) != nullptr ||
         gtk_drag_dest_get_track_motion(GTK_WIDGET(impl.web_view()));
}

}  // namespace testing
}  // namespace myrelbrook::platform
