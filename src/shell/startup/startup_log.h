#pragma once
// The start-up log: logs/native-startup.log in the data directory, the run
// before kept as logs/native-startup.previous.log. Lines are written whole
// while the file is at most kStartupLogLimit bytes.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/file_system.h"

namespace myrelbrook::shell {

inline constexpr std::uint64_t kStartupLogLimit = 1048575;
inline constexpr const char* kLogsFolder = "logs";
inline constexpr const char* kStartupLogName = "native-startup.log";
inline constexpr const char* kPreviousStartupLogName = "native-startup.previous.log";

// The open file of the run under one lock; closed when the last holder lets go.
class StartupLogFile {
 public:
  explicit StartupLogFile(std::unique_ptr<platform::AppendFile> file) : file_(std::move(file)) {}
  void write_line(std::string_view text);

 private:
  std::mutex mutex_;
  std::unique_ptr<platform::AppendFile> file_;
};

using StartupLog = std::shared_ptr<StartupLogFile>;

std::filesystem::path startup_log_path(const std::filesystem::path& data_dir);

// Creates "logs", rotates the previous run's file, opens a fresh one and
// writes `first_line` to it. Fails with the system's text.
Result<StartupLog> open_startup_log(const std::filesystem::path& data_dir, std::string_view first_line);

// Never fails towards the caller: a line that cannot be written is dropped.
void write_startup_log_line(const StartupLog& log, std::string_view text);

// The run's log as managed state, for writers outside the start-up sequence
// (the run-event handler). A line written before the sequence has opened the
// log waits and follows the log's first line.
class StartupLogSlot {
 public:
  // open_startup_log under the slot's lock, then the waiting lines.
  Result<StartupLog> open(const std::filesystem::path& data_dir, std::string_view first_line);
  void write_line(std::string_view text);

 private:
  std::mutex mutex_;
  StartupLog log_;
  std::vector<std::string> waiting_;
};

}  // namespace myrelbrook::shell
