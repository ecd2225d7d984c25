/*
 * Turns path text into a prefix, a rooted flag and a list of components. equals, starts_with and
 * rebase parse both sides and compare those lists, never the raw text. replace_last_component
 * walks the raw text back from its end. is_utf8 and lossy_utf8 share one decoder, utf8_sequence.
 */
#include "shell/data/path_text.h"

#include <cctype>

namespace myrelbrook::shell::path_text {
namespace {

bool is_sep(char c, Style style) { return c == '/' || (style == Style::Windows && c == '\\'); }
char separator(Style style) { return style == Style::Windows ? '\\' : '/'; }

bool has_drive(std::string_view p) {
  return p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':';
}

bool same_prefix_and_root(const Parsed& a, const Parsed& b) { return a.prefix == b.prefix && a.rooted == b.rooted; }

// Example: "/x//" becomes "/x" and "//" becomes "/"; in Windows style "C:\" stays whole, while
// "C:\a\" becomes "C:\a".
std::string trim_trailing_separators(std::string_view root, Style style) {
  std::string out(root);
  // Keep a lone root ("/", "C:\") intact.
  while (out.size() > 1 && is_sep(out.back(), style)) {
    if (style == Style::Windows && out.size() == 3 && has_drive(out)) break;
    out.pop_back();
  }
  return out;
}

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_sequence(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t len;
  // The second byte's bounds reject overlong forms (E0 needs A0 or more, F0 needs 90 or more),
  // surrogates (ED at most 9F) and code points past U+10FFFF (F4 at most 8F). C0, C1 and F5 to FF
  // never start a sequence. Example: E2 82 AC gives 3, while E0 80 80 gives 0.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return len;
}

}  // namespace

// Example, Windows style: "c:\a\.\b\" gives prefix "C:", rooted, components a and b. The drive
// letter is upper-cased, but component text keeps its case. "//srv/share" gives prefix "\\",
// rooted, components srv and share. ".." stays a component.
Parsed parse(std::string_view path, Style style) {
  Parsed out;
  size_t i = 0;
  if (style == Style::Windows) {
    if (path.size() >= 2 && is_sep(path[0], style) && is_sep(path[1], style)) {
      out.prefix = "\\\\";
      out.rooted = true;
      i = 2;
    } else if (has_drive(path)) {
      out.prefix = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])))) + ":";
      i = 2;
    }
  }
  if (i < path.size() && is_sep(path[i], style)) out.rooted = true;
  while (i < path.size()) {
    while (i < path.size() && is_sep(path[i], style)) ++i;
    size_t start = i;
    while (i < path.size() && !is_sep(path[i], style)) ++i;
    if (i > start) {
      std::string_view comp = path.substr(start, i - start);
      if (comp != ".") out.components.emplace_back(comp);
    }
  }
  return out;
}

// In Windows style both a prefix and a root are needed: "C:a" and "\a" are not absolute, while
// "C:\a" and "\\srv" are.
bool is_absolute(std::string_view path, Style style) {
  if (style == Style::Posix) return !path.empty() && path[0] == '/';
  Parsed p = parse(path, style);
  return p.prefix == "\\\\" || (!p.prefix.empty() && p.rooted);
}

bool equals(std::string_view a, std::string_view b, Style style) {
  Parsed pa = parse(a, style), pb = parse(b, style);
  return same_prefix_and_root(pa, pb) && pa.components == pb.components;
}

// Whole components are compared, so "/ab" does not start with "/a" but "/a/b" does. A rooted path
// and an unrooted one never match.
bool starts_with(std::string_view a, std::string_view b, Style style) {
  Parsed pa = parse(a, style), pb = parse(b, style);
  if (!same_prefix_and_root(pa, pb) || pb.components.size() > pa.components.size()) return false;
  for (size_t i = 0; i < pb.components.size(); ++i) {
    if (pa.components[i] != pb.components[i]) return false;
  }
  return true;
}

// Example: "/a/b/c" moved from "/a" to "/x/" gives "/x/b/c". Moved to "/", it gives "/b/c", since
// no separator is added after one already there.
std::optional<std::string> rebase(std::string_view path, std::string_view old_root, std::string_view new_root,
                                  Style style) {
  if (!starts_with(path, old_root, style)) return std::nullopt;
  Parsed pp = parse(path, style);
  size_t skip = parse(old_root, style).components.size();
  std::string out = trim_trailing_separators(new_root, style);
  for (size_t i = skip; i < pp.components.size(); ++i) {
    if (out.empty() || !is_sep(out.back(), style)) out += separator(style);
    out += pp.components[i];
  }
  return out;
}

// Example: "/a/b/./" with "c" gives "/a/c". "/" gives none, and so does "C:" in Windows style.
std::optional<std::string> replace_last_component(std::string_view path, std::string_view name, Style style) {
  size_t end = path.size();
  while (end > 0 && is_sep(path[end - 1], style)) --end;
  // "." components do not count as the last one.
  for (;;) {
    size_t start = end;
    while (start > 0 && !is_sep(path[start - 1], style)) --start;
    std::string_view comp = path.substr(start, end - start);
    if (comp.empty() || (style == Style::Windows && start == 0 && has_drive(comp) && comp.size() == 2)) {
      return std::nullopt;
    }
    if (comp != ".") return std::string(path.substr(0, start)) + std::string(name);
    end = start;
    while (end > 0 && is_sep(path[end - 1], style)) --end;
  }
}

bool is_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8_sequence(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Each failing byte becomes one U+FFFD and the scan moves on by a single byte, so a cut-off E2 82
// turns into two replacement characters.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8_sequence(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace myrelbrook::shell::path_text
