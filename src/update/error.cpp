#include "update/error.h"

#include <cerrno>

namespace myrelbrook::update {

bool is_disk_full_os_code(int code, OsCodes codes) {
  if (codes == OsCodes::windows) return code == 39 || code == 112 || code == 1295;
  return code == ENOSPC || code == EDQUOT;
}

std::string update_io_error_text(const UpdateError& error) {
  for (const UpdateError* current = &error; current != nullptr; current = current->cause.get()) {
    // Only errors of files and the OS are tested themselves; other kinds are
    // looked through to their causes.
    if (current->kind == ErrorKind::io && current->os_code != 0 && is_disk_full_os_code(current->os_code)) {
      return kDiskFullText;
    }
  }
  return error.message;
}

}  // namespace myrelbrook::update
