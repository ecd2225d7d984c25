// A toplevel window holding one web view: its widgets, the window calls made
// from any thread, and the view's navigation policy.
#include <cstdio>
#include <utility>

#include "platform/bridge_script.h"
#include "platform/gtk_app_impl.h"
#include "platform/main_thread.h"

#ifndef MYRELBROOK_DEVTOOLS
#define MYRELBROOK_DEVTOOLS 0
#endif

namespace myrelbrook::platform::gtk {
namespace {

using detail::call_on_main;

// CSS class added to every window this file builds.
constexpr const char* kWindowStyleClass = "myrelbrook-window";
// Opaque colour (alpha 1.0) set as the view's background, so it shows before the page paints.
constexpr GdkRGBA kBackground{13.0 / 255.0, 15.0 / 255.0, 17.0 / 255.0, 1.0};

}  // namespace

// --- Window (any thread) ------------------------------------------------------

std::string GtkWindowImpl::url() const {
  // The mutex is needed because on_uri_changed writes the cache on the main thread while url() may
  // run on any thread.
  std::lock_guard lock(url_mutex_);
  return url_cache_;
}

// Runs fn on the main loop. The captured shared pointer keeps the window alive until fn has run.
// The second argument to call_on_main is the status returned when the main loop is gone.
template <class F>
Status GtkWindowImpl::on_main_status(F fn) {
  auto self = shared_from_this();
  return call_on_main<Status>(
      [self, fn = std::move(fn)]() -> Status {
        // Building first means a call made just after a build posted with from_loop still finds
        // its widgets.
        self->ensure_built();
        // A window that has gone away reports an error instead of reaching fn.
        if (!self->alive()) return make_error("window " + self->label_ + " no longer exists");
        return fn();
      },
      make_error("the main loop is gone"));
}

Status GtkWindowImpl::show() {
  return on_main_status([this] {
    gtk_widget_show(window_);
    return Status{};
  });
}

Status GtkWindowImpl::focus() {
  return on_main_status([this] {
    gtk_window_present(GTK_WINDOW(window_));
    return Status{};
  });
}

Status GtkWindowImpl::minimize() {
  return on_main_status([this] {
    gtk_window_iconify(GTK_WINDOW(window_));
    return Status{};
  });
}

Status GtkWindowImpl::unminimize() {
  return on_main_status([this] {
    gtk_window_deiconify(GTK_WINDOW(window_));
    return Status{};
  });
}

// Unlike the other calls, this never builds first. A window still unbuilt is discarded, and a
// window whose main loop is gone reports success.
Status GtkWindowImpl::destroy() {
  auto self = shared_from_this();
  return call_on_main<Status>(
      [self] {
        // Destroying the widget runs on_destroy, which forgets the widgets and removes the window
        // from the app. discard_unbuilt is then a no-op because built_ is set.
        if (self->window_ != nullptr) gtk_widget_destroy(self->window_);
        self->discard_unbuilt();
        return Status{};
      },
      Status{});
}

Status GtkWindowImpl::set_title(const std::string& title) {
  return on_main_status([this, title] {
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    return Status{};
  });
}

Status GtkWindowImpl::eval(const std::string& script) {
  // No completion callback is given, so the script's result and any error it raises are not
  // reported.
  return on_main_status([this, script] {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return Status{};
  });
}

Status GtkWindowImpl::start_dragging() {
  return on_main_status([this] { return drag_now(); });
}

// --- main thread --------------------------------------------------------------

bool GtkWindowImpl::listens_to(const std::string& event) const {
  // An event counts only while its listener set is non-empty. The map is cleared on each commit,
  // on web process termination and in forget_widgets.
  auto it = listeners_.find(event);
  return it != listeners_.end() && !it->second.empty();
}

// Needs a press recorded by on_button_press, whose button, root coordinates and timestamp seed the
// move.
Status GtkWindowImpl::drag_now() {
  if (!last_press_) return make_error("no pointer press to start dragging from");
  const GdkEventButton& press = last_press_->button;
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press.button), static_cast<gint>(press.x_root),
                             static_cast<gint>(press.y_root), press.time);
  // The window manager holds the pointer until the button goes up, so the web
  // view never sees that release and would take the next press for a move of
  // a still-held button. Give it the release now.
  glib::Event release(gdk_event_copy(last_press_.get()));
  release->button.type = GDK_BUTTON_RELEASE;
  // The release marks its own button as held, as a real release does. Button 3, for instance, sets
  // GDK_BUTTON1_MASK << 2, which is GDK_BUTTON3_MASK. Buttons above 5 have no mask and leave the
  // state unchanged.
  if (press.button >= 1 && press.button <= 5) release->button.state |= GDK_BUTTON1_MASK << (press.button - 1);
  gtk_widget_event(GTK_WIDGET(view_), release.get());
  return {};
}

void GtkWindowImpl::set_url_cache(const char* uri) {
  std::lock_guard lock(url_mutex_);
  // A null URI is stored as the empty string.
  url_cache_ = uri != nullptr ? uri : "";
}

// The old contents move into `gone` first, so its destructor terminates and destroys the view
// being replaced. Self-assignment changes nothing.
PreparedView& PreparedView::operator=(PreparedView&& other) noexcept {
  if (this != &other) {
    PreparedView gone(std::move(*this));
    web_context = std::move(other.web_context);
    content = std::move(other.content);
    view = std::move(other.view);
    data_directory = std::move(other.data_directory);
    no_proxy = other.no_proxy;
  }
  return *this;
}

namespace {
constexpr const char* kWarmedUp = "myrelbrook-warmed-up";
}

// False with no view. Otherwise true only once on_warm_up_load has set its flag on this view.
bool PreparedView::warmed_up() const {
  return view && g_object_get_data(G_OBJECT(view.get()), kWarmedUp) != nullptr;
}

// Only the first finished load counts. The handler then disconnects itself, and the disconnect
// matches handlers connected with null user data.
void PreparedView::on_warm_up_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_object_set_data(G_OBJECT(view), kWarmedUp, GINT_TO_POINTER(1));
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(&PreparedView::on_warm_up_load), nullptr);
}

namespace {

constexpr const char* kAfterWarmUp = "myrelbrook-after-warm-up";

// Owned by the view (object data), so a view destroyed while still warming up
// takes it along and `then` never runs.
struct AfterWarmUp {
  // Run at most once, posted to the main loop when the warm-up load finishes or the web process
  // ends.
  std::function<void()> then;
  gulong load_handler = 0;
  gulong terminated_handler = 0;

  // Whichever signal fires first does the work. Both handlers are disconnected before anything
  // else, so the other signal cannot reach the freed waiter.
  static void done(WebKitWebView* view, AfterWarmUp* self) {
    g_signal_handler_disconnect(view, self->load_handler);
    g_signal_handler_disconnect(view, self->terminated_handler);
    // Not from inside WebKit's own signal: the next load starts on the loop.
    detail::post_to_main(std::move(self->then));
    // `then` was moved out above because self is gone after this line.
    g_object_set_data(G_OBJECT(view), kAfterWarmUp, nullptr);  // deletes self
  }
  static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    // Started, redirected and committed events keep the wait going.
    if (event == WEBKIT_LOAD_FINISHED) done(view, static_cast<AfterWarmUp*>(data));
  }
  // A dead web process also ends the wait, so the window still goes on to load its own page.
  static void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
    done(view, static_cast<AfterWarmUp*>(data));
  }
};

}  // namespace

// The view owns the waiter through object data under kAfterWarmUp, and its destroy notify frees
// it.
void PreparedView::after_warm_up(WebKitWebView* view, std::function<void()> then) {
  auto* waiter = new AfterWarmUp{std::move(then)};
  g_object_set_data_full(G_OBJECT(view), kAfterWarmUp, waiter,
                         [](gpointer data) { delete static_cast<AfterWarmUp*>(data); });
  // Both handlers get the raw waiter. Ownership stays with the view's object data.
  waiter->load_handler = g_signal_connect(view, "load-changed", G_CALLBACK(&AfterWarmUp::on_load), waiter);
  waiter->terminated_handler =
      g_signal_connect(view, "web-process-terminated", G_CALLBACK(&AfterWarmUp::on_terminated), waiter);
}

// A moved-from PreparedView has no view and does nothing.
PreparedView::~PreparedView() {
  if (!view) return;
  // Not left to WebKit's own pace: nothing of it may outlive the drop.
  webkit_web_view_terminate_web_process(view.get());
  // Destroying the widget releases any container's hold on it; the reference held by `view` is
  // dropped afterwards.
  gtk_widget_destroy(GTK_WIDGET(view.get()));
}  // our reference goes with `view`

// Builds a view on the shared context for the config's data folder and proxy flag, with its own
// content manager and settings.
PreparedView make_web_view(const WindowConfig& config, const PlatformContext& context) {
  PreparedView made;
  made.data_directory = config.data_directory;
  made.no_proxy = config.no_proxy;
  made.web_context = shared_web_context(config, context);
  made.content = glib::adopt(webkit_user_content_manager_new());
  // The bridge script goes into the top frame at document start, so it exists before any page
  // script runs. The reply-capable channel is registered in the default script world.
  glib::UserScript script(webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(made.content.get(), script.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(made.content.get(), kBridgeChannel, nullptr);

  auto settings = glib::adopt(webkit_settings_new());
  // Developer extras are on only when MYRELBROOK_DEVTOOLS is nonzero, and it defaults to 0 above.
  webkit_settings_set_enable_developer_extras(settings.get(), MYRELBROOK_DEVTOOLS ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);

  // g_object_ref_sink turns the floating reference into a full one, so made.view owns the view
  // whether or not a container later adds it.
  made.view = glib::adopt(WEBKIT_WEB_VIEW(g_object_ref_sink(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", made.web_context.get(), "user-content-manager",
                   made.content.get(), "settings", settings.get(), nullptr))));
  webkit_web_view_set_background_color(made.view.get(), &kBackground);
  // Dropped files or links must not navigate the view; no page takes drops.
  gtk_drag_dest_unset(GTK_WIDGET(made.view.get()));
  // Sets the view's requested size to the configured window size.
  gtk_widget_set_size_request(GTK_WIDGET(made.view.get()), config.width, config.height);
  return made;
}

// The URL is validated first because address_ is the origin on_decide_policy allows. With
// from_loop, building is posted to the loop under a weak reference, so a window dropped before
// then builds nothing. In that case a prepared view passed in is released on return.
Status GtkWindowImpl::build(const PlatformContext& context, std::optional<PreparedView> prepared, bool from_loop) {
  auto address = base::WebUrl::parse(config_.url);
  if (!address || !address->has_host()) return make_error("invalid window address: " + config_.url);
  address_ = std::move(address).value();
  if (from_loop) {
    detail::post_to_main([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->ensure_built();
    });
  } else {
    build_widgets(context, std::move(prepared));
  }
  return {};
}

// Safe to call repeatedly. It builds once, only if not discarded and only while the app still
// exists to supply the platform context.
void GtkWindowImpl::ensure_built() {
  if (built_ || discarded_) return;
  if (auto app = app_.lock()) build_widgets(app->platform_context(), std::nullopt);
}

// Only a never-built window is affected. The flag keeps ensure_built from building it later, and
// the app forgets it.
void GtkWindowImpl::discard_unbuilt() {
  if (built_ || discarded_) return;
  discarded_ = true;
  if (auto app = app_.lock()) app->forget_window(label_, this);
}

void GtkWindowImpl::build_widgets(const PlatformContext& context, std::optional<PreparedView> prepared) {
  // Set first, so an ensure_built reached during the build returns at once.
  built_ = true;
  add_window_style();
  // The prepared view is taken over only if it fits this config. Otherwise a fresh view is made,
  // and the prepared one is destroyed at prepared.reset(), which terminates its web process.
  const bool take_over = prepared && prepared->fits(config_);
  PreparedView made = take_over ? std::move(*prepared) : make_web_view(config_, context);
  prepared.reset();
  // A taken-over view whose warm-up page has not finished loading must finish before the window's
  // own URL loads.
  const bool warming_up = take_over && !made.warmed_up();
  web_context_ = std::move(made.web_context);
  content_ = std::move(made.content);
  // Ours until the window holds it, at the end of this function.
  glib::Object<WebKitWebView> view = std::move(made.view);
  // view_ stays a raw pointer. After gtk_container_add the window holds the widget, and `view`
  // drops this function's reference on return.
  view_ = view.get();

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_style_context_add_class(gtk_widget_get_style_context(window_), kWindowStyleClass);
  gtk_window_set_title(win, config_.title.c_str());
  // The label as X11 role, so tools can tell the windows apart.
  gtk_window_set_role(win, config_.label.c_str());
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_default_size(win, config_.width, config_.height);
  // Fixed by the hints, not by GTK's non-resizable mode: that one sizes the
  // window to the web view's natural size, which is the page's own height for
  // a page laid out while hidden, and would grow `main` past 780.
  gtk_window_set_resizable(win, TRUE);
  // Equal minimum and maximum hints pin the size. A 1200x780 config, for example, gives both
  // bounds 1200x780.
  GdkGeometry geometry{};
  geometry.min_width = geometry.max_width = config_.width;
  geometry.min_height = geometry.max_height = config_.height;
  gtk_window_set_geometry_hints(win, nullptr, &geometry, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  // Handlers get the raw `this`. forget_widgets disconnects everything with that data when the
  // window is destroyed.
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWindowImpl::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWindowImpl::on_destroy), this);
  // Connected here rather than in attach_view, so presses are recorded for dragging even while a
  // view is still warming up.
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkWindowImpl::on_button_press), this);
  start_page(warming_up);
}

void GtkWindowImpl::start_page(bool warming_up) {
  gtk_widget_show(GTK_WIDGET(view_));
  // A hidden window gets its (unmapped) X window and its size now rather than
  // when shown: its page loads at the window's size instead of 0x0, and is laid
  // out by the time the window is shown. Nothing is mapped, so no window
  // manager sees it before then.
  if (!config_.visible) gtk_widget_realize(window_);
  // While warming up, the signal handlers and the window's own load wait for the warm-up page. The
  // weak reference and alive() skip them if the window is gone by then.
  if (warming_up) {
    PreparedView::after_warm_up(view_, [weak = weak_from_this()] {
      if (auto self = weak.lock(); self && self->alive()) self->attach_view();
    });
  } else {
    attach_view();
  }
  // A visible window is presented right away, even while its view is still warming up.
  if (config_.visible) gtk_window_present(GTK_WINDOW(window_));
}

// Handlers are connected only here, so loads of a warm-up page never reach on_load_changed or the
// page-load hook.
void GtkWindowImpl::attach_view() {
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeChannel;
  g_signal_connect(content_.get(), signal.c_str(), G_CALLBACK(&GtkWindowImpl::on_script_message), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWindowImpl::on_load_changed), this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(&GtkWindowImpl::on_uri_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWindowImpl::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&GtkWindowImpl::on_create), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkWindowImpl::on_web_process_terminated), this);
  webkit_web_view_load_uri(view_, config_.url.c_str());
}

// Disconnects every handler carrying `this` on the content manager, view and window, so no signal
// reaches this object after destruction. content_ itself is kept.
void GtkWindowImpl::forget_widgets() {
  if (content_) g_signal_handlers_disconnect_by_data(content_.get(), this);
  if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
  if (window_ != nullptr) g_signal_handlers_disconnect_by_data(window_, this);
  window_ = nullptr;
  view_ = nullptr;
  listeners_.clear();
}

// --- signal handlers ------------------------------------------------------------

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // The shared pointer keeps the window alive while the app handles the close request.
  auto self = static_cast<GtkWindowImpl*>(data)->shared_from_this();
  auto app = self->app_.lock();
  // Without an app, nothing vetoes and GTK goes on to destroy the window.
  if (!app) return FALSE;
  // Not prevented: GTK destroys the window (unless the handler already did).
  return app->raise_close_request(self->label_) ? TRUE : FALSE;
}

void GtkWindowImpl::on_destroy(GtkWidget*, gpointer data) {
  // The shared pointer keeps the object alive until the app has forgotten it.
  auto self = static_cast<GtkWindowImpl*>(data)->shared_from_this();
  self->forget_widgets();
  if (auto app = self->app_.lock()) app->forget_window(self->label_, self.get());
}

gboolean GtkWindowImpl::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // Only single presses are stored; double and triple presses leave the earlier press in place.
  // Returning FALSE lets the view handle the press as usual.
  if (event->type == GDK_BUTTON_PRESS) self->last_press_.reset(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
  return FALSE;
}

void GtkWindowImpl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto self = static_cast<GtkWindowImpl*>(data)->shared_from_this();
  if (event == WEBKIT_LOAD_COMMITTED) {
    self->listeners_.clear();  // a new document has none of the old listeners
    return;
  }
  // Only started and finished reach the hook; redirected events are dropped.
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  if (!self->config_.on_page_load) return;
  const char* uri = webkit_web_view_get_uri(view);
  PageLoadEvent load{event == WEBKIT_LOAD_STARTED ? PageLoadEvent::Kind::Started : PageLoadEvent::Kind::Finished,
                     uri != nullptr ? uri : ""};
  // The hook's exceptions are logged and swallowed, so none unwinds through GTK's C signal
  // emission.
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
      // A null target parses as the empty string, fails, and the navigation is ignored.
      auto address = base::WebUrl::parse(target != nullptr ? target : "");
      // Only the window's own origin: this keeps the view's URI a trustworthy caller.
      if (!address || !base::same_origin(*address, self->address_)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      // FALSE leaves WebKit's default handling, which accepts the navigation.
      return FALSE;
    }
    // Requests for a new window are always refused.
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
      // Other decision types keep WebKit's default handling.
      return FALSE;
  }
}

// Returning null means no view is ever created for window.open or targeted links.
GtkWidget* GtkWindowImpl::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void GtkWindowImpl::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  // Listeners registered by scripts of the dead page went with it.
  static_cast<GtkWindowImpl*>(data)->listeners_.clear();
}

// Aborts the process for any Window that is not a GtkWindowImpl, instead of returning.
GtkWindowImpl& impl_of(Window& window) {
  auto* impl = dynamic_cast<GtkWindowImpl*>(&window);
  if (impl == nullptr) {
    std::fprintf(stderr, "not a GTK window\n");
    std::abort();
  }
  return *impl;
}

}  // namespace myrelbrook::platform::gtk
