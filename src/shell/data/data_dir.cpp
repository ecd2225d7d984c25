/*
 * Prepares the data directory and moves data from earlier folders into it without overwriting
 * anything. Non-portable setups go straight to migrate_data_dir, which copies the legacy folder
 * into a temporary sibling, rewrites the copy's settings.json and renames it into place only when
 * complete. Portable setups take an exclusive lock file, clear leftovers of killed runs, then
 * merge a staged or nested folder into the data directory. Setting the lock file's length to 1
 * records a finished merge, and a non-zero length stops any later legacy migration. gameRoot and
 * javaPath in settings.json are rebased to the new location.
 */
#include "shell/data/data_dir.h"

#include <algorithm>

#include "shell/data/path_text.h"

namespace myrelbrook::shell {
namespace {

using platform::EntryKind;
using platform::FileSystem;
using path_text::Style;

// Every path comparison in this file uses POSIX rules.
constexpr Style kStyle = Style::Posix;

// Replaces each "{}" in order with the next argument, and ignores arguments once no placeholder is
// left; e.g. fill("a {} b {}", {"x{}", "y"}) gives "a x{} b y", since the search resumes after the
// inserted "x{}".
std::string fill(std::string text, std::initializer_list<std::string> args) {
  size_t from = 0;
  for (const auto& a : args) {
    auto pos = text.find("{}", from);
    if (pos == std::string::npos) break;
    text.replace(pos, 2, a);
    from = pos + a.size();  // braces inside a path are not placeholders
  }
  return text;
}

// "/a/b/" and "/a/b" name one folder; parent_path() must see the latter.
path without_trailing_separator(path p) {
  while (!p.empty() && !p.has_filename() && p != p.root_path()) p = p.parent_path();
  return p;
}

// Raw native bytes, so paths that are not UTF-8 are still compared exactly.
const std::string& bytes(const path& p) { return p.native(); }

// dump throws on strings that are not valid UTF-8; the exception becomes an error instead of
// escaping.
Result<std::string> pretty(const nlohmann::json& value) {
  try {
    return value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return make_error(e.what());
  }
}

// gameRoot to data_dir/instances (when present), javaPath out of `merged`.
Result<nlohmann::json> rebased_settings(nlohmann::json value, const path& merged, const path& data_dir) {
  // gameRoot is overwritten whatever its old value, but only when the key exists; value is a copy,
  // so a failure leaves the caller's document as it was.
  if (value.is_object() && value.contains("gameRoot")) {
    auto text = path_to_text(data_dir / kInstancesName);
    if (!text) return text.failure();
    value["gameRoot"] = *text;
  }
  if (auto s = rebase_java_path(value, merged, data_dir); !s) return s.failure();
  return value;
}

bool is_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// prefix + exactly six letters or digits: the names create_temp_directory and
// write_file_atomic make.
bool is_temporary_name(const std::string& name, const std::string& prefix) {
  // E.g. with ".launcher-migration-" (20 characters) only 26-character names match, such as
  // ".launcher-migration-a1B2c3"; ".launcher-migration-1234567" has 27 and is kept.
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), is_letter_or_digit);
}

}  // namespace

std::string display_path(const path& p) { return path_text::lossy_utf8(bytes(p)); }

// The bytes are returned unchanged when they are UTF-8; the error text uses the lossy form so it
// can still be shown.
Result<std::string> path_to_text(const path& p) {
  if (!path_text::is_utf8(bytes(p))) {
    return make_error(fill("Путь не является текстом Unicode: {}", {display_path(p)}));
  }
  return bytes(p);
}

std::optional<path> find_legacy_data_dir(const path& data_dir, const path& base, const std::string& name,
                                         FileSystem& fs) {
  path candidate = base / name;
  // The data directory itself is never its own legacy source; a candidate that cannot be checked
  // also gives nullopt rather than an error.
  if (path_text::equals(bytes(candidate), bytes(data_dir), kStyle)) return std::nullopt;
  auto dir = fs.is_directory(candidate);
  if (!dir.ok() || !*dir) return std::nullopt;
  return candidate;
}

void remove_abandoned_temporaries(const path& data_dir, FileSystem& fs, const PrepareLog& log) {
  auto note = [&](const std::string& line) {
    if (log) log(line);
  };
  // A failed listing is only logged, and preparation goes on without tidying.
  auto entries = fs.list(data_dir);
  if (!entries) {
    note("Cannot look for leftovers of earlier migrations in " + display_path(data_dir) + ": " + entries.error());
    return;
  }
  // The prefix write_file_atomic gives settings.json's temporaries, so only those regular files
  // match.
  const std::string settings_prefix = platform::atomic_temp_prefix(kSettingsName);
  for (const auto& entry : *entries) {
    // Only what those two could have made: a folder, or a regular file. The
    // staging folder's "ready" has five letters.
    bool abandoned = (entry.kind == EntryKind::Directory && is_temporary_name(entry.name, kTempPrefix)) ||
                     (entry.kind == EntryKind::Regular && is_temporary_name(entry.name, settings_prefix));
    if (!abandoned) continue;
    const path p = data_dir / entry.name;
    if (auto s = fs.remove_all(p); !s) {
      note("Cannot remove the leftover of an earlier migration " + display_path(p) + ": " + s.error());
    }
  }
}

Status prepare_data_dir(const path& data_dir_in, bool portable, const std::string& identifier,
                        const std::optional<path>& legacy, FileSystem& fs, const PrepareLog& log) {
  // Trimmed first so that parent_path() in migrate_data_dir sees the folder's real parent.
  const path data_dir = without_trailing_separator(data_dir_in);
  // Non-portable setups take no lock and use no staging; the data directory is only created or
  // copied from legacy.
  if (!portable) return migrate_data_dir(data_dir, legacy, false, fs);

  if (auto s = fs.create_directories(data_dir); !s) return s;
  // The lock is held before any listing or move, so two launchers on one folder do not migrate at
  // once.
  auto lock = fs.open_lock_file(data_dir / kLockFileName);
  if (!lock) return lock.failure();
  // The lock file closes (and unlocks) when `lock` goes out of scope, on every path.
  if (auto s = (*lock)->lock_exclusive(); !s) return s;
  // With the lock held no other launcher is writing into them.
  remove_abandoned_temporaries(data_dir, fs, log);

  const path staging = data_dir / kStagingName;
  const path nested = data_dir / identifier;

  auto staged = fs.exists(staging);
  if (!staged) return staged.failure();
  // Sources are tried in order: a staging folder already filled by an earlier run, then a folder
  // named after the identifier inside data_dir, then the legacy folder.
  if (*staged) return merge_into_data_dir(staging, data_dir, **lock, fs);

  auto has_nested = fs.exists(nested);
  if (!has_nested) return has_nested.failure();
  if (*has_nested) return merge_into_data_dir(nested, data_dir, **lock, fs);

  // The legacy copy runs only on a fresh directory: lock length 0 (no merge ever finished) and
  // neither settings.json nor instances present. Any of these means data is already here, and the
  // call succeeds without copying.
  if (!legacy) return {};
  auto length = (*lock)->length();
  if (!length) return length.failure();
  if (*length != 0) return {};
  auto settings = fs.exists(data_dir / kSettingsName);
  if (!settings) return settings.failure();
  if (*settings) return {};
  auto instances = fs.exists(data_dir / kInstancesName);
  if (!instances) return instances.failure();
  if (*instances) return {};

  // Legacy data goes into the staging folder first, as a portable migration, and is merged
  // afterwards, so a run killed in between resumes through the staged branch above.
  if (auto s = migrate_data_dir(staging, legacy, true, fs); !s) return s;
  return merge_into_data_dir(staging, data_dir, **lock, fs);
}

// Works in three phases: check every entry for a namesake, prove the rebased settings can be
// stored as text, then move. A failure in the first two phases leaves both folders untouched.
Status merge_into_data_dir(const path& folder, const path& data_dir, platform::LockFile& lock, FileSystem& fs) {
  auto kind = fs.entry_kind(folder);
  if (!kind) return kind.failure();
  if (*kind != EntryKind::Directory) {
    return make_error(fill("Ожидался прежний каталог данных: {}", {display_path(folder)}));
  }
  auto entries = fs.list(folder);
  if (!entries) return entries.failure();

  // Every namesake is found before anything moves.
  for (const auto& entry : *entries) {
    path target = data_dir / entry.name;
    auto target_kind = fs.entry_kind(target);
    if (!target_kind) return target_kind.failure();
    if (*target_kind != EntryKind::Missing) {
      return make_error(fill("Не удалось перенести {}: в каталоге установки уже есть {}",
                             {display_path(folder / entry.name), display_path(target)}));
    }
  }

  // The settings rewritten after the moves must be storable: find out before moving.
  {
    bool moves_settings = std::any_of(entries->begin(), entries->end(),
                                       [](const platform::DirEntry& e) { return e.name == kSettingsName; });
    // The settings are read from where they will end up: from folder when it carries
    // settings.json, otherwise from data_dir. The result is only checked here, not written.
    auto settings = read_settings(moves_settings ? folder : data_dir, fs);
    if (!settings) return settings.failure();
    // Nothing is checked when read_settings gives an empty optional, either because read_file gave
    // no content or because the text was not JSON.
    if (*settings) {
      auto updated = rebased_settings(**settings, folder, data_dir);
      if (!updated) return updated.failure();
    }
  }

  for (const auto& entry : *entries) {
    // No-replace: a namesake that appeared since the first pass is never overwritten.
    if (auto s = fs.rename_no_replace(folder / entry.name, data_dir / entry.name); !s) return s;
  }
  // The moves are on disk before the mark stops any later migration.
  if (auto s = fs.sync_directory(data_dir); !s) return s;
  if (auto s = rebase_settings_paths(folder, data_dir, fs); !s) return s;
  // Length 1 is the mark prepare_data_dir reads to skip any later legacy migration, and the sync
  // on the next line makes it durable.
  if (auto s = lock.set_length(1); !s) return s;
  if (auto s = lock.sync(); !s) return s;
  return fs.remove_directory(folder);
}

Status migrate_data_dir(const path& destination_in, const std::optional<path>& legacy, bool portable,
                        FileSystem& fs) {
  const path destination = without_trailing_separator(destination_in);
  auto present = fs.exists(destination);
  if (!present) return present.failure();
  // An existing destination is never replaced or filled, so this migration takes place at most
  // once.
  if (*present) return {};
  if (!legacy) return fs.create_directories(destination);

  path parent = destination.parent_path();
  if (parent.empty()) return make_error("Missing data directory parent");
  if (auto s = fs.create_directories(parent); !s) return s;
  // The temporary sits beside destination, so the final rename stays within one directory.
  auto temp = fs.create_temp_directory(parent, kTempPrefix);
  if (!temp) return temp.failure();

  Status filled = copy_dir_checked(*legacy, *temp, fs);
  // Each step runs only when the one before succeeded, and the first failure is kept.
  if (filled) filled = migrate_settings_file(*legacy, *temp, destination, portable, fs);
  // The copy is on disk before its name says it is complete: after a crash of
  // the machine the destination must not hold empty or short files.
  if (filled) filled = fs.sync_tree(*temp);
  if (!filled) {
    (void)fs.remove_all(*temp);
    return filled;
  }

  // The no-replace rename makes the finished copy appear in one step, and a copy another launcher
  // finished first is never overwritten.
  auto renamed = fs.rename_no_replace(*temp, destination);
  if (!renamed) {
    auto now = fs.exists(destination);
    (void)fs.remove_all(*temp);
    // Another process finished the same migration first.
    if (now.ok() && *now) return {};
    return renamed;
  }
  // The parent is synced so that the new directory entry itself is durable.
  return fs.sync_directory(parent);
}

Status copy_dir_checked(const path& source, const path& destination, FileSystem& fs) {
  auto src = fs.canonical(source);
  if (!src) return src.failure();
  auto dst = fs.canonical(destination);
  if (!dst) return dst.failure();
  // Refuses a destination inside the source, which would copy its own output; comparing canonical
  // forms means links and ".." cannot hide that case.
  if (path_text::starts_with(bytes(*dst), bytes(*src), kStyle)) {
    return make_error("Выбранный каталог лаунчера находится внутри переносимой папки");
  }
  // The canonical source is read, but the destination is written as given.
  return copy_dir_tree(*src, destination, fs);
}

// Copies depth first and stops at the first failing entry; what was already copied is left for the
// caller to remove.
Status copy_dir_tree(const path& source, const path& destination, FileSystem& fs) {
  auto entries = fs.list(source);
  if (!entries) return entries.failure();
  for (const auto& entry : *entries) {
    path from = source / entry.name;
    path to = destination / entry.name;
    switch (entry.kind) {
      case EntryKind::Directory:
        if (auto s = fs.create_directory(to); !s) return s;
        if (auto s = copy_dir_tree(from, to, fs); !s) return s;
        break;
      case EntryKind::Regular:
        if (auto s = fs.copy_file(from, to); !s) return s;
        break;
      default:
        // Links, FIFOs, sockets and devices: opening a FIFO would block for
        // ever and a device could fill the disk.
        return make_error(fill("Не удалось перенести специальный файл {}", {display_path(from)}));
    }
  }
  return {};
}

// Gives one of three results: an I/O error, an empty optional when there is no content or the text
// is not JSON, or parsed JSON of any type.
Result<std::optional<nlohmann::json>> read_settings(const path& folder, FileSystem& fs) {
  auto content = fs.read_file(folder / kSettingsName);
  if (!content) return content.failure();
  if (!*content) return std::optional<nlohmann::json>();
  auto value = nlohmann::json::parse(**content, nullptr, false);
  if (value.is_discarded()) return std::optional<nlohmann::json>();
  return std::optional<nlohmann::json>(std::move(value));
}

Status migrate_settings_file(const path& legacy, const path& work, const path& destination, bool portable,
                             FileSystem& fs) {
  // Reads the copy in work, never the legacy file, so the legacy folder is only read.
  auto read = read_settings(work, fs);
  if (!read) return read.failure();
  if (!*read) return {};
  nlohmann::json settings = std::move(**read);
  // Settings that are not an object, lack a string gameRoot or hold a relative one are left as
  // copied.
  if (!settings.is_object()) return {};
  auto game_root = settings.find("gameRoot");
  if (game_root == settings.end() || !game_root->is_string()) return {};
  const std::string old_text = game_root->get<std::string>();
  if (!path_text::is_absolute(old_text, kStyle)) return {};
  const path old_root(old_text);

  const path legacy_dir = without_trailing_separator(legacy);
  // gameRoot counts as known when it equals legacy/instances, or instances under the path that
  // replace_last_component derives from legacy with kOlderIdentifier.
  bool known = path_text::equals(old_text, bytes(legacy_dir / kInstancesName), kStyle);
  if (!known) {
    auto sibling = path_text::replace_last_component(bytes(legacy_dir), kOlderIdentifier, kStyle);
    known = sibling && path_text::equals(old_text, bytes(path(*sibling) / kInstancesName), kStyle);
  }
  // A non-portable migration leaves an unknown gameRoot alone, while a portable one always points
  // gameRoot into the new folder.
  if (!known && !portable) return {};

  const path new_root = destination / kInstancesName;
  // Every path that will be written must be text before anything changes.
  auto new_text = path_to_text(new_root);
  if (!new_text) return new_text.failure();

  bool copied = false;
  // Nothing is copied when gameRoot already names the new instances folder or no longer exists,
  // but gameRoot is still rewritten below.
  if (!path_text::equals(old_text, bytes(new_root), kStyle)) {
    auto present = fs.exists(old_root);
    if (!present) return present.failure();
    if (*present) {
      const path work_games = work / kInstancesName;
      if (work_games.parent_path().empty()) return make_error("Missing game directory parent");
      auto work_canon = fs.canonical(work);
      if (!work_canon) return work_canon.failure();
      auto old_canon = fs.canonical(old_root);
      if (!old_canon) return old_canon.failure();
      // Refuses when the work folder lies inside the game folder, since the copy would include
      // itself.
      if (path_text::starts_with(bytes(*work_canon), bytes(*old_canon), kStyle)) {
        return make_error("Выбранный каталог лаунчера находится внутри переносимой папки игры");
      }
      auto kind = fs.entry_kind(work_games);
      if (!kind) return kind.failure();
      if (*kind != EntryKind::Missing) {
        // Any instances that came with the legacy copy are replaced by the contents of the folder
        // gameRoot named.
        if (auto s = fs.remove_all(work_games); !s) return s;
      }
      if (auto s = fs.create_directory(work_games); !s) return s;
      if (auto s = copy_dir_checked(old_root, work_games, fs); !s) return s;
      copied = true;
    }
  }

  settings["gameRoot"] = *new_text;
  if (portable) {
    if (copied) {
      // A javaPath inside the copied game folder moves with the games first; then a javaPath under
      // the legacy folder moves to destination.
      if (auto s = rebase_java_path(settings, old_root, new_root); !s) return s;
    }
    if (auto s = rebase_java_path(settings, legacy_dir, destination); !s) return s;
  }
  auto text = pretty(settings);
  if (!text) return text.failure();
  // Written atomically inside work, so the folder never holds a half-written settings.json.
  return fs.write_file_atomic(work, work / kSettingsName, *text);
}

Status rebase_java_path(nlohmann::json& settings, const path& old_root, const path& new_root) {
  if (!settings.is_object()) return {};
  auto java = settings.find("javaPath");
  if (java == settings.end() || !java->is_string()) return {};
  auto rebased = path_text::rebase(java->get<std::string>(), bytes(old_root), bytes(new_root), kStyle);
  // When path_text::rebase yields nothing, javaPath stays as it is and no error results.
  if (!rebased) return {};
  auto text = path_to_text(path(*rebased));
  if (!text) return text.failure();
  *java = *text;
  return {};
}

Status rebase_settings_paths(const path& merged, const path& data_dir, FileSystem& fs) {
  auto read = read_settings(data_dir, fs);
  if (!read) return read.failure();
  if (!*read) return {};
  auto updated = rebased_settings(**read, merged, data_dir);
  if (!updated) return updated.failure();
  // Unchanged settings are not rewritten.
  if (*updated == **read) return {};
  auto text = pretty(*updated);
  if (!text) return text.failure();
  return fs.write_file_atomic(data_dir, data_dir / kSettingsName, *text);
}

}  // namespace myrelbrook::shell
