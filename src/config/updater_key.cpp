// The one unit that holds the updater key; each executable links one.
#include "config/app_config.h"

#ifndef MYRELBROOK_UPDATER_PUBLIC_KEY
#error "MYRELBROOK_UPDATER_PUBLIC_KEY is a build input"
#endif

namespace myrelbrook::config {

extern const std::string_view kUpdaterPublicKey = MYRELBROOK_UPDATER_PUBLIC_KEY;

}  // namespace myrelbrook::config
