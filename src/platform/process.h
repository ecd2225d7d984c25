#pragma once
// Child processes with piped standard streams: spawn, a stdin writer, kill,
// and a stream of events (output lines, read errors, termination) delivered
// on one reader thread per child.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace myrelbrook::platform {

struct ProcessEvent {
  enum class Kind { StdoutLine, StderrLine, Error, Terminated };

  Kind kind = Kind::StdoutLine;
  // The line's bytes without its line feed, or the error text.
  std::string text;
  // A piece of an over-long line, never a whole line; `continued` when more
  // of the same line follows (false on its last piece).
  bool cut = false;
  bool continued = false;
  std::optional<int> code;    // Terminated: exit status
  std::optional<int> signal;  // Terminated: killing signal

  static ProcessEvent line(Kind kind, std::string text, bool cut = false, bool continued = false) {
    return ProcessEvent{kind, std::move(text), cut, continued, std::nullopt, std::nullopt};
  }
  static ProcessEvent stdout_line(std::string text, bool cut = false, bool continued = false) {
    return line(Kind::StdoutLine, std::move(text), cut, continued);
  }
  static ProcessEvent stderr_line(std::string text, bool cut = false, bool continued = false) {
    return line(Kind::StderrLine, std::move(text), cut, continued);
  }
  static ProcessEvent error(std::string text) {
    return ProcessEvent{Kind::Error, std::move(text), false, false, std::nullopt, std::nullopt};
  }
  static ProcessEvent terminated(std::optional<int> code, std::optional<int> signal) {
    return ProcessEvent{Kind::Terminated, {}, false, false, code, signal};
  }
};

// Receives a child's events on its reader thread, one at a time, in order.
struct ProcessEventSink {
  // Returns false to stop the delivery: nothing more is delivered, the child
  // is still reaped.
  std::function<bool(ProcessEvent)> on_event;
  // The stream ended without a stop (not called after a stop).
  std::function<void()> on_end;
};

// Splits a byte stream into lines on LF (removed; CR kept). A line longer
// than `max_line` bytes comes out in pieces cut on a UTF-8 boundary; every
// piece of such a line, its last one included, is marked as cut, and all but
// the last as continued.
class LineSplitter {
 public:
  struct Line {
    std::string text;
    bool cut = false;
    bool continued = false;
    bool operator==(const Line&) const = default;
  };

  explicit LineSplitter(std::size_t max_line = 64 * 1024) : max_line_(max_line) {}

  // Appends bytes; returns the lines completed by them.
  std::vector<Line> feed(std::string_view bytes);
  // The rest without a line feed, if any (end of the stream).
  std::optional<Line> finish();

 private:
  std::size_t max_line_;
  std::string buffer_;
  bool in_cut_line_ = false;
};

// Where a UTF-8 text may be cut at or before `limit`: not inside a
// multi-byte sequence (falls back to `limit` for malformed input).
std::size_t utf8_cut_point(std::string_view text, std::size_t limit);

struct SpawnRequest {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // after the program path itself
  // The child's whole environment, as raw bytes.
  std::vector<std::pair<std::string, std::string>> environment;
};

// The parent's handle on a child. Dropping it closes the child's standard
// input; the child is reaped by its reader whatever happens to the handle.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual int pid() const = 0;
  // Writes without blocking; what does not fit, or fails, is dropped.
  virtual void write_stdin(std::string_view bytes) = 0;
  // SIGKILL, unless the child has been reaped already.
  virtual Status kill() = 0;
  // Bytes written to the child's standard input should this process die
  // through the fatal-error path (write_note_on_fatal_exit); empty: none.
  // One child at a time has such bytes.
  virtual void set_fatal_exit_stdin(std::string bytes) { (void)bytes; }
};

// A started child whose events are not flowing yet: `start` begins the
// delivery. Dropped without a start, it kills and reaps the child.
class ProcessEvents {
 public:
  virtual ~ProcessEvents() = default;
  virtual void start(ProcessEventSink sink) = 0;
};

struct SpawnedProcess {
  std::shared_ptr<ChildProcess> child;
  std::unique_ptr<ProcessEvents> events;
};

class ProcessFacility {
 public:
  struct Options {
    // Skip pidfd_open: a waiter thread and a wake-up descriptor instead.
    bool force_pid_fallback = false;
    std::size_t max_line = 64 * 1024;
    // Tests: runs in the child right after the fork, while it is still in
    // our process group with every signal blocked. Async-signal-safe only.
    void (*child_before_own_group)() = nullptr;
  };

  ProcessFacility() : ProcessFacility(Options{}) {}
  explicit ProcessFacility(Options options) : options_(options) {}
  virtual ~ProcessFacility() = default;

  // Starts `program` with its three standard streams piped, in a process
  // group of its own, with an empty signal mask and the default signal
  // actions. The error names the path and the system's message.
  virtual Result<SpawnedProcess> spawn(const SpawnRequest& request);

  const Options& options() const { return options_; }

 private:
  Options options_;
};

// One write(2) of the whole text to standard output, no stdio buffer; a
// closed or missing standard output is not an error.
void write_stdout_raw(std::string_view text);
// The same for standard error: one write, so the line is never interleaved.
void write_stderr_raw(std::string_view text);

// Tries one TCP connection to 127.0.0.1:port within `timeout_ms`; true when
// it opened (and it is closed at once).
bool loopback_port_accepts(std::uint16_t port, int timeout_ms);

}  // namespace myrelbrook::platform
