/*
 * Process-wide helpers: the executable's path through /proc/self/exe, the data folder from
 * XDG_DATA_HOME or HOME, a copy of the environment, a strict UTF-8 check, kernel random bytes with
 * UUIDs built on them, and /dev/null for closed standard descriptors. The environment copy is
 * filled under a once flag by whichever of capture_environment, captured_env or
 * captured_environment runs first. g_env points at that copy only once it is filled, and every
 * later lookup reads the copy instead of environ.
 */
#include "platform/system.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern char** environ;

namespace myrelbrook::platform {
namespace {

std::once_flag g_env_once;
std::vector<std::pair<std::string, std::string>>* g_env = nullptr;

// Entries with no '=' or an empty name are skipped. Only the first '=' splits an entry, so "A=b=c"
// becomes the name A and the value "b=c".
void capture_once() {
  std::call_once(g_env_once, [] {
    // Lives for the whole process; never freed on purpose.
    static std::vector<std::pair<std::string, std::string>> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      auto eq = text.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      env.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    g_env = &env;
  });
}

}  // namespace

Result<std::filesystem::path> executable_path() {
  std::string buffer(256, '\0');
  for (;;) {
    // readlink adds no terminator and fills at most the buffer. A result that fills it exactly may
    // be cut short, so the buffer doubles (256, 512, and so on) and the link is read again.
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) {
      return make_error(std::string("unable to read /proc/self/exe: ") + std::strerror(errno));
    }
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

Result<std::filesystem::path> resource_dir() {
  auto exe = executable_path();
  if (!exe) return exe.failure();
  return exe->parent_path();
}

Result<std::filesystem::path> roaming_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::filesystem::path(home) / ".local" / "share";
  return make_error("unable to determine the data folder: neither XDG_DATA_HOME nor HOME is an absolute path");
}

void capture_environment() { capture_once(); }

std::optional<std::string> captured_env(const std::string& name) {
  capture_once();
  // When a name is listed twice, the first entry wins.
  for (const auto& [key, value] : *g_env) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> captured_environment() {
  capture_once();
  return *g_env;
}

bool is_valid_unicode(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // The lead byte sets the length and the range of the second byte. E0 needs A0..BF, which rules
    // out overlong forms; F0 needs 90..BF, and F4 stops at 8F, which keeps code points within
    // U+10FFFF. C0, C1 and F5..FF fall to the error branch.
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c == 0xE0) {
      len = 3, lo = 0xA0;
    } else if (c == 0xED) {
      len = 3, hi = 0x9F;  // D800..DFFF are surrogates
    } else if (c >= 0xE1 && c <= 0xEF) {
      len = 3;
    } else if (c == 0xF0) {
      len = 4, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      len = 4;
    } else if (c == 0xF4) {
      len = 4, hi = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input is invalid, for example a lone E1 at the end.
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  std::size_t filled = 0;
  while (filled < count) {
    ssize_t n = ::getrandom(out.data() + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "getrandom failed: %s\n", std::strerror(errno));
      std::abort();
    }
    filled += static_cast<std::size_t>(n);
  }
  return out;
}

std::string uuid_v4_simple() {
  auto bytes = random_bytes(16);
  // Version 4 goes into the high nibble of byte 6, and the variant bits 10 go into byte 8. For
  // example, 0xFF becomes 0x4F in byte 6 and 0xBF in byte 8.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

void reopen_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // A descriptor counts as closed only when fcntl fails with EBADF; any other failure leaves it
    // alone.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) continue;
    // open returns the lowest free descriptor, and going up from 0 usually makes that fd.
    // Otherwise dup2 moves it there.
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace myrelbrook::platform
