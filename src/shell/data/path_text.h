#pragma once
// Paths as text, compared component by component: separators, a trailing
// separator and "." components do not matter; ".." is kept as written.
// Posix style is what the launcher uses; Windows style (either separator,
// drive letters without case, network paths) reads paths written by
// Windows builds.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace myrelbrook::shell::path_text {

enum class Style { Posix, Windows };

struct Parsed {
  // Windows: "C:" (upper-cased) or "\\" for a network path; empty otherwise.
  std::string prefix;
  bool rooted = false;
  std::vector<std::string> components;
};

Parsed parse(std::string_view path, Style style);
bool is_absolute(std::string_view path, Style style);
bool equals(std::string_view a, std::string_view b, Style style);
// True when b's components are the first components of a.
bool starts_with(std::string_view a, std::string_view b, Style style);
// The path under new_root that `path` is under old_root, or none when `path`
// does not start with old_root.
std::optional<std::string> rebase(std::string_view path, std::string_view old_root, std::string_view new_root,
                                  Style style);
// `path` with its last component replaced by `name`; none without components.
std::optional<std::string> replace_last_component(std::string_view path, std::string_view name, Style style);

// UTF-8 checks for paths, which are bytes on Linux.
bool is_utf8(std::string_view bytes);
// Shown or logged text: invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace myrelbrook::shell::path_text
