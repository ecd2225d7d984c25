#pragma once
// File operations of the self-update: the private temporary download,
// descriptor-based reads and writes, and a read-only memory map.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/io_error.h"

namespace myrelbrook::platform {

// An owned file descriptor; closed on destruction.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// Settings files are a few KiB; anything near this is not one.
inline constexpr std::uint64_t kSettingsReadLimit = 4 * 1024 * 1024;
inline constexpr const char* kNotRegularFileText = "not a regular file";
inline constexpr const char* kFileTooLargeText = "file is larger than 4 MiB";

// Reads a regular file (a symlink to one included) of at most `limit` bytes.
// Opens without blocking and checks the open descriptor, so a FIFO, a device
// or a folder fails at once instead of hanging or filling the memory.
IoResult<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t limit);
// read_regular_file with kSettingsReadLimit.
IoResult<std::string> read_whole_file(const std::filesystem::path& path);
// The error means that the file (or a folder on its path) does not exist.
bool is_not_found(const ErrorRecord& error);

// Creates a folder and its missing parents; an existing folder is fine.
IoResult<void> create_directories(const std::filesystem::path& path);

// Gives the random part of a temporary name.
using NameSource = std::function<std::string()>;
// Six characters of [A-Za-z0-9] from the kernel's random source.
std::string random_name_part();

struct CreatedDirectory {
  std::filesystem::path path;
  FileDescriptor handle;
};
// mkdir(<base>/<prefix><name>, 0700), trying further names while the name
// exists (65,536 names at most). Errors name the path concerned.
IoResult<CreatedDirectory> create_unique_directory(const std::filesystem::path& base,
                                                   std::string_view prefix, const NameSource& names);

struct CreatedFile {
  std::string name;
  std::filesystem::path path;
  FileDescriptor handle;
};
// openat(dir, <prefix><name>, O_RDWR|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, 0600),
// trying further names while the name exists (65,536 names at most).
IoResult<CreatedFile> create_unique_file_at(const FileDescriptor& dir, const std::filesystem::path& dir_path,
                                            std::string_view prefix, const NameSource& names);

// A second, independent read-write descriptor on the very file `file` is
// open on, at offset 0: opened through the descriptor, never by name, so a
// file renamed away or replaced under its name is still the one reached.
// Errors name `path`.
IoResult<FileDescriptor> reopen_file(const FileDescriptor& file, const std::filesystem::path& path);

// Best-effort removals: failures are ignored.
void unlink_file_at(const FileDescriptor& dir, const std::string& name) noexcept;
void remove_tree(const std::filesystem::path& path) noexcept;

// The length of an open file as the file system reports it.
IoResult<std::uint64_t> file_length(const FileDescriptor& file);
// One pread; 0 at the end of the file. Retries on EINTR.
IoResult<std::size_t> read_at(const FileDescriptor& file, std::span<std::uint8_t> buffer, std::uint64_t offset);
// Tells the kernel the file will be read once, front to back, so that it
// reads ahead further (posix_fadvise SEQUENTIAL); only a hint.
void advise_sequential_reads(const FileDescriptor& file) noexcept;
// pwrite until every byte is written.
IoResult<void> write_all_at(const FileDescriptor& file, std::span<const std::uint8_t> bytes, std::uint64_t offset);
// ftruncate: sets the length (sparse when it grows).
IoResult<void> set_file_length(const FileDescriptor& file, std::uint64_t length);
// fdatasync.
IoResult<void> sync_file_data(const FileDescriptor& file);

// A read-only view of a whole file; holds its own descriptor on the file.
class ReadOnlyMap {
 public:
  ReadOnlyMap() = default;
  ReadOnlyMap(ReadOnlyMap&& other) noexcept;
  ReadOnlyMap& operator=(ReadOnlyMap&& other) noexcept;
  ReadOnlyMap(const ReadOnlyMap&) = delete;
  ReadOnlyMap& operator=(const ReadOnlyMap&) = delete;
  ~ReadOnlyMap();

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::size_t size() const { return size_; }

 private:
  friend IoResult<ReadOnlyMap> map_readonly(const FileDescriptor& file);
  void release() noexcept;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  FileDescriptor handle_;
};
// mmap(PROT_READ) of the whole file from offset 0; an empty file maps nothing.
IoResult<ReadOnlyMap> map_readonly(const FileDescriptor& file);

}  // namespace myrelbrook::platform
