// The page bridge: a page's command message comes in through the web view's
// script-message handler, passes the command gate, runs here (framework
// commands) or in the invoke handler, and is answered exactly once.
#include "platform/gtk_app_impl.h"
#include "platform/main_thread.h"

namespace myrelbrook::platform::gtk {

using nlohmann::json;
using detail::on_main_thread;
using detail::post_to_main;

// The window is held weakly, so a reply still pending never keeps a closed window alive. The
// answer goes back to the page as one JSON string, made in the page's own script context.
void ReplyTarget::send(const std::string& envelope) {
  auto owner = window.lock();
  if (!owner || !owner->alive()) return;  // the page is gone: nobody to answer
  auto value = glib::adopt(jsc_value_new_string(context.get(), envelope.c_str()));
  webkit_script_message_reply_return_value(reply.get(), value.get());
}

// A ReplyOnce that is destroyed unanswered still answers with an error naming the command. This
// happens, for example, when an invoke handler drops its callback without calling it, and it keeps
// the page's call from waiting forever.
ReplyOnce::~ReplyOnce() {
  if (!answered_.load()) answer(make_error("command " + key_ + " gave no answer"));
}

void ReplyOnce::answer(Result<json> result) {
  // The exchange lets only the first caller through, even when two threads answer at once; every
  // later answer is ignored.
  if (answered_.exchange(true)) return;
  // For example, a value of 5 becomes {"ok":true,"value":5}, and an error "x" becomes
  // {"ok":false,"error":"x"}.
  json envelope = result.ok() ? json{{"ok", true}, {"value", std::move(result.value())}}
                              : json{{"ok", false}, {"error", result.error()}};
  std::string text = dump_json(envelope);
  // Moving the target out hands it to whichever path sends. When the answer is posted, the task
  // owns the target until it runs.
  auto target = std::move(target_);
  // ReplyTarget::send touches GObjects, which belong to the main thread, so an answer given on
  // another thread is posted there instead.
  if (on_main_thread()) {
    target->send(text);
  } else {
    post_to_main([target = std::move(target), text = std::move(text)] { target->send(text); });
  }
}

gboolean GtkWindowImpl::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                          gpointer data) {
  // shared_from_this keeps the window alive through the whole handling. Returning TRUE marks the
  // message as handled; its answer comes later through ReplyTarget.
  auto self = static_cast<GtkWindowImpl*>(data)->shared_from_this();
  self->handle_message(value, reply);
  return TRUE;
}

void GtkWindowImpl::handle_message(JSCValue* value, WebKitScriptMessageReply* raw_reply) {
  auto target = std::make_shared<ReplyTarget>(raw_reply, jsc_value_get_context(value), weak_from_this());
  // The message starts as discarded, so a non-string value fails the object check below. Parsing
  // without exceptions also yields discarded for bad JSON instead of throwing.
  json message = json::value_t::discarded;
  if (jsc_value_is_string(value)) {
    glib::String text(jsc_value_to_string(value));
    message = json::parse(text.get(), nullptr, false);
  }
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    // A temporary ReplyOnce with an empty key answers at once and is gone by the next line.
    ReplyOnce(target, "").answer(make_error("invalid command message"));
    return;
  }
  std::string key = message["cmd"].get<std::string>();
  // Missing args become an empty object; args that are present pass through as they are, of any
  // JSON type.
  json args = message.contains("args") ? message["args"] : json::object();
  auto reply = std::make_shared<ReplyOnce>(target, key);

  auto app = app_.lock();
  if (!app) {
    reply->answer(make_error("the application is gone"));
    return;
  }
  // The gate sees the view's current URI as the caller's address, or an empty string when the view
  // has none.
  const char* uri = webkit_web_view_get_uri(view_);
  std::string caller_url = uri != nullptr ? uri : "";
  if (auto refusal = app->check(key, label_, caller_url)) {
    reply->answer(make_error(*refusal));
    return;
  }
  // This is a prefix test, and it comes after the gate, so framework commands are checked too. For
  // example, "plugin:event|listen" runs here, while "greet" goes to the invoke handler.
  if (key.rfind("plugin:", 0) == 0) {
    run_framework_command(key, args, reply);
    return;
  }
  const InvokeHandler& handler = app->invoke_handler();
  if (!handler) {
    reply->answer(make_error("command " + key + " not found"));
    return;
  }
  InvokeRequest request{key, std::move(args), label_, caller_url};
  try {
    // The handler may answer later, or from any thread, through this callback, which keeps the
    // ReplyOnce alive. A throw is turned into an error answer, which is ignored if the handler had
    // already answered.
    handler(*app, std::move(request), [reply](Result<json> result) { reply->answer(std::move(result)); });
  } catch (const std::exception& e) {
    reply->answer(make_error(e.what()));
  }
}

// The framework's own commands (events and the window), answered on the main thread.
void GtkWindowImpl::run_framework_command(const std::string& key, const json& args,
                                          const std::shared_ptr<ReplyOnce>& reply) {
  // Both helpers give nullopt for a missing or wrongly typed argument. For example, a handler of
  // 3.5 or "3" is rejected.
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
    // An empty event name is refused here, but unlisten does not check for one.
    if (!event || event->empty() || !id) return reply->answer(make_error("invalid arguments for " + key));
    // Ids are kept in a set per event, so listening twice with the same id changes nothing; the
    // answer echoes the id.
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
      // Removing an event's last id removes the event's entry as well, so no empty set is left
      // behind.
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
    // The page gets its answer first, while its view still exists.
    reply->answer(json(nullptr));
    // Raised from the loop, not from inside the web view's message dispatch.
    std::weak_ptr<GtkWindowImpl> weak = weak_from_this();
    post_to_main([weak] {
      auto self = weak.lock();
      if (!self || !self->alive()) return;
      auto app = self->app_.lock();
      // A true result means the close was prevented. alive is checked again because the close
      // request's handlers run before the destroy.
      if (!app || app->raise_close_request(self->label_)) return;
      if (self->alive()) gtk_widget_destroy(self->window_);
    });
    return;
  }
  reply->answer(make_error("command " + key + " not found"));
}

}  // namespace myrelbrook::platform::gtk
