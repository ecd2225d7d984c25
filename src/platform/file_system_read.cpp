#include "platform/file_system.h"
#include "platform/update_files.h"

namespace myrelbrook::platform {

// The same bounded, regular-file-only read as the update channel's.
Result<std::optional<std::string>> PosixFileSystem::read_file(const path& p) {
  auto content = read_regular_file(p, kSettingsReadLimit);
  if (!content) {
    if (is_not_found(content.error())) return std::optional<std::string>();
    return make_error(content.error().message);
  }
  return std::optional<std::string>(std::move(content).value());
}

}  // namespace myrelbrook::platform
