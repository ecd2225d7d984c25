#pragma once
// SIGINT, SIGTERM and SIGHUP, the signals that ask the launcher to stop.
// From process entry they are blocked in every thread of ours and read
// through a descriptor, and a handler passes on one that reaches a library's
// thread that unblocks them, so their default action never runs; helper
// processes that libraries start (web views) inherit them blocked and end
// with their parent's connection instead of dying half-launched.
//
// Programs we start ourselves get an empty signal mask and the default
// actions again (child_default_signals, reset_signals_in_child).
#include <signal.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace myrelbrook::platform {

// Blocks the stop signals in the calling thread (threads started later
// inherit the mask) and opens the descriptor they are read from. One the
// process was started with ignored (nohup's SIGHUP, a background job's
// SIGINT) is blocked too, so helper processes inherit it blocked, but it
// stays ignored: it is read and dropped, never reported. Call first thing
// in the process, before any thread exists; later calls only block them in
// the calling thread again.
void hold_stop_signals();

// A stop signal that has arrived and not been read yet; it stays waiting.
// One ignored at start is never named.
std::optional<int> pending_stop_signal();
// Reads one waiting stop signal without blocking; those ignored at start
// are read and dropped on the way.
std::optional<int> take_stop_signal();
// One of these is readable while a stop signal waits: the descriptor of those
// waiting blocked, and the pipe of those that reached a thread of a library
// that unblocks them (the handler passes them on). None before hold_stop_signals.
std::vector<int> stop_signal_descriptors();

// "SIGINT", "SIGTERM", "SIGHUP"; other signals as "signal N".
std::string signal_name(int sig);

// The signals a started program gets with their default action: the stop
// signals and the others this process or its libraries may ignore or handle.
sigset_t child_default_signals();
// In a forked child before exec: an empty mask and the default action for
// child_default_signals(). Async-signal-safe.
void reset_signals_in_child();

// The fatal-error path (GLib's g_error or a critical made fatal ends in
// SIGTRAP or SIGABRT): before the process dies, `note` is written to `fd`
// with async-signal-safe calls only. One note at a time; a later call
// replaces it. Up to 255 bytes.
void set_fatal_exit_note(int fd, std::string_view note);
// Drops the note if it still names `fd` (call before closing the descriptor).
void clear_fatal_exit_note(int fd);
// Installs the SIGTRAP and SIGABRT handlers that write the note; the
// signal's default action follows as before.
void write_note_on_fatal_exit();

}  // namespace myrelbrook::platform
