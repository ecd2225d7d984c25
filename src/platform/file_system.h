#pragma once
// File-system primitives used by the data-directory preparation. Every error
// is the system's text (strerror). Tests derive from PosixFileSystem to make
// one operation fail.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace myrelbrook::platform {

using std::filesystem::path;

// Kind of an entry, links not followed.
enum class EntryKind { Missing, Directory, Regular, Symlink, Other };

struct DirEntry {
  std::string name;
  EntryKind kind = EntryKind::Other;
};

// An open lock file; closing it (destruction) releases the lock.
class LockFile {
 public:
  virtual ~LockFile() = default;
  // Exclusive lock on the whole file, waiting as long as it takes.
  virtual Status lock_exclusive() = 0;
  virtual Result<std::uint64_t> length() = 0;
  virtual Status set_length(std::uint64_t length) = 0;
  // fsync: the length set last survives a crash of the machine.
  virtual Status sync() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // lstat: Missing when the path does not exist.
  virtual Result<EntryKind> entry_kind(const path& p) = 0;
  // stat, following links: false when the path does not exist.
  virtual Result<bool> exists(const path& p) = 0;
  // stat, following links: true for a directory or a link to one.
  virtual Result<bool> is_directory(const path& p) = 0;
  virtual Result<path> canonical(const path& p) = 0;
  // Every entry except "." and "..", in the order the system lists them.
  virtual Result<std::vector<DirEntry>> list(const path& dir) = 0;

  virtual Status create_directories(const path& p) = 0;
  // One folder; fails when anything exists there.
  virtual Status create_directory(const path& p) = 0;
  // parent/prefix + six random letters or digits, created fresh.
  virtual Result<path> create_temp_directory(const path& parent, const std::string& prefix) = 0;

  // Fails instead of replacing anything at `to`.
  virtual Status rename_no_replace(const path& from, const path& to) = 0;
  // Copies a regular file's content and permission bits, replacing a file at `to`.
  virtual Status copy_file(const path& from, const path& to) = 0;
  virtual Status remove_all(const path& p) = 0;
  // Removes an empty folder.
  virtual Status remove_directory(const path& p) = 0;

  // Everything written under `dir` so far (files, folders and their entries)
  // reaches the disk before this returns.
  virtual Status sync_tree(const path& dir) = 0;
  // fsync of one folder: the entries created, renamed or removed in it are durable.
  virtual Status sync_directory(const path& dir) = 0;

  // Whole content of a regular file of at most kSettingsReadLimit bytes;
  // none when it does not exist. Anything else (a device, a FIFO, a folder,
  // a bigger file) is an error at once.
  virtual Result<std::optional<std::string>> read_file(const path& p) = 0;
  // Temporary file in `dir` (named atomic_temp_prefix(target) + six random
  // letters or digits), content, fsync, rename over `target`, fsync `dir`;
  // the temporary file is removed on any failure.
  virtual Status write_file_atomic(const path& dir, const path& target, const std::string& content) = 0;

  // open(O_RDWR|O_CREAT|O_CLOEXEC, 0644), never truncated.
  virtual Result<std::unique_ptr<LockFile>> open_lock_file(const path& p) = 0;
};

class PosixFileSystem : public FileSystem {
 public:
  Result<EntryKind> entry_kind(const path& p) override;
  Result<bool> exists(const path& p) override;
  Result<bool> is_directory(const path& p) override;
  Result<path> canonical(const path& p) override;
  Result<std::vector<DirEntry>> list(const path& dir) override;
  Status create_directories(const path& p) override;
  Status create_directory(const path& p) override;
  Result<path> create_temp_directory(const path& parent, const std::string& prefix) override;
  Status rename_no_replace(const path& from, const path& to) override;
  Status copy_file(const path& from, const path& to) override;
  Status remove_all(const path& p) override;
  Status remove_directory(const path& p) override;
  Status sync_tree(const path& dir) override;
  Status sync_directory(const path& dir) override;
  Result<std::optional<std::string>> read_file(const path& p) override;
  Status write_file_atomic(const path& dir, const path& target, const std::string& content) override;
  Result<std::unique_ptr<LockFile>> open_lock_file(const path& p) override;
};

// The name of write_file_atomic's temporary file before its six random letters or digits:
// "." + the target's name + ".".
std::string atomic_temp_prefix(const path& target);

// A file opened for appending whole lines (the start-up log).
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  virtual Result<std::uint64_t> size() = 0;
  // Writes all of `data`, looping over partial writes.
  virtual Status write_all(const std::string& data) = 0;
};

// open(O_WRONLY|O_CREAT|O_TRUNC|O_APPEND|O_CLOEXEC, 0644).
Result<std::unique_ptr<AppendFile>> open_truncated_for_append(const path& p);
// rename(2): replaces an existing file at `to`.
Status rename_replacing(const path& from, const path& to);

// The process's real file system.
FileSystem& real_file_system();

// The system's text for an errno value.
std::string system_error_text(int error);

}  // namespace myrelbrook::platform
