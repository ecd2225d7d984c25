#include <gio/gio.h>

#include "platform/opener.h"

namespace myrelbrook::platform {
namespace {

class GioOpener final : public Opener {
 public:
  Status open_url(const std::string& url) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      std::string text = error != nullptr ? error->message : "no handler for this address";
      g_clear_error(&error);
      return make_error(text);
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<Opener> make_system_opener() { return std::make_shared<GioOpener>(); }

}  // namespace myrelbrook::platform
