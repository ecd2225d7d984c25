#pragma once
// Owning handles for GLib, GIO, GTK and WebKit objects, so that every reference
// the desktop layer takes is given back by a destructor. Private to the desktop layer.
#include <gdk/gdk.h>
#include <glib-object.h>
#include <glib.h>
#include <webkit2/webkit2.h>

#include <memory>

namespace myrelbrook::platform::glib {

template <auto Release>
struct Releaser {
  template <class T>
  void operator()(T* pointer) const {
    if (pointer != nullptr) Release(pointer);
  }
};

template <class T, auto Release>
using Handle = std::unique_ptr<T, Releaser<Release>>;

// Any GObject (widgets that GTK owns excepted).
template <class T>
using Object = Handle<T, g_object_unref>;
using Bytes = Handle<GBytes, g_bytes_unref>;
using Uri = Handle<GUri, g_uri_unref>;
using String = Handle<char, g_free>;
using Error = Handle<GError, g_error_free>;
using Event = Handle<GdkEvent, gdk_event_free>;
using UserScript = Handle<WebKitUserScript, webkit_user_script_unref>;
using MessageReply = Handle<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

// Adopts a reference the caller already owns (a "transfer full" return).
template <class T>
Object<T> adopt(T* object) {
  return Object<T>(object);
}

// Takes a new reference of its own.
template <class T>
Object<T> add_ref(T* object) {
  return Object<T>(object != nullptr ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

// Collects a GError out-parameter: `glib::ErrorSlot error; call(..., error.out());`
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  GError** out() { return &raw_; }
  ~ErrorSlot() { Error owned(raw_); }
  const char* message(const char* fallback) const { return raw_ != nullptr ? raw_->message : fallback; }

 private:
  GError* raw_ = nullptr;
};

}  // namespace myrelbrook::platform::glib
