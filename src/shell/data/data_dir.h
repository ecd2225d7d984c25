#pragma once
// The data directory: created, and filled once from the data folders of
// earlier releases, which are only ever read. Nothing is overwritten.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/file_system.h"

namespace myrelbrook::shell {

using std::filesystem::path;

inline constexpr const char* kCurrentIdentifier = "app.myrelbrook.launcher";
inline constexpr const char* kOldIdentifier = "old.myrelbrook.launcher";
inline constexpr const char* kOlderIdentifier = "old.zerquendil.launcher";
inline constexpr const char* kLockFileName = ".launcher-data.lock";
inline constexpr const char* kStagingName = ".launcher-migration-ready";
inline constexpr const char* kTempPrefix = ".launcher-migration-";
inline constexpr const char* kSettingsName = "settings.json";
inline constexpr const char* kInstancesName = "instances";

// A path for messages and logs (lossy for bytes that are not UTF-8).
std::string display_path(const path& p);
// A path as text to be stored; fails for bytes that are not UTF-8.
Result<std::string> path_to_text(const path& p);

// Receives lines for the start-up log, which is opened only after the preparation.
using PrepareLog = std::function<void(const std::string& line)>;

std::optional<path> find_legacy_data_dir(const path& data_dir, const path& base, const std::string& name,
                                         platform::FileSystem& fs = platform::real_file_system());

Status prepare_data_dir(const path& data_dir, bool portable, const std::string& identifier,
                        const std::optional<path>& legacy,
                        platform::FileSystem& fs = platform::real_file_system(), const PrepareLog& log = {});

// Under the data-directory lock: removes what killed runs left directly in
// `data_dir`: ".launcher-migration-" folders and settings.json's atomic-write
// temporaries, each with six random letters or digits. A failure is logged
// and skipped.
void remove_abandoned_temporaries(const path& data_dir, platform::FileSystem& fs, const PrepareLog& log);

Status migrate_data_dir(const path& destination, const std::optional<path>& legacy, bool portable,
                        platform::FileSystem& fs = platform::real_file_system());

Status copy_dir_checked(const path& source, const path& destination,
                        platform::FileSystem& fs = platform::real_file_system());

Status copy_dir_tree(const path& source, const path& destination,
                     platform::FileSystem& fs = platform::real_file_system());

Result<std::optional<nlohmann::json>> read_settings(const path& folder,
                                                    platform::FileSystem& fs = platform::real_file_system());

Status migrate_settings_file(const path& legacy, const path& work, const path& destination, bool portable,
                             platform::FileSystem& fs = platform::real_file_system());

// Fails only when the rebased path cannot be stored as text.
Status rebase_java_path(nlohmann::json& settings, const path& old_root, const path& new_root);

Status rebase_settings_paths(const path& merged, const path& data_dir,
                             platform::FileSystem& fs = platform::real_file_system());

Status merge_into_data_dir(const path& folder, const path& data_dir, platform::LockFile& lock,
                           platform::FileSystem& fs = platform::real_file_system());

}  // namespace myrelbrook::shell
