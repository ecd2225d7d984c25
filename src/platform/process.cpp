#include "platform/process.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>

#include "platform/stop_signals.h"
#include "platform/thread.h"

namespace myrelbrook::platform {

namespace {

// Debian 12's <sys/pidfd.h> lacks C linkage for C++; the system calls are direct.
int sys_pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int sys_pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

std::string errno_text(int err) { return std::string(strerror(err)); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// write(2) that never raises SIGPIPE in this process, whatever its
// disposition: the signal is blocked for this thread and a pending one that
// the write caused is consumed.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

// What both the handle and the reader share. The pid is never signalled
// once reaped: kill and reap both run under `mutex`.
struct ChildState {
  pid_t pid = -1;
  int pidfd = -1;  // -1: the fallback waiter is used
  int wake_fd = -1;  // fallback: eventfd the waiter signals
  std::mutex mutex;
  bool reaped = false;

  ~ChildState() {
    close_fd(pidfd);
    close_fd(wake_fd);
  }

  Status kill() {
    std::lock_guard lock(mutex);
    if (reaped) return {};
    int rc = pidfd >= 0 ? sys_pidfd_send_signal(pidfd, SIGKILL) : ::kill(pid, SIGKILL);
    if (rc != 0) return make_error("Cannot kill process " + std::to_string(pid) + ": " + errno_text(errno));
    return {};
  }

  // Blocks until the child has ended and collects it.
  Result<siginfo_t> reap() {
    std::lock_guard lock(mutex);
    siginfo_t info{};
    if (reaped) return make_error("process already reaped");
    int rc;
    do {
      rc = pidfd >= 0 ? waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED)
                      : waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return make_error("Cannot wait for process " + std::to_string(pid) + ": " + errno_text(errno));
    reaped = true;
    return info;
  }

  int termination_fd() const { return pidfd >= 0 ? pidfd : wake_fd; }
};

class ChildHandle final : public ChildProcess {
 public:
  ChildHandle(std::shared_ptr<ChildState> state, int stdin_fd) : state_(std::move(state)), stdin_fd_(stdin_fd) {}
  ~ChildHandle() override {
    clear_fatal_exit_note(stdin_fd_);
    close_fd(stdin_fd_);
  }

  int pid() const override { return state_->pid; }

  void write_stdin(std::string_view bytes) override {
    std::lock_guard lock(write_mutex_);
    while (!bytes.empty() && stdin_fd_ >= 0) {
      ssize_t n = write_without_sigpipe(stdin_fd_, bytes.data(), bytes.size());
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  Status kill() override { return state_->kill(); }

  void set_fatal_exit_stdin(std::string bytes) override {
    std::lock_guard lock(write_mutex_);
    if (stdin_fd_ < 0) return;
    if (bytes.empty()) {
      clear_fatal_exit_note(stdin_fd_);
    } else {
      set_fatal_exit_note(stdin_fd_, bytes);
    }
  }

 private:
  std::shared_ptr<ChildState> state_;
  std::mutex write_mutex_;
  int stdin_fd_;
};

struct Stream {
  int fd = -1;
  ProcessEvent::Kind kind;
  LineSplitter splitter;
};

class Reader {
 public:
  Reader(std::shared_ptr<ChildState> state, int out_fd, int err_fd, std::size_t max_line, ProcessEventSink sink)
      : state_(std::move(state)),
        streams_{Stream{out_fd, ProcessEvent::Kind::StdoutLine, LineSplitter(max_line)},
                 Stream{err_fd, ProcessEvent::Kind::StderrLine, LineSplitter(max_line)}},
        sink_(std::move(sink)) {}

  ~Reader() {
    for (auto& s : streams_) close_fd(s.fd);
  }

  void run() {
    bool failed = false;
    while (!failed) {
      std::array<pollfd, 3> fds{};
      nfds_t count = 0;
      for (auto& s : streams_) fds[count++] = pollfd{s.fd, POLLIN, 0};  // -1 entries are skipped
      fds[count++] = pollfd{state_->termination_fd(), POLLIN, 0};
      int rc = poll(fds.data(), count, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        deliver(ProcessEvent::error("Cannot poll the process output: " + errno_text(errno)));
        failed = true;
        break;
      }
      for (std::size_t i = 0; i < streams_.size() && !failed; ++i) {
        if (streams_[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
          failed = !read_once(streams_[i]);
        }
      }
      if (failed) break;
      if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) break;  // the child has ended
    }
    if (!failed) {
      for (auto& s : streams_) drain(s);
      for (auto& s : streams_) {
        if (auto rest = s.splitter.finish()) deliver(ProcessEvent::line(s.kind, std::move(rest->text), rest->cut, false));
      }
    }
    for (auto& s : streams_) close_fd(s.fd);
    // After a read error the child is still collected: whoever stops it
    // kills it, and the wait ends then.
    auto info = state_->reap();
    if (!info.ok()) {
      deliver(ProcessEvent::error(info.error()));
    } else if (info->si_code == CLD_EXITED) {
      deliver(ProcessEvent::terminated(info->si_status, std::nullopt));
    } else {
      deliver(ProcessEvent::terminated(std::nullopt, info->si_status));
    }
    if (delivering_ && sink_.on_end) sink_.on_end();
  }

 private:
  void deliver(ProcessEvent event) {
    if (!delivering_) return;
    if (!sink_.on_event || !sink_.on_event(std::move(event))) delivering_ = false;
  }

  // One read; false on a read error (reported).
  bool read_once(Stream& s) {
    char buffer[65536];
    ssize_t n = ::read(s.fd, buffer, sizeof buffer);
    if (n > 0) {
      for (auto& line : s.splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)))) {
        deliver(ProcessEvent::line(s.kind, std::move(line.text), line.cut, line.continued));
      }
      return true;
    }
    if (n == 0) {
      close_fd(s.fd);  // end of file; a partial line waits for the termination
      return true;
    }
    if (errno == EAGAIN || errno == EINTR) return true;
    deliver(ProcessEvent::error("Cannot read the process output: " + errno_text(errno)));
    return false;
  }

  // What is already in the pipe, without waiting: a grandchild may keep the
  // pipe open (and even keep writing), so this is bounded.
  void drain(Stream& s) {
    for (int i = 0; i < 64 && s.fd >= 0; ++i) {
      char buffer[65536];
      ssize_t n = ::read(s.fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (auto& line : s.splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)))) {
        deliver(ProcessEvent::line(s.kind, std::move(line.text), line.cut, line.continued));
      }
    }
  }

  std::shared_ptr<ChildState> state_;
  std::array<Stream, 2> streams_;
  ProcessEventSink sink_;
  bool delivering_ = true;
};

class PendingEvents final : public ProcessEvents {
 public:
  PendingEvents(std::shared_ptr<ChildState> state, int out_fd, int err_fd, std::size_t max_line)
      : state_(std::move(state)), out_fd_(out_fd), err_fd_(err_fd), max_line_(max_line) {}

  ~PendingEvents() override {
    if (!state_) return;
    close_fd(out_fd_);
    close_fd(err_fd_);
    (void)state_->kill();
    (void)state_->reap();
  }

  void start(ProcessEventSink sink) override {
    if (!state_) return;
    auto state = std::move(state_);
    Status started;
    if (state->pidfd < 0) {
      // Fallback: wait without collecting, then wake the reader, which
      // collects under the lock that kill takes.
      started = start_detached([state] {
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        std::uint64_t one = 1;
        ssize_t ignored = ::write(state->wake_fd, &one, sizeof one);
        (void)ignored;
      });
    }
    if (started) {
      auto reader = std::make_shared<Reader>(state, out_fd_, err_fd_, max_line_, sink);
      out_fd_ = err_fd_ = -1;
      started = start_detached([reader] { reader->run(); });
      if (started) return;
    }
    // Nobody would ever read or collect the child: it goes, and the sink hears why.
    close_fd(out_fd_);
    close_fd(err_fd_);
    out_fd_ = err_fd_ = -1;
    (void)state->kill();
    (void)state->reap();
    if (sink.on_event) sink.on_event(ProcessEvent::error("unable to start the reader thread: " + started.error()));
    if (sink.on_end) sink.on_end();
  }

 private:
  std::shared_ptr<ChildState> state_;
  int out_fd_;
  int err_fd_;
  std::size_t max_line_;
};

// What the forked child does before exec, prepared by the parent.
struct ChildSetup {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdio[3] = {-1, -1, -1};
  int error_fd = -1;
  std::uint64_t default_signals = 0;  // bit sig-1: back to the default action
  void (*before_own_group)() = nullptr;
};

// The child runs on raw system calls only: no library wrapper, so nothing a
// sanitizer or another library hooks into (and whose locks another thread
// of ours may have held at the fork) runs before exec.
long raw(long number, long a = 0, long b = 0, long c = 0, long d = 0) { return syscall(number, a, b, c, d); }

// The kernel's own sigaction layout, for rt_sigaction.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

void set_action_in_child(int sig, void (*handler)(int)) {
  KernelSigaction action{handler, 0, nullptr, 0};
  raw(SYS_rt_sigaction, sig, reinterpret_cast<long>(&action), 0, sizeof action.mask);
}

// Closes every descriptor from `low` up to `high` (inclusive) that is open.
void close_range_in_child(unsigned low, unsigned high) {
  if (low > high) return;
  if (raw(SYS_close_range, low, high, 0) == 0) return;
  const unsigned last = std::min(high, 65535u);
  for (unsigned fd = low; fd <= last; ++fd) raw(SYS_close, fd);
}

// In the forked child, every signal blocked.
[[noreturn]] void run_child(const ChildSetup& setup) {
  if (setup.before_own_group != nullptr) setup.before_own_group();
  // A group of its own first: a terminal's Ctrl+C reaches only us, and we
  // stop the child in order. A stop signal sent to our group before this
  // point is pending here; setting it to be ignored discards it, then the
  // default action comes back with the others a started program gets.
  raw(SYS_setpgid, 0, 0);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) set_action_in_child(sig, SIG_IGN);
  // Standard streams: moved above 2 first, so that no source is overwritten
  // by an earlier dup2 whatever numbers the pipes got.
  long failure = 0;
  long moved[3] = {-1, -1, -1};
  for (int i = 0; i < 3 && failure == 0; ++i) {
    moved[i] = raw(SYS_fcntl, setup.stdio[i], F_DUPFD_CLOEXEC, 3);
    if (moved[i] < 0) failure = errno;
  }
  for (int i = 0; i < 3 && failure == 0; ++i) {
    if (raw(SYS_dup2, moved[i], i) < 0) failure = errno;
  }
  if (failure == 0) {
    // Whatever else this process has open, even without close-on-exec; the
    // error pipe closes itself on exec.
    const auto keep = static_cast<unsigned>(setup.error_fd);
    close_range_in_child(3, keep - 1);
    close_range_in_child(keep + 1, ~0u);
    for (int sig = 1; sig <= 64; ++sig) {
      if (setup.default_signals & (std::uint64_t{1} << (sig - 1))) set_action_in_child(sig, SIG_DFL);
    }
    const std::uint64_t empty = 0;
    raw(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&empty), 0, sizeof empty);
    raw(SYS_execve, reinterpret_cast<long>(setup.program), reinterpret_cast<long>(setup.argv),
        reinterpret_cast<long>(setup.envp));
    failure = errno;
  }
  const int code = static_cast<int>(failure);
  raw(SYS_write, setup.error_fd, reinterpret_cast<long>(&code), sizeof code);
  raw(SYS_exit_group, 127);
  __builtin_unreachable();
}

struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    close_fd(fds[0]);
    close_fd(fds[1]);
  }
  int take(int end) {
    int fd = fds[end];
    fds[end] = -1;
    return fd;
  }
};

}  // namespace

std::size_t utf8_cut_point(std::string_view text, std::size_t limit) {
  if (limit >= text.size()) return text.size();
  std::size_t cut = limit;
  // Step back over continuation bytes (at most three) to a sequence start.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80 || cut == 0) return limit;
  return cut;
}

std::vector<LineSplitter::Line> LineSplitter::feed(std::string_view bytes) {
  std::vector<Line> lines;
  buffer_.append(bytes);
  std::size_t start = 0;
  for (;;) {
    std::size_t lf = buffer_.find('\n', start);
    std::size_t available = (lf == std::string::npos ? buffer_.size() : lf) - start;
    if (available > max_line_) {
      std::size_t cut = utf8_cut_point(std::string_view(buffer_).substr(start), max_line_);
      lines.push_back(Line{buffer_.substr(start, cut), true, true});
      in_cut_line_ = true;
      start += cut;
      continue;
    }
    if (lf == std::string::npos) break;
    lines.push_back(Line{buffer_.substr(start, lf - start), in_cut_line_, false});
    in_cut_line_ = false;
    start = lf + 1;
  }
  buffer_.erase(0, start);
  return lines;
}

std::optional<LineSplitter::Line> LineSplitter::finish() {
  if (buffer_.empty()) {
    in_cut_line_ = false;
    return std::nullopt;
  }
  Line line{std::move(buffer_), in_cut_line_, false};
  buffer_.clear();
  in_cut_line_ = false;
  return line;
}

Result<SpawnedProcess> ProcessFacility::spawn(const SpawnRequest& request) {
  const std::string path = request.program.string();
  auto fail = [&](int err) -> Result<SpawnedProcess> {
    return make_error("Cannot start " + path + ": " + errno_text(err));
  };

  Pipe in, out, err;
  if (pipe2(in.fds, O_CLOEXEC) != 0 || pipe2(out.fds, O_CLOEXEC) != 0 || pipe2(err.fds, O_CLOEXEC) != 0) {
    return fail(errno);
  }

  // Everything the child needs is built before the fork: between fork and
  // exec it may only make async-signal-safe calls.
  std::vector<std::string> env_text;
  env_text.reserve(request.environment.size());
  for (const auto& [name, value] : request.environment) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args;
  args.push_back(path);
  for (const auto& a : request.arguments) args.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Carries exec's errno back; closed by a successful exec.
  Pipe exec_error;
  if (pipe2(exec_error.fds, O_CLOEXEC) != 0) return fail(errno);

  ChildSetup setup;
  setup.program = path.c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.stdio[0] = in.fds[0];
  setup.stdio[1] = out.fds[1];
  setup.stdio[2] = err.fds[1];
  setup.error_fd = exec_error.fds[1];
  setup.before_own_group = options_.child_before_own_group;
  const sigset_t defaults = child_default_signals();
  for (int sig = 1; sig <= 64; ++sig) {
    if (sigismember(&defaults, sig) == 1) setup.default_signals |= std::uint64_t{1} << (sig - 1);
  }

  // The child starts with every signal blocked, so no handler of ours runs in
  // it; it unblocks them only once it is in a group of its own and has
  // dropped any stop signal that reached it while it was still in ours.
  sigset_t all, old_mask;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old_mask);
  const pid_t pid = _Fork();
  if (pid == 0) run_child(setup);
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (pid < 0) return fail(fork_error);

  close_fd(exec_error.fds[1]);
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(exec_error.fds[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(exec_errno);
  }

  close_fd(in.fds[0]);
  close_fd(out.fds[1]);
  close_fd(err.fds[1]);

  auto state = std::make_shared<ChildState>();
  state->pid = pid;
  if (!options_.force_pid_fallback) state->pidfd = sys_pidfd_open(pid);
  if (state->pidfd < 0) {
    state->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wake_fd < 0) {
      int e = errno;
      (void)state->kill();
      (void)state->reap();
      return fail(e);
    }
  }

  int stdin_fd = in.take(1);
  int out_fd = out.take(0);
  int err_fd = err.take(0);
  set_nonblocking(stdin_fd);
  set_nonblocking(out_fd);
  set_nonblocking(err_fd);

  SpawnedProcess spawned;
  spawned.child = std::make_shared<ChildHandle>(state, stdin_fd);
  spawned.events = std::make_unique<PendingEvents>(state, out_fd, err_fd, options_.max_line);
  return spawned;
}

void write_stdout_raw(std::string_view text) {
  // Errors (no console, a closed pipe) are of no concern to the caller.
  (void)write_without_sigpipe(STDOUT_FILENO, text.data(), text.size());
}

void write_stderr_raw(std::string_view text) { (void)write_without_sigpipe(STDERR_FILENO, text.data(), text.size()); }

bool loopback_port_accepts(std::uint16_t port, int timeout_ms) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    open = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do {
      rc = poll(&p, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc > 0) {
      int so_error = 0;
      socklen_t len = sizeof so_error;
      open = getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0;
    }
  }
  ::close(fd);
  return open;
}

}  // namespace myrelbrook::platform
