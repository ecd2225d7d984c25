/*
 * Writes the start-up log of a run. Opening moves the last run's file aside, truncates a fresh
 * file and writes a first line, and every later line goes through StartupLogFile::write_line under
 * that file's mutex. StartupLogSlot lets writers log before the file is open: it queues their
 * lines and writes them after the first line once opening succeeds.
 */
#include "shell/startup/startup_log.h"

namespace myrelbrook::shell {

void StartupLogFile::write_line(std::string_view text) {
  // Text and line feed as one buffer: concurrent writers never split a line.
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::lock_guard lock(mutex_);
  // The size is checked before writing, so a file just under the limit still takes one whole line.
  // At 1048570 bytes a 20-byte line is written and the next line is dropped. A size that cannot be
  // read also drops the line.
  auto size = file_->size();
  if (!size || *size > kStartupLogLimit) return;
  (void)file_->write_all(line);
}

std::filesystem::path startup_log_path(const std::filesystem::path& data_dir) {
  return data_dir / kLogsFolder / kStartupLogName;
}

Result<StartupLog> open_startup_log(const std::filesystem::path& data_dir, std::string_view first_line) {
  const auto folder = data_dir / kLogsFolder;
  if (auto s = platform::real_file_system().create_directories(folder); !s) return s.failure();
  // Keeps one earlier run; without a current log there is nothing to keep.
  (void)platform::rename_replacing(folder / kStartupLogName, folder / kPreviousStartupLogName);
  auto file = platform::open_truncated_for_append(folder / kStartupLogName);
  if (!file) return file.failure();
  auto log = std::make_shared<StartupLogFile>(std::move(*file));
  log->write_line(first_line);
  return log;
}

void write_startup_log_line(const StartupLog& log, std::string_view text) {
  if (log) log->write_line(text);
}

Result<StartupLog> StartupLogSlot::open(const std::filesystem::path& data_dir, std::string_view first_line) {
  std::lock_guard lock(mutex_);
  // Opening under the slot's lock makes a write_line that arrives meanwhile wait, and that line
  // then goes straight to the file after the queued lines. On failure the queue is kept and log_
  // is left as it was.
  Result<StartupLog> opened = open_startup_log(data_dir, first_line);
  if (!opened.ok()) return opened;
  log_ = *opened;
  for (const auto& line : waiting_) log_->write_line(line);
  waiting_.clear();
  return opened;
}

void StartupLogSlot::write_line(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (log_) {
    log_->write_line(text);
  } else {
    waiting_.emplace_back(text);
  }
}

}  // namespace myrelbrook::shell
