#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "platform/glib_ptr.h"
#include "platform/opener.h"
#include "platform/stop_signals.h"

namespace myrelbrook::platform {
namespace {

// Runs in the handler's process between fork and exec: the browser must not
// inherit the stop signals blocked (or SIGPIPE ignored) from us.
void reset_child_signals(gpointer) { reset_signals_in_child(); }

class GioOpener final : public Opener {
 public:
  Status open_url(const std::string& url) override {
    glib::ErrorSlot error;
    // The scheme's handler, as GIO's own default lookup finds it, started
    // with our child set-up; anything else goes the standard way.
    const glib::String scheme(g_uri_parse_scheme(url.c_str()));
    const auto info = glib::adopt(scheme != nullptr ? g_app_info_get_default_for_uri_scheme(scheme.get()) : nullptr);
    if (info != nullptr && G_IS_DESKTOP_APP_INFO(info.get())) {
      GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
      if (!g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(info.get()), &uris, nullptr,
                                                     G_SPAWN_SEARCH_PATH, reset_child_signals, nullptr, nullptr,
                                                     nullptr, error.out())) {
        return make_error(error.message("no handler for this address"));
      }
      return {};
    }
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, error.out())) {
      return make_error(error.message("no handler for this address"));
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<Opener> make_system_opener() { return std::make_shared<GioOpener>(); }

}  // namespace myrelbrook::platform
