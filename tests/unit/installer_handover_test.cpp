// Handing an installer over on Linux: format, the private copy and its
// re-check, noexec, the hook order, and a real stub installer in a child.
#include "platform/updater/installer_handover.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/update_signing.h"

namespace myrelbrook::platform::updater {
namespace {

namespace t = myrelbrook::testing;

// A view over the string's bytes, not a copy, so the string must outlive every use of the span;
// request_for's q.bytes relies on this.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The smallest accepted installer: a script with an absolute interpreter path. At 17 bytes, it
// also gives the size the sync test expects.
const std::string kScript = "#!/bin/sh\nexit 0\n";

// Accepted: an ELF header, or a #! line naming an existing interpreter by absolute path, with a
// blank after #! allowed. A relative, missing or folder interpreter, unrelated bytes and empty
// input are each refused with kUnknownFormatText.
TEST(InstallerFormat, Table) {
  struct Case {
    std::string name;
    std::string bytes;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"elf", std::string("\x7F" "ELF\x02\x01\x01", 7), true},
      {"shell script", kScript, true},
      {"script with blank before the path", "#! /bin/sh -e\n", true},
      {"relative interpreter", "#!sh\nexit 0\n", false},
      {"missing interpreter", "#!/nonexistent/shell\n", false},
      {"interpreter is a folder", "#!/tmp\n", false},
      {"random bytes", std::string("\x13\x37\xC0\xDE garbage", 13), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto got = recognise_installer(as_bytes(c.bytes));
    EXPECT_EQ(got.ok(), c.accepted) << c.name;
    if (!got.ok()) {
      EXPECT_EQ(got.error(), kUnknownFormatText) << c.name;
    }
  }
}

// order collects the seams' calls as they happen; written keeps the path of the copy that
// after_write was given.
struct Recorder {
  std::vector<std::string> order;
  std::filesystem::path written;
};

// Seams that record instead of acting. is_noexec always answers false, so the scratch folder's
// mount cannot refuse the copy. spawn records its first argument and hands back pid 4242 without
// starting anything. Both exits are recorded, where the real ones end the process, as the
// child-process tests below show.
HandOverSeams recording_seams(Recorder& r) {
  HandOverSeams s;
  s.after_write = [&r](const std::filesystem::path& p) { r.written = p; };
  s.is_noexec = [](const std::filesystem::path&) { return false; };
  s.spawn = [&r](pid_t* pid, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                 char* const argv[], char* const[]) {
    r.order.push_back(std::string("spawn ") + argv[1]);
    *pid = 4242;
    return 0;
  };
  s.exit_success = [&r](pid_t pid) { r.order.push_back("exit " + std::to_string(pid)); };
  s.exit_failure = [&r](const std::string& text) { r.order.push_back("fail " + text); };
  return s;
}

// q.bytes views bytes, so the caller's string must outlive the request. verify_copy keeps its own
// copy of the expected content and fails with digest differs when the written copy reads back
// otherwise.
InstallRequest request_for(const std::string& bytes, const std::filesystem::path& cache, Recorder& r) {
  InstallRequest q;
  q.bytes = as_bytes(bytes);
  q.cache_dir = cache;
  q.before_exit = [&r] { r.order.push_back("hook"); };
  q.verify_copy = [expected = bytes](std::span<const std::uint8_t> copy) -> Status {
    if (std::string(copy.begin(), copy.end()) != expected) return make_error("digest differs");
    return {};
  };
  return q;
}

// The calls must go hook, spawn with --quiet, then exit with the spawned pid; the copy's folder
// and file must both be owner-only (0700), and the folder name must start with
// kInstallerDirPrefix.
TEST(InstallerHandOver, PrivateCopyThenHookThenSpawn) {
  t::ScratchDir dir;
  Recorder r;
  auto request = request_for(kScript, dir.path(), r);
  auto seams = recording_seams(r);
  std::filesystem::perms folder_perms{}, file_perms{};
  // Reads the permissions at the moment the copy is written.
  seams.after_write = [&](const std::filesystem::path& p) {
    r.written = p;
    folder_perms = std::filesystem::status(p.parent_path()).permissions();
    file_perms = std::filesystem::status(p).permissions();
  };
  ASSERT_TRUE(hand_over_installer(request, seams).ok());
  EXPECT_EQ(r.order, (std::vector<std::string>{"hook", "spawn --quiet", "exit 4242"}));
  EXPECT_EQ(folder_perms, std::filesystem::perms::owner_all);
  EXPECT_EQ(file_perms, std::filesystem::perms::owner_all);
  EXPECT_EQ(r.written.parent_path().filename().string().rfind(kInstallerDirPrefix, 0), 0u);
  EXPECT_EQ(t::read_file(r.written), kScript);
}

// The path a descriptor names, and the size when it is a file.
std::string describe_fd(int fd) {
  std::error_code ec;
  // /proc/self/fd/N links to the path of the open file; for the copy of kScript, fstat then gives
  // 17, so a sync before the write finished would show a smaller size.
  auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  struct stat info {};
  if (ec || ::fstat(fd, &info) != 0) return "?";
  // A file gives its path and size, such as path 17; a folder gives its path with a trailing
  // slash.
  return S_ISREG(info.st_mode) ? target.string() + " " + std::to_string(info.st_size) : target.string() + "/";
}

// The copy is synced whole, then its folder, and only then is it checked and the hook run; each
// seam call still does the real fsync after recording.
TEST(InstallerHandOver, SyncsTheWholeCopyThenItsFolderBeforeTheCheck) {
  t::ScratchDir dir;
  Recorder r;
  auto seams = recording_seams(r);
  seams.sync = [&r](int fd) {
    r.order.push_back("sync " + describe_fd(fd));
    return ::fsync(fd);
  };
  seams.after_write = [&r](const std::filesystem::path& p) {
    r.written = p;
    r.order.push_back("checked next");
  };
  ASSERT_TRUE(hand_over_installer(request_for(kScript, dir.path(), r), seams).ok());
  // The expected order is built from written, so after_write must have run.
  ASSERT_FALSE(r.written.empty());
  EXPECT_EQ(r.order, (std::vector<std::string>{"sync " + r.written.string() + " " + std::to_string(kScript.size()),
                                               "sync " + r.written.parent_path().string() + "/", "checked next", "hook",
                                               "spawn --quiet", "exit 4242"}));
}

// The names seam first yields a name whose folder already exists; the handover must move on to the
// next name rather than reuse that folder.
TEST(InstallerHandOver, ExistingFolderNameIsNotReused) {
  t::ScratchDir dir;
  Recorder r;
  std::filesystem::create_directory(dir.path() / (std::string(kInstallerDirPrefix) + "AAAAAA"));
  auto seams = recording_seams(r);
  int calls = 0;
  seams.names = [&calls] { return ++calls == 1 ? std::string("AAAAAA") : std::string("BBBBBB"); };
  ASSERT_TRUE(hand_over_installer(request_for(kScript, dir.path(), r), seams).ok());
  EXPECT_EQ(r.written.parent_path().filename().string(), std::string(kInstallerDirPrefix) + "BBBBBB");
}

// A sync whose n-th call fails with EIO.
std::function<int(int)> failing_sync(int n) {
  // The count sits behind a shared_ptr, so every copy of the returned function shares it. By the
  // order shown above, n = 1 fails the copy's sync and n = 2 its folder's.
  auto calls = std::make_shared<int>(0);
  return [calls, n](int fd) {
    if (++*calls != n) return ::fsync(fd);
    // errno is set before returning -1, as a failing fsync leaves it.
    errno = EIO;
    return -1;
  };
}

// The installer copies (folders of the copy's prefix) in `cache`.
int copies_in(const std::filesystem::path& cache) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(cache)) {
    // rfind at position 0 can only match at the start, so this counts names that begin with the
    // prefix, of any entry kind.
    if (entry.path().filename().string().rfind(kInstallerDirPrefix, 0) == 0) ++n;
  }
  return n;
}

// Each refusal must come before copy_ready, the hook and any spawn, so order stays empty, and no
// copy folder may remain.
TEST(InstallerHandOver, RefusalsComeBeforeTheHookAndLeaveNoCopy) {
  struct Case {
    std::string name;
    std::function<void(HandOverSeams&)> change;
    std::string bytes;
    std::string text_start;
    bool unchecked_copy = false;  // no verify_copy: the copy's format check decides
  };
  // As long as kScript, so a size comparison cannot catch it; only the copy's format check can.
  const std::string same_size_unknown = std::string("MZ") + std::string(kScript.size() - 2, 'x');
  const std::vector<Case> cases = {
      {"unknown format", [](HandOverSeams&) {}, "MZ not for us", kUnknownFormatText},
      {"copy corrupted after the write",
       [](HandOverSeams& s) {
         // Rewrites the copy with exit 1 in place of exit 0, the same length, so only the content
         // check sees it. The error must then start with kCopyChangedPrefix, whatever verify_copy
         // said.
         s.after_write = [](const std::filesystem::path& p) { std::ofstream(p, std::ios::binary) << "#!/bin/sh\nexit 1\n"; };
       },
       kScript, kCopyChangedPrefix},
      {"copy of an unknown format after the write",
       [same_size_unknown](HandOverSeams& s) {
         s.after_write = [same_size_unknown](const std::filesystem::path& p) {
           std::ofstream(p, std::ios::binary) << same_size_unknown;
         };
       },
       kScript, kUnknownFormatText, true},
      {"noexec", [](HandOverSeams& s) { s.is_noexec = [](const std::filesystem::path&) { return true; }; }, kScript,
       kNoExecText},
      {"the copy cannot be synced", [](HandOverSeams& s) { s.sync = failing_sync(1); }, kScript, kCopyPrefix},
      {"its folder cannot be synced", [](HandOverSeams& s) { s.sync = failing_sync(2); }, kScript, kCopyPrefix},
  };
  for (const auto& c : cases) {
    t::ScratchDir dir;
    Recorder r;
    auto seams = recording_seams(r);
    c.change(seams);
    auto request = request_for(c.bytes, dir.path(), r);
    // Without verify_copy, the copy's format check is what refuses it.
    if (c.unchecked_copy) request.verify_copy = nullptr;
    request.copy_ready = [&r] { r.order.push_back("copy ready"); };
    auto got = hand_over_installer(request, seams);
    ASSERT_FALSE(got.ok()) << c.name;
    // rfind at 0 checks that the error starts with the case's text.
    EXPECT_EQ(got.error().rfind(c.text_start, 0), 0u) << c.name << ": " << got.error();
    EXPECT_TRUE(r.order.empty()) << c.name;
    EXPECT_EQ(copies_in(dir.path()), 0) << c.name;
  }
}

// copy_ready and then the hook come first either way. A spawn refused with EACCES must take the
// copy away; a successful one must leave it intact.
TEST(InstallerHandOver, TheCopyStaysOnlyAfterASpawn) {
  for (bool spawned : {true, false}) {
    t::ScratchDir dir;
    Recorder r;
    auto seams = recording_seams(r);
    if (!spawned) {
      seams.spawn = [](pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*, char* const[],
                       char* const[]) { return EACCES; };
    }
    auto request = request_for(kScript, dir.path(), r);
    request.copy_ready = [&r] { r.order.push_back("copy ready"); };
    (void)hand_over_installer(request, seams);
    // Copy ready and hook, then either the spawn and its exit or the recorded failure: at least
    // three entries.
    ASSERT_GE(r.order.size(), 3u) << spawned;
    EXPECT_EQ(r.order[0], "copy ready");
    EXPECT_EQ(r.order[1], "hook");
    EXPECT_EQ(copies_in(dir.path()), spawned ? 1 : 0) << spawned;
    if (spawned) {
      EXPECT_EQ(t::read_file(r.written), kScript);
    }
  }
}

// Only folders named with the prefix plus exactly six letters or digits are removed. Five or seven
// characters, a dash, a different prefix, and a file or link of the right name shape all stay.
TEST(InstallerHandOver, LeftCopiesAreRemovedByExactNameOnly) {
  t::ScratchDir dir;
  const auto cache = dir.path() / "cache";
  std::filesystem::create_directories(cache);
  const std::string prefix = kInstallerDirPrefix;
  const auto outside = dir.path() / "outside";
  std::filesystem::create_directory(outside);
  std::ofstream(outside / "keep") << "keep";
  struct Entry {
    std::string name;
    char kind;  // d: folder holding a file, f: file, l: link to `outside`
    bool removed;
  };
  const std::vector<Entry> entries = {
      {prefix + "Ab3xYz", 'd', true},
      {prefix + "000000", 'd', true},
      {prefix + "Ab3xY", 'd', false},
      {prefix + "Ab3xYz0", 'd', false},
      {prefix + "Ab-xYz", 'd', false},
      {"myrelbrook-update-Ab3xYz", 'd', false},
      {"other", 'd', false},
      {prefix + "FILE00", 'f', false},
      {prefix + "LINK00", 'l', false},
  };
  for (const auto& e : entries) {
    const auto p = cache / e.name;
    if (e.kind == 'd') {
      std::filesystem::create_directory(p);
      std::ofstream(p / "installer") << "x";
    } else if (e.kind == 'f') {
      std::ofstream(p) << "x";
    } else {
      std::filesystem::create_directory_symlink(outside, p);
    }
  }
  // An empty result is expected for a cache whose entries it can handle.
  EXPECT_TRUE(remove_left_installer_copies(cache).empty());
  for (const auto& e : entries) {
    // symlink_status looks at the link itself, so a removed link cannot pass as present through
    // its target.
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(cache / e.name)), !e.removed) << e.name;
  }
  // The link's target and its file survive, so removal never followed the link.
  EXPECT_EQ(t::read_file(outside / "keep"), "keep");
  // A cache folder that does not exist yet is nothing to report.
  EXPECT_TRUE(remove_left_installer_copies(dir.path() / "missing").empty());
}

// Runs `body` in a child process; its exit status and standard error.
std::pair<int, std::string> in_child(const std::function<void()>& body) {
  // The child's standard error goes into the pipe. Status 77 means body returned, which tells a
  // handover that did not exit apart from its own exits with 0 and 1.
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 2);
    ::close(pipe_fds[0]);
    body();
    ::_exit(77);
  }
  ::close(pipe_fds[1]);
  std::string err;
  char buf[512];
  // read returns 0 only when every write end is closed, which is why the parent closes its own end
  // first.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1 instead of an exit code.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

// With the real exits, a spawn refused after the hook ran ends the process with status 1. It
// writes kSpawnFailedPrefix plus the error's text to standard error, after whatever the hook
// wrote.
TEST(InstallerHandOver, SpawnFailureAfterTheHookExitsOne) {
  t::ScratchDir dir;
  auto [code, err] = in_child([&] {
    InstallRequest q;
    q.bytes = as_bytes(kScript);
    q.cache_dir = dir.path();
    // A raw write to descriptor 2 reaches the pipe at once, with no stdio buffer that the later
    // _exit would drop.
    q.before_exit = [] { [[maybe_unused]] auto n = ::write(2, "hook\n", 5); };
    HandOverSeams s;
    s.spawn = [](pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*, char* const[],
                 char* const[]) { return EACCES; };
    (void)hand_over_installer(q, s);
  });
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, std::string("hook\n") + kSpawnFailedPrefix + std::strerror(EACCES) + "\n");
}

TEST(InstallerHandOver, StubInstallerRunsDetachedAndQuiet) {
  t::ScratchDir dir;
  const auto marker = dir.path() / "marker";
  // The script records its arguments, where descriptors 0 to 2 lead, whether descriptor 77 is
  // open, and its process group (field 5 of /proc/<pid>/stat) beside its pid. It writes a
  // temporary file and renames it, so the marker only ever appears complete.
  const std::string script =
      "#!/bin/sh\n"
      "a=\"args:$*\"; f0=$(readlink /proc/$$/fd/0); f1=$(readlink /proc/$$/fd/1); f2=$(readlink /proc/$$/fd/2)\n"
      "h=$(test -e /proc/$$/fd/77 && echo yes || echo no)\n"
      "g=$(cut -d' ' -f5 /proc/$$/stat)\n"
      "printf '%s\\nfd0:%s\\nfd1:%s\\nfd2:%s\\nheld:%s\\npgid:%s pid:%s end\\n' \"$a\" \"$f0\" \"$f1\" \"$f2\" \"$h\" \"$g\" \"$$\""
      " > '" + marker.string() + ".tmp' && mv '" + marker.string() + ".tmp' '" + marker.string() + "'\n"
      "exit 0\n";
  // A descriptor the launcher holds; the installer must not see it.
  int opened = ::open("/dev/zero", O_RDONLY);
  // Placed at 77, the number the script probes.
  int held = ::dup2(opened, 77);
  ::close(opened);
  auto [code, err] = in_child([&] {
    InstallRequest q;
    q.bytes = as_bytes(script);
    q.cache_dir = dir.path();
    (void)hand_over_installer(q, {});
  });
  ::close(held);
  // Exit 0 comes from the real success exit after the spawn.
  EXPECT_EQ(code, 0) << err;
  // The installer may outlive the child, so the marker is awaited for up to 500 × 10 ms = 5 s.
  for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string text = t::read_file(marker);
  EXPECT_NE(text.find("args:--quiet\n"), std::string::npos) << text;
  EXPECT_NE(text.find("fd0:/dev/null\nfd1:/dev/null\nfd2:/dev/null\n"), std::string::npos) << text;
  EXPECT_NE(text.find("held:no\n"), std::string::npos) << text;
  auto pg = text.find("pgid:");
  ASSERT_NE(pg, std::string::npos);
  // The digits between pgid: and the next space, e.g. 123 from pgid:123 pid:123 end; pid is taken
  // the same way below.
  std::string pgid = text.substr(pg + 5, text.find(' ', pg) - pg - 5);
  auto p = text.find("pid:");
  std::string pid = text.substr(p + 4, text.find(' ', p) - p - 4);
  // An equal process group and pid means the installer leads its own group.
  EXPECT_EQ(pgid, pid) << text;
}

}  // namespace
}  // namespace myrelbrook::platform::updater
