/*
 * Implements the POSIX FileSystem with plain system calls, turning each errno into an Error that
 * carries the system's text. Fd owns a descriptor and closes it on every early return; the lock
 * file and the append file each wrap one Fd. Folder creation recurses up to the first existing
 * ancestor, and temporary names come from getrandom. Atomic writes go through a temporary file,
 * fsync, rename and an fsync of the folder. real_file_system hands out one process-wide instance.
 */
#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/gcc_false_restrict.h"

namespace myrelbrook::platform {
namespace {

Error os_error(int error) { return make_error(system_error_text(error)); }
// Callers use this right after the failing call. Where later calls could change errno, the value
// is saved first and passed to os_error.
Error last_error() { return os_error(errno); }

class Fd {
 public:
  // -1 means no descriptor; destruction and reset close only a valid one.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes and reports the close's own error.
  int close_checked() {
    // The member is cleared first, so the destructor never closes the descriptor again, whatever
    // close returns.
    int fd = fd_;
    fd_ = -1;
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_;
};

// Sockets, FIFOs and devices all become Other.
EntryKind kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISREG(mode)) return EntryKind::Regular;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

// Loops over short writes and retries on EINTR. On false, errno still holds the write's error for
// the caller's last_error.
bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

class PosixLockFile : public LockFile {
 public:
  // Takes ownership of fd, so the lock lasts as long as this object.
  explicit PosixLockFile(int fd) : fd_(fd) {}
  Status lock_exclusive() override {
    // flock, not fcntl: fcntl locks are dropped by any close of the file in the process.
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      // EINTR from a signal restarts the wait; any other error ends it.
      if (errno != EINTR) return last_error();
    }
    return {};
  }
  Result<std::uint64_t> length() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return last_error();
    return static_cast<std::uint64_t>(st.st_size);
  }
  Status set_length(std::uint64_t length) override {
    // ftruncate both shrinks and extends the file; an extended part reads back as zeros.
    if (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0) return last_error();
    return {};
  }
  Status sync() override {
    if (::fsync(fd_.get()) != 0) return last_error();
    return {};
  }

 private:
  Fd fd_;
};

// Example: for a/b/c with only a existing, mkdir a/b/c fails with ENOENT. The call recurses to
// a/b, which succeeds, and then a/b/c is made.
Status make_dirs(const path& p) {
  // An empty path, the parent of a bare relative name, counts as already there.
  if (p.empty()) return {};
  if (::mkdir(p.c_str(), 0777) == 0) return {};
  int err = errno;
  struct stat st {};
  // EEXIST is success only for a folder; a file of that name is an error.
  if (err == EEXIST) {
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return os_error(err);
  }
  if (err != ENOENT) return os_error(err);
  path parent = p.parent_path();
  // With no parent left (the root, or a bare name), the original ENOENT is reported.
  if (parent == p || parent.empty()) return os_error(err);
  if (auto s = make_dirs(parent); !s) return s;
  if (::mkdir(p.c_str(), 0777) == 0) return {};
  err = errno;
  // Another process may create the folder between the two mkdir calls; an existing folder still
  // counts as success.
  if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return os_error(err);
}

}  // namespace

std::string system_error_text(int error) { return std::system_category().message(error); }

// A false -Wrestrict of GCC 12 at -O3 (see base/gcc_false_restrict.h).
MYRELBROOK_GCC_FALSE_RESTRICT_BEGIN
std::string atomic_temp_prefix(const path& target) { return "." + target.filename().string() + "."; }
MYRELBROOK_GCC_FALSE_RESTRICT_END

Result<EntryKind> PosixFileSystem::entry_kind(const path& p) {
  struct stat st {};
  // lstat reports a link as Symlink, not as its target. Only ENOENT means Missing; any other
  // error, such as EACCES, is returned.
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return EntryKind::Missing;
    return last_error();
  }
  return kind_of(st.st_mode);
}

Result<bool> PosixFileSystem::exists(const path& p) {
  struct stat st {};
  // stat follows links, so a dangling link reads as false.
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return last_error();
  }
  return true;
}

Result<bool> PosixFileSystem::is_directory(const path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return last_error();
  }
  return S_ISDIR(st.st_mode);
}

Result<path> PosixFileSystem::canonical(const path& p) {
  // With a null buffer, realpath allocates the result; it is copied into the path and then freed.
  // Every component must exist.
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return last_error();
  path out(resolved);
  std::free(resolved);
  return out;
}

Result<std::vector<DirEntry>> PosixFileSystem::list(const path& dir) {
  // O_DIRECTORY makes the open fail for anything but a folder. After fdopendir succeeds, closedir
  // also closes fd.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return os_error(err);
  }
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on error; clearing errno first tells the two apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return os_error(err);
      return out;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{name, EntryKind::Other};
    switch (e->d_type) {
      case DT_DIR: entry.kind = EntryKind::Directory; break;
      case DT_REG: entry.kind = EntryKind::Regular; break;
      case DT_LNK: entry.kind = EntryKind::Symlink; break;
      // Some file systems leave d_type unknown. fstatat on the folder's own descriptor, without
      // following links, fills it in.
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          int err = errno;
          ::closedir(d);
          return os_error(err);
        }
        entry.kind = kind_of(st.st_mode);
        break;
      }
      default: entry.kind = EntryKind::Other; break;
    }
    out.push_back(std::move(entry));
  }
}

Status PosixFileSystem::create_directories(const path& p) { return make_dirs(p); }

Status PosixFileSystem::create_directory(const path& p) {
  // Fails with EEXIST for anything already there, a folder included.
  if (::mkdir(p.c_str(), 0777) != 0) return last_error();
  return {};
}

Result<path> PosixFileSystem::create_temp_directory(const path& parent, const std::string& prefix) {
  // 62 symbols; random bytes are drawn until six letters or digits are kept.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Up to 1000 names are tried, and only EEXIST moves on to a new name.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string suffix;
    while (suffix.size() < 6) {
      unsigned char bytes[16];
      // getrandom may give fewer bytes than asked for, so the loop keeps drawing until the suffix
      // is full.
      ssize_t n = ::getrandom(bytes, sizeof bytes, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      // 248 = 4 * 62: keeps the letters equally likely.
      for (ssize_t i = 0; i < n && suffix.size() < 6; ++i) {
        if (bytes[i] < 248) suffix += kAlphabet[bytes[i] % 62];
      }
    }
    // Example: prefix "tmp-" could give parent/tmp-aZ3k9Q.
    path candidate = parent / (prefix + suffix);
    // mkdir itself is the test, so two callers can never receive the same folder.
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    if (errno != EEXIST) return last_error();
  }
  // After 1000 names already taken, EEXIST is reported.
  return os_error(EEXIST);
}

Status PosixFileSystem::rename_no_replace(const path& from, const path& to) {
  // RENAME_NOREPLACE makes the check and the move one atomic step.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  // EINVAL or ENOSYS means the flag is unsupported. Every other error, EEXIST included, is final.
  if (err != EINVAL && err != ENOSYS) return os_error(err);
  // File systems without the flag (some network ones): check, then rename.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return os_error(EEXIST);
  // Only a missing target lets the rename go ahead; any other lstat error is returned.
  if (errno != ENOENT) return last_error();
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

Status PosixFileSystem::copy_file(const path& from, const path& to) {
  // O_NONBLOCK: a FIFO slipped in since the listing must not block the open.
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!in.valid()) return last_error();
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return last_error();
  // Anything but a regular file is refused with EINVAL once it has been opened.
  if (!S_ISREG(st.st_mode)) return os_error(EINVAL);
  // O_NOFOLLOW refuses to write through a link at `to`.
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777));
  if (!out.valid()) return last_error();
  // A 64 KiB buffer on the stack, reused for each read.
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // A read of 0 is the end of the file.
    if (n == 0) break;
    if (!write_all(out.get(), buffer, static_cast<size_t>(n))) return last_error();
  }
  // Under O_TRUNC an existing target keeps its old mode, and a new one is narrowed by the umask;
  // fchmod makes both match the source.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return last_error();
  // close_checked passes on an error that close reports, such as a delayed write failure.
  if (out.close_checked() != 0) return last_error();
  return {};
}

Status PosixFileSystem::remove_all(const path& p) {
  std::error_code ec;
  // The error_code overload reports failures without throwing; a missing path is not an error.
  std::filesystem::remove_all(p, ec);
  if (ec) return make_error(ec.message());
  return {};
}

Status PosixFileSystem::remove_directory(const path& p) {
  // rmdir fails while entries remain.
  if (::rmdir(p.c_str()) != 0) return last_error();
  return {};
}

Status PosixFileSystem::sync_tree(const path& dir) {
  // One syncfs writes back the whole copied tree at once; an fsync of each
  // file and folder costs a journal commit apiece (see bench/migration.sh).
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return last_error();
  // syncfs flushes the whole file system that holds dir, not only this tree.
  if (::syncfs(fd.get()) != 0) return last_error();
  return {};
}

Status PosixFileSystem::sync_directory(const path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return last_error();
  // Makes the entries of this one folder durable, not the files' content.
  if (::fsync(fd.get()) != 0) return last_error();
  return {};
}

// read_file is in file_system_read.cpp, beside the update files' reader it shares.

Status PosixFileSystem::write_file_atomic(const path& dir, const path& target, const std::string& content) {
  // Example: target settings.json in folder d gives d/.settings.json.XXXXXX, and mkostemp fills in
  // the Xs inside templ.
  std::string templ = (dir / (atomic_temp_prefix(target) + "XXXXXX")).string();
  Fd fd(::mkostemp(templ.data(), O_CLOEXEC));
  if (!fd.valid()) return last_error();
  // Closes and unlinks the temporary file before reporting, so a failure leaves no file behind.
  // The errno argument is evaluated before reset and unlink run.
  auto fail = [&](int err) -> Status {
    fd.reset();
    ::unlink(templ.c_str());
    return os_error(err);
  };
  // Keep the replaced file's permission bits; mkstemp creates 0600.
  struct stat st {};
  // A missing target gets 0644. stat follows links, so a link's target supplies the bits.
  mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  if (!write_all(fd.get(), content.data(), content.size())) return fail(errno);
  // fsync comes before the rename, so the target's name never points at content that is not yet on
  // disk.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close_checked() != 0) return fail(errno);
  // rename replaces the target atomically, so readers see the old content or the new, never a mix.
  if (::rename(templ.c_str(), target.c_str()) != 0) return fail(errno);
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failure here comes after the rename, so the new content is already in place and the
  // temporary name is gone.
  if (!d.valid() || ::fsync(d.get()) != 0) return last_error();
  return {};
}

Result<std::unique_ptr<LockFile>> PosixFileSystem::open_lock_file(const path& p) {
  // No O_TRUNC, so the length survives between opens.
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return last_error();
  // Ownership of fd passes to the lock file.
  return std::unique_ptr<LockFile>(std::make_unique<PosixLockFile>(fd));
}

namespace {

class PosixAppendFile : public AppendFile {
 public:
  explicit PosixAppendFile(int fd) : fd_(fd) {}
  Result<std::uint64_t> size() override {
    struct stat st {};
    // fstat of the open file, so the size includes everything written through it.
    if (::fstat(fd_.get(), &st) != 0) return last_error();
    return static_cast<std::uint64_t>(st.st_size);
  }
  Status write_all(const std::string& data) override {
    // Qualified, so the call reaches the free function and not this member.
    if (!platform::write_all(fd_.get(), data.data(), data.size())) return last_error();
    return {};
  }

 private:
  Fd fd_;
};

}  // namespace

Result<std::unique_ptr<AppendFile>> open_truncated_for_append(const path& p) {
  // O_APPEND puts every write at the current end, and O_TRUNC empties an existing file.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return last_error();
  return std::unique_ptr<AppendFile>(std::make_unique<PosixAppendFile>(fd));
}

Status rename_replacing(const path& from, const path& to) {
  // Replaces an existing file atomically; across file systems rename fails with EXDEV.
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

FileSystem& real_file_system() {
  // A function-local static, created on first use with thread-safe initialization.
  static PosixFileSystem fs;
  return fs;
}

}  // namespace myrelbrook::platform
