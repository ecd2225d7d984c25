#pragma once
// Process-level facilities of the host system: paths, environment, randomness.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace myrelbrook::platform {

// The running executable, resolved through procfs.
Result<std::filesystem::path> executable_path();
// The folder holding the executable.
Result<std::filesystem::path> resource_dir();
// $XDG_DATA_HOME when set and absolute, else $HOME/.local/share; read on each call.
Result<std::filesystem::path> roaming_data_dir();

// Copies the process environment. Call once on the main thread before any
// other thread starts; later lookups read the copy only.
void capture_environment();
// The raw bytes of a captured variable (not necessarily valid UTF-8).
std::optional<std::string> captured_env(const std::string& name);
// Every captured variable, in the original order, for child processes.
std::vector<std::pair<std::string, std::string>> captured_environment();

// Well-formed UTF-8: shortest forms only, no encoded surrogates, at most U+10FFFF.
bool is_valid_unicode(std::string_view bytes);

// Bytes from the kernel's random source; aborts if it cannot deliver.
std::vector<std::uint8_t> random_bytes(std::size_t count);
// A random (version 4) UUID as 32 lowercase hex digits without dashes.
std::string uuid_v4_simple();

// Opens /dev/null on any of descriptors 0, 1, 2 that are closed.
void reopen_standard_descriptors();

}  // namespace myrelbrook::platform
