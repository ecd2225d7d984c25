/*
 * Chooses where the launcher keeps data and cache, starting from the executable's folder. An MSI
 * install under a folder named by a Program Files environment variable uses the roaming directory
 * plus the identifier and is not portable. Every other absolute folder is used as it is and is
 * portable. lossy_utf8 turns arbitrary bytes into well-formed UTF-8 so that those folder names can
 * be compared as lower-case text.
 */
#include "shell/data/data_root.h"

#include <array>

#include "base/ascii.h"

namespace myrelbrook::shell {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at s[i], or the length of its
// longest ill-formed start (at least 1) as a negative number.
int sequence_length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  // The lead byte sets how many continuation bytes follow and narrows the range of the first one;
  // e.g. after E0 the next byte must be A0 to BF, so E0 80 gives -1.
  if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
  else if (b0 == 0xE0) need = 2, lo = 0xA0;
  else if (b0 >= 0xE1 && b0 <= 0xEC) need = 2;
  else if (b0 == 0xED) need = 2, hi = 0x9F;  // no encoded surrogates
  else if (b0 >= 0xEE && b0 <= 0xEF) need = 2;
  else if (b0 == 0xF0) need = 3, lo = 0x90;
  else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
  else if (b0 == 0xF4) need = 3, hi = 0x8F;
  else return -1;
  for (int k = 1; k <= need; ++k) {
    // A sequence cut off by the end of input counts the bytes seen: E2 82 at the end returns -2,
    // so both bytes become one replacement.
    if (i + k >= s.size()) return -k;
    unsigned char b = byte(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The offending byte is not consumed: E2 41 returns -1, and 41 is then read again as ASCII.
    if (b < l || b > h) return -k;
  }
  // A well-formed sequence is the lead plus need continuation bytes, e.g. F0 90 80 80 returns 4.
  return need + 1;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    int n = sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append(kReplacement);
      // -n is at least 1, so each pass advances and the loop ends.
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

bool lies_under_program_files(std::string_view folder, const EnvLookup& env) {
  const std::string text = base::ascii::to_lower(lossy_utf8(folder));
  for (const char* name : {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"}) {
    std::optional<std::string> value = env(name);
    if (!value) continue;
    // The added backslash keeps "C:\Program Files Extra" from matching "C:\Program Files", and
    // comparison is in ASCII lower case; unset variables are skipped.
    std::string prefix = base::ascii::to_lower(lossy_utf8(*value)) + "\\";
    // The first set variable that matches decides; a mismatch tries the next.
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

DataRoot decide_data_root(const Result<std::filesystem::path>& executable, std::string_view packaging_kind,
                          const EnvLookup& env, const Result<std::filesystem::path>& roaming_dir,
                          std::string_view identifier) {
  auto failed = [](const std::string& text) {
    DataRoot r;
    r.data_dir = make_error(text);
    r.cache_dir = make_error(text);
    r.portable = false;
    return r;
  };
  // Any failure sets both data_dir and cache_dir to the same error and portable to false.
  if (!executable.ok()) return failed(executable.error());

  const std::filesystem::path folder = executable->parent_path();
  const std::string folder_text = folder.native();
  // Only a folder whose native text begins with "/" is accepted; anything else gives
  // kInstallFolderNotFound.
  if (folder_text.empty() || folder_text.front() != '/') return failed(kInstallFolderNotFound);

  DataRoot r;
  std::filesystem::path root;
  // A roaming-directory error matters only in this branch, where the install folder is not used
  // for data.
  if (packaging_kind == "MSI" && lies_under_program_files(folder_text, env)) {
    if (!roaming_dir.ok()) return failed(roaming_dir.error());
    root = *roaming_dir / std::string(identifier);
    r.portable = false;
  } else {
    root = folder;
    r.portable = true;
  }
  r.data_dir = root;
  // The cache always lives inside root, e.g. /opt/app/cache for a portable install in /opt/app.
  r.cache_dir = root / "cache";
  return r;
}

}  // namespace myrelbrook::shell
