/*
 * Owns a newly made directory with one file inside it, kept for an update download, and deletes
 * both when discarded or destroyed. create_update_temp_file makes the base directory, then a
 * uniquely named subdirectory, then a uniquely named file created through the subdirectory's
 * handle. If the file cannot be made, it removes the subdirectory again. The object holds the
 * directory handle and path plus the file's descriptor, name and full path. discard drops them in
 * a fixed order, and moves hand them over so only one object deletes the files. open_download_file
 * opens the same file again through the platform layer.
 */
#include "update/temp_file.h"

#include <utility>

#include "update/error.h"

namespace myrelbrook::update {

// file_path_ is built from the members dir_ and file_name_, which must already be initialised when
// it is, so it relies on their declaration order.
UpdateTempFile::UpdateTempFile(platform::FileDescriptor dir_handle, std::filesystem::path dir,
                               platform::FileDescriptor file, std::string file_name)
    : dir_handle_(std::move(dir_handle)),
      dir_(std::move(dir)),
      file_(std::move(file)),
      file_name_(std::move(file_name)),
      file_path_(dir_ / file_name_) {}

UpdateTempFile::UpdateTempFile(UpdateTempFile&& other) noexcept
    : dir_handle_(std::move(other.dir_handle_)),
      dir_(std::move(other.dir_)),
      file_(std::move(other.file_)),
      file_name_(std::move(other.file_name_)),
      file_path_(std::move(other.file_path_)) {
  // Clearing the moved-from object's names leaves its discard with no directory to remove, so its
  // destructor cannot delete files the new owner now holds.
  other.dir_.clear();
  other.file_name_.clear();
  other.file_path_.clear();
}

UpdateTempFile& UpdateTempFile::operator=(UpdateTempFile&& other) noexcept {
  if (this != &other) {
    // Drops this object's own files before taking over, so assignment does not leave the previous
    // directory behind. The self-check keeps x = std::move(x) from deleting the files.
    discard();
    dir_handle_ = std::move(other.dir_handle_);
    dir_ = std::move(other.dir_);
    file_ = std::move(other.file_);
    file_name_ = std::move(other.file_name_);
    file_path_ = std::move(other.file_path_);
    other.dir_.clear();
    other.file_name_.clear();
    other.file_path_.clear();
  }
  return *this;
}

UpdateTempFile::~UpdateTempFile() { discard(); }

void UpdateTempFile::discard() noexcept {
  // The name goes first, so the file vanishes once the last descriptor closes.
  platform::unlink_file_at(dir_handle_, file_name_);
  file_.reset();
  dir_handle_.reset();
  // dir_ is empty after a move or an earlier discard, so repeated discards do not remove anything
  // a second time.
  if (!dir_.empty()) platform::remove_tree(dir_);
  dir_.clear();
  file_name_.clear();
  file_path_.clear();
}

Result<UpdateTempFile> create_update_temp_file(const std::filesystem::path& base_dir) {
  return create_update_temp_file(base_dir, platform::random_name_part);
}

Result<UpdateTempFile> create_update_temp_file(const std::filesystem::path& base_dir,
                                               const platform::NameSource& names) {
  // The base directory is created first, since the unique subdirectory is made inside it.
  auto base = platform::create_directories(base_dir);
  if (!base) return make_error(update_io_error_text(base.error()));
  auto dir = platform::create_unique_directory(base_dir, kUpdateDirPrefix, names);
  if (!dir) return make_error(update_io_error_text(dir.error()));
  auto file = platform::create_unique_file_at(dir->handle, dir->path, kUpdateFilePrefix, names);
  if (!file) {
    // The error text is captured before cleanup, so the caller sees the file-creation failure
    // rather than anything from removal.
    std::string text = update_io_error_text(file.error());
    // The directory handle is closed before the tree is removed.
    dir->handle.reset();
    platform::remove_tree(dir->path);
    return make_error(std::move(text));
  }
  return UpdateTempFile(std::move(dir->handle), std::move(dir->path), std::move(file->handle),
                        std::move(file->name));
}

Result<platform::FileDescriptor> open_download_file(const UpdateTempFile& download) {
  // Uses both the held descriptor and the path, so the result is a separate descriptor that the
  // caller owns.
  auto handle = platform::reopen_file(download.file(), download.file_path());
  if (!handle) return make_error(update_io_error_text(handle.error()));
  return std::move(handle).value();
}

}  // namespace myrelbrook::update
