/*
 * Wraps POSIX file calls for the updater behind IoResult values, with FileDescriptor owning every
 * descriptor these functions open so that early returns close it. Small files are read whole by
 * path under a byte limit, while larger work goes through descriptor calls: pread, pwrite,
 * ftruncate and fdatasync. Unique folders and files are made by drawing names from a NameSource
 * until mkdir or an exclusive openat succeeds. ReadOnlyMap pairs a mapping with a duplicated
 * descriptor, so the caller's descriptor may close before the map does.
 */
#include "platform/update_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

namespace myrelbrook::platform {
namespace {

// Bounds the name retries of both unique-creation functions; after this many EEXIST results they
// give up with EEXIST.
constexpr std::uint32_t kMaxNameAttempts = 65536;

// Attaches the failing path to an errno code so the message names the file concerned.
ErrorRecord errno_at(const std::filesystem::path& path, int code) { return path_error(os_error(code), path); }

}  // namespace

// Closes the current descriptor before taking the other's; without the self check a self-move
// would close the descriptor and be left holding -1.
FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() { reset(); }

// -1 marks empty, so a second reset or the destructor after a reset never closes a number the
// system may have reused.
void FileDescriptor::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

IoResult<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t limit) {
  // O_NONBLOCK lets opening a FIFO with no writer return at once instead of waiting, and O_NOCTTY
  // keeps a terminal from becoming the controlling one. All checks below use the open descriptor,
  // so the file checked is the file read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return os_error(errno);
  FileDescriptor file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return os_error(errno);
  // A folder says so as its read would; a device, FIFO or socket is never read.
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  // os_code 0 because no errno fits; is_not_found is therefore false for this error.
  if (!S_ISREG(st.st_mode)) return ErrorRecord{ErrorKind::io, 0, kNotRegularFileText, nullptr};
  const auto too_large = [] { return ErrorRecord{ErrorKind::io, EFBIG, kFileTooLargeText, nullptr}; };
  // Example: with the 4 MiB limit a 5 MiB file fails here before a single byte is read.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large();
  std::string content;
  // The size already passed the limit check, so the reservation is bounded by the limit.
  content.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // A zero-byte read is the end of the file.
    if (n == 0) break;
    // It may have grown since the fstat.
    if (content.size() + static_cast<std::uint64_t>(n) > limit) return too_large();
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

IoResult<std::string> read_whole_file(const std::filesystem::path& path) {
  return read_regular_file(path, kSettingsReadLimit);
}

// Matches the OS code only, so the too-large (EFBIG) and not-regular (0) errors never count as not
// found.
bool is_not_found(const ErrorRecord& error) { return error.kind == ErrorKind::io && error.os_code == ENOENT; }

IoResult<void> create_directories(const std::filesystem::path& path) {
  // An empty path fails as ENOENT rather than reaching mkdir.
  if (path.empty()) return os_error(ENOENT);
  struct stat st {};
  // stat follows symlinks, so a symlink to a folder counts as an existing folder.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return os_error(EEXIST);
  }
  std::filesystem::path parent = path.parent_path();
  // Recursion stops at an empty parent (relative "a") or at a path that is its own parent ("/").
  if (!parent.empty() && parent != path) {
    auto made = platform::create_directories(parent);
    if (!made) return made;
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    int code = errno;
    // Another process may create the folder between the stat and the mkdir; EEXIST is then
    // accepted if the name is now a folder.
    if (code == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return os_error(code);
  }
  return {};
}

std::string random_name_part() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < 6) {
    unsigned char bytes[16];
    // getrandom may return fewer bytes than asked; only the n returned are used. A failure other
    // than EINTR aborts, since this function has no error result.
    ssize_t n = ::getrandom(bytes, sizeof bytes, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    // Example: byte 70 gives 70 % 62 = 8, the letter 'I'; byte 250 is skipped and the next byte is
    // tried.
    for (ssize_t i = 0; i < n && out.size() < 6; ++i) {
      // 248 = 4 * 62: rejecting the rest keeps the choice uniform.
      if (bytes[i] < 248) out.push_back(kAlphabet[bytes[i] % 62]);
    }
  }
  return out;
}

IoResult<CreatedDirectory> create_unique_directory(const std::filesystem::path& base, std::string_view prefix,
                                                   const NameSource& names) {
  std::filesystem::path candidate;
  for (std::uint32_t attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    // names() is called once per attempt; a source that keeps returning one taken name uses up all
    // attempts.
    candidate = base / (std::string(prefix) + names());
    // Mode 0700 keeps the folder to its owner. EEXIST tries the next name; any other error ends at
    // once and names the candidate.
    if (::mkdir(candidate.c_str(), 0700) != 0) {
      int code = errno;
      if (code == EEXIST) continue;
      return errno_at(candidate, code);
    }
    // O_DIRECTORY and O_NOFOLLOW open only a real folder under that name; if that fails the folder
    // just made is removed again.
    int fd = ::open(candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int code = errno;
      ::rmdir(candidate.c_str());
      return errno_at(candidate, code);
    }
    return CreatedDirectory{candidate, FileDescriptor(fd)};
  }
  return errno_at(candidate.empty() ? base : candidate, EEXIST);
}

IoResult<CreatedFile> create_unique_file_at(const FileDescriptor& dir, const std::filesystem::path& dir_path,
                                            std::string_view prefix, const NameSource& names) {
  std::string name;
  for (std::uint32_t attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    name = std::string(prefix) + names();
    // O_CREAT with O_EXCL fails with EEXIST when the name exists in any form, symlinks included,
    // so an existing file is never opened. The name is resolved relative to dir, not to dir_path.
    int fd = ::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      int code = errno;
      if (code == EEXIST) continue;
      return errno_at(dir_path / name, code);
    }
    return CreatedFile{name, dir_path / name, FileDescriptor(fd)};
  }
  // After all attempts the error names the last name tried.
  return errno_at(dir_path / name, EEXIST);
}

IoResult<FileDescriptor> reopen_file(const FileDescriptor& file, const std::filesystem::path& path) {
  if (!file.valid()) return errno_at(path, EBADF);
  // The link in /proc names the open file itself; following it is the point.
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  // Opening the /proc link makes a new open file description with its own offset, independent of
  // the original descriptor's.
  int fd = ::open(self.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno_at(path, errno);
  return FileDescriptor(fd);
}

void unlink_file_at(const FileDescriptor& dir, const std::string& name) noexcept {
  // An invalid folder descriptor or an empty name does nothing.
  if (dir.valid() && !name.empty()) ::unlinkat(dir.get(), name.c_str(), 0);
}

void remove_tree(const std::filesystem::path& path) noexcept {
  std::error_code ignored;
  // The error_code overload reports failure instead of throwing, which the noexcept requires.
  std::filesystem::remove_all(path, ignored);
}

IoResult<std::uint64_t> file_length(const FileDescriptor& file) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return os_error(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

IoResult<std::size_t> read_at(const FileDescriptor& file, std::span<std::uint8_t> buffer, std::uint64_t offset) {
  // An offset above off_t's range would turn negative in the cast.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return os_error(EINVAL);
  for (;;) {
    ssize_t n = ::pread(file.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    // A short count is returned as it is; the caller loops if it needs more.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error(errno);
  }
}

void advise_sequential_reads(const FileDescriptor& file) noexcept {
  if (file.valid()) ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

IoResult<void> write_all_at(const FileDescriptor& file, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    // Checked on every round because offset grows with each partial write.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return os_error(EFBIG);
    ssize_t n = ::pwrite(file.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // A write of zero bytes with bytes still left would loop for ever, so it becomes EIO.
    if (n == 0) return os_error(EIO);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

IoResult<void> set_file_length(const FileDescriptor& file, std::uint64_t length) {
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return os_error(EFBIG);
  for (;;) {
    if (::ftruncate(file.get(), static_cast<off_t>(length)) == 0) return {};
    if (errno != EINTR) return os_error(errno);
  }
}

IoResult<void> sync_file_data(const FileDescriptor& file) {
  // fdatasync flushes the data and the metadata needed to read it back, not timestamps.
  if (::fdatasync(file.get()) != 0) return os_error(errno);
  return {};
}

// The moved-from map is emptied so its destructor neither unmaps nor closes anything.
ReadOnlyMap::ReadOnlyMap(ReadOnlyMap&& other) noexcept
    : data_(other.data_), size_(other.size_), handle_(std::move(other.handle_)) {
  other.data_ = nullptr;
  other.size_ = 0;
}

ReadOnlyMap& ReadOnlyMap::operator=(ReadOnlyMap&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    handle_ = std::move(other.handle_);
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

ReadOnlyMap::~ReadOnlyMap() { release(); }

void ReadOnlyMap::release() noexcept {
  // size_ 0 means nothing was mapped, as for an empty file.
  if (data_ != nullptr && size_ > 0) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
  handle_.reset();
}

IoResult<ReadOnlyMap> map_readonly(const FileDescriptor& file) {
  auto length = file_length(file);
  if (!length) return std::move(length).error();
  // The size_t check matters where size_t is narrower than 64 bits; mmap takes a size_t length.
  if (*length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      *length > std::numeric_limits<std::size_t>::max()) {
    return ErrorRecord{ErrorKind::io, EFBIG, "memory map length overflows isize", nullptr};
  }
  // The duplicate, with close-on-exec, belongs to the map, so the caller's descriptor is free to
  // close.
  int dup_fd = ::fcntl(file.get(), F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return os_error(errno);
  ReadOnlyMap map;
  map.handle_ = FileDescriptor(dup_fd);
  // An empty file returns a map holding only the descriptor, since mmap rejects a length of 0.
  if (*length == 0) return map;
  // If mmap fails, the local map's destructor closes the duplicate through handle_.
  void* data = ::mmap(nullptr, static_cast<std::size_t>(*length), PROT_READ, MAP_PRIVATE, dup_fd, 0);
  if (data == MAP_FAILED) return os_error(errno);
  map.data_ = static_cast<const std::uint8_t*>(data);
  map.size_ = static_cast<std::size_t>(*length);
  return map;
}

}  // namespace myrelbrook::platform
