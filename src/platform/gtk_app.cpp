/*
 * Implements the GTK application: windows by label, warmed-up web views waiting for a label, stop
 * signals, event delivery to pages, and the exit and restart paths. Calls from other threads are
 * moved onto the main loop with post_to_main or call_on_main. windows_ is shared across threads
 * under windows_mutex_, while the prepared views are handled in main-thread code. build_gtk_app
 * starts GTK, installs the icon and the signal sources and runs setup. run_gtk_app then sets the
 * run-event handler and iterates the default main context without end.
 */
#include "platform/gtk_app.h"

#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "platform/bridge_script.h"
#include "platform/gtk_app_impl.h"
#include "platform/main_thread.h"
#include "platform/stop_signals.h"
#include "platform/system.h"

namespace myrelbrook::platform {
namespace gtk {

using nlohmann::json;
using detail::call_on_main;
using detail::on_main_thread;
using detail::post_to_main;

namespace {

// /proc/self/cmdline ends each argument with a NUL. Example: "app\0--x\0" gives {"app", "--x"}. An
// unreadable file gives an empty list.
std::vector<std::string> command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    // Steps over the NUL, so the last one adds no empty argument.
    start = end + 1;
  }
  return args;
}

}  // namespace

// Compact output with non-ASCII escaped. Invalid UTF-8 is replaced rather than thrown on, so any
// string can go into a script.
std::string dump_json(const json& value) { return value.dump(-1, ' ', true, json::error_handler_t::replace); }

GtkAppImpl::~GtkAppImpl() {
  // The signal sources carry `this` as their data, so they are removed before the object goes.
  for (guint id : signal_sources_) g_source_remove(id);
  // Windows are torn down only on the main thread; from any other thread the destructor leaves
  // them.
  if (on_main_thread()) cleanup_before_exit();
}

void add_window_style() {
  static std::once_flag css_once;
  // The provider is added to the default screen once per process. The screen keeps its own
  // reference, so the handle can drop it.
  std::call_once(css_once, [] {
    auto css = glib::adopt(gtk_css_provider_new());
    gtk_css_provider_load_from_data(css.get(), "window.myrelbrook-window { background-color: #0D0F11; }", -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css.get()),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  });
}

void GtkAppImpl::install() {
  const auto& icon = context_.icon_rgba;
  // Pixels must be unpadded RGBA rows; for example, 32x32 needs 4096 bytes. Any other size leaves
  // the default icon unset.
  if (context_.icon_width > 0 && context_.icon_height > 0 &&
      icon.size() == static_cast<std::size_t>(context_.icon_width) * static_cast<std::size_t>(context_.icon_height) * 4) {
    glib::Bytes bytes(g_bytes_new(icon.data(), icon.size()));
    auto pixbuf = glib::adopt(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, context_.icon_width,
                                                        context_.icon_height, context_.icon_width * 4));
    gtk_window_set_default_icon(pixbuf.get());
  }

  // The stop signals are blocked in every thread; they are read here, on the
  // loop, also one that arrived before the loop ran.
  for (int fd : stop_signal_descriptors()) {
    // Each source stays registered until destruction, which removes it by the id kept here.
    signal_sources_.push_back(g_unix_fd_add(fd, G_IO_IN, &GtkAppImpl::on_stop_signal, this));
  }
}

Result<std::shared_ptr<Window>> GtkAppImpl::create_window(const WindowConfig& config) {
  auto self = shared_from_this();
  // The captured shared_ptr keeps the app alive until the main thread runs the task. The given
  // error is the result when the loop can no longer run it.
  return call_on_main<Result<std::shared_ptr<Window>>>([self, config] { return self->create_window_now(config); },
                                                       make_error("the main loop is gone"));
}

void GtkAppImpl::prepare_window(const WindowConfig& config) {
  auto self = shared_from_this();
  run_on_main_thread([self, config] {
    // Nothing is prepared while exiting, or when a prepared view or a window with this label
    // already exists.
    if (self->exiting_ || self->prepared_.count(config.label) != 0) return;
    {
      std::lock_guard lock(self->windows_mutex_);
      if (self->windows_.count(config.label) != 0) return;
    }
    add_window_style();
    PreparedView made = make_web_view(config, self->context_);
    // A blank load starts the view's web process now rather than at the real page.
    g_signal_connect(made.view.get(), "load-changed", G_CALLBACK(&PreparedView::on_warm_up_load), nullptr);
    webkit_web_view_load_uri(made.view.get(), "about:blank");
    self->prepared_.emplace(config.label, std::move(made));
  });
}

void GtkAppImpl::drop_prepared_window(const std::string& label) {
  auto self = shared_from_this();
  run_on_main_thread([self, label] { self->prepared_.erase(label); });
}

std::shared_ptr<Window> GtkAppImpl::get_window(const std::string& label) {
  // Locked, because other threads look windows up.
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

void GtkAppImpl::emit_all(const std::string& event, const nlohmann::json& payload) {
  // Example: event "x" with payload {"a":1} gives
  // (window.__myrelbrookEmit||function(){})("x",{"a":1}). A page without the bridge calls a no-op.
  std::string script = std::string("(window.") + kEventDispatcher + "||function(){})(" + dump_json(event) + "," +
                       dump_json(payload) + ");";
  auto self = shared_from_this();
  auto deliver = [self, event, script] {
    // The snapshot is copied under the lock, so the lock is not held while scripts start.
    for (const auto& window : self->windows_snapshot()) {
      // Only windows that listen to this event get the script.
      if (!window->alive() || !window->listens_to(event)) continue;
      webkit_web_view_evaluate_javascript(window->web_view(), script.c_str(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  };
  // On the main thread the script goes out at once; from elsewhere it is queued for the main
  // thread.
  if (on_main_thread()) {
    deliver();
  } else {
    post_to_main(std::move(deliver));
  }
}

void GtkAppImpl::request_exit(int code) {
  if (!on_main_thread()) {
    // The weak pointer lets the queued exit do nothing if the app is gone by then.
    std::weak_ptr<GtkAppImpl> weak = shared_from_this();
    post_to_main([weak, code] {
      if (auto self = weak.lock()) self->request_exit(code);
    });
    return;
  }
  RunEvent event = RunEvent::exit_requested(code);
  dispatch(event);
  // A handler that prevents the event keeps the app running.
  if (event.prevented()) return;
  exit_now(code);
}

void GtkAppImpl::restart() {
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
  // With no arguments read from /proc, argv[0] becomes the executable's path.
  if (args.empty()) args.push_back(exe->string());
  std::vector<char*> argv;
  // argv points into args, which must live until execv.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Windows are destroyed and stdio flushed before the process image is replaced; execv returns
  // only on failure.
  cleanup_before_exit();
  std::fflush(nullptr);
  ::execv(exe->c_str(), argv.data());
  std::fprintf(stderr, "restart failed: unable to execute %s\n", exe->c_str());
}

void GtkAppImpl::cleanup_before_exit() {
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
    // A window that was never built has no widget to destroy.
    if (!window->alive()) {
      window->discard_unbuilt();
      continue;
    }
    gtk_widget_hide(window->gtk_window());
    gtk_widget_destroy(window->gtk_window());
  }
  // Clearing the prepared views releases their web views too.
  prepared_.clear();
}

void GtkAppImpl::run_on_main_thread(std::function<void()> task) { post_to_main(std::move(task)); }

Status GtkAppImpl::add_permission_set(const PermissionSet& set) {
  // Without a command gate, no permission set can be added.
  if (!context_.commands) return make_error("no command gate to add permissions to");
  return context_.commands->add_permission_set(set);
}

Result<std::filesystem::path> GtkAppImpl::resource_dir() { return platform::resource_dir(); }

bool GtkAppImpl::raise_close_request(const std::string& label) {
  RunEvent event = RunEvent::window_close_requested(label);
  dispatch(event);
  // True means a handler kept the window open.
  return event.prevented();
}

std::optional<std::string> GtkAppImpl::check(const std::string& key, const std::string& label,
                                             const std::string& url) const {
  // With no gate, every command is refused.
  if (!context_.commands) return "Command " + key + " not allowed by ACL";
  return context_.commands->check(key, label, url);
}

void GtkAppImpl::forget_window(const std::string& label, const GtkWindowImpl* window) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  // Only this exact window erases the entry, so a newer window with the same label stays.
  if (it != windows_.end() && it->second.get() == window) windows_.erase(it);
}

Result<std::shared_ptr<Window>> GtkAppImpl::create_window_now(const WindowConfig& config) {
  {
    std::lock_guard lock(windows_mutex_);
    if (windows_.count(config.label) != 0) return make_error("a window labelled " + config.label + " already exists");
  }
  auto window = std::make_shared<GtkWindowImpl>(weak_from_this(), config);
  {
    std::lock_guard lock(windows_mutex_);
    // Registered before build, so lookups during the build find it; a failed build removes it
    // again.
    windows_.emplace(config.label, window);
  }
  std::optional<PreparedView> prepared;
  // During setup a prepared view is not taken and stays in prepared_.
  if (auto it = prepared_.find(config.label); it != prepared_.end() && !in_setup_) {
    prepared.emplace(std::move(it->second));
    prepared_.erase(it);
  }
  Status built = window->build(context_, std::move(prepared), in_setup_);
  if (!built) {
    forget_window(config.label, window.get());
    return built.failure();
  }
  return std::shared_ptr<Window>(window);
}

std::vector<std::shared_ptr<GtkWindowImpl>> GtkAppImpl::windows_snapshot() {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::shared_ptr<GtkWindowImpl>> out;
  for (const auto& [label, window] : windows_) out.push_back(window);
  return out;
}

void GtkAppImpl::dispatch(RunEvent& event) {
  // With no handler set yet (before run_gtk_app), events pass unprevented.
  if (!on_event_) return;
  try {
    on_event_(*this, event);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "run event handler failed: %s\n", e.what());
  }
}

void GtkAppImpl::exit_now(int code) {
  // A second call, from a handler or another request, does nothing.
  if (exiting_) return;
  exiting_ = true;
  RunEvent event = RunEvent::exiting();
  dispatch(event);
  cleanup_before_exit();
  // A hook takes over, and the process is not ended here.
  if (exit_hook_) {
    exit_hook_(code);
    return;
  }
  // Worker threads may still run: skip static destructors.
  std::fflush(nullptr);
  ::_exit(code);
}

gboolean GtkAppImpl::on_stop_signal(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<GtkAppImpl*>(data);
  while (auto sig = take_stop_signal()) self->handle_stop_signal(*sig);
  return G_SOURCE_CONTINUE;
}

void GtkAppImpl::handle_stop_signal(int sig) {
  // Once the exit is under way a further signal changes nothing.
  if (exiting_) return;
  // Handlers see the signal by name and may prevent the exit.
  RunEvent event = RunEvent::stop_signal(signal_name(sig));
  dispatch(event);
  if (event.prevented()) return;
  request_exit(0);
}

Status GtkAppImpl::run_setup(const std::function<Status(App&)>& setup) {
  Status status = make_error("setup failed");
  // in_setup_ is passed to each window built meanwhile and keeps prepared views unused.
  in_setup_ = true;
  try {
    status = setup(*this);
  } catch (const std::exception& e) {
    status = make_error(e.what());
  }
  in_setup_ = false;
  return status;
}

GtkAppImpl& impl_of(App& app) {
  // Every App handled here must come from build_gtk_app; any other kind aborts.
  auto* impl = dynamic_cast<GtkAppImpl*>(&app);
  if (impl == nullptr) {
    std::fprintf(stderr, "not a GTK application\n");
    std::abort();
  }
  return *impl;
}

}  // namespace gtk

Result<std::shared_ptr<App>> build_gtk_app(AppBuilder builder, PlatformContext context) {
  // A write to a closed pipe then fails with EPIPE instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The program's entry has done this already; a test process has not.
  hold_stop_signals();
  // Records the calling thread as the one that later on_main_thread checks compare against.
  detail::mark_main_thread();
  // Fails when no display can be opened.
  if (!gtk_init_check(nullptr, nullptr)) return make_error("unable to initialize GTK: cannot open display");
  // setup is copied out before the builder is moved into the app.
  auto setup = builder.setup;
  auto app = std::make_shared<gtk::GtkAppImpl>(std::move(builder), std::move(context));
  app->install();
  if (setup) {
    Status status = app->run_setup(setup);
    if (!status) return status.failure();
  }
  return std::shared_ptr<App>(app);
}

void run_gtk_app(std::shared_ptr<App> app, std::function<void(App&, RunEvent&)> on_event) {
  gtk::impl_of(*app).set_run_event_handler(std::move(on_event));
  // The loop never ends on its own; exit_now ends the process unless an exit hook is set.
  for (;;) g_main_context_iteration(nullptr, TRUE);
}

}  // namespace myrelbrook::platform
