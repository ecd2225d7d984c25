#include "platform/stop_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

namespace myrelbrook::platform {
namespace {

constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGTERM, SIGHUP};
// What a program we start gets back at its default: the stop signals, SIGPIPE
// (ignored here) and those a library might ignore or handle.
constexpr std::array<int, 9> kChildDefaultSignals = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT,
                                                     SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM};

std::atomic<int> g_signal_fd{-1};
// A thread that a library started with its own mask (JavaScriptCore's run
// with none blocked) may still be handed a stop signal: the handler passes it
// on through this pipe, so its default action never runs either.
int g_handed_on[2] = {-1, -1};
std::atomic<int> g_unread_handed_on{0};

// The stop signals, all three: held blocked even when one was ignored at
// start, so that helper processes of libraries (which reset them to their
// default action) inherit them blocked and no group signal kills one.
sigset_t all_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  return set;
}

// Those the process was started with ignored (a background job's SIGINT,
// nohup's SIGHUP): they stay ignored, as they would without us; one that
// arrives is read and dropped.
sigset_t ignored_at_start() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) sigaddset(&set, sig);
  }
  return set;
}

struct FatalNote {
  std::atomic<int> fd{-1};
  std::atomic<std::size_t> size{0};
  char bytes[256] = {};
};
FatalNote g_note;
std::mutex g_note_writers;
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<std::size_t>::is_always_lock_free,
              "the note is read in a signal handler");

void on_fatal_signal(int sig) {
  const int saved = errno;
  const int fd = g_note.fd.exchange(-1);
  if (fd >= 0) {
    const std::size_t size = g_note.size.load();
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd, g_note.bytes + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  errno = saved;
  // The action is the default again (SA_RESETHAND): the process ends by this
  // signal as it would have without us, once the handler returns.
  ::raise(sig);
}

void hand_on(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  if (::write(g_handed_on[1], &byte, 1) == 1) g_unread_handed_on.fetch_add(1);
  errno = saved;
}

// Both written once, before any thread exists.
sigset_t g_held;
sigset_t g_ignored;

bool answered(int sig) { return sigismember(&g_ignored, sig) != 1; }

}  // namespace

void hold_stop_signals() {
  if (g_signal_fd.load() >= 0) {
    pthread_sigmask(SIG_BLOCK, &g_held, nullptr);
    return;
  }
  g_held = all_stop_signals();
  g_ignored = ignored_at_start();
  // The handler first: a thread that exists already (a library's, started
  // before us) is covered from the moment this thread's mask changes.
  if (::pipe2(g_handed_on, O_CLOEXEC | O_NONBLOCK) == 0) {
    struct sigaction action {};
    action.sa_handler = hand_on;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : kStopSignals) {
      if (answered(sig)) ::sigaction(sig, &action, nullptr);
    }
  }
  pthread_sigmask(SIG_BLOCK, &g_held, nullptr);
  const int fd = ::signalfd(-1, &g_held, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return;
  int expected = -1;
  if (!g_signal_fd.compare_exchange_strong(expected, fd)) ::close(fd);
}

std::optional<int> pending_stop_signal() {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0) return std::nullopt;
  for (int sig : kStopSignals) {
    if (sigismember(&pending, sig) == 1 && answered(sig)) return sig;
  }
  if (g_unread_handed_on.load() > 0) return SIGTERM;  // one of them; which is read later
  return std::nullopt;
}

std::optional<int> take_stop_signal() {
  // Waiting ones first (every thread blocked them), then those handed on.
  // One ignored at start is read and dropped.
  if (const int fd = g_signal_fd.load(); fd >= 0) {
    for (;;) {
      signalfd_siginfo info{};
      ssize_t n;
      do {
        n = ::read(fd, &info, sizeof info);
      } while (n < 0 && errno == EINTR);
      if (n != static_cast<ssize_t>(sizeof info)) break;
      const int sig = static_cast<int>(info.ssi_signo);
      if (answered(sig)) return sig;
    }
  }
  if (g_handed_on[0] >= 0) {
    unsigned char byte = 0;
    ssize_t n;
    do {
      n = ::read(g_handed_on[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) {
      g_unread_handed_on.fetch_sub(1);
      return static_cast<int>(byte);
    }
  }
  return std::nullopt;
}

std::vector<int> stop_signal_descriptors() {
  std::vector<int> fds;
  if (const int fd = g_signal_fd.load(); fd >= 0) fds.push_back(fd);
  if (g_handed_on[0] >= 0) fds.push_back(g_handed_on[0]);
  return fds;
}

std::string signal_name(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(sig);
  }
}

sigset_t child_default_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kChildDefaultSignals) sigaddset(&set, sig);
  return set;
}

void reset_signals_in_child() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig : kChildDefaultSignals) ::sigaction(sig, &dfl, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
}

void set_fatal_exit_note(int fd, std::string_view note) {
  // Writers take turns; the handler reads without a lock, the descriptor last
  // published and first taken.
  std::lock_guard lock(g_note_writers);
  g_note.fd.store(-1);
  const std::size_t size = std::min(note.size(), sizeof g_note.bytes - 1);
  std::memcpy(g_note.bytes, note.data(), size);
  g_note.size.store(size);
  g_note.fd.store(fd);
}

void clear_fatal_exit_note(int fd) {
  std::lock_guard lock(g_note_writers);
  int expected = fd;
  g_note.fd.compare_exchange_strong(expected, -1);
}

void write_note_on_fatal_exit() {
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  ::sigaction(SIGTRAP, &action, nullptr);
  ::sigaction(SIGABRT, &action, nullptr);
}

}  // namespace myrelbrook::platform
