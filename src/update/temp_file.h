#pragma once
// The temporary download: a private folder of its own in the cache folder
// holding the installer file. Dropping it deletes both.
#include <filesystem>
#include <string>

#include "base/result.h"
#include "platform/update_files.h"

namespace myrelbrook::update {

inline constexpr const char* kUpdateDirPrefix = "myrelbrook-update-";
inline constexpr const char* kUpdateFilePrefix = ".tmp";

class UpdateTempFile {
 public:
  UpdateTempFile(platform::FileDescriptor dir_handle, std::filesystem::path dir, platform::FileDescriptor file,
                 std::string file_name);
  UpdateTempFile(UpdateTempFile&& other) noexcept;
  UpdateTempFile& operator=(UpdateTempFile&& other) noexcept;
  UpdateTempFile(const UpdateTempFile&) = delete;
  UpdateTempFile& operator=(const UpdateTempFile&) = delete;
  ~UpdateTempFile();

  // The installer file's own read-write descriptor (the download sizes the file through it).
  const platform::FileDescriptor& file() const { return file_; }
  const std::filesystem::path& file_path() const { return file_path_; }
  const std::string& file_name() const { return file_name_; }
  // The folder made for this download and a descriptor on it.
  const std::filesystem::path& dir() const { return dir_; }
  const platform::FileDescriptor& dir_handle() const { return dir_handle_; }

  // Deletes the file and the folder now (what dropping does); later calls do nothing.
  void discard() noexcept;

 private:
  platform::FileDescriptor dir_handle_;
  std::filesystem::path dir_;
  platform::FileDescriptor file_;
  std::string file_name_;
  std::filesystem::path file_path_;
};

// A new folder "myrelbrook-update-XXXXXX" (0700) in `base_dir`, made with its
// parents, holding a new empty file ".tmpXXXXXX" (0600). Errors are texts of
// update_io_error_text; nothing is left behind on failure.
Result<UpdateTempFile> create_update_temp_file(const std::filesystem::path& base_dir);
Result<UpdateTempFile> create_update_temp_file(const std::filesystem::path& base_dir,
                                               const platform::NameSource& names);

// A second, independent read-write descriptor on the installer file,
// positioned at 0, opened through the file's own descriptor (never its
// name), so writes and checks all reach the downloaded bytes. One per writer.
Result<platform::FileDescriptor> open_download_file(const UpdateTempFile& download);

}  // namespace myrelbrook::update
