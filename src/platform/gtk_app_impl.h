#pragma once
// The GTK/WebKit objects behind App and Window, shared by the desktop layer's
// files: gtk_app.cpp (application, run events, exit), gtk_window.cpp (toplevel,
// web view, navigation policy), gtk_bridge.cpp (page messages, the reply path,
// framework commands), gtk_web_context.cpp (asset scheme, web contexts) and
// gtk_testing.cpp (test hooks). Private to the desktop layer; main thread only
// unless a member says otherwise.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/web_url.h"
#include "platform/app.h"
#include "platform/glib_ptr.h"

namespace myrelbrook::platform::gtk {

std::string dump_json(const nlohmann::json& value);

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
  ~ReplyOnce();

  // From any thread.
  void answer(Result<nlohmann::json> result);

 private:
  std::shared_ptr<ReplyTarget> target_;
  std::string key_;
  std::atomic<bool> answered_{false};
};

// A web view readied before its window (App::prepare_window): held by one
// strong reference until a window takes it over or it is dropped.
struct PreparedView {
  glib::Object<WebKitWebContext> web_context;
  glib::Object<WebKitUserContentManager> content;
  glib::Object<WebKitWebView> view;  // a reference of ours, sunk
  std::optional<std::filesystem::path> data_directory;
  bool no_proxy = false;

  PreparedView() = default;
  PreparedView(PreparedView&& other) noexcept
      : web_context(std::move(other.web_context)),
        content(std::move(other.content)),
        view(std::move(other.view)),
        data_directory(std::move(other.data_directory)),
        no_proxy(other.no_proxy) {}
  PreparedView& operator=(PreparedView&& other) noexcept;
  PreparedView(const PreparedView&) = delete;
  PreparedView& operator=(const PreparedView&) = delete;
  // Ends the view's web process with it.
  ~PreparedView();
  bool fits(const WindowConfig& config) const {
    return view && config.data_directory == data_directory && config.no_proxy == no_proxy;
  }
  // Whether its blank warm-up load has ended. A window that takes over a view
  // still warming up loads its own page only after that (after_warm_up): a
  // blank load still in flight could land after the page and leave it blank,
  // and the window must not see it.
  bool warmed_up() const;
  static void on_warm_up_load(WebKitWebView* view, WebKitLoadEvent event, gpointer);
  // Runs `then` on the main loop once the view's warm-up load has ended or its
  // web process is gone; never once the view is destroyed.
  static void after_warm_up(WebKitWebView* view, std::function<void()> then);
};

// The web context, bridge and settings of a window's view, in no window yet.
PreparedView make_web_view(const WindowConfig& config, const PlatformContext& context);
// The windows' own style, added before the first window or view is made
// (adding it loads the theme).
void add_window_style();

class GtkWindowImpl final : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  GtkWindowImpl(std::weak_ptr<GtkAppImpl> app, WindowConfig config)
      : app_(std::move(app)), config_(std::move(config)), label_(config_.label), url_cache_(config_.url) {}

  // Takes over `prepared` when it has a view for this configuration. With
  // `from_loop`, the widgets, the page load (which starts the view's web
  // process) and the window's appearance are left to the main loop's next
  // turn, or to the first operation on the window if that comes sooner.
  Status build(const PlatformContext& context, std::optional<PreparedView> prepared = std::nullopt,
               bool from_loop = false);

  // --- Window (any thread) ----------------------------------------------------
  std::string label() const override { return label_; }
  std::string url() const override;
  Status show() override;
  Status focus() override;
  Status minimize() override;
  Status unminimize() override;
  Status destroy() override;
  Status set_title(const std::string& title) override;
  Status eval(const std::string& script) override;
  Status start_dragging() override;

  // --- main thread ------------------------------------------------------------
  bool alive() const { return window_ != nullptr; }
  // A window whose widgets are still to come: built now (an operation needs
  // them), or dropped without ever being built.
  void ensure_built();
  void discard_unbuilt();
  GtkWidget* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  bool listens_to(const std::string& event) const;

 private:
  template <class F>
  Status on_main_status(F fn);
  Status drag_now();
  void set_url_cache(const char* uri);
  void forget_widgets();
  void build_widgets(const PlatformContext& context, std::optional<PreparedView> prepared);
  // Loads the page (after the view's warm-up load, if one is under way) and
  // presents the window when it is visible.
  void start_page(bool warming_up);
  // Connects the view's page signals and loads the window's page.
  void attach_view();

  // The page bridge (gtk_bridge.cpp).
  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void run_framework_command(const std::string& key, const nlohmann::json& args,
                             const std::shared_ptr<ReplyOnce>& reply);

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
  base::WebUrl address_;  // the configured address: its origin is the only one the view may show

  mutable std::mutex url_mutex_;
  std::string url_cache_;

  // Main thread only. GTK owns the window and, through it, the view.
  bool built_ = false;
  bool discarded_ = false;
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
  ~GtkAppImpl() override;

  void install();

  // --- App --------------------------------------------------------------------
  ManagedState& state() override { return state_; }
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
  std::shared_ptr<Window> get_window(const std::string& label) override;
  void prepare_window(const WindowConfig& config) override;
  void drop_prepared_window(const std::string& label) override;
  void emit_all(const std::string& event, const nlohmann::json& payload) override;
  void request_exit(int code) override;
  void restart() override;
  void cleanup_before_exit() override;
  void run_on_main_thread(std::function<void()> task) override;
  Status add_permission_set(const PermissionSet& set) override;
  Result<std::filesystem::path> resource_dir() override;
  std::shared_ptr<Opener> opener() override { return builder_.opener; }
  std::shared_ptr<ProcessFacility> process() override { return builder_.process; }
  std::shared_ptr<UpdaterFacility> updater() override { return builder_.updater; }

  // --- internal (main thread) -------------------------------------------------
  void set_run_event_handler(std::function<void(App&, RunEvent&)> handler) { on_event_ = std::move(handler); }
  void set_exit_hook(std::function<void(int)> hook) { exit_hook_ = std::move(hook); }
  Status run_setup(const std::function<Status(App&)>& setup);
  const PlatformContext& platform_context() const { return context_; }

  // True when the close was prevented.
  bool raise_close_request(const std::string& label);
  // nullopt when the gate lets the call through, else its refusal.
  std::optional<std::string> check(const std::string& key, const std::string& label, const std::string& url) const;
  const InvokeHandler& invoke_handler() const { return builder_.invoke_handler; }
  const PreparedView* prepared_view(const std::string& label) const {
    auto it = prepared_.find(label);
    return it == prepared_.end() ? nullptr : &it->second;
  }
  void forget_window(const std::string& label, const GtkWindowImpl* window);

 private:
  Result<std::shared_ptr<Window>> create_window_now(const WindowConfig& config);
  std::vector<std::shared_ptr<GtkWindowImpl>> windows_snapshot();
  void dispatch(RunEvent& event);
  void exit_now(int code);
  static gboolean on_stop_signal(gint fd, GIOCondition condition, gpointer data);
  void handle_stop_signal(int sig);

  AppBuilder builder_;
  PlatformContext context_;
  ManagedState state_;
  std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<GtkWindowImpl>> windows_;
  std::function<void(App&, RunEvent&)> on_event_;
  std::function<void(int)> exit_hook_;
  bool exiting_ = false;
  // While the setup hook runs: a window built then loads and appears on the
  // loop's first turn, which comes only after the hook anyway, so the work
  // the hook starts does not wait for the window's web process.
  bool in_setup_ = false;
  std::vector<guint> signal_sources_;
  std::map<std::string, PreparedView> prepared_;  // main thread only
};

// One web context per data folder (or a fresh one when ephemeral), with the
// asset scheme registered on it.
glib::Object<WebKitWebContext> shared_web_context(const WindowConfig& config, const PlatformContext& context);

// The implementation behind an App or Window this layer made; aborts on any other.
GtkAppImpl& impl_of(App& app);
GtkWindowImpl& impl_of(Window& window);

}  // namespace myrelbrook::platform::gtk
