/*
 * Copies an installer into a new private folder under the cache, reads the copy back and checks it
 * again, then starts it with posix_spawn in a session of its own and ends the process through an
 * exit seam. Each system step can be replaced through HandOverSeams; empty seams fall back to
 * fsync, statvfs, posix_spawn and the _exit helpers here. CopyFolder removes the folder on every
 * return until a successful spawn, when release leaves it to the installer.
 * remove_left_installer_copies deletes folders of the same name pattern that earlier runs left in
 * the cache.
 */
#include "platform/updater/installer_handover.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string_view>

#include "platform/stop_signals.h"
#include "platform/system.h"

namespace myrelbrook::platform::updater {
namespace {

std::string errno_text(int error) { return std::strerror(error); }

Error copy_error(const std::string& what, int error) {
  return make_error(std::string(kCopyPrefix) + what + ": " + errno_text(error));
}

// A failing statvfs counts as not noexec, so this check does not block the spawn.
bool default_is_noexec(const std::filesystem::path& dir) {
  struct statvfs info {};
  if (::statvfs(dir.c_str(), &info) != 0) return false;
  return (info.f_flag & ST_NOEXEC) != 0;
}

// _exit skips destructors and atexit handlers, so the streams are flushed by hand first; the pid
// is unused.
void default_exit_success(pid_t) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(0);
}

// The message goes out with one raw write to stderr after stdout is flushed; its result is ignored
// since the process ends next.
void default_exit_failure(const std::string& text) {
  std::cout.flush();
  std::fflush(nullptr);
  std::string line = text + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(1);
}

// Loops over short writes and retries on EINTR.
Status write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return copy_error("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Owned spawn settings, destroyed on every path.
struct SpawnSettings {
  // The ready flags record which init succeeded, so the destructor destroys only those.
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  bool actions_ready = false;
  bool attributes_ready = false;
  ~SpawnSettings() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }
};

Status prepare_spawn(SpawnSettings& s, const std::filesystem::path& dir) {
  // The posix_spawn functions return the error number instead of setting errno.
  auto fail = [](int rc) { return make_error(std::string(kSpawnFailedPrefix) + errno_text(rc)); };
  if (int rc = posix_spawn_file_actions_init(&s.actions); rc != 0) return fail(rc);
  s.actions_ready = true;
  if (int rc = posix_spawnattr_init(&s.attributes); rc != 0) return fail(rc);
  s.attributes_ready = true;
  // This process holds the stop signals blocked and ignores SIGPIPE: the
  // installer starts with none blocked and each at its default action.
  sigset_t empty;
  sigemptyset(&empty);
  if (int rc = posix_spawnattr_setsigmask(&s.attributes, &empty); rc != 0) return fail(rc);
  const sigset_t defaults = child_default_signals();
  if (int rc = posix_spawnattr_setsigdefault(&s.attributes, &defaults); rc != 0) return fail(rc);
  // POSIX_SPAWN_SETSID puts the installer in a new session and process group, so signals sent to
  // the launcher's group do not reach it.
  if (int rc = posix_spawnattr_setflags(&s.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                           POSIX_SPAWN_SETSIGDEF);
      rc != 0) {
    return fail(rc);
  }
  // Descriptor 0 opens /dev/null and is copied to 1 and 2: all three standard streams of the
  // installer go to /dev/null.
  if (int rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDWR, 0); rc != 0) return fail(rc);
  if (int rc = posix_spawn_file_actions_adddup2(&s.actions, 0, 1); rc != 0) return fail(rc);
  if (int rc = posix_spawn_file_actions_adddup2(&s.actions, 0, 2); rc != 0) return fail(rc);
  // Closes every descriptor from 3 up in the child, including any without close-on-exec.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3); rc != 0) return fail(rc);
  // The installer starts with its private folder as working directory.
  if (int rc = posix_spawn_file_actions_addchdir_np(&s.actions, dir.c_str()); rc != 0) return fail(rc);
  return {};
}

// The private copy's folder: removed on every way out unless the installer took it over.
class CopyFolder {
 public:
  explicit CopyFolder(std::filesystem::path dir) : dir_(std::move(dir)) {}
  CopyFolder(const CopyFolder&) = delete;
  CopyFolder& operator=(const CopyFolder&) = delete;
  ~CopyFolder() { remove(); }
  // Clearing the path after removal makes the destructor a no-op.
  void remove() noexcept {
    if (!dir_.empty()) remove_tree(dir_);
    dir_.clear();
  }
  // Forgets the path without removing anything.
  void release() noexcept { dir_.clear(); }

 private:
  std::filesystem::path dir_;
};

// Accepts the prefix followed by exactly six ASCII letters or digits, the form random_name_part
// makes: prefix plus "aB3xY9" matches, prefix plus "aB3xY" does not.
bool is_installer_folder_name(std::string_view name) {
  const std::string_view prefix = kInstallerDirPrefix;
  if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) return false;
  for (char c : name.substr(prefix.size())) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

}  // namespace

Result<InstallerFormat> recognise_installer(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kElf[] = {0x7F, 'E', 'L', 'F'};
  if (bytes.size() >= 4 && std::equal(kElf, kElf + 4, bytes.begin())) return InstallerFormat::elf;
  // For "#!/bin/sh\n" the blanks are skipped and "/bin/sh" is read, stopping at whitespace, NUL or
  // 4096 characters.
  if (bytes.size() >= 2 && bytes[0] == '#' && bytes[1] == '!') {
    std::size_t at = 2;
    while (at < bytes.size() && (bytes[at] == ' ' || bytes[at] == '\t')) ++at;
    std::string interpreter;
    while (at < bytes.size() && bytes[at] != ' ' && bytes[at] != '\t' && bytes[at] != '\n' && bytes[at] != '\r' &&
           bytes[at] != 0 && interpreter.size() < 4096) {
      interpreter.push_back(static_cast<char>(bytes[at++]));
    }
    // Only an absolute interpreter that is a regular file this process may execute is accepted;
    // "#!sh" falls through to the error.
    if (!interpreter.empty() && interpreter.front() == '/') {
      struct stat info {};
      if (::stat(interpreter.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          ::access(interpreter.c_str(), X_OK) == 0) {
        return InstallerFormat::script;
      }
    }
  }
  return make_error(kUnknownFormatText);
}

Status hand_over_installer(const InstallRequest& request, const HandOverSeams& seams) {
  // The bytes given are checked before anything is written.
  auto format = recognise_installer(request.bytes);
  if (!format) return format.failure();

  // A private folder of our own: nobody else can swap the file we run.
  auto created = create_unique_directory(request.cache_dir, kInstallerDirPrefix,
                                         seams.names ? seams.names : NameSource(random_name_part));
  if (!created) return make_error(std::string(kCopyPrefix) + created.error().message);
  const std::filesystem::path dir = created->path;
  // From here every return removes the folder and what is in it.
  CopyFolder copy(dir);
  const std::filesystem::path file = dir / kInstallerFileName;
  auto sync = [&seams](int fd) { return seams.sync ? seams.sync(fd) : ::fsync(fd); };
  {
    // openat on the folder's own descriptor with O_EXCL and O_NOFOLLOW only ever creates a new
    // file.
    FileDescriptor out(::openat(created->handle.get(), kInstallerFileName,
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!out.valid()) return copy_error(file.string(), errno);
    // fchmod sets exactly 0700, since the umask may have narrowed the creation mode.
    if (::fchmod(out.get(), 0700) != 0) return copy_error(file.string(), errno);
    if (auto written = write_all(out.get(), request.bytes); !written) return written;
    if (sync(out.get()) != 0) return copy_error(file.string(), errno);
    // release before close lets the close error be seen and keeps the destructor from closing
    // again.
    if (::close(out.release()) != 0) return copy_error(file.string(), errno);
  }
  // Syncing the folder makes the new entry itself durable.
  if (sync(created->handle.get()) != 0) return copy_error(dir.string(), errno);
  if (seams.after_write) seams.after_write(file);

  // What runs is this file: check its own bytes, not the ones we were given.
  {
    FileDescriptor in(::openat(created->handle.get(), kInstallerFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid()) return copy_error(file.string(), errno);
    auto map = map_readonly(in);
    if (!map) return make_error(std::string(kCopyPrefix) + map.error().message);
    // The cheap size check comes before verify_copy.
    if (map->size() != request.bytes.size()) {
      return make_error(std::string(kCopyChangedPrefix) + "размер не совпадает");
    }
    if (request.verify_copy) {
      if (auto checked = request.verify_copy(map->bytes()); !checked) {
        return make_error(std::string(kCopyChangedPrefix) + checked.error());
      }
    }
    if (!recognise_installer(map->bytes())) return make_error(kUnknownFormatText);
  }

  // A file on a noexec mount could not be run, so this is checked while an error can still return.
  if (seams.is_noexec ? seams.is_noexec(dir) : default_is_noexec(dir)) return make_error(kNoExecText);

  SpawnSettings settings;
  if (auto ready = prepare_spawn(settings, dir); !ready) return ready;
  const std::string path = file.string();
  std::vector<std::string> args = {path, kQuietArgument};
  std::vector<char*> argv;
  // argv points into args, which lives until the end of this function, past the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [key, value] : seams.environment ? seams.environment() : captured_environment()) {
    env_text.push_back(key + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Both hooks run only after the last check that returns an error here; from now on the outcome
  // is an exit through a seam.
  if (request.copy_ready) request.copy_ready();
  if (request.before_exit) request.before_exit();

  pid_t pid = -1;
  int rc = seams.spawn ? seams.spawn(&pid, path.c_str(), &settings.actions, &settings.attributes, argv.data(),
                                     envp.data())
                       : ::posix_spawn(&pid, path.c_str(), &settings.actions, &settings.attributes, argv.data(),
                                       envp.data());
  if (rc != 0) {
    // Removed here because _exit skips the CopyFolder destructor.
    copy.remove();
    // The local server is already stopped: running on would leave a launcher without it.
    (seams.exit_failure ? seams.exit_failure : default_exit_failure)(std::string(kSpawnFailedPrefix) +
                                                                      errno_text(rc));
    // Reached only when an exit_failure seam returns.
    return make_error(std::string(kSpawnFailedPrefix) + errno_text(rc));
  }
  // On success the folder stays for the installer.
  copy.release();
  (seams.exit_success ? seams.exit_success : default_exit_success)(pid);
  return {};
}

std::vector<std::string> remove_left_installer_copies(const std::filesystem::path& cache_dir) {
  std::vector<std::string> failures;
  DIR* listing = ::opendir(cache_dir.c_str());
  if (listing == nullptr) {
    // A missing cache folder has nothing to remove and is not a failure.
    if (errno != ENOENT) failures.push_back(cache_dir.string() + ": " + errno_text(errno));
    return failures;
  }
  const uid_t self = ::geteuid();
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    if (!is_installer_folder_name(entry->d_name)) continue;
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW makes a symlink of a matching name fail the folder test; entries that
    // cannot be stat'ed are skipped silently.
    if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode) && info.st_uid == self) names.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const auto& name : names) {
    const std::filesystem::path folder = cache_dir / name;
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    if (error) failures.push_back(folder.string() + ": " + error.message());
  }
  return failures;
}

}  // namespace myrelbrook::platform::updater

namespace myrelbrook::platform {

// Runs the handover with every seam at its default.
Status UpdaterFacility::install(const InstallRequest& request) { return updater::hand_over_installer(request); }

}  // namespace myrelbrook::platform
