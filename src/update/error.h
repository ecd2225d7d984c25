#pragma once
// Turning self-update errors into the user's text.
#include <string>

#include "base/io_error.h"

namespace myrelbrook::update {

using UpdateError = platform::ErrorRecord;
using platform::ErrorKind;

inline constexpr const char* kDiskFullText = "Недостаточно места на диске. Освободите место и повторите обновление.";

// Which numbering an OS error code follows.
enum class OsCodes : unsigned char { posix, windows };

// A code that means the disk (or the user's quota) is full:
// ENOSPC and EDQUOT, or the Windows codes 39, 112 and 1295.
bool is_disk_full_os_code(int code, OsCodes codes = OsCodes::posix);

// The disk-full text when the error or any of its causes is a full disk,
// otherwise the error's own message (the outermost one). Never fails.
std::string update_io_error_text(const UpdateError& error);

}  // namespace myrelbrook::update
