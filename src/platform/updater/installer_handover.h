#pragma once
// Hands a verified installer to the system on Linux: checks its format, writes
// a private, synced copy, checks the copy again, then runs the hook and starts
// the copy quietly in a session of its own. Everything that can fail happens
// before the hook.
#include <spawn.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/update_files.h"
#include "platform/updater_facility.h"

namespace myrelbrook::platform::updater {

inline constexpr const char* kInstallerDirPrefix = "myrelbrook-installer-";
inline constexpr const char* kInstallerFileName = "installer";
inline constexpr const char* kQuietArgument = "--quiet";
inline constexpr const char* kUnknownFormatText = "Формат установщика не поддерживается";
inline constexpr const char* kNoExecText = "Каталог кэша находится в файловой системе без права запуска программ";
inline constexpr const char* kCopyPrefix = "Не удалось подготовить установщик: ";
inline constexpr const char* kCopyChangedPrefix = "Копия установщика не прошла проверку: ";
inline constexpr const char* kSpawnFailedPrefix = "Не удалось запустить установщик: ";

enum class InstallerFormat { elf, script };

// ELF, or "#!" and an absolute interpreter path that names an executable file.
Result<InstallerFormat> recognise_installer(std::span<const std::uint8_t> bytes);

using SpawnFunction = std::function<int(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                                        const posix_spawnattr_t* attributes, char* const argv[],
                                        char* const envp[])>;

struct HandOverSeams {
  NameSource names;                                          // default random_name_part
  std::function<int(int fd)> sync;                           // default fsync
  std::function<void(const std::filesystem::path&)> after_write;  // after the copy is synced
  std::function<bool(const std::filesystem::path&)> is_noexec;     // default statvfs
  std::function<std::vector<std::pair<std::string, std::string>>()> environment;  // default: captured at start
  SpawnFunction spawn;                                       // default posix_spawn
  std::function<void(pid_t)> exit_success;                   // default: flush, _exit(0)
  std::function<void(const std::string&)> exit_failure;      // default: stderr, _exit(1)
};

// Returns only with an error from before the hook (or when a test's exit seam returns).
// Whatever fails before the spawn removes the private copy and its folder;
// after a spawn the copy belongs to the installer.
Status hand_over_installer(const InstallRequest& request, const HandOverSeams& seams = {});

// Removes the "myrelbrook-installer-XXXXXX" folders that earlier runs left in
// `cache_dir` (a running installer keeps its open file). Only folders of that
// exact name form owned by this user are touched; returns a text per folder
// that could not be removed.
std::vector<std::string> remove_left_installer_copies(const std::filesystem::path& cache_dir);

}  // namespace myrelbrook::platform::updater
