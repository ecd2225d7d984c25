#pragma once
// Where the launcher keeps its data: the executable's own folder (portable
// use) or the user's roaming data folder (installed use).
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/native_context.h"
#include "shell/startup/environment_overrides.h"

namespace myrelbrook::shell {

struct DataRoot {
  config::PathOrError data_dir = Error{"data directory not set"};
  config::PathOrError cache_dir = Error{"cache directory not set"};
  bool portable = false;
};

inline constexpr const char* kInstallFolderNotFound = "Не удалось найти каталог установленного лаунчера";

// Bytes as UTF-8 text; every ill-formed part becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// True when the folder's text begins with one of the program-files folders
// (ProgramFiles, ProgramFiles(x86), ProgramW6432, unset ones skipped) plus a
// backslash, ignoring ASCII case only.
bool lies_under_program_files(std::string_view folder, const EnvLookup& env);

// Decides the data root. Only an MSI-packaged executable under a
// program-files folder runs installed; "absolute" means beginning with "/".
DataRoot decide_data_root(const Result<std::filesystem::path>& executable, std::string_view packaging_kind,
                          const EnvLookup& env, const Result<std::filesystem::path>& roaming_dir,
                          std::string_view identifier);

}  // namespace myrelbrook::shell
