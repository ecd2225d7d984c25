#include <gio/gio.h>

#include "platform/glib_ptr.h"
#include "platform/opener.h"

namespace myrelbrook::platform {
namespace {

class GioOpener final : public Opener {
 public:
  Status open_url(const std::string& url) override {
    glib::ErrorSlot error;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, error.out())) {
      return make_error(error.message("no handler for this address"));
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<Opener> make_system_opener() { return std::make_shared<GioOpener>(); }

}  // namespace myrelbrook::platform
